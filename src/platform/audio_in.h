#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tervo {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };

// The short name of a sample format: "I16", "F32", ...
constexpr std::string_view sample_format_name(SampleFormat format) {
  constexpr std::string_view kNames[] = {"I8",  "I16", "I24", "I32", "I64", "U8",
                                         "U16", "U24", "U32", "U64", "F32", "F64"};
  return kNames[static_cast<int>(format)];
}

struct InputConfig {
  std::uint32_t sample_rate = 0;  // Hz
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// A running input stream; destroying it stops the callbacks.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual std::expected<void, std::string> start() = 0;
};

// Interleaved samples of one callback, on the audio library's own thread.
using I16Callback = std::function<void(std::span<const std::int16_t>)>;
using F32Callback = std::function<void(std::span<const float>)>;
using StreamErrorCallback = std::function<void(std::string_view)>;

class AudioInputDevice {
 public:
  virtual ~AudioInputDevice() = default;
  virtual std::expected<InputConfig, std::string> default_config() = 0;
  // Built with exactly the configuration's rate and channel count and the default buffer size.
  virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_i16_stream(const InputConfig& config,
                                                                                   I16Callback on_data,
                                                                                   StreamErrorCallback on_error) = 0;
  virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_f32_stream(const InputConfig& config,
                                                                                   F32Callback on_data,
                                                                                   StreamErrorCallback on_error) = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // The default input device; null when there is none.
  virtual std::unique_ptr<AudioInputDevice> default_device() = 0;
};

}  // namespace tervo
