/*
 * Tests the 16 kHz resampler. design_lowpass builds a symmetric low-pass filter with unit gain at
 * 0 Hz whose tap count grows with the input rate, with no taps at 16 kHz and below. Resampler
 * averages interleaved channels to mono, filters, steps to 16 kHz, rounds to 16-bit samples and
 * passes fixed-size little-endian frames to a callback, keeping the unframed rest in out. The
 * helper convert joins frames and rest into one sample list, so tests can compare it with
 * reference computations. Every output begins with a zero sample.
 */
#include "resample/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace tervo {
namespace {

// The expected tap count for an input rate; 0 means no filter.
struct FilterCase {
  std::uint32_t rate;
  std::size_t taps;
};

TEST(DesignLowpass, TapCountsAndCentresFollowTheRate) {
  // The listed counts are twice the whole kHz plus one, for example 48 kHz gives 2 × 48 + 1 = 97.
  const FilterCase cases[] = {{48'000, 97}, {44'100, 89}, {96'000, 193}, {22'050, 45}, {16'000, 0}, {8'000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto taps = design_lowpass(c.rate);
    ASSERT_EQ(taps.size(), c.taps);
    if (taps.empty()) continue;
    const std::size_t centre = taps.size() / 2;
    double sum = 0;
    for (std::size_t i = 0; i < taps.size(); ++i) {
      sum += taps[i];
      EXPECT_NEAR(taps[i], taps[taps.size() - 1 - i], 1e-7) << "symmetric around the centre, tap " << i;
      // Every tap but the centre is strictly smaller, so the peak sits alone at size / 2, index 48
      // for 97 taps.
      if (i != centre) {
        EXPECT_LT(taps[i], taps[centre]);
      }
    }
    EXPECT_NEAR(sum, 1.0, 1e-6) << "unit gain at 0 Hz";
  }
}

// Magnitude of the filter's response at frequency, the sum of each tap times e^(−j·2π·frequency·i
// / rate).
double gain_at(const std::vector<float>& taps, double frequency, double rate) {
  std::complex<double> sum;
  for (std::size_t i = 0; i < taps.size(); ++i) {
    sum += static_cast<double>(taps[i]) * std::polar(1.0, -2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate);
  }
  return std::abs(sum);
}

// Flat to 0.1% at 1 kHz and to 1% at 4 kHz, half amplitude at 6.8 kHz, and below 0.001 at 10 and
// 15 kHz, above the 8 kHz limit of a 16 kHz stream.
TEST(DesignLowpass, PassesSpeechAndStopsWhatWouldFoldBackAt16kHz) {
  for (const std::uint32_t rate : {44'100u, 48'000u, 96'000u}) {
    SCOPED_TRACE(rate);
    const auto taps = design_lowpass(rate);
    EXPECT_NEAR(gain_at(taps, 1'000, rate), 1.0, 0.001);
    EXPECT_NEAR(gain_at(taps, 4'000, rate), 1.0, 0.01);
    EXPECT_NEAR(gain_at(taps, 6'800, rate), 0.5, 0.05) << "the cutoff is the half-amplitude point";
    EXPECT_LT(gain_at(taps, 10'000, rate), 0.001);
    EXPECT_LT(gain_at(taps, 15'000, rate), 0.001);
  }
}

// Runs the resampler over the buffers and answers every 16 kHz sample it produced: the framed
// ones in order, then the unframed tail.
std::vector<std::int16_t> convert(std::uint32_t rate, std::uint32_t channels,
                                  const std::vector<std::vector<float>>& buffers,
                                  std::vector<std::vector<std::uint8_t>>* frames_out = nullptr) {
  std::vector<std::vector<std::uint8_t>> frames;
  Resampler resampler(rate, channels, [&](std::vector<std::uint8_t> frame) { frames.push_back(std::move(frame)); });
  for (const auto& buffer : buffers) resampler.process(buffer);
  std::vector<std::int16_t> samples;
  for (const auto& frame : frames) {
    EXPECT_EQ(frame.size(), kFrameBytes);
    for (std::size_t i = 0; i + 1 < frame.size(); i += 2) {
      // Low byte first, then high byte; the cast reads the 16 bits as signed.
      samples.push_back(static_cast<std::int16_t>(frame[i] | (frame[i + 1] << 8)));
    }
  }
  // Samples produced but not yet enough to fill a frame.
  samples.insert(samples.end(), resampler.out.begin(), resampler.out.end());
  if (frames_out) *frames_out = std::move(frames);
  return samples;
}

std::vector<float> noise(std::size_t count, float amplitude, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(-amplitude, amplitude);
  std::vector<float> samples(count);
  for (auto& s : samples) s = value(generator);
  return samples;
}

// Multiples of 2^-15, as a 16-bit device delivers them: interpolation between them is exact.
std::vector<float> i16_values(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> value(-32'768, 32'767);
  std::vector<float> samples(count);
  // 0x1p-15f is 2^-15, so -32768 becomes exactly -1.0 and 32767 just under 1.0.
  for (auto& s : samples) s = static_cast<float>(value(generator)) * 0x1p-15f;
  return samples;
}

TEST(Resampler, At48kHzGivesZeroThenEveryThirdFilteredSample) {
  const auto input = noise(4'000, 0.8f, 1);
  const auto taps = design_lowpass(48'000);
  // The filter's output by its definition: a sequential single-precision dot product over the
  // latest samples, zeros before the stream began.
  std::vector<float> filtered(input.size());
  for (std::size_t n = 0; n < input.size(); ++n) {
    float acc = 0.0f;
    for (std::size_t i = 0; i < taps.size(); ++i) {
      // Tap i meets the sample taps.size() − 1 − i steps back, so the last tap multiplies the
      // newest sample.
      const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(n) - static_cast<std::ptrdiff_t>(taps.size() - 1 - i);
      acc += (k >= 0 ? input[static_cast<std::size_t>(k)] : 0.0f) * taps[i];
    }
    filtered[n] = acc;
  }

  const auto out = convert(48'000, 1, {input});
  // One leading zero plus one output per three inputs: 4000 inputs give 1 + 1333 = 1334.
  ASSERT_EQ(out.size(), 1 + input.size() / 3);
  EXPECT_EQ(out[0], 0);
  for (std::size_t k = 1; k < out.size(); ++k) {
    // prev + (y - prev) x 1.0 may differ from y in its last bit, so one step either way.
    EXPECT_NEAR(out[k], to_sample(filtered[3 * k - 1]), 1) << "output " << k;
  }
}

TEST(Resampler, At16kHzGivesZeroThenTheInputUnfiltered) {
  const auto input = i16_values(1'500, 2);
  const auto out = convert(16'000, 1, {input});
  // No filter and a step of one: every input passes through after the leading zero.
  ASSERT_EQ(out.size(), input.size() + 1);
  EXPECT_EQ(out[0], 0);
  for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(out[i + 1], to_sample(input[i])) << i;
}

TEST(Resampler, At8kHzGivesZeroHalfTheFirstThenMidpointsAndSamples) {
  const auto x = i16_values(400, 3);
  const auto out = convert(8'000, 1, {x});
  // A step of one half gives two outputs per input: the midpoint with the previous sample, then
  // the sample. The first previous sample is 0, hence x[0] / 2.
  std::vector<std::int16_t> expected = {0, to_sample(x[0] / 2), to_sample(x[0])};
  for (std::size_t i = 1; i < x.size(); ++i) {
    expected.push_back(to_sample(x[i - 1] + (x[i] - x[i - 1]) * 0.5f));
    expected.push_back(to_sample(x[i]));
  }
  EXPECT_EQ(out, expected);
}

TEST(Resampler, At44_1kHzSettlesOnADcLevelAndKeepsTheRatio) {
  const std::vector<float> input(88'200, 0.25f);
  const auto out = convert(44'100, 1, {input});
  // Output samples lie at multiples of 2.75625 input samples, the first at 0.
  EXPECT_EQ(out.size(), static_cast<std::size_t>(std::floor(88'199 / 2.75625)) + 1);
  // The first 100 outputs are skipped, past the ramp up from the zeros before the stream began.
  for (std::size_t i = 100; i < out.size(); ++i) ASSERT_NEAR(out[i], to_sample(0.25f), 1) << i;
}

TEST(Resampler, At44_1kHzInterpolatesBetweenNeighbours) {
  // A 1 kHz tone comes out as the same tone sampled at 16 kHz, delayed by the filter's 44
  // samples; linear interpolation costs at most a few tens of steps at this frequency.
  constexpr double kAmplitude = 0.5;
  std::vector<float> input(44'100);
  for (std::size_t n = 0; n < input.size(); ++n) {
    input[n] = static_cast<float>(kAmplitude * std::sin(2 * std::numbers::pi * 1'000 * static_cast<double>(n) / 44'100));
  }
  const auto out = convert(44'100, 1, {input});
  for (std::size_t k = 100; k < out.size(); ++k) {
    // The input position of output k: k steps of 2.75625, less one for the leading zero and 44 for
    // the delay to the centre of the 89 taps.
    const double at = static_cast<double>(k) * 2.75625 - 1.0 - 44.0;
    const double expected = 32'767 * kAmplitude * std::sin(2 * std::numbers::pi * 1'000 * at / 44'100);
    ASSERT_NEAR(out[k], expected, 60) << "output " << k;
  }
}

TEST(Resampler, StereoAt48kHzMakesOneFramePer1920InputFramesWhateverTheCallbackSize) {
  // Left 0.5 and right 0.1 average to 0.3; the filter passes a constant unchanged.
  std::vector<float> interleaved;
  for (int i = 0; i < 1'920 * 10; ++i) {
    interleaved.push_back(0.5f);
    interleaved.push_back(0.1f);
  }
  std::vector<std::vector<float>> buffers;
  // 38400 values do not divide by 882: 43 full buffers, then one of 474.
  for (std::size_t at = 0; at < interleaved.size(); at += 882) {  // 441 stereo frames, 9.1875 ms
    buffers.emplace_back(interleaved.begin() + static_cast<std::ptrdiff_t>(at),
                         interleaved.begin() + static_cast<std::ptrdiff_t>(std::min(at + 882, interleaved.size())));
  }
  std::vector<std::vector<std::uint8_t>> frames;
  const auto out = convert(48'000, 2, buffers, &frames);
  EXPECT_EQ(frames.size(), 10u);
  // 19200 frames at a step of three give 6400 samples plus the leading zero; with ten frames sent,
  // kFrameSamples must be 640.
  EXPECT_EQ(out.size(), 10 * kFrameSamples + 1);
  const std::int16_t settled = to_sample(0.3f);
  EXPECT_NEAR(out.back(), settled, 1);
  // Little-endian bytes.
  const auto& last = frames.back();
  const auto value = static_cast<std::int16_t>(last[kFrameBytes - 2] | (last[kFrameBytes - 1] << 8));
  EXPECT_NEAR(value, settled, 1);
  // The last byte holds the upper eight bits of the settled sample.
  EXPECT_EQ(last[kFrameBytes - 1], static_cast<std::uint16_t>(settled) >> 8) << "the high byte comes second";
}

// Piece lengths from 1 to 3000 with a fixed seed; the noise seed is the rate, so each rate gets
// its own input.
TEST(Resampler, OutputDoesNotDependOnHowTheInputIsCutIntoBuffers) {
  for (const std::uint32_t rate : {8'000u, 16'000u, 44'100u, 48'000u}) {
    SCOPED_TRACE(rate);
    const auto input = noise(30'000, 0.9f, rate);
    std::vector<std::vector<float>> pieces;
    std::mt19937 generator(7);
    std::uniform_int_distribution<std::size_t> length(1, 3'000);
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t n = std::min(length(generator), input.size() - at);
      pieces.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(at),
                          input.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
    }
    EXPECT_EQ(convert(rate, 1, pieces), convert(rate, 1, {input}));
  }
}

TEST(Resampler, ClampsBeyondFullScaleAndTurnsNanIntoZero) {
  const std::vector<float> input = {1.5f, -2.0f, 1.0f, -1.0f, 0.7f / 32'767};
  // After the zero, values beyond full scale clamp to ±32767, never −32768, and 0.7 / 32767 rounds
  // to 1.
  const std::vector<std::int16_t> expected = {0, 32'767, -32'767, 32'767, -32'767, 1};
  EXPECT_EQ(convert(16'000, 1, {input}), expected);
  EXPECT_EQ(to_sample(-0.7f / 32'767), -1) << "nearest, not towards minus infinity";
  EXPECT_EQ(to_sample(0.3f / 32'767), 0);
  EXPECT_EQ(to_sample(INFINITY), 32'767);
  EXPECT_EQ(to_sample(-INFINITY), -32'767);

  // A NaN blanks its own output and, as the previous sample, the next one; then all is well.
  const std::vector<float> with_nan = {0.5f, std::nanf(""), 0.5f, 0.5f};
  // 0.5 × 32767 = 16383.5 rounds to 16384; the NaN's output and the next one are 0.
  const std::vector<std::int16_t> expected_nan = {0, 16'384, 0, 0, 16'384};
  EXPECT_EQ(convert(16'000, 1, {with_nan}), expected_nan);
}

TEST(Resampler, AShortLastChunkIsAveragedOverItsOwnLength) {
  Resampler resampler(16'000, 2, nullptr);
  const std::vector<float> buffer = {0.5f, 0.25f, 0.75f};
  resampler.process(buffer);
  // Three values in stereo: the first pair averages to 0.375, and the lone last value is averaged
  // over itself, giving 0.75.
  const std::vector<std::int16_t> expected = {0, to_sample(0.375f), to_sample(0.75f)};
  EXPECT_EQ(resampler.out, expected);
}

TEST(Resampler, AChannelCountOfZeroIsTakenAsMono) {
  Resampler resampler(16'000, 0, nullptr);
  // Zero channels are stored as one, so each value is its own sample.
  EXPECT_EQ(resampler.channel_count, 1u);
  const std::vector<float> buffer = {0.5f, 0.25f};
  resampler.process(buffer);
  const std::vector<std::int16_t> expected = {0, to_sample(0.5f), to_sample(0.25f)};
  EXPECT_EQ(resampler.out, expected);
}

}  // namespace
}  // namespace tervo
