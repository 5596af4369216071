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
  std::uint32_t sample_rate = 0;  // Hz, never 0
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// A built input stream. Destroying it stops the callbacks: once the destructor has returned,
// no callback runs and the callbacks themselves (with everything they own) are released. The
// destructor returns in bounded time even when the device has stalled.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual std::expected<void, std::string> start() = 0;
  // Whether the started stream's device has gone away or failed (unplugged, its sound server
  // gone): it delivers nothing more. Any thread.
  virtual bool lost() { return false; }
};

// Interleaved samples of one callback, on the audio library's own thread. The callbacks are
// owned by the stream, so they may own the state they work on.
using I16Callback = std::move_only_function<void(std::span<const std::int16_t>)>;
using F32Callback = std::move_only_function<void(std::span<const float>)>;
using StreamErrorCallback = std::move_only_function<void(std::string_view)>;

class AudioInputDevice {
 public:
  virtual ~AudioInputDevice() = default;
  // The device's own configuration, or the library's error text.
  virtual std::expected<InputConfig, std::string> default_config() = 0;
  // Built with exactly the configuration's rate and channel count and the library's default
  // buffer size; errors are the library's texts. A stream may outlive its device object.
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
