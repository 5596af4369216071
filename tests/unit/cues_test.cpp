/*
 * Tests the two embedded sound cues and their playback. The first tests read the WAV bytes
 * directly, checking each header field and the waveform's peak level and fade-out. They then rerun
 * the committed generator and compare its output byte for byte. The rest drive play_cue through
 * fake sound outputs and show that the pair of sounds is made together on first use, reused
 * afterwards, and dropped by release_cue_sounds. TearDown calls release_cue_sounds so that no
 * cached pair carries over into the next test.
 */
#include "sound/cues.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "files.h"
#include "test_app.h"

namespace fs = std::filesystem;

namespace tervo {
namespace {

using testing::read_file;
using testing::write_file;

// Little-endian reads, the byte order of RIFF headers. The top byte is cast before its 24-bit
// shift so the shift is done on an unsigned value, not an int.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
// index counts 16-bit samples after the 44-byte header; the cast reads the unsigned value as
// signed.
std::int16_t sample(std::span<const std::uint8_t> b, std::size_t index) {
  return static_cast<std::int16_t>(u16(b, 44 + 2 * index));
}
std::string text(std::span<const std::uint8_t> b, std::size_t at, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(b.data()) + at, length);
}


TEST(CueFiles, AreMonoPcmAt48kHzWithTheFixedLengthsAndLevel) {
  struct Cue {
    std::span<const std::uint8_t> wav;
    std::size_t file_size;
    std::size_t samples;
  };
  // Each file size is 44 header bytes plus two bytes per sample: 44 + 2 × 13,440 = 26,924 and 44 +
  // 2 × 14,400 = 28,844.
  for (const Cue& cue : {Cue{START_CUE_WAV, 26'924, 13'440}, Cue{STOP_CUE_WAV, 28'844, 14'400}}) {
    const auto& w = cue.wav;
    ASSERT_EQ(w.size(), cue.file_size);
    EXPECT_EQ(text(w, 0, 4), "RIFF");
    // The RIFF size leaves out the 8 bytes of "RIFF" and the size field itself.
    EXPECT_EQ(u32(w, 4), cue.file_size - 8);
    EXPECT_EQ(text(w, 8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(w, 16), 16u);
    EXPECT_EQ(u16(w, 20), 1);  // PCM
    EXPECT_EQ(u16(w, 22), 1);  // mono
    EXPECT_EQ(u32(w, 24), 48'000u);
    // Byte rate 96,000 = 48,000 samples per second × 2 bytes. A block align of 2 and 16 bits per
    // sample follow from mono 16-bit audio.
    EXPECT_EQ(u32(w, 28), 96'000u);
    EXPECT_EQ(u16(w, 32), 2);
    EXPECT_EQ(u16(w, 34), 16);
    EXPECT_EQ(text(w, 36, 4), "data");
    EXPECT_EQ(u32(w, 40), cue.samples * 2);

    int peak = 0;
    int lowest = 0;
    double early = 0, late = 0;  // mean magnitudes of the first and last fifth
    for (std::size_t i = 0; i < cue.samples; ++i) {
      const int s = sample(w, i);
      peak = std::max(peak, s);
      lowest = std::min(lowest, s);
      if (i < cue.samples / 5) early += std::abs(s);
      // With 13,440 samples, the first fifth is indices 0–2687 and the last fifth starts at
      // 10,752.
      if (i >= cue.samples * 4 / 5) late += std::abs(s);
    }
    EXPECT_EQ(peak, 8'230);
    EXPECT_GE(lowest, -8'230);
    EXPECT_GT(early, 10 * late) << "the tone fades out";
    // The last 480 samples, 10 ms at 48 kHz, must be exact silence.
    for (std::size_t i = cue.samples - 480; i < cue.samples; ++i) ASSERT_EQ(sample(w, i), 0) << i;  // 10 ms
  }
}

TEST(CueFiles, AreExactlyWhatTheCommittedGeneratorWrites) {
  // The process id keeps test runs that happen at the same time from sharing a directory.
  const auto dir = fs::temp_directory_path() / ("tervo-cues-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Runs the generator through the shell with the directory as its single-quoted argument; a
  // nonzero exit stops the test before any comparison.
  ASSERT_EQ(std::system((std::string(TERVO_MAKE_CUES) + " '" + dir.string() + "'").c_str()), 0);
  // Each generated file must equal both the committed copy in the source tree and the bytes
  // compiled into the program.
  for (const auto& [name, embedded] : {std::pair{"start-cue.wav", START_CUE_WAV}, {"stop-cue.wav", STOP_CUE_WAV}}) {
    const std::string generated = read_file(dir / name);
    EXPECT_EQ(generated, read_file(fs::path(TERVO_SOURCE_DIR) / "sounds" / name)) << name;
    EXPECT_EQ(generated, text(embedded, 0, embedded.size())) << name;
  }
  fs::remove_all(dir);
}

// Counts the sounds alive and fails the n-th creation, as a sound server going away would.
class CountingOutput : public SoundOutput {
 public:
  // The constructor and destructor adjust the owner's alive count, so alive shows how many sounds
  // exist. stop and play log the WAV size, which tells the two cues apart.
  class CountedSound : public Sound {
   public:
    CountedSound(CountingOutput& owner, std::size_t bytes) : owner_(owner), bytes_(bytes) { ++owner_.alive; }
    ~CountedSound() override { --owner_.alive; }
    void stop() override { owner_.log.push_back("stop " + std::to_string(bytes_)); }
    void play() override { owner_.log.push_back("play " + std::to_string(bytes_)); }

   private:
    CountingOutput& owner_;
    std::size_t bytes_;
  };

  std::expected<std::unique_ptr<Sound>, std::string> make_sound(std::span<const std::uint8_t> wav) override {
    // made counts every attempt, including the failing one; with fail_at left at 0 no attempt ever
    // matches, because made is at least 1 after its first increment.
    if (++made == fail_at) return std::unexpected(std::string("no audio output"));
    return std::make_unique<CountedSound>(*this, wav.size());
  }

  int made = 0;
  int fail_at = 0;
  int alive = 0;
  std::vector<std::string> log;
};

class CuesTest : public ::testing::Test {
 protected:
  // The cue pair is cached across calls, so it is dropped after each test.
  void TearDown() override { release_cue_sounds(); }
};

TEST_F(CuesTest, ThePairIsMadeOnTheFirstCueAndEachCueRestartsItsOwnSound) {
  testing::TestApp app;
  EXPECT_EQ(app.sound.made, 0);
  // The first cue creates both sounds, start and stop, not just the one that plays.
  play_cue(app.context, true);
  EXPECT_EQ(app.sound.made, 2);
  play_cue(app.context, false);
  play_cue(app.context, true);
  EXPECT_EQ(app.sound.made, 2);
  // Stopping one cue never touches the other, so start and stop can sound together.
  EXPECT_EQ(app.sound.log, (std::vector<std::string>{"stop 26924", "play 26924", "stop 28844", "play 28844",
                                                     "stop 26924", "play 26924"}));
}

TEST_F(CuesTest, APairThatCannotBeMadeIsSilentAndTriedAgainWhole) {
  // fail_at 1 fails the first sound; fail_at 2 fails the second after the first was made. Either
  // way, no sound survives.
  for (int fail_at : {1, 2}) {
    release_cue_sounds();
    testing::TestApp app;
    CountingOutput output;
    output.fail_at = fail_at;
    Platform platform = app.platform();
    platform.sound_output = &output;
    // A context of its own, so this test's counting output takes the place of the TestApp's sound
    // output.
    AppContext context(app.shell, platform, app.config, app.runtime);

    play_cue(context, false);
    EXPECT_TRUE(output.log.empty()) << fail_at;
    EXPECT_EQ(output.alive, 0) << "never half made, " << fail_at;

    // The retry makes both sounds again (attempts 2–3 or 3–4), so the whole pair exists even
    // though only the stop cue plays.
    play_cue(context, false);
    EXPECT_EQ(output.alive, 2) << fail_at;
    EXPECT_EQ(output.log, (std::vector<std::string>{"stop 28844", "play 28844"})) << fail_at;
    release_cue_sounds();
    EXPECT_EQ(output.alive, 0);
  }
}

}  // namespace
}  // namespace tervo
