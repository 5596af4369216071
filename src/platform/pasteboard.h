#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tervo {

// How the wait for a program to take the text written last ended.
enum class PasteboardRequest {
  Requested,  // a program asked for it
  TimedOut,   // nobody asked within the limit
  Replaced,   // another owner took the pasteboard over first
};

// A system clipboard, plain text only.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual bool available() = 0;
  // The plain text of the current contents; none when there is no text.
  virtual std::optional<std::string> read_text() = 0;
  // Replaces the contents with the text; answers whether the write was taken.
  virtual bool write_text(std::string_view text) = 0;
  // How many times programs have asked for the text written last.
  virtual std::uint64_t request_count() = 0;
  // Waits until a program asks for the text written last after the first `seen` requests, at
  // most `limit`. Never called on the thread that serves the requests.
  virtual PasteboardRequest wait_for_request(std::uint64_t seen, std::chrono::milliseconds limit) = 0;
};

}  // namespace tervo
