// The SDL audio input against the private session's pulseaudio, whose default source is a
// remap of the null sink's monitor: what is played into the sink comes back as microphone
// input.
#include "platform/linux/audio_sdl_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <numbers>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capture/microphone.h"
#include "eventually.h"
#include "test_app.h"

using namespace std::chrono_literals;

namespace tervo {
namespace {

std::string session_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) throw std::runtime_error(std::string(name) + " is not set: run inside scripts/desktop-session");
  return value;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// Waits until the sound server names the source suspended.
bool source_suspended(const std::string& source) {
  return testing::eventually([&] {
    return run("pactl list sources short | awk -v s='" + source + "' '$2 == s {print $NF}' | grep -qx SUSPENDED") == 0;
  });
}

std::size_t entries(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

// What this process holds: its threads (SDL's capture threads among them), its open
// descriptors and its capture streams in the sound server (the session's remap of the sink's
// monitor has a stream of its own, owned by no client).
struct Holdings {
  std::size_t threads = 0;
  std::size_t capture_threads = 0;
  std::size_t descriptors = 0;
  std::size_t client_streams = 0;
  std::vector<std::string> thread_names;
};

std::ostream& operator<<(std::ostream& out, const Holdings& h) {
  out << h.threads << " threads (" << h.capture_threads << " of them SDL's capture threads; all:";
  for (const auto& name : h.thread_names) out << " " << name;
  return out << "), " << h.descriptors << " descriptors, " << h.client_streams
             << " capture streams in the sound server";
}

// Nothing more than before. Threads may be fewer: a library's helper thread (JavaScriptCore's,
// here) may end at any time.
::testing::AssertionResult holds_no_more(const Holdings& now, const Holdings& before) {
  if (now.threads <= before.threads && now.capture_threads == 0 && now.descriptors == before.descriptors &&
      now.client_streams == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "now " << now << "; before " << before;
}

Holdings holdings() {
  Holdings h;
  h.threads = entries("/proc/self/task");
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name)) continue;
    h.thread_names.push_back(name);
    if (name.starts_with("SDLAudioC")) ++h.capture_threads;
  }
  h.descriptors = entries("/proc/self/fd") - 1;  // less the one that lists them
  std::FILE* pactl = ::popen("pactl list short source-outputs", "r");
  if (!pactl) throw std::runtime_error("pactl did not start");
  char line[512];
  while (std::fgets(line, sizeof line, pactl)) {
    // index, source, client, driver, format: a stream of a client names the client's index.
    std::istringstream fields(line);
    std::string index, source, client;
    fields >> index >> source >> client;
    if (client != "-") ++h.client_streams;
  }
  if (::pclose(pactl) != 0) throw std::runtime_error("pactl failed");
  return h;
}

// Plays a sine into the session's sink through pacat until destroyed, with 100 ms buffered in
// the sound server, or with pacat's default of about two seconds, as media players buffer.
// The null sink then renders in blocks that long, and its monitor, the microphone, delivers
// nothing in between.
class TonePlayer {
 public:
  enum class Buffer { Short, Long };

