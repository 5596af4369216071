#include "resample/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tervo {

namespace {

// Half the output rate minus a guard band, so that little aliasing folds back into speech.
constexpr double kCutoffHz = 6'800.0;
// Taps per unit of decimation ratio: long enough for a steep edge at 48 kHz, short enough for
// the callback.
constexpr double kTapsPerRatio = 32.0;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kFourPi = 4.0 * std::numbers::pi;

}  // namespace

std::vector<float> design_lowpass(std::uint32_t rate_hz) {
  const double rate = rate_hz;
  const double ratio = rate / static_cast<double>(kOutputRate);
  if (ratio <= 1.0) return {};

  const auto n = static_cast<std::uint64_t>(std::ceil(ratio * kTapsPerRatio));
  const std::uint64_t order = n & ~std::uint64_t{1};  // even, so the filter has a centre tap
  const double centre = static_cast<double>(order / 2);
  const double fc = kCutoffHz / rate;  // cycles per input sample
  const double w = fc * kTwoPi;

  std::vector<double> taps(order + 1);
  for (std::uint64_t i = 0; i <= order; ++i) {
    const double x = static_cast<double>(i);
    const double d = x - centre;
    const double ideal = d == 0.0 ? 2.0 * fc : std::sin(w * d) / (d * std::numbers::pi);
    const double window = 0.42 - 0.5 * std::cos(x * kTwoPi / static_cast<double>(order)) +
                          0.08 * std::cos(x * kFourPi / static_cast<double>(order));
    taps[i] = window * ideal;
  }
  double sum = 0.0;
  for (double t : taps) sum += t;

  std::vector<float> result(taps.size());
  for (std::size_t i = 0; i < taps.size(); ++i) result[i] = static_cast<float>(taps[i] / sum);
  return result;
}

std::int16_t to_sample(float value) {
  if (std::isnan(value)) return 0;
  const float scaled = std::clamp(value, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::round(scaled));
}

Resampler::Resampler(std::uint32_t rate_hz, std::uint32_t channels, FrameSink frame_sink)
    : taps(design_lowpass(rate_hz)),
      history(2 * taps.size(), 0.0f),
      channel_count(channels == 0 ? 1 : channels),
      step(static_cast<double>(rate_hz) / static_cast<double>(kOutputRate)),
      sink(std::move(frame_sink)) {
  // Room for a partial frame plus a generous callback, so the audio thread rarely grows it.
  out.reserve(kFrameSamples + 8'192);
}

void Resampler::push_history(float mono) {
  const std::size_t length = taps.size();
  history[history_pos] = mono;
  history[history_pos + length] = mono;
  if (++history_pos == length) history_pos = 0;
}

float Resampler::filter() const {
  // Sequential single-precision sum in index order: the result must not depend on how the
  // compiler would like to reorder it.
  const float* window = history.data() + history_pos;
  float acc = 0.0f;
  for (std::size_t i = 0; i < taps.size(); ++i) acc += window[i] * taps[i];
  return acc;
}

void Resampler::process(std::span<const float> interleaved) {
  const std::size_t channels = channel_count;
  const std::size_t total = interleaved.size();
  for (std::size_t start = 0; start < total; start += channels) {
    const std::size_t length = std::min(channels, total - start);
    float sum = 0.0f;
    for (std::size_t c = 0; c < length; ++c) sum += interleaved[start + c];
    float y = sum / static_cast<float>(length);

    if (!taps.empty()) {
      push_history(y);
      // A filtered value is read only as `y` of a sample that produces output or as `prev` of
      // the sample after it. When neither holds (most samples at high rates), the dot product
      // is skipped: `prev` is overwritten before anything reads it.
      if (phase > 2.0) {
        phase -= 1.0;
        continue;
      }
      y = filter();
    }

    while (phase <= 1.0) {
      const float t = static_cast<float>(phase);
      out.push_back(to_sample(prev + (y - prev) * t));
      phase += step;
    }
    phase -= 1.0;
    prev = y;
  }

  const std::size_t frames = out.size() / kFrameSamples;
  for (std::size_t f = 0; f < frames; ++f) {
    std::vector<std::uint8_t> frame(kFrameBytes);
    const std::int16_t* samples = out.data() + f * kFrameSamples;
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
      const auto bits = static_cast<std::uint16_t>(samples[i]);
      frame[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
      frame[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
    if (sink) sink(std::move(frame));
  }
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(frames * kFrameSamples));
}

}  // namespace tervo
