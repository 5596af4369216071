/*
 * Tests for the microphone side of a capture: level and silence reporting, 16-bit conversion into
 * the resampler, the frame sink that forwards frames to a session's channel, and start_microphone
 * with its thread, all driven through a fake audio input. Each test uses a TestApp whose fake
 * input records the calls it receives and whose shell records emitted events, along with a
 * LogCapture whose lines are checked. Samples go from deliver() on the fake input through the
 * callback state into the resampler, which produces 16 kHz frames for a sink; SessionEnd reads
 * those frames back from the channel until the sink is released. Where a function takes a time
 * point, the tests pass explicit times instead of sleeping.
 */
#include "capture/microphone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "eventually.h"
#include "log_capture.h"
#include "test_app.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace tervo {
namespace {

// Shared fixture: a log capture and a fake app, with helpers that read back mic-level events and
// build a callback state from the app's context and an opening time.
class CaptureTest : public ::testing::Test {
 protected:
  // The texts of the log lines, without their time stamps.
  std::vector<std::string> log_texts() const { return log_.lines(); }

  // Each level is checked to have gone to the widget window, so a level sent anywhere else fails
  // the test.
  std::vector<float> levels() {
    std::vector<float> values;
    for (const auto& e : app_.shell.emitted("mic-level")) {
      EXPECT_EQ(e.label, "widget");
      values.push_back(nlohmann::json::parse(e.payload).get<float>());
    }
    return values;
  }

  // The opening time is the reference point for both the 1.5 s silence deadline and the 16 ms
  // spacing of level events, so tests pass t0 and then times measured from it.
  MicCallbackState state_without_frames(MicClock::time_point opened) {
    return make_mic_callback_state(app_.context, opened);
  }

  testing::LogCapture log_;
  testing::TestApp app_;
};

// ---- level and silence ----

TEST_F(CaptureTest, LevelFollowsTheRmsInDecibelsBetweenMinus45AndMinus10) {
  struct Case {
    const char* what;
    std::vector<float> samples;
    float level;
  };
  // These are the ends of the mapped range; a square wave at one of these amplitudes has that rms.
  const float minus_45_dbfs = std::pow(10.0f, -45.0f / 20.0f);
  const float minus_10_dbfs = std::pow(10.0f, -10.0f / 20.0f);
  // The level is (dBFS + 45) / 35, held to 0..1. For example, rms 0.1 is -20 dBFS and gives 25/35,
  // and -27.5 dBFS gives 17.5/35 = 0.5. At or below -45, silence and NaN give 0, and at or above
  // -10 the level is 1.
  const Case cases[] = {
      {"full scale", {1.0f, -1.0f, 1.0f, -1.0f}, 1.0f},
      {"rms 0.1", {0.1f, -0.1f, 0.1f, -0.1f}, 25.0f / 35.0f},
      {"-10 dBFS", {minus_10_dbfs, -minus_10_dbfs}, 1.0f},
      {"-27.5 dBFS", {std::pow(10.0f, -27.5f / 20.0f)}, 0.5f},
      {"-45 dBFS", {minus_45_dbfs, -minus_45_dbfs}, 0.0f},
      {"-80 dBFS", {1e-4f}, 0.0f},
      {"silence", {0.0f, 0.0f}, 0.0f},
      {"beyond full scale", {4.0f}, 1.0f},
      {"NaN from a broken device", {std::nanf("")}, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared each time so that levels() sees only this case's single event.
    app_.shell.events.clear();
    const auto t0 = MicClock::now();
    // A fresh state for each case, so nothing is carried over from the previous buffer.
    auto state = state_without_frames(t0);
    // At 20 ms the 16 ms spacing has passed, so exactly one event is due.
    on_audio_samples(state, c.samples, t0 + 20ms);
    const auto values = levels();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_NEAR(values[0], c.level, 2e-6);
  }
}

TEST_F(CaptureTest, LevelEventsComeAtMostEvery16msAndCoverEverythingSinceTheLast) {
  const auto t0 = MicClock::now();
  auto state = state_without_frames(t0);
  const std::vector<float> loud(300, 0.1f);
  const std::vector<float> quiet(100, 0.0f);

  on_audio_samples(state, loud, t0 + 10ms);   // too early for an event
  on_audio_samples(state, quiet, t0 + 16ms);  // the event covers both buffers
  ASSERT_EQ(levels().size(), 1u);
  // rms = 0.1 x sqrt(300 / 400), -21.25 dBFS
  EXPECT_NEAR(levels()[0], (20 * std::log10(0.1 * std::sqrt(0.75)) + 45) / 35, 1e-6);

  on_audio_samples(state, quiet, t0 + 31ms);  // 15 ms after the last event
  on_audio_samples(state, {}, t0 + 60ms);     // nothing new since t0 + 31ms is still counted
  // The event at 60 ms covers only the 100 zeros delivered at 31 ms; the loud samples were counted
  // in the first event and are not carried over.
  ASSERT_EQ(levels().size(), 2u);
  EXPECT_EQ(levels()[1], 0.0f) << "only the quiet buffer since the last event";

  on_audio_samples(state, {}, t0 + 100ms);  // no values at all: no event
  EXPECT_EQ(levels().size(), 2u);
}

// Signed zeros every 20 ms from 0 to 3000 ms: silence is reported once, as one event and one log
// line, while the level events carry on at 0.
TEST_F(CaptureTest, ZerosFor1500msReportSilenceOnceWhileLevelsGoOn) {
  const auto t0 = MicClock::now();
  auto state = state_without_frames(t0);
  const std::vector<float> zeros = {0.0f, -0.0f, 0.0f, -0.0f};  // minus zero is zero too
  // Each buffer from 20 ms onward comes at least 16 ms after the previous event, so most of them
  // carry a level event.
  for (auto at = 0ms; at <= 3000ms; at += 20ms) on_audio_samples(state, zeros, t0 + at);

  const auto silent = app_.shell.emitted("mic-silent");
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(silent[0], (testing::EmittedEvent{"widget", "mic-silent", "null"}));
  const auto texts = log_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "mic silent (muted or blocked)"), 1);
  EXPECT_GT(levels().size(), 100u);
  for (float level : levels()) EXPECT_EQ(level, 0.0f);

