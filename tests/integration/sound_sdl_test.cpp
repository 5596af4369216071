// The cues through SDL into the private session's pulseaudio, heard on the null sink's
// monitor.
#include "platform/linux/sound_sdl.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include "eventually.h"
#include "processes.h"
#include "sound/cues.h"
#include "test_app.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tervo {
namespace {

constexpr int kRate = 48'000;
constexpr int kSilence = 64;  // the null sink's monitor gives exact zeros for silence
// Recorded silence after the last sound once every stream has closed: the monitor has passed
// on everything the sink played.
constexpr double kQuietAfterMs = 500;

struct Heard {
  int peak = 0;
  double first_ms = -1;  // first and last sample above silence, from the recording's start
  double last_ms = -1;
  double recorded_ms = 0;
  [[nodiscard]] double span_ms() const { return last_ms - first_ms; }
};

Heard listen_to(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Heard heard;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const int s = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) | bytes[i + 1] << 8);
    heard.peak = std::max(heard.peak, std::abs(s));
    if (std::abs(s) > kSilence) {
      const double ms = static_cast<double>(i / 2) * 1000 / kRate;
      if (heard.first_ms < 0) heard.first_ms = ms;
      heard.last_ms = ms;
    }
  }
  heard.recorded_ms = static_cast<double>(bytes.size() / 2) * 1000 / kRate;
  return heard;
}

// The streams playing into the sound server; -1 when pactl cannot tell.
int sink_inputs() {
  const auto r = testing::run_shell("pactl list short sink-inputs");
  if (r.status != 0) return -1;
  int lines = 0;
  for (char c : r.out) lines += c == '\n';
  return lines;
}

// Records the sink's monitor (mono, 16-bit, 48 kHz) while `play` runs and until what it played
// has been heard to its end: a sound's stream closes once it has finished, so once none is
// left and the recording has gone on quietly for a while since the last sound, nothing more
// is coming.
template <class F>
Heard record_while(F play) {
  const fs::path file = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "heard.raw";
  const std::string monitor = std::string(std::getenv("TERVO_TEST_SINK")) + ".monitor";
  testing::ChildProcess recorder({"parec", "--device=" + monitor, "--format=s16le", "--rate=48000", "--channels=1",
                                  "--raw", "--latency-msec=10"},
                                 file.string());
  EXPECT_TRUE(recorder.started());
  // The recorder is connected once data flows.
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(file) && fs::file_size(file) > 0; }))
      << "the recorder never started";
  play();
  EXPECT_TRUE(testing::eventually([&] {
    if (sink_inputs() != 0) return false;
    const Heard heard = listen_to(file);
    return heard.first_ms >= 0 && heard.recorded_ms - heard.last_ms >= kQuietAfterMs;
  })) << "the sound was never heard to its end";
  recorder.stop(SIGINT);
  return listen_to(file);
}

// The application's cues over the real output, the rest faked.
class CueSession : public ::testing::Test {
 protected:
  ~CueSession() override { release_cue_sounds(); }
  Platform with_real_output() {
    Platform platform = app_.platform();
    platform.sound_output = &output_;
    return platform;
  }

  testing::TestApp app_;
  SdlSoundOutput output_;
  Platform platform_ = with_real_output();
  AppContext context_{app_.shell, platform_, app_.config, app_.runtime};
};

TEST_F(CueSession, TheStartCueIsHeardAtItsLevelForItsLength) {
  const Heard heard = record_while([&] { play_cue(context_, true); });
  EXPECT_GT(heard.peak, 7'500);
  EXPECT_LT(heard.peak, 9'000);
  EXPECT_GT(heard.span_ms(), 200);
  EXPECT_LT(heard.span_ms(), 450);
}

// A plain tone as a WAV file: 48 kHz mono 16-bit, constant level, so that where it ends shows
// in a recording.
std::vector<std::uint8_t> tone_wav(double frequency, int milliseconds) {
  const std::uint32_t samples = kRate / 1000 * milliseconds;
  const std::uint32_t data = samples * 2;
  std::vector<std::uint8_t> out;
  auto text = [&](const char* t) {
    for (; *t; ++t) out.push_back(static_cast<std::uint8_t>(*t));
  };
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  text("RIFF");
  put(36 + data, 4);
  text("WAVEfmt ");
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // mono
  put(kRate, 4);
  put(kRate * 2, 4);
  put(2, 2);
  put(16, 2);
  text("data");
  put(data, 4);
  for (std::uint32_t i = 0; i < samples; ++i) {
    const double value = 6000 * std::sin(2 * std::numbers::pi * frequency * i / kRate);
    put(static_cast<std::uint16_t>(static_cast<std::int16_t>(value)), 2);
  }
  return out;
}

TEST(SdlSoundOutput, ASoundPlayingDoesNotStopAnother) {
  SdlSoundOutput output;
  auto long_tone = output.make_sound(tone_wav(440, 1'000));
  auto short_tone = output.make_sound(tone_wav(1000, 50));
  ASSERT_TRUE(long_tone && short_tone);
  const Heard heard = record_while([&] {
    (*long_tone)->play();
    std::this_thread::sleep_for(100ms);  // the scenario: the second starts while the first plays
    (*short_tone)->stop();
    (*short_tone)->play();
  });
  // Cut by the second sound, the first would end after a quarter of a second at most (what the
  // sound server had taken of it by then), far from its whole second.
  EXPECT_GT(heard.span_ms(), 900);
}

TEST(SdlSoundOutput, StopThenPlayStartsTheSoundOver) {
  SdlSoundOutput output;
  auto tone = output.make_sound(tone_wav(440, 300));
  ASSERT_TRUE(tone.has_value());
  const Heard heard = record_while([&] {
    (*tone)->play();
    std::this_thread::sleep_for(120ms);  // the scenario: started over while it plays
    (*tone)->stop();
    (*tone)->play();
  });
  // Played once: 300 ms; started over after 120 ms: about 420 ms.
  EXPECT_GT(heard.span_ms(), 370);
}

TEST(SdlSoundOutput, ASoundsStreamClosesOnceItHasFinished) {
  SdlSoundOutput output;
  auto tone = output.make_sound(tone_wav(440, 2'000));
  ASSERT_TRUE(tone.has_value());
  (*tone)->play();
  // Its stream is there for the two seconds of the sound at least.
  EXPECT_TRUE(testing::eventually([] { return sink_inputs() == 1; })) << sink_inputs() << " while playing";
  // Nothing streams silence between cues.
  EXPECT_TRUE(testing::eventually([] { return sink_inputs() == 0; })) << sink_inputs() << " once finished";
}

TEST(SdlSoundOutput, LeavesSigintAndSigtermToTheApplication) {
  SdlSoundOutput output;
  auto sound = output.make_sound(START_CUE_WAV);
  ASSERT_TRUE(sound.has_value()) << sound.error();
  for (int signal : {SIGINT, SIGTERM}) {
    struct sigaction action {};
    ASSERT_EQ(::sigaction(signal, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << signal;
  }
}

TEST(SdlSoundOutput, RefusesBytesThatAreNotAWavFile) {
  SdlSoundOutput output;
  const std::uint8_t garbage[64] = {'R', 'I', 'F', 'F'};
  EXPECT_FALSE(output.make_sound(garbage).has_value());
}

}  // namespace
}  // namespace tervo
