#pragma once

// Conversion of microphone audio to the session's format: 16,000 Hz mono signed 16-bit samples
// in frames of 640 samples (1,280 bytes, 40 ms). Runs inside the audio callback, so the
// per-sample path allocates nothing and keeps its buffers between calls.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tervo {

inline constexpr std::uint32_t kOutputRate = 16'000;
inline constexpr std::size_t kFrameSamples = 640;
inline constexpr std::size_t kFrameBytes = kFrameSamples * 2;

// Receives each finished frame; ownership of the 1,280 bytes passes to it. Called on the audio
// thread, so it must never block.
using FrameSink = std::move_only_function<void(std::vector<std::uint8_t> frame)>;

// The anti-aliasing low-pass filter for an input rate: a Blackman-windowed sinc with its cutoff
// at 6,800 Hz, normalised to unit gain at 0 Hz. Empty for rates of 16,000 Hz and below, which
// pass unfiltered.
std::vector<float> design_lowpass(std::uint32_t rate_hz);

// One stream's conversion state. Phase, previous sample, filter history and the unframed tail
// carry over from one callback buffer to the next, so the output is continuous.
struct Resampler {
  std::vector<float> taps;
  // The latest mono samples, oldest first, as a ring stored twice over: the window of the
  // newest taps.size() samples always lies contiguous at history[history_pos ...].
  std::vector<float> history;
  std::size_t history_pos = 0;
  std::vector<std::int16_t> out;  // 16 kHz samples not yet framed
  std::uint32_t channel_count = 1;
  double step = 1.0;   // input rate / 16,000
  double phase = 0.0;  // where the next output sample lies between prev and the current sample
  float prev = 0.0f;   // the previous mono (filtered) sample
  FrameSink sink;

  // A channel count of 0 is taken as 1. The rate must not be 0.
  Resampler(std::uint32_t rate_hz, std::uint32_t channels, FrameSink frame_sink);

  // Converts one callback buffer of interleaved samples and hands every completed frame to the
  // sink, in order. A short last chunk (fewer values than channels) makes one sample averaged
  // over its own length.
  void process(std::span<const float> interleaved);

 private:
  float filter() const;
  void push_history(float mono);
};

// One interpolated value as a 16-bit sample: clamped to [-1, 1], scaled by 32,767 and rounded
// half away from zero; NaN gives 0.
std::int16_t to_sample(float value);

}  // namespace tervo
