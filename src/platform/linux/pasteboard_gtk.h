#pragma once

#include <chrono>
#include <memory>

#include "platform/pasteboard.h"
#include "shell/shell.h"

namespace tervo {

// An X selection through GTK: CLIPBOARD, or PRIMARY (what terminals paste with Shift+Insert).
// GTK may only be used on the main thread: every step is handed to it through the shell and
// waited for. Text written here is served by this process for as long as it owns the
// selection; the clipboard's is offered to a clipboard manager when the process exits.
class GtkPasteboard : public Pasteboard {
 public:
  enum class Selection { Clipboard, Primary };

  // How long a read waits for the selection's owner, and any step for the main thread.
  static constexpr std::chrono::milliseconds kDefaultTimeout{2000};

  explicit GtkPasteboard(Shell& shell, Selection selection = Selection::Clipboard,
                         std::chrono::milliseconds timeout = kDefaultTimeout);
  ~GtkPasteboard() override;

  bool available() override;
  std::optional<std::string> read_text() override;
  bool write_text(std::string_view text) override;
  std::uint64_t request_count() override;
  PasteboardRequest wait_for_request(std::uint64_t seen, std::chrono::milliseconds limit) override;

  // What the requests of programs and the loss of the selection are counted in; shared with
  // the main thread's callbacks, which may outlive a write.
  struct Served;

 private:
  Shell& shell_;
  Selection selection_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<Served> served_;
};

}  // namespace tervo