  TonePlayer(double frequency, double amplitude, Buffer buffer = Buffer::Short) {
    std::signal(SIGPIPE, SIG_IGN);
    const auto command = fmt::format("pacat --raw --device={} --format=s16le --rate=48000 --channels=1{}",
                                     session_variable("TERVO_TEST_SINK"),
                                     buffer == Buffer::Short ? " --latency-msec=100" : "");
    pipe_ = ::popen(command.c_str(), "w");
    if (!pipe_) throw std::runtime_error("pacat did not start");
    thread_ = std::thread([this, frequency, amplitude] {
      std::vector<std::int16_t> chunk(480);  // 10 ms
      for (std::size_t n = 0; !stop_; ) {
        for (auto& s : chunk) {
          s = static_cast<std::int16_t>(std::lround(32'767 * amplitude *
                                                    std::sin(2 * std::numbers::pi * frequency * static_cast<double>(n++) / 48'000)));
        }
        if (std::fwrite(chunk.data(), sizeof chunk[0], chunk.size(), pipe_) != chunk.size()) break;
      }
    });
    pthread_setname_np(thread_.native_handle(), "tone-player");
  }
  ~TonePlayer() {
    stop_ = true;
    thread_.join();
    ::pclose(pipe_);
  }

 private:
  std::FILE* pipe_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Frame {
  std::vector<std::int16_t> samples;
  MicClock::time_point arrived;
};

std::vector<std::int16_t> decode(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return samples;
}

int peak(const std::vector<std::int16_t>& samples) {
  int result = 0;
  for (auto s : samples) result = std::max(result, std::abs(static_cast<int>(s)));
  return result;
}

// A capture through SDL into a session channel, over the fake shell.
class SdlCaptureTest : public ::testing::Test {
 protected:
  explicit SdlCaptureTest(std::chrono::milliseconds close_wait = SdlAudioInput::kCloseWait)
      : input_("Tervo Dictation", close_wait), context_(app_.shell, platform(), app_.config, app_.runtime) {}

  Platform platform() {
    Platform p = app_.platform();
    p.audio_input = &input_;
    return p;
  }

  std::expected<CaptureHandle, std::string> start() {
    auto [tx, rx] = make_channel<LiveInput>();
    rx_ = std::move(rx);
    return start_microphone(context_, make_frame_sink(std::move(tx)));
  }

  // The next frame, or none when the channel closed or nothing came within the limit.
  std::optional<Frame> next_frame(std::chrono::milliseconds limit = 3s) {
    auto [status, message] = rx_.recv_until(MicClock::now() + limit);
    if (status != Receiver<LiveInput>::Status::Message) return std::nullopt;
    return Frame{decode(std::get<LiveAudio>(*message).frame), MicClock::now()};
  }

  bool channel_closes(std::chrono::milliseconds limit = 5s) {
    const auto deadline = MicClock::now() + limit;
    for (;;) {
      auto [status, message] = rx_.recv_until(deadline);
      if (status == Receiver<LiveInput>::Status::Closed) return true;
      if (status == Receiver<LiveInput>::Status::TimedOut) return false;
    }
  }

  testing::TestApp app_;
  SdlAudioInput input_;
  AppContext context_;
  Receiver<LiveInput> rx_;
};

TEST_F(SdlCaptureTest, DescribesTheDefaultSourceAndLeavesSignalsAlone) {
  // The session's source: a one-channel remap of a 48 kHz, 16-bit null sink.
  auto device = input_.default_device();
  ASSERT_NE(device, nullptr);
  auto config = device->default_config();
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->sample_rate, 48'000u);
  EXPECT_EQ(config->channels, 1u);
  EXPECT_EQ(sample_format_name(config->format), "I16");

  for (int signal : {SIGINT, SIGTERM}) {
    struct sigaction action {};
    ::sigaction(signal, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << "SDL must not take over signal " << signal;
  }
}

TEST_F(SdlCaptureTest, ATonePlayedIntoTheSinkArrivesAsFramesAt25PerSecondWithItsLevel) {
  constexpr double kAmplitude = 0.1;  // rms 0.0707, -23.0 dBFS: level (45 - 23.0) / 35
  const float expected_level = static_cast<float>((20 * std::log10(kAmplitude / std::sqrt(2.0)) + 45) / 35);
  TonePlayer tone(440, kAmplitude);
  auto handle = start();
  ASSERT_TRUE(handle.has_value()) << handle.error();

  // Wait for the tone, then count what arrives over three seconds.
  std::optional<Frame> frame;
  for (auto until = MicClock::now() + 8s; MicClock::now() < until;) {
    frame = next_frame();
    ASSERT_TRUE(frame.has_value()) << "no frames from the microphone";
    if (peak(frame->samples) > 2'000) break;
  }
  ASSERT_GT(peak(frame->samples), 2'000) << "the tone never arrived";
  const auto levels_before = app_.shell.emitted("mic-level").size();
  const auto window_start = MicClock::now();
  std::vector<Frame> frames;
  while (MicClock::now() - window_start < 3s) {
    auto next = next_frame();
    ASSERT_TRUE(next.has_value());
    frames.push_back(std::move(*next));
  }
  const double seconds = std::chrono::duration<double>(frames.back().arrived - window_start).count();
  const double per_second = static_cast<double>(frames.size()) / seconds;
  EXPECT_GT(per_second, 22.0);
  EXPECT_LT(per_second, 28.0);

  // The frames carry the tone: its amplitude, and 880 zero crossings per second of audio.
  std::vector<std::int16_t> audio;
  for (std::size_t i = frames.size() - 10; i < frames.size(); ++i) {
    audio.insert(audio.end(), frames[i].samples.begin(), frames[i].samples.end());
  }
  EXPECT_NEAR(peak(audio), 32'767 * kAmplitude, 32'767 * kAmplitude * 0.05);
  int crossings = 0;
  for (std::size_t i = 1; i < audio.size(); ++i) crossings += (audio[i - 1] < 0) != (audio[i] < 0);
  EXPECT_NEAR(crossings, 352, 4) << "0.4 s of a 440 Hz tone";

  // Levels went out all the while, at most one per 16 ms: with 10 ms buffers one every 20 ms,
  // where SDL's default buffer of 85 ms would allow only a dozen a second.
  const auto events = app_.shell.emitted("mic-level");
  const auto count = events.size() - levels_before;
  EXPECT_GE(count, 60u);
  EXPECT_LE(count, 3'000u / 16);
  // The player may drop out for a moment on a busy machine, so the typical level is what counts.
  std::vector<float> levels;
  for (std::size_t i = levels_before; i < events.size(); ++i) {
    EXPECT_EQ(events[i].label, "widget");
    levels.push_back(nlohmann::json::parse(events[i].payload).get<float>());
  }
  std::ranges::sort(levels);
  EXPECT_NEAR(levels[levels.size() / 2], expected_level, 0.01);
  EXPECT_TRUE(app_.shell.emitted("mic-silent").empty());

  stop_capture_handle(*handle);
  EXPECT_TRUE(channel_closes()) << "the frame sink outlived the capture";
}

// A dictation whose service cannot be reached: the capture starts, the session fails at once
// and the widget stops the capture within milliseconds, before the source has delivered much.
// Every such stop closes the device then and there, with sound playing into the microphone, and
// leaves nothing behind: no thread, no descriptor, no stream in the sound server.
TEST_F(SdlCaptureTest, TwentyCapturesStoppedAsSoonAsTheyStartCloseAtOnceAndLeaveNothingBehind) {
  TonePlayer tone(440, 0.1, TonePlayer::Buffer::Long);
  // A first capture, run until it delivers, brings up what SDL keeps for the whole process
  // (its device watcher and that one's connection to the sound server).
  {
    auto handle = start();
    ASSERT_TRUE(handle.has_value()) << handle.error();
    ASSERT_TRUE(next_frame(8s).has_value()) << "the capture never ran";
    stop_capture_handle(*handle);
  }
  const Holdings before = holdings();
  EXPECT_EQ(before.capture_threads, 0u);
  EXPECT_EQ(before.client_streams, 0u);

  for (int attempt = 1; attempt <= 20; ++attempt) {
    auto handle = start();
    ASSERT_TRUE(handle.has_value()) << handle.error();
    stop_capture_handle(*handle);
    ASSERT_EQ(SdlAudioInput::abandoned_closes(), 0) << "the close stalled at start " << attempt;
    ASSERT_TRUE(holds_no_more(holdings(), before)) << "after start " << attempt;
    EXPECT_TRUE(channel_closes(1s)) << "the capture kept its frame sink";
  }
}

TEST_F(SdlCaptureTest, StoppingACaptureWhoseSourceIsSuspendedClosesTheDevice) {
  const auto source = session_variable("TERVO_TEST_SOURCE");
  TonePlayer tone(440, 0.1);
  auto handle = start();
  ASSERT_TRUE(handle.has_value()) << handle.error();
  ASSERT_TRUE(next_frame(8s).has_value()) << "the capture never ran";

  // A suspended source delivers nothing more, so SDL's thread would wait for it for ever.
  ASSERT_EQ(run("pactl suspend-source " + source + " 1"), 0);
  ASSERT_TRUE(source_suspended(source));
  auto stopping = std::async(std::launch::async, [&] { stop_capture_handle(*handle); });
  ASSERT_EQ(stopping.wait_for(15s), std::future_status::ready) << "stopping the capture hung";
  EXPECT_EQ(SdlAudioInput::abandoned_closes(), 0) << "the close waited for the suspended source";
  EXPECT_EQ(holdings().capture_threads, 0u);
  EXPECT_TRUE(channel_closes(1s)) << "the capture kept its frame sink";
  ASSERT_EQ(run("pactl suspend-source " + source + " 0"), 0);
}

// A close that nothing ends within the wait (here a wait of none at all, while the source is
// suspended) is left to finish in the background without the capture's state, and the
// application goes on.
class SdlCaptureGivingUpAtOnce : public SdlCaptureTest {
 protected:
  SdlCaptureGivingUpAtOnce() : SdlCaptureTest(0ms) {}
};

TEST_F(SdlCaptureGivingUpAtOnce, AStalledCloseFinishesInTheBackgroundWhenTheSourceComesBack) {
  const auto source = session_variable("TERVO_TEST_SOURCE");
  {
    TonePlayer tone(440, 0.1);
    auto handle = start();
    ASSERT_TRUE(handle.has_value()) << handle.error();
    ASSERT_TRUE(next_frame(8s).has_value()) << "the capture never ran";

    ASSERT_EQ(run("pactl suspend-source " + source + " 1"), 0);
    ASSERT_TRUE(source_suspended(source));

    auto stopping = std::async(std::launch::async, [&] { stop_capture_handle(*handle); });
    ASSERT_EQ(stopping.wait_for(15s), std::future_status::ready) << "stopping the capture hung";
    EXPECT_EQ(SdlAudioInput::abandoned_closes(), 1) << "the source did not stall, so the test proved nothing";
    EXPECT_TRUE(channel_closes(1s)) << "the stalled device kept the frame sink";
  }

  // The source comes back, the stuck close finishes, and a new capture runs.
  ASSERT_EQ(run("pactl suspend-source " + source + " 0"), 0);
  TonePlayer tone(440, 0.1);
  auto handle = start();
  ASSERT_TRUE(handle.has_value()) << handle.error();
  auto frame = next_frame(8s);
  ASSERT_TRUE(frame.has_value()) << "no capture after the stalled one";
  EXPECT_TRUE(testing::eventually([] { return SdlAudioInput::abandoned_closes() == 0; }, 30s)) << "the stalled close never finished";
  // This one too is given up at once, and finishes as soon as the source delivers.
  stop_capture_handle(*handle);
  EXPECT_TRUE(testing::eventually([] { return SdlAudioInput::abandoned_closes() == 0; }, 30s));
}

TEST_F(SdlCaptureTest, ACaptureWhoseSoundServerGoesAwayIsReportedLost) {
  // SDL goes on calling a lost capture device's callback with silence, so only the device's
  // state tells.
  auto [tx, rx] = make_channel<LiveInput>();
  rx_ = std::move(rx);
  std::promise<void> lost;
  auto reported = lost.get_future();
  auto handle = start_microphone(context_, make_frame_sink(std::move(tx)), [&lost] { lost.set_value(); });
  ASSERT_TRUE(handle.has_value()) << handle.error();
  // A good while of sound captured, through many looks at the device's state.
  for (int frame = 0; frame < 12; ++frame) ASSERT_TRUE(next_frame(8s).has_value()) << "the capture stopped";
  EXPECT_EQ(reported.wait_for(0s), std::future_status::timeout) << "a running capture was taken for lost";

  ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(session_variable("TERVO_TEST_PULSE_PID"))), SIGKILL), 0);
  ASSERT_EQ(reported.wait_for(5s), std::future_status::ready) << "the loss was never noticed";
  EXPECT_TRUE(channel_closes(1s)) << "the lost device kept the frame sink";
  stop_capture_handle(*handle);
}

// SDL's own count of capture devices, as the sound server's events have left it.
int sdl_capture_devices() { return SDL_GetNumAudioDevices(1); }

TEST_F(SdlCaptureTest, ASourceThatWentAwayDuringACaptureAndCameBackCapturesAgain) {
  TonePlayer tone(440, 0.1);
  auto handle = start();
  ASSERT_TRUE(handle.has_value()) << handle.error();
  ASSERT_TRUE(next_frame(8s).has_value()) << "no frames from the microphone";
  // The dictation goes on for a while through each change below (about 1.6 s of audio), as
  // the user's did; SDL hears of the changes meanwhile. (Asking SDL for its device count here
  // would tidy its list and hide the fault.)
  const auto dictate_on = [&] {
    for (int frame = 0; frame < 40; ++frame) {
      if (!next_frame(8s)) return false;
    }
    return true;
  };

  // The default source goes: the sound server moves the capture to the sink's monitor (hidden
  // from SDL), and the capture goes on.
  const std::string source = session_variable("TERVO_TEST_SOURCE");
  const std::string sink = session_variable("TERVO_TEST_SINK");
  ASSERT_EQ(run("pactl unload-module module-remap-source"), 0);
  ASSERT_TRUE(dictate_on()) << "the capture stopped with its source";
  // It comes back, as the default again.
  ASSERT_EQ(run(fmt::format("pactl load-module module-remap-source source_name={} master={}.monitor channels=1 "
                            ">/dev/null && pactl set-default-source {}",
                            source, sink, source)),
            0);
  ASSERT_TRUE(dictate_on()) << "the capture stopped as the source came back";
  stop_capture_handle(*handle);

  // SDL's idea of the default source is stale by now; the next start opens the audio afresh and
  // hears the tone through the source that came back.
  auto again = start();
  ASSERT_TRUE(again.has_value()) << again.error();
  bool heard = false;
  for (auto until = MicClock::now() + 8s; !heard && MicClock::now() < until;) {
    auto frame = next_frame();
    ASSERT_TRUE(frame.has_value()) << "no frames after the source came back";
    heard = peak(frame->samples) > 2'000;
  }
  EXPECT_TRUE(heard) << "the tone never arrived";
  stop_capture_handle(*again);
}

// SDL subscribes to the sound server's device events from a thread of its own, without waiting
// for the subscription, so what changes before the subscription arrives is never heard of. A
// source added and seen by SDL shows that the subscription is in place; one added too early is
// never seen, so it is removed and another one tried. Leaves the last probe loaded.
::testing::AssertionResult sdl_hears_the_sound_server() {
  const int before = sdl_capture_devices();
  for (int probe = 0; probe < 12; ++probe) {
    if (probe > 0 && run("pactl unload-module module-null-source") != 0) {
      return ::testing::AssertionFailure() << "the probe source could not be removed";
    }
    if (run(fmt::format("pactl load-module module-null-source source_name=tervo_probe{} >/dev/null", probe)) != 0) {
      return ::testing::AssertionFailure() << "the probe source could not be added";
    }
    if (testing::eventually([&] { return sdl_capture_devices() > before; }, 5s)) {
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << "SDL never heard of a source added to the sound server";
}

TEST_F(SdlCaptureTest, WithoutAnyCaptureSourceThereIsNoMicrophone) {
  ASSERT_GE(sdl_capture_devices(), 1) << "SDL lists no capture device to begin with";
  ASSERT_TRUE(sdl_hears_the_sound_server());

  // Monitor sources are hidden from SDL: with the remap and the probe gone, nothing is left to
  // capture from.
  ASSERT_EQ(run("pactl unload-module module-null-source"), 0);
  ASSERT_EQ(run("pactl unload-module module-remap-source"), 0);
  // SDL hears of the sources' removal from the sound server a moment later.
  EXPECT_TRUE(testing::eventually([&] { return input_.default_device() == nullptr; }))
      << "SDL still lists " << sdl_capture_devices() << " capture device(s)";
  auto handle = start();
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error(), "no_microphone");
}

}  // namespace
}  // namespace tervo
