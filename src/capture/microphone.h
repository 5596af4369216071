#pragma once

// The microphone thread and its audio callback: the level meter and silence detection for the
// widget, and the conversion of the default input to 16 kHz frames for the streaming session.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/capture_types.h"
#include "base/channel.h"
#include "resample/resample.h"

namespace tervo {

class AppContext;
class LatestValueEvent;

using MicClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kLevelInterval{16};
inline constexpr std::chrono::milliseconds kSilenceAfter{1'500};
inline constexpr std::chrono::seconds kMicrophoneStartWait{5};
// How often the idle microphone thread looks whether its device is still there.
inline constexpr std::chrono::milliseconds kDeviceCheckInterval{200};
// At a stop, the audio still on its way from the source is waited for at most this long
// (a sound server's null sink, idle before the capture, can start delivering two seconds late),
// and only while the stream keeps delivering: a stream silent for kInFlightPause has no more.
inline constexpr std::chrono::milliseconds kInFlightWait{2'500};
inline constexpr std::chrono::milliseconds kInFlightPause{250};

// Level and silence detection over everything the device delivers, all channels, before any
// conversion.
struct LevelMeter {
  MicClock::time_point last_level_at;
  MicClock::time_point opened_at;
  double sum_squares = 0.0;  // since the last level event
  std::uint64_t count = 0;
  bool heard_signal = false;      // some value other than 0.0 was seen; never cleared
  bool silence_reported = false;  // "mic-silent" went out; never cleared

  explicit LevelMeter(MicClock::time_point opened) : last_level_at(opened), opened_at(opened) {}
};

// The widget's level for the values measured since the last event: 0 at an rms of -45 dBFS and
// below, 1 at -10 dBFS and above, linear in decibels between.
float mic_level(double sum_squares, std::uint64_t count);

// How much the callback has received, and when it last did: read by the microphone thread
// when the capture stops.
struct MicProgress {
  std::atomic<std::uint64_t> values{0};       // input values, all channels
  std::atomic<MicClock::rep> last_buffer{0};  // the latest buffer's arrival, since the clock's epoch
};

// Everything the data callback owns. Nothing else touches it, so it needs no lock.
struct MicCallbackState {
  AppContext* app = nullptr;
  LevelMeter meter;
  std::vector<float> convert_buf;       // reused by the 16-bit callback
  std::optional<Resampler> resampler;  // with the frame sink; absent when levels are all we want
  // The widget's "mic-level", which never allocates or blocks on the audio thread.
  LatestValueEvent* level_event = nullptr;
  MicProgress* progress = nullptr;  // may be absent
};

// The state of a microphone opened at `opened`, with its level event and without frames: the
// shell's lookup of the event stays off the audio thread.
MicCallbackState make_mic_callback_state(AppContext& app, MicClock::time_point opened);

// One callback buffer: meter, silence, level event, then conversion and framing. `now` is the
// time of the buffer's arrival.
void on_audio_samples(MicCallbackState& state, std::span<const float> samples, MicClock::time_point now);
void on_audio_samples(MicCallbackState& state, std::span<const float> samples);

// The data callbacks of the two accepted sample formats.
void convert_i16_samples(MicCallbackState& state, std::span<const std::int16_t> samples);
void forward_f32_samples(MicCallbackState& state, std::span<const float> samples);

// The stream's error callback: a line on standard error; the capture goes on.
void on_stream_error(std::string_view text);

// The single start report of a microphone thread: success, or an error text.
using MicStartReport = std::expected<void, std::string>;

// Called once on the microphone thread when the device goes away during the capture, after
// the stream (and with it the sink) has been released.
using MicLost = std::move_only_function<void()>;

struct MicThreadArgs {
  AppContext* app = nullptr;
  Sender<MicStartReport> ready_tx;
  Receiver<std::monostate> stop_rx;  // a message, or every sender gone, means stop
  std::optional<FrameSink> sink;
  MicLost on_lost;  // may be empty
};

// The microphone thread's body: opens the default input, reports once on `ready_tx`, and after
// a success keeps the stream running until the stop signal, and then until the audio still on
// its way has arrived (see kInFlightWait). Releases the sink before it ends, after every frame
// it produced has been handed over. A device that goes away meanwhile is
// released at once, logged as "microphone: lost" and reported through `on_lost`; the thread
// then waits for its stop signal as before.
void run_microphone(MicThreadArgs args);

// The frame sink of a session: sends each frame as LiveInput Audio over its own sender, and
// drops it silently when the session is gone. Never blocks.
bool send_frame(const Sender<LiveInput>& tx, std::vector<std::uint8_t> frame) noexcept;
FrameSink make_frame_sink(Sender<LiveInput> tx);

// Starts a microphone thread feeding the sink and waits up to `wait` for its start report.
// On failure the thread is left to finish on its own and the answer is its error text, or
// "microphone_timeout" when it did not report in time.
std::expected<CaptureHandle, std::string> start_microphone(AppContext& app, FrameSink sink, MicLost on_lost = {},
                                                           std::chrono::milliseconds wait = kMicrophoneStartWait);

}  // namespace tervo
