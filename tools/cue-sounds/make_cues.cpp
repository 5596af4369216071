// Writes the start and stop cues, start-cue.wav and stop-cue.wav, into the folder given.
//
// Each is a 48,000 Hz mono 16-bit PCM file with the plain 44-byte header: two soft bell
// notes (a rising fourth for the start, a falling one for the stop) that fade out, scaled so
// that the loudest sample is exactly 8,230, and ending in 20 ms of silence. The output depends
// on nothing but this program, so a rerun gives the same bytes.
//
// Usage: tervo_make_cues <folder>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48'000;
constexpr int kPeak = 8'230;
constexpr int kSilentEnd = kRate / 50;  // 20 ms

struct Note {
  double frequency;  // Hz
  double start;      // seconds
  double decay;      // seconds for the level to fall to 1/e
};

// A bell-like note: the fundamental and a quieter octave, a 4 ms rise, an exponential fall.
double note_at(const Note& note, double t) {
  const double local = t - note.start;
  if (local < 0) return 0;
  const double rise = std::min(1.0, local / 0.004);
  const double level = rise * std::exp(-local / note.decay);
  const double phase = 2 * std::numbers::pi * note.frequency * local;
  return level * (std::sin(phase) + 0.25 * std::sin(2 * phase));
}

std::vector<std::int16_t> render(int samples, const std::vector<Note>& notes) {
  const int sounding = samples - kSilentEnd;
  std::vector<double> wave(samples, 0.0);
  for (int i = 0; i < sounding; ++i) {
    const double t = static_cast<double>(i) / kRate;
    double value = 0;
    for (const auto& note : notes) value += note_at(note, t);
    // A raised-cosine fade over the last 60 ms reaches zero before the silent end.
    const double to_end = static_cast<double>(sounding - i) / kRate;
    if (to_end < 0.060) value *= 0.5 - 0.5 * std::cos(std::numbers::pi * to_end / 0.060);
    wave[i] = value;
  }

  // Scale so that the largest magnitude lands exactly on the peak, on the positive side.
  std::size_t loudest = 0;
  for (std::size_t i = 1; i < wave.size(); ++i) {
    if (std::abs(wave[i]) > std::abs(wave[loudest])) loudest = i;
  }
  const double scale = kPeak / wave[loudest];  // negative when the loudest sample is below zero
  std::vector<std::int16_t> pcm(samples);
  for (int i = 0; i < samples; ++i) pcm[i] = static_cast<std::int16_t>(std::lround(wave[i] * scale));
  return pcm;
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

std::string wav_file(const std::vector<std::int16_t>& pcm) {
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(pcm.size() * 2);
  std::string out = "RIFF";
  put32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put32(out, 16);         // fmt chunk size
  put16(out, 1);          // PCM
  put16(out, 1);          // channels
  put32(out, kRate);      // sample rate
  put32(out, kRate * 2);  // bytes per second
  put16(out, 2);          // block size
  put16(out, 16);         // bits per sample
  out += "data";
  put32(out, data_bytes);
  for (std::int16_t s : pcm) put16(out, static_cast<std::uint16_t>(s));
  return out;
}

bool write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  // E5 then A5 for the start; A5 then E5 for the stop.
  const auto start = render(13'440, {{659.26, 0.0, 0.045}, {880.0, 0.075, 0.060}});
  const auto stop = render(14'400, {{880.0, 0.0, 0.045}, {659.26, 0.075, 0.065}});
  if (!write(folder / "start-cue.wav", wav_file(start)) || !write(folder / "stop-cue.wav", wav_file(stop))) {
    std::fprintf(stderr, "%s: cannot write into %s\n", argv[0], folder.c_str());
    return 1;
  }
  return 0;
}
