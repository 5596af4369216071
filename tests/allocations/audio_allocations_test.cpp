// The audio callback runs on the sound server's real-time thread: after its first buffers it
// may allocate nothing but each frame's own 1,280 bytes. This binary's allocation functions
// count the calls made on the thread that asks them to (see counting_allocator.h); the tests
// drive the callback the way the audio thread does, with the
// session's channel and its real wake-up on the other end.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "capture/microphone.h"
#include "counting_allocator.h"
#include "live/service_connection.h"
#include "shell/gtk/latest_value_event.h"
#include "test_app.h"

namespace tervo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CountAllocations;

// What a device delivers per callback at 48 kHz with 10 ms buffers: a tone, so that the level
// moves and the filter works on real values.
std::vector<float> tone_buffer(std::size_t frames, std::size_t channels, std::size_t& at) {
  std::vector<float> buffer;
  for (std::size_t i = 0; i < frames; ++i, ++at) {
    const float value = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(at) / 48'000.0));
    for (std::size_t c = 0; c < channels; ++c) buffer.push_back(value);
  }
  return buffer;
}

class AudioAllocations : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::counting_available()) GTEST_SKIP() << "the sanitizer's allocator counts nothing";
    // The fake shell records each level as an event; with room reserved for them, and texts
    // short enough for the strings' own storage, recording allocates nothing.
    app_.shell.events.reserve(4096);
  }

  // The session's end of the channel: its real wake-up on a strand, and a drain after every
  // buffer, as the session does when the doorbell rings.
  struct Session {
    asio::io_context io;
    std::shared_ptr<live_detail::LoopWake> wake = std::make_shared<live_detail::LoopWake>(asio::make_strand(io));
    Receiver<LiveInput> input;
    std::size_t frames = 0;

    explicit Session(Receiver<LiveInput> rx) : input(std::move(rx)) {
      wake->listen();
      input.set_waker([wake = wake] { wake->poke_from_any_thread(); });
    }
    ~Session() {
      wake->stop();
      io.poll();
    }
    void drain() {
      io.poll();
      while (true) {
        auto [status, message] = input.try_recv();
        if (status != Receiver<LiveInput>::Status::Message) break;
        EXPECT_EQ(std::get<LiveAudio>(*message).frame.size(), kFrameBytes);
        ++frames;
      }
    }
  };

  testing::TestApp app_;
};

TEST_F(AudioAllocations, AfterTheFirstBuffersOnlyEachFrameAllocatesItsOwnBytes) {
  struct Case {
    const char* format;
    std::size_t channels;
  };
  for (const Case& c : {Case{"F32", 2}, Case{"F32", 1}, Case{"I16", 1}}) {
    const bool wide = std::string(c.format) == "I16";
    SCOPED_TRACE(std::string(c.format) + " with " + std::to_string(c.channels) + " channel(s)");
    auto [tx, rx] = make_channel<LiveInput>();
    Session session(std::move(rx));
    const auto opened = MicClock::now();
    MicCallbackState state = make_mic_callback_state(app_.context, opened);
    state.resampler.emplace(48'000, static_cast<std::uint32_t>(c.channels), make_frame_sink(std::move(tx)));

    std::size_t at = 0;
    auto now = opened;
    const auto levels_before = app_.shell.emitted("mic-level").size();
    // One 10 ms buffer as the device delivers it; the allocations the callback made.
    const auto one_buffer = [&] {
      const auto samples = tone_buffer(480, c.channels, at);
      std::vector<std::int16_t> ints;
      for (const float value : samples) ints.push_back(static_cast<std::int16_t>(std::lround(value * 32'767.0f)));
      now += 10ms;
      CountAllocations counter;
      if (wide) {
        convert_i16_samples(state, ints);  // on the real clock
      } else {
        on_audio_samples(state, samples, now);
      }
      return counter.count();
    };

    for (int i = 0; i < 20; ++i) {
      one_buffer();
      session.drain();
    }
    const std::size_t frames_before = session.frames;
    std::size_t allocations = 0;
    for (int i = 0; i < 500; ++i) {  // five seconds of audio
      allocations += one_buffer();
      session.drain();
    }
    const std::size_t frames = session.frames - frames_before;
    EXPECT_EQ(frames, 125u);  // 40 ms each
    EXPECT_EQ(allocations, frames) << "the callback allocated more than the frames' own buffers";
    // Levels went out on the way, one every other buffer of the stream's clock.
    if (!wide) {
      EXPECT_EQ(app_.shell.emitted("mic-level").size() - levels_before, 260u);
    }
  }
}

TEST(LatestValueEventAllocations, SendingNeverAllocatesAndTheMainLoopDeliversTheNewest) {
  if (!testing::counting_available()) GTEST_SKIP() << "the sanitizer's allocator counts nothing";
  gtk::MainThread main;
  std::vector<std::string> delivered;
  delivered.reserve(16);
  gtk::GtkLatestValueEvent event(main, [&](std::string_view payload) { delivered.emplace_back(payload); });
  {
    CountAllocations counter;
    for (int i = 1; i <= 1000; ++i) event.send(static_cast<float>(i) / 1000.0f);
    EXPECT_EQ(counter.count(), 0u);
  }
  // However many were sent, the main loop hears of them once, with the last one.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], "1");

  std::thread sender([&] {
    CountAllocations counter;
    event.send(0.25f);
    EXPECT_EQ(counter.count(), 0u);
  });
  sender.join();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1], "0.25");
}

}  // namespace
}  // namespace tervo
