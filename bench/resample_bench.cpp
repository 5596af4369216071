// The conversion to 16 kHz frames as the audio callback runs it, beside libsoxr and
// libsamplerate doing the same 48-to-16 kHz conversion on one core. Items are input samples
// (sample instants: a stereo frame counts once); compare items_per_second.
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>

#include <cstdint>
#include <random>
#include <vector>

#include "resample/resample.h"

namespace {

// One block is the input of every iteration and also the item count per iteration, so a stereo
// block of 2048 floats still counts as 1024 items.
constexpr std::size_t kCallbackFrames = 1'024;  // a typical audio callback

std::vector<float> noise(std::size_t count) {
  // The fixed seed gives every run and every converter the same samples.
  std::mt19937 generator(42);
  // The amplitude stays at half scale, well inside [-1, 1], so the 16-bit conversions do not clip.
  std::uniform_real_distribution<float> value(-0.5f, 0.5f);
  std::vector<float> samples(count);
  for (auto& s : samples) s = value(generator);
  return samples;
}

void convert(benchmark::State& state, std::uint32_t rate, std::uint32_t channels) {
  // The sample count is frames times channels, for example 1024 × 2 = 2048 floats for stereo.
  const auto input = noise(kCallbackFrames * channels);
  // The frames are allocated and handed over as in the callback, then dropped.
  tervo::Resampler resampler(rate, channels,
                             [](std::vector<std::uint8_t> frame) { benchmark::DoNotOptimize(frame.data()); });
  for (auto _ : state) resampler.process(input);
  // Items counted per frame, not per float, so mono and stereo runs compare per sample instant.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCallbackFrames));
}

void BM_Tervo_48kMono(benchmark::State& state) { convert(state, 48'000, 1); }
void BM_Tervo_48kStereo(benchmark::State& state) { convert(state, 48'000, 2); }
// No libsoxr or libsamplerate run below uses 44.1 kHz, so this one compares only with the other
// Tervo runs.
void BM_Tervo_44k1Mono(benchmark::State& state) { convert(state, 44'100, 1); }
BENCHMARK(BM_Tervo_48kMono);
BENCHMARK(BM_Tervo_48kStereo);
BENCHMARK(BM_Tervo_44k1Mono);

// 48 kHz float mono in, 16 kHz 16-bit out, single-threaded.
void soxr_48k_to_16k(benchmark::State& state, unsigned long recipe) {
  const auto input = noise(kCallbackFrames);
  // Float in and int16 out, so soxr does the 16-bit conversion itself, as the libsamplerate path
  // does with src_float_to_short_array.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
  // One thread keeps soxr on a single core, like the other converters.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t soxr = soxr_create(48'000, 16'000, 1, &error, &io, &quality, &runtime);
  if (error) {
    state.SkipWithError(error);
    return;
  }
  // 1024 output slots hold three times the roughly 341 samples that 1024 inputs give at a ratio of
  // 1/3.
  std::vector<std::int16_t> output(kCallbackFrames);
  for (auto _ : state) {
    std::size_t done = 0;
    soxr_process(soxr, input.data(), input.size(), nullptr, output.data(), output.size(), &done);
    benchmark::DoNotOptimize(output.data());
  }
  soxr_delete(soxr);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCallbackFrames));
}

void BM_Soxr_48kMono_HQ(benchmark::State& state) { soxr_48k_to_16k(state, SOXR_HQ); }
void BM_Soxr_48kMono_LQ(benchmark::State& state) { soxr_48k_to_16k(state, SOXR_LQ); }
BENCHMARK(BM_Soxr_48kMono_HQ);
BENCHMARK(BM_Soxr_48kMono_LQ);

void samplerate_48k_to_16k(benchmark::State& state, int converter) {
  const auto input = noise(kCallbackFrames);
  int error = 0;
  SRC_STATE* src = src_new(converter, 1, &error);
  if (!src) {
    state.SkipWithError(src_strerror(error));
    return;
  }
  std::vector<float> converted(kCallbackFrames);
  std::vector<short> output(kCallbackFrames);
  for (auto _ : state) {
    // Zeroing the struct each iteration keeps end_of_input at 0 and leaves no stale counts from
    // the last call.
    SRC_DATA data{};
    data.data_in = input.data();
    data.input_frames = static_cast<long>(input.size());
    data.data_out = converted.data();
    data.output_frames = static_cast<long>(converted.size());
    // The ratio is output over input, 1/3, so 1024 frames in give about 341 out.
    data.src_ratio = 16'000.0 / 48'000.0;
    src_process(src, &data);
    // Only the frames generated are converted, not the whole buffer.
    src_float_to_short_array(converted.data(), output.data(), static_cast<int>(data.output_frames_gen));
    benchmark::DoNotOptimize(output.data());
  }
  src_delete(src);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCallbackFrames));
}

void BM_Samplerate_48kMono_SincFastest(benchmark::State& state) { samplerate_48k_to_16k(state, SRC_SINC_FASTEST); }
void BM_Samplerate_48kMono_Linear(benchmark::State& state) { samplerate_48k_to_16k(state, SRC_LINEAR); }
BENCHMARK(BM_Samplerate_48kMono_SincFastest);
BENCHMARK(BM_Samplerate_48kMono_Linear);

}  // namespace
