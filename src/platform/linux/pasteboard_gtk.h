#pragma once

#include <chrono>

#include "platform/pasteboard.h"
#include "shell/shell.h"

namespace tervo {

// The CLIPBOARD selection through GTK. GTK may only be used on the main thread: every step is
// handed to it through the shell and waited for. Text written here is served by this process
// for as long as it owns the selection, and offered to a clipboard manager when it exits.
class GtkPasteboard : public Pasteboard {
 public:
  // How long a read waits for the selection's owner, and any step for the main thread.
  static constexpr std::chrono::milliseconds kDefaultTimeout{2000};

  explicit GtkPasteboard(Shell& shell, std::chrono::milliseconds timeout = kDefaultTimeout)
      : shell_(shell), timeout_(timeout) {}

  bool available() override;
  std::optional<std::string> read_text() override;
  bool write_text(std::string_view text) override;

 private:
  Shell& shell_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tervo
