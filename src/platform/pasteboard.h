#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tervo {

// The system clipboard, plain text only.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual bool available() = 0;
  // The plain text of the current contents; none when there is no text.
  virtual std::optional<std::string> read_text() = 0;
  // Replaces the contents with the text; answers whether the write was taken.
  virtual bool write_text(std::string_view text) = 0;
};

}  // namespace tervo
