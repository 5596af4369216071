#include "capture/microphone.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/app_context.h"
#include "base/diag_log.h"
#include "base/fatal.h"
#include "platform/audio_in.h"

namespace tervo {

namespace {

constexpr std::string_view kWidget = "widget";
// Room for a few ordinary callback buffers, so the audio thread normally never grows it.
constexpr std::size_t kConvertReserve = 16'384;

}  // namespace

MicCallbackState make_mic_callback_state(AppContext& app, MicClock::time_point opened) {
  return MicCallbackState{&app, LevelMeter(opened), {}, std::nullopt,
                          &app.shell().latest_value_event(kWidget, "mic-level"), nullptr};
}

float mic_level(double sum_squares, std::uint64_t count) {
  const auto rms = static_cast<float>(std::sqrt(sum_squares / static_cast<double>(count)));
  // fmax rather than max: a NaN from a broken device reads as silence, never as an invalid
  // JSON number.
  const float decibels = 20.0f * std::log10(std::fmax(rms, 1e-9f));
  return std::clamp((decibels + 45.0f) / 35.0f, 0.0f, 1.0f);
}

void on_audio_samples(MicCallbackState& state, std::span<const float> samples, MicClock::time_point now) {
  LevelMeter& meter = state.meter;
  double sum = meter.sum_squares;
  bool nonzero = false;
  for (float x : samples) {
    const double d = x;
    sum += d * d;
    nonzero |= x != 0.0f;
  }
  meter.sum_squares = sum;
  meter.count += samples.size();
  meter.heard_signal |= nonzero;
  if (state.progress) {
    state.progress->values.fetch_add(samples.size(), std::memory_order_relaxed);
    state.progress->last_buffer.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }

  if (!meter.heard_signal && !meter.silence_reported && now - meter.opened_at >= kSilenceAfter) {
    meter.silence_reported = true;
    diag_log("mic silent (muted or blocked)");
    state.app->shell().emit_to(kWidget, "mic-silent", "null");
  }

  if (meter.count > 0 && now - meter.last_level_at >= kLevelInterval) {
    state.level_event->send(mic_level(meter.sum_squares, meter.count));
    meter.sum_squares = 0.0;
    meter.count = 0;
    meter.last_level_at = now;
  }

  if (state.resampler) state.resampler->process(samples);
}

void on_audio_samples(MicCallbackState& state, std::span<const float> samples) {
  on_audio_samples(state, samples, MicClock::now());
}

void convert_i16_samples(MicCallbackState& state, std::span<const std::int16_t> samples) {
  state.convert_buf.clear();
  for (std::int16_t s : samples) state.convert_buf.push_back(static_cast<float>(s) * 0x1p-15f);
  on_audio_samples(state, state.convert_buf);
}

void forward_f32_samples(MicCallbackState& state, std::span<const float> samples) {
  on_audio_samples(state, samples);
}

void on_stream_error(std::string_view text) {
  fmt::print(stderr, "microphone stream error: {}\n", text);
}

namespace {

// What a running capture holds: the stream, the device it came from, and what the stream has
// delivered since it started.
struct OpenMicrophone {
  std::unique_ptr<AudioInputDevice> device;
  std::unique_ptr<AudioStream> stream;
  std::unique_ptr<MicProgress> progress = std::make_unique<MicProgress>();
  MicClock::time_point started_at;
  double values_per_second = 0;
};

// The thread's start: everything up to a running stream, or the error text.
std::expected<OpenMicrophone, std::string> open_microphone(AppContext& app, std::optional<FrameSink> sink) {
  OpenMicrophone mic;
  if (AudioInput* input = app.platform().audio_input) mic.device = input->default_device();
  if (!mic.device) return std::unexpected(std::string("no_microphone"));

  auto config = mic.device->default_config();
  if (!config) return std::unexpected(config.error());
  const std::string_view format = sample_format_name(config->format);
  diag_logf("microphone: {} Hz, {} channel(s), {}", config->sample_rate, config->channels, format);

  MicCallbackState state = make_mic_callback_state(app, MicClock::now());
  if (sink) state.resampler.emplace(config->sample_rate, config->channels, std::move(*sink));
  state.progress = mic.progress.get();
  mic.values_per_second = static_cast<double>(config->sample_rate) * std::max<std::uint16_t>(config->channels, 1);

  std::expected<std::unique_ptr<AudioStream>, std::string> built;
  switch (config->format) {
    case SampleFormat::I16:
      state.convert_buf.reserve(kConvertReserve);
      built = mic.device->build_i16_stream(
          *config,
          [state = std::move(state)](std::span<const std::int16_t> samples) mutable {
            convert_i16_samples(state, samples);
          },
          on_stream_error);
      break;
    case SampleFormat::F32:
      built = mic.device->build_f32_stream(
          *config,
          [state = std::move(state)](std::span<const float> samples) mutable { forward_f32_samples(state, samples); },
          on_stream_error);
      break;
    default:
      return std::unexpected(fmt::format("unsupported_sample_format:{}", format));
  }
  if (!built) return std::unexpected(built.error());
  mic.stream = std::move(*built);
  if (auto started = mic.stream->start(); !started) {
    mic.stream.reset();
    return std::unexpected(started.error());
  }
  mic.started_at = MicClock::now();
  return mic;
}

// The last words of a dictation are still on their way when the user stops it: in the source's
// and the sound server's buffers, and all the more from a source that began delivering late (a
// sound server's null sink renders up to two seconds ahead while nobody listens closely, and a
// capture of its monitor hears nothing of that time). So the stream runs on until it has
// delivered as much audio as the capture lasted, as long as it keeps delivering.
void wait_for_audio_in_flight(const OpenMicrophone& mic, MicClock::time_point stopped_at) {
  const double seconds = std::chrono::duration<double>(stopped_at - mic.started_at).count();
  const auto owed = static_cast<std::uint64_t>(seconds * mic.values_per_second);
  const auto deadline = stopped_at + kInFlightWait;
  for (;;) {
    if (mic.progress->values.load(std::memory_order_relaxed) >= owed) return;
    const auto now = MicClock::now();
    const MicClock::time_point last_buffer(MicClock::duration(mic.progress->last_buffer.load(std::memory_order_relaxed)));
    if (now >= deadline || now - std::max(last_buffer, stopped_at - kInFlightPause) >= kInFlightPause) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

void run_microphone(MicThreadArgs args) {
  auto mic = open_microphone(*args.app, std::move(args.sink));
  if (!mic) {
    // Whoever started us may have stopped waiting; the report is then simply dropped.
    args.ready_tx.send(std::unexpected(mic.error()));
    return;
  }
  args.ready_tx.send(MicStartReport{});

  // Idle until stopped: all the work happens in the callbacks. Now and then the device is
  // looked at, since a microphone that goes away (unplugged, its sound server gone) just
  // stops delivering.
  for (;;) {
    const auto [status, message] = args.stop_rx.recv_until(MicClock::now() + kDeviceCheckInterval);
    if (status != Receiver<std::monostate>::Status::TimedOut) break;
    if (!mic->stream->lost()) continue;
    // Released first, so every frame it delivered is in the session ahead of the report.
    mic->stream.reset();
    mic->device.reset();
    diag_log("microphone: lost");
    if (args.on_lost) args.on_lost();
    args.stop_rx.recv();
    return;
  }
  wait_for_audio_in_flight(*mic, MicClock::now());
  // Stops the callbacks and releases their state with the sink; any partial frame is dropped.
  mic->stream.reset();
  mic->device.reset();
}

bool send_frame(const Sender<LiveInput>& tx, std::vector<std::uint8_t> frame) noexcept {
  try {
    return tx.send(LiveInput(LiveAudio{std::move(frame)}));
  } catch (...) {
    // Only memory exhaustion can throw here; the frame is lost like one sent to a gone session.
    return false;
  }
}

FrameSink make_frame_sink(Sender<LiveInput> tx) {
  return [tx = std::move(tx)](std::vector<std::uint8_t> frame) { send_frame(tx, std::move(frame)); };
}

std::expected<CaptureHandle, std::string> start_microphone(AppContext& app, FrameSink sink, MicLost on_lost,
                                                           std::chrono::milliseconds wait) {
  auto [ready_tx, ready_rx] = make_channel<MicStartReport>();
  auto [stop_tx, stop_rx] = make_channel<std::monostate>();
  MicThreadArgs args{&app, std::move(ready_tx), std::move(stop_rx), std::move(sink), std::move(on_lost)};

  std::thread thread;
  try {
    thread = std::thread(run_microphone, std::move(args));
  } catch (const std::system_error& e) {
    fatal(std::string("failed to start the microphone thread: ") + e.what());
  }
  const auto deadline = MicClock::now() + wait;

  auto [status, report] = ready_rx.recv_until(deadline);
  if (status == Receiver<MicStartReport>::Status::Message && report->has_value()) {
    CaptureHandle handle;
    handle.stop_tx = std::move(stop_tx);
    handle.thread = std::move(thread);
    return handle;
  }
  // The thread finishes by itself: a starting one finds its stop channel already closed.
  thread.detach();
  if (status == Receiver<MicStartReport>::Status::Message) return std::unexpected(report->error());
  return std::unexpected(std::string("microphone_timeout"));
}

}  // namespace tervo
