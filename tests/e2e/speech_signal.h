#pragma once

// The audio the end-to-end tests speak into the microphone: a generated, speech-like signal
// (voiced syllables of uneven length and loudness over a faint noise floor), and the loudness
// envelope by which the frames the service received are matched against it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tervo::testing {

inline constexpr int kSpeechRate = 16'000;
inline constexpr std::size_t kFrameSamples = 640;  // 40 ms at 16 kHz, as the service receives it

struct SpeechSignal {
  std::vector<std::int16_t> samples;  // 16 kHz mono
  std::size_t lead_in = 0;            // samples of noise floor before the first syllable
  std::size_t speech_end = 0;         // where the closing pause of noise floor begins
};

// A lead-in of noise floor (where the start cue may still sound), `speech_seconds` of
// syllables and short pauses, then a closing pause, as a speaker takes before stopping. The
// floor keeps the input from ever being digital silence, which the application would take for
// a blocked microphone.
inline SpeechSignal make_speech_signal(double speech_seconds, double lead_in_seconds = 0.5,
                                       double pause_seconds = 2.0) {
  SpeechSignal signal;
  signal.lead_in = static_cast<std::size_t>(lead_in_seconds * kSpeechRate);
  signal.speech_end = signal.lead_in + static_cast<std::size_t>(speech_seconds * kSpeechRate);
  const std::size_t total = signal.speech_end + static_cast<std::size_t>(pause_seconds * kSpeechRate);
  std::vector<double> envelope(total, 0.0);
  std::mt19937 random(20260612);
  std::uniform_real_distribution<double> syllable_ms(90.0, 320.0);
  std::uniform_real_distribution<double> pause_ms(40.0, 220.0);
  std::uniform_real_distribution<double> loudness(0.15, 0.7);
  for (std::size_t at = signal.lead_in; at < signal.speech_end;) {
    const auto length =
        std::min(static_cast<std::size_t>(syllable_ms(random) * kSpeechRate / 1000.0), signal.speech_end - at);
    const double peak = loudness(random);
    for (std::size_t i = 0; i < length; ++i) {
      // A raised-sine bump: soft onsets and endings, as voiced sounds have.
      envelope[at + i] = peak * std::sin(std::numbers::pi * static_cast<double>(i) / static_cast<double>(length));
    }
    at += length + static_cast<std::size_t>(pause_ms(random) * kSpeechRate / 1000.0);
  }
  std::normal_distribution<double> noise(0.0, 0.002);
  double phase = 0.0;
  signal.samples.resize(total);
  for (std::size_t i = 0; i < total; ++i) {
    // A pitch gliding between 110 and 190 Hz with its first eight harmonics.
    const double t = static_cast<double>(i) / kSpeechRate;
    const double pitch = 150.0 + 40.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
    phase += 2.0 * std::numbers::pi * pitch / kSpeechRate;
    double voiced = 0.0;
    for (int k = 1; k <= 8; ++k) voiced += std::sin(k * phase) / k;
    const double value = envelope[i] * voiced / 2.2 + noise(random);
    signal.samples[i] = static_cast<std::int16_t>(std::clamp(std::lround(value * 32767.0), -32767L, 32767L));
  }
  return signal;
}

inline std::string raw_bytes(const std::vector<std::int16_t>& samples) {
  std::string bytes;
  bytes.reserve(samples.size() * 2);
  for (const std::int16_t sample : samples) {
    const auto value = static_cast<std::uint16_t>(sample);
    bytes += static_cast<char>(value & 0xFF);
    bytes += static_cast<char>(value >> 8);
  }
  return bytes;
}

// The shell command that plays a file of raw_bytes into the private session's sink (whose
// monitor is the default source) at real-time pace. The player keeps 300 ms queued in the sound
// server, so that a busy machine starving it for a moment does not put gaps of silence into the
// speech.
inline std::string speech_playback_command(const std::string& raw_file) {
  const char* sink = std::getenv("TERVO_TEST_SINK");
  return std::string("pacat --playback --raw --format=s16le --rate=16000 --channels=1 --latency-msec=300 --device=") +
         (sink ? sink : "@DEFAULT_SINK@") + " '" + raw_file + "' 2>&1";
}

inline double rms(const std::int16_t* samples, std::size_t count) {
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
}

// The loudness of each whole 40 ms block of the samples from `from` up to `to`.
inline std::vector<double> block_envelope(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
  std::vector<double> envelope;
  for (std::size_t at = from; at + kFrameSamples <= std::min(to, samples.size()); at += kFrameSamples) {
    envelope.push_back(rms(samples.data() + at, kFrameSamples));
  }
  return envelope;
}

// The loudness of a frame as the service received it: 640 little-endian 16-bit samples.
inline double frame_loudness(const std::string& frame) {
  std::vector<std::int16_t> samples(frame.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(frame[2 * i]) |
                                           (static_cast<std::uint8_t>(frame[2 * i + 1]) << 8));
  }
  return rms(samples.data(), samples.size());
}

inline double pearson(const double* a, const double* b, std::size_t n) {
  double mean_a = 0.0;
  double mean_b = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    mean_a += a[i];
    mean_b += b[i];
  }
  mean_a /= static_cast<double>(n);
  mean_b /= static_cast<double>(n);
  double cov = 0.0;
  double var_a = 0.0;
  double var_b = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    cov += (a[i] - mean_a) * (b[i] - mean_b);
    var_a += (a[i] - mean_a) * (a[i] - mean_a);
    var_b += (b[i] - mean_b) * (b[i] - mean_b);
  }
  if (var_a <= 0.0 || var_b <= 0.0) return 0.0;
  return cov / std::sqrt(var_a * var_b);
}

struct EnvelopeMatch {
  double correlation = 0.0;
  std::size_t offset = 0;  // the received frame where the spoken part begins
};

// Where the spoken envelope fits the received one best. Frames that arrived out of order, were
// dropped or doubled pull the correlation down.
inline std::optional<EnvelopeMatch> match_envelope(const std::vector<double>& received,
                                                   const std::vector<double>& spoken) {
  if (spoken.size() < 2 || received.size() < spoken.size()) return std::nullopt;
  EnvelopeMatch best;
  for (std::size_t offset = 0; offset + spoken.size() <= received.size(); ++offset) {
    const double r = pearson(received.data() + offset, spoken.data(), spoken.size());
    if (r > best.correlation) best = {r, offset};
  }
  return best;
}

}  // namespace tervo::testing