  // The event comes with the buffer at 1.5 s, ahead of that buffer's level: after the levels
  // of the 74 buffers from 20 ms to 1,480 ms.
  const auto events = app_.shell.emitted();
  const auto silent_at = std::find_if(events.begin(), events.end(), [](auto& e) { return e.event == "mic-silent"; });
  EXPECT_EQ(std::count_if(events.begin(), silent_at, [](auto& e) { return e.event == "mic-level"; }), 74);
}

// Silence depends on the time elapsed since opening, not on samples received: 1499 ms is short of
// the deadline and 1500 ms reaches it. Empty buffers produce no level event.
TEST_F(CaptureTest, AnEmptyBufferAfter1500msStillReportsSilence) {
  const auto t0 = MicClock::now();
  auto state = state_without_frames(t0);
  on_audio_samples(state, {}, t0 + 1499ms);
  EXPECT_TRUE(app_.shell.emitted("mic-silent").empty());
  on_audio_samples(state, {}, t0 + 1500ms);
  EXPECT_EQ(app_.shell.emitted("mic-silent").size(), 1u);
  EXPECT_TRUE(levels().empty());
}

// A single value of 1e-7, far below the level's floor, still counts as sound; once it is heard,
// the zeros after 1.5 s never report silence.
TEST_F(CaptureTest, OneNonZeroValueBeforeTheDeadlineMeansSilenceIsNeverReported) {
  const auto t0 = MicClock::now();
  auto state = state_without_frames(t0);
  const std::vector<float> zeros(64, 0.0f);
  std::vector<float> one_click(64, 0.0f);
  one_click[17] = 1e-7f;
  on_audio_samples(state, zeros, t0 + 100ms);
  on_audio_samples(state, one_click, t0 + 1400ms);
  for (auto at = 1500ms; at <= 5000ms; at += 50ms) on_audio_samples(state, zeros, t0 + at);
  EXPECT_TRUE(app_.shell.emitted("mic-silent").empty());
  EXPECT_THAT(log_texts(), ::testing::Not(::testing::Contains("mic silent (muted or blocked)")));
}

