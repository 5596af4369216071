#pragma once

// The page bridge: scripts injected into each window's top frame before the page's own
// scripts run define `window.__TERVO_IPC__` (see ui/src/shell/api.js). Its calls reach the shell
// as script messages with a reply: every call gets a promise that resolves with the answer or
// rejects with the error text. The message handler belongs to an isolated script world of the
// top frame, never to the page's own world, so frames inside a page cannot reach it.

#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/gtk/main_thread.h"
#include "shell/shell.h"

namespace tervo::gtk {

// The name of the script message handler the bridge posts to, and of the script world that
// alone may post to it.
inline constexpr const char* kBridgeHandler = "tervo";
inline constexpr const char* kBridgeWorld = "tervo-bridge";

// The scripts for the window with the label, showing the page (its file name): the one for
// the bridge's isolated world, which holds the handler, and the one for the page's own world,
// which defines the interface over a message channel to it.
[[nodiscard]] std::string bridge_world_script(std::string_view page);
[[nodiscard]] std::string page_world_script(std::string_view label, std::string_view page);

// One call from a page.
struct PageMessage {
  enum class Kind { Invoke, Shell };
  Kind kind = Kind::Invoke;
  std::string command;
  std::string args_json;
};

// The call a script message carries; none when it is not one the bridge sends.
[[nodiscard]] std::optional<PageMessage> read_page_message(JSCValue* value);

// The pending answer to one call. Answered once, on the main thread, from whichever thread
// calls answer(); an answer that never comes rejects the call when the last owner lets go.
class PageReply {
 public:
  PageReply(MainThread& main, WebKitScriptMessageReply* reply, JSCValue* value);
  ~PageReply();
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  static void answer(const std::shared_ptr<PageReply>& self, CommandResult result);

 private:
  void send(const CommandResult& result);

  MainThread& main_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool answered_ = false;  // main thread only
};

}  // namespace tervo::gtk