// Signed 16-bit samples go through the state's reusable float buffer into a 16 kHz mono resampler,
// whose output is inspected directly.
TEST_F(CaptureTest, SixteenBitSamplesAreScaledBy2ToTheMinus15) {
  std::vector<std::vector<std::uint8_t>> frames;
  MicCallbackState state = make_mic_callback_state(app_.context, MicClock::now());
  // This sink collects whole frames; five samples are far short of one frame, so it stays empty.
  state.resampler.emplace(16'000, 1, [&](std::vector<std::uint8_t> f) { frames.push_back(std::move(f)); });
  const std::vector<std::int16_t> samples = {-32'768, 16'384, -1, 0, 32'767};
  convert_i16_samples(state, samples);
  // -1.0, 0.5, -2^-15, 0, 1 - 2^-15, each times 32,767 and rounded; the 16 kHz stream begins
  // with its initial 0.
  EXPECT_THAT(state.resampler->out, ElementsAre(0, -32'767, 16'384, -1, 0, 32'766));
  EXPECT_EQ(state.convert_buf.size(), samples.size()) << "kept for the next callback";
  EXPECT_TRUE(frames.empty());
}

// ---- the frame sink ----

TEST_F(CaptureTest, TheFrameSinkSendsAudioUntilTheSessionIsGoneAndReleasesItsSender) {
  // The sink takes its own copy of the sender, so the channel's life depends on the sink alone.
  auto [tx, rx] = make_channel<LiveInput>();
  auto sink = make_frame_sink(tx);
  tx = Sender<LiveInput>();  // the sink's sender is now the only one

  // A full frame reaches the channel as LiveAudio carrying the same bytes.
  sink(std::vector<std::uint8_t>(kFrameBytes, 7));
  auto [status, message] = rx.try_recv();
  ASSERT_EQ(status, Receiver<LiveInput>::Status::Message);
  ASSERT_TRUE(std::holds_alternative<LiveAudio>(*message));
  EXPECT_EQ(std::get<LiveAudio>(*message).frame, std::vector<std::uint8_t>(kFrameBytes, 7));

  // Releasing the sink drops the last sender, so the channel closes.
  sink = nullptr;
  EXPECT_EQ(rx.try_recv().first, Receiver<LiveInput>::Status::Closed);

  // The opposite case: a channel whose receiver has already been released.
  auto [tx2, rx2] = make_channel<LiveInput>();
  rx2 = Receiver<LiveInput>();
  EXPECT_FALSE(send_frame(tx2, std::vector<std::uint8_t>(kFrameBytes))) << "dropped silently";
}

// ---- the microphone thread ----

// The session's end of a capture: the channel the frame sink feeds.
struct SessionEnd {
  Receiver<LiveInput> rx;
  FrameSink sink;

  // The sink holds the only sender, so once whoever receives the sink releases it, rx reports
  // Closed.
  SessionEnd() {
    auto [tx, receiver] = make_channel<LiveInput>();
    rx = std::move(receiver);
    sink = make_frame_sink(std::move(tx));
  }

  // Every frame until the sink has been released, or none when it is not released in time.
  std::optional<std::vector<std::vector<std::uint8_t>>> frames_until_closed(std::chrono::seconds limit = 5s) {
    std::vector<std::vector<std::uint8_t>> frames;
    // A single deadline covers the whole read rather than each message, so a sink that is never
    // released ends in nullopt once the limit is reached.
    const auto deadline = MicClock::now() + limit;
    for (;;) {
      auto [status, message] = rx.recv_until(deadline);
      // Closed comes only after every queued frame has been read, so the vector is complete.
      if (status == Receiver<LiveInput>::Status::Closed) return frames;
      if (status == Receiver<LiveInput>::Status::TimedOut) return std::nullopt;
      frames.push_back(std::get<LiveAudio>(*message).frame);
    }
  }
};

// Each failure must return its error text, make exactly the listed calls on the fake input, leave
// the session's channel closed and log the format line only once the configuration has been read.
TEST_F(CaptureTest, StartFailuresAnswerTheirTextAndReleaseTheSink) {
  struct Case {
    const char* what;
    std::function<void(testing::FakeAudioInput&)> arrange;
    std::string error;
    std::vector<std::string> calls;
    std::optional<std::string> config_line;
  };
  // Each call list stops at the failing step. Only the failed start is followed by release. The
  // three unsupported formats are logged and answered as "unsupported_sample_format:" plus the
  // format's name, and no build is attempted for them.
  const Case cases[] = {
      {"no device", [](auto& in) { in.has_device = false; }, "no_microphone", {"default_device"}, std::nullopt},
      {"configuration unreadable",
       [](auto& in) { in.config = std::unexpected(std::string("Could not find default PulseAudio device")); },
       "Could not find default PulseAudio device",
       {"default_device", "default_config"},
       std::nullopt},
      {"24-bit integers",
       [](auto& in) { in.config = InputConfig{44'100, 2, SampleFormat::I24}; },
       "unsupported_sample_format:I24",
       {"default_device", "default_config"},
       "microphone: 44100 Hz, 2 channel(s), I24"},
      {"unsigned bytes",
       [](auto& in) { in.config = InputConfig{8'000, 1, SampleFormat::U8}; },
       "unsupported_sample_format:U8",
       {"default_device", "default_config"},
       "microphone: 8000 Hz, 1 channel(s), U8"},
      {"64-bit floats",
       [](auto& in) { in.config = InputConfig{96'000, 2, SampleFormat::F64}; },
       "unsupported_sample_format:F64",
       {"default_device", "default_config"},
       "microphone: 96000 Hz, 2 channel(s), F64"},
      {"stream not built",
       [](auto& in) {
         in.config = InputConfig{48'000, 2, SampleFormat::I16};
         in.build_error = "Couldn't open audio device";
       },
       "Couldn't open audio device",
       {"default_device", "default_config", "build I16 48000 2"},
       "microphone: 48000 Hz, 2 channel(s), I16"},
      {"stream not started",
       [](auto& in) { in.start_error = "device busy"; },
       "device busy",
       {"default_device", "default_config", "build F32 48000 1", "start", "release"},
       "microphone: 48000 Hz, 1 channel(s), F32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh app for each case, so the fake input's call list starts empty.
    testing::TestApp app;
    c.arrange(app.audio_input);
    SessionEnd session;
    // Lines logged by earlier cases are counted, so only this case's new lines are compared.
    const auto lines_before = log_texts().size();

    // The sink is moved in; on failure it has to be released, which shows below as a closed
    // channel.
    auto result = start_microphone(app.context, std::move(session.sink));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(app.audio_input.calls(), c.calls);
    // The sink goes before the report, so the session's channel is already closed.
    EXPECT_EQ(session.rx.try_recv().first, Receiver<LiveInput>::Status::Closed);

    const auto texts = log_texts();
    const std::vector<std::string> new_lines(texts.begin() + static_cast<std::ptrdiff_t>(lines_before), texts.end());
    if (c.config_line) {
      EXPECT_THAT(new_lines, ElementsAre(*c.config_line));
    } else {
      EXPECT_TRUE(new_lines.empty());
    }
  }
}

// Interleaved stereo 440 Hz sine at half scale and 48 kHz; offset continues the phase from one
// call to the next, so consecutive buffers join smoothly.
std::vector<float> stereo_tone(std::size_t frames, std::size_t offset) {
  std::vector<float> samples;
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = 0.5f * static_cast<float>(std::sin(2 * 3.14159265358979 * 440 * static_cast<double>(offset + i) / 48'000));
    samples.push_back(v);
    samples.push_back(v);
  }
  return samples;
}

// A source that begins late (a sound server's null sink idle before the capture) delivers the
// end of the dictation after the user has stopped it: the stop waits for it, while it comes.
TEST_F(CaptureTest, AStopWaitsForTheAudioStillOnItsWayWhileTheSourceDelivers) {
  app_.audio_input.config = InputConfig{48'000, 1, SampleFormat::F32};
  SessionEnd session;
  auto handle = start_microphone(app_.context, std::move(session.sink));
  ASSERT_TRUE(handle.has_value()) << handle.error();
  const auto started = MicClock::now();
  // The scenario: nothing comes for the first half second.
  std::this_thread::sleep_for(500ms);

  // Then the source delivers 20 ms buffers, faster than real time, until the stream is gone.
  std::atomic<std::size_t> buffers{0};
  // 960 samples are 20 ms at 48 kHz; deliver returns false once the stream has been released,
  // which ends this loop.
  std::thread source([&] {
    const std::vector<float> buffer(960, 0.25f);
    while (app_.audio_input.deliver(std::span<const float>(buffer))) {
      ++buffers;
      std::this_thread::sleep_for(1ms);
    }
  });
  // Stopping only after the source has begun puts the stop in the middle of deliveries.
  ASSERT_TRUE(testing::eventually([&] { return buffers > 0; }));
  const auto stopped = MicClock::now();
  stop_capture_handle(*handle);
  source.join();

  const auto frames = session.frames_until_closed();
  ASSERT_TRUE(frames.has_value()) << "the sink was not released when the thread ended";
  // The elapsed time runs from the start to the stop call and includes the silent first half
  // second. Example: 600 ms calls for at least 14 frames, since 14 × 40 = 560 ≥ 600 − 40.
  const double captured_ms = std::chrono::duration<double, std::milli>(stopped - started).count();
  // All but the partial frame (under 40 ms) of as much audio as the capture lasted.
  EXPECT_GE(static_cast<double>(frames->size()) * 40.0, captured_ms - 40.0)
      << buffers << " buffers of 20 ms delivered before the stream was released";
}

TEST_F(CaptureTest, ARunningCaptureStreamsFramesAndLevelsUntilStopped) {
  app_.audio_input.config = InputConfig{48'000, 2, SampleFormat::F32};
  SessionEnd session;
  auto handle = start_microphone(app_.context, std::move(session.sink));
  ASSERT_TRUE(handle.has_value()) << handle.error();
  // The fake records the build along with its format, rate and channel count.
  EXPECT_THAT(app_.audio_input.calls(),
              ElementsAre("default_device", "default_config", "build F32 48000 2", "start"));
  EXPECT_THAT(log_texts(), ElementsAre("microphone: 48000 Hz, 2 channel(s), F32"));

  // 100 callbacks of 1,024 stereo frames: 102,400 input frames give 34,134 samples at
  // 16 kHz (the initial 0 and every third), that is 53 whole frames.
  for (std::size_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(app_.audio_input.deliver(std::span<const float>(stereo_tone(1'024, i * 1'024))));
    // A short pause every tenth callback lets the 16 ms spacing pass, so more than one level event
    // goes out.
    if (i % 10 == 0) std::this_thread::sleep_for(17ms);  // room for level events
  }
  // Stopping releases the stream; after that, deliver returns false.
  stop_capture_handle(*handle);
  EXPECT_THAT(app_.audio_input.calls(), ::testing::Contains("release"));
  EXPECT_FALSE(app_.audio_input.deliver(std::span<const float>(stereo_tone(1'024, 0)))) << "no stream after the stop";

  const auto frames = session.frames_until_closed();
  ASSERT_TRUE(frames.has_value()) << "the sink was not released when the thread ended";
  // 34,134 samples at 640 per frame (40 ms at 16 kHz) make 53 whole frames; the 214 left over are
  // not sent.
  ASSERT_EQ(frames->size(), 53u);
  for (const auto& frame : *frames) EXPECT_EQ(frame.size(), kFrameBytes);
  // The tone's peak is 0.5 of full scale.
  std::int16_t peak = 0;
  for (std::size_t i = 0; i < kFrameBytes; i += 2) {
    // Samples are little-endian 16-bit: the low byte first, the high byte shifted up by 8, and the
    // result cast to signed. Frame 40 lies well inside the tone.
    peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>((*frames)[40][i] | ((*frames)[40][i + 1] << 8)));
  }
  // Half of full scale is about 0.5 × 32,767 ≈ 16,384.
  EXPECT_NEAR(peak, 16'384, 200);

  const auto values = levels();
  ASSERT_GE(values.size(), 2u);
  // rms of a sine at 0.5: 0.3536, -9.03 dBFS, above the -10 dBFS ceiling.
  EXPECT_EQ(values.back(), 1.0f);
}

// At 16 kHz mono the rate stays the same, so each output sample is its input scaled by 2^-15 and
// quantized again, coming after the stream's initial 0.
TEST_F(CaptureTest, ASixteenBitDeviceAt16kHzPassesItsSamplesThrough) {
  app_.audio_input.config = InputConfig{16'000, 1, SampleFormat::I16};
  SessionEnd session;
  auto handle = start_microphone(app_.context, std::move(session.sink));
  ASSERT_TRUE(handle.has_value()) << handle.error();
  std::vector<std::int16_t> samples(1'279);
  // A ramp from -16,000 in steps of 25 makes every sample distinct, so any shift or loss would
  // show.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 25 - 16'000);
  ASSERT_TRUE(app_.audio_input.deliver(std::span<const std::int16_t>(samples)));
  stop_capture_handle(*handle);

  const auto frames = session.frames_until_closed();
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), 2u);  // 0 and 1,279 samples: two frames, nothing left over
  std::vector<std::int16_t> out;
  for (const auto& frame : *frames) {
    for (std::size_t i = 0; i < kFrameBytes; i += 2) out.push_back(static_cast<std::int16_t>(frame[i] | (frame[i + 1] << 8)));
  }
  EXPECT_EQ(out[0], 0);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The output is offset by one because of the stream's initial 0.
    ASSERT_EQ(out[i + 1], to_sample(static_cast<float>(samples[i]) * 0x1p-15f)) << i;
  }
}

TEST_F(CaptureTest, WithoutASinkTheThreadMeasuresLevelsOnly) {
  auto [ready_tx, ready_rx] = make_channel<MicStartReport>();
  auto [stop_tx, stop_rx] = make_channel<std::monostate>();
  // Calling the thread function directly with nullopt for the sink, so the thread opens the stream
  // and reports ready but has nowhere to send frames.
  std::thread thread(run_microphone, MicThreadArgs{&app_.context, std::move(ready_tx), std::move(stop_rx), std::nullopt, {}});
  auto report = ready_rx.recv();
  ASSERT_TRUE(report && report->has_value());
  const std::vector<float> samples(4'800, 0.1f);
  ASSERT_TRUE(app_.audio_input.deliver(std::span<const float>(samples)));
  // The 20 ms pause puts the second buffer at least 16 ms after the first, so a level event is
  // due.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(app_.audio_input.deliver(std::span<const float>(samples)));
  stop_tx.send(std::monostate{});  // a message stops the thread as well as a closed channel
  thread.join();
  EXPECT_EQ(app_.audio_input.calls().back(), "release");
  ASSERT_FALSE(levels().empty());
  // 4,800 samples of 0.1 have rms 0.1, which is -20 dBFS and gives 25/35.
  EXPECT_NEAR(levels().back(), 25.0f / 35.0f, 1e-6);
}

TEST_F(CaptureTest, AMicrophoneThatDoesNotStartInTimeIsLeftToEndOnItsOwn) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // The fake blocks inside default_device until it is released, so the thread cannot report in
  // time.
  app_.audio_input.on_default_device = [released] { released.wait(); };
  SessionEnd session;

  // The fourth argument is the 100 ms wait for the report; the empty third is the callback for a
  // lost device.
  auto result = start_microphone(app_.context, std::move(session.sink), {}, 100ms);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "microphone_timeout");

  // The late thread opens its stream, finds nobody waiting and its stop channel closed, and
  // releases everything.
  release.set_value();
  EXPECT_TRUE(session.frames_until_closed().has_value());
  EXPECT_TRUE(app_.audio_input.wait_for_call("release"));
  // The late thread still goes through the full sequence and ends with release.
  EXPECT_THAT(app_.audio_input.calls(),
              ElementsAre("default_device", "default_config", "build F32 48000 1", "start", "release"));
}

TEST_F(CaptureTest, AMicrophoneThatGoesAwayIsReleasedAndReportedAfterItsLastFrame) {
  SessionEnd session;
  std::promise<void> lost;
  auto reported = lost.get_future();
  // This callback is the test's only sign of the loss; it fulfils the promise that the test waits
  // on.
  auto handle = start_microphone(app_.context, std::move(session.sink), [&lost] { lost.set_value(); });
  ASSERT_TRUE(handle.has_value()) << handle.error();
  const std::vector<float> buffer(1'920, 0.25f);  // 40 ms at 48 kHz: one frame
  ASSERT_TRUE(app_.audio_input.deliver(std::span<const float>(buffer)));

  app_.audio_input.device_lost = true;
  ASSERT_EQ(reported.wait_for(5s), std::future_status::ready) << "the loss was never noticed";
  // The stream and the sink were released before the report: the frame is all there is.
  EXPECT_EQ(app_.audio_input.calls().back(), "release");
  const auto frames = session.frames_until_closed();
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ(frames->size(), 1u);
  EXPECT_THAT(log_texts(), ElementsAre("microphone: 48000 Hz, 1 channel(s), F32", "microphone: lost"));

  // The capture still ends the usual way.
  stop_capture_handle(*handle);
  // A stop after the loss does not release the stream a second time: there is exactly one release
  // call.
  EXPECT_EQ(std::ranges::count(app_.audio_input.calls(), "release"), 1);
}

TEST_F(CaptureTest, StopRightAfterStartDropsThePartialFrameAndEndsNormally) {
  SessionEnd session;
  auto handle = start_microphone(app_.context, std::move(session.sink));
  ASSERT_TRUE(handle.has_value()) << handle.error();

  // The audio thread keeps delivering 10 ms buffers while the capture is stopped.
  std::atomic<std::size_t> delivered{0};
  // 10 ms buffers, delivered as fast as possible until the stream is released.
  std::thread audio([&] {
    const std::vector<float> buffer(480, 0.25f);
    while (app_.audio_input.deliver(std::span<const float>(buffer))) ++delivered;
  });
  stop_capture_handle(*handle);
  audio.join();

  const auto frames = session.frames_until_closed();
  ASSERT_TRUE(frames.has_value());
  // 480 n input samples give 160 n + 1 output samples; only whole frames went out.
  EXPECT_EQ(frames->size(), (160 * delivered.load() + 1) / kFrameSamples);
  EXPECT_EQ(app_.audio_input.calls().back(), "release");
}

TEST_F(CaptureTest, StreamErrorsAndFailedEventsDoNotStopTheCapture) {
  app_.audio_input.config = InputConfig{16'000, 1, SampleFormat::F32};
  // Every emit fails, so the level events fail without ending the capture.
  app_.shell.emit_failure = "window gone";
  SessionEnd session;
  auto handle = start_microphone(app_.context, std::move(session.sink));
  ASSERT_TRUE(handle.has_value()) << handle.error();

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(app_.audio_input.report_stream_error("input overflow"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "microphone stream error: input overflow\n");

  const std::vector<float> buffer(700, 0.5f);
  // Waiting 20 ms makes the buffer's level event due, so its failing emit is exercised.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(app_.audio_input.deliver(std::span<const float>(buffer)));
  stop_capture_handle(*handle);
  const auto frames = session.frames_until_closed();
  ASSERT_TRUE(frames.has_value());
  // 700 samples at 16 kHz plus the initial 0 make 701, which is one whole 640-sample frame.
  EXPECT_EQ(frames->size(), 1u);
  EXPECT_EQ(log_texts(), std::vector<std::string>{"microphone: 16000 Hz, 1 channel(s), F32"})
      << "stream errors go to standard error only";
}

}  // namespace
}  // namespace tervo
