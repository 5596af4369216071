#pragma once

// The page bridge: scripts injected into each window's top frame before the page's own
// scripts run define `window.__TERVO_IPC__` (see ui/src/shell/api.js). Its calls reach the shell
// as script messages with a reply: every call gets a promise that resolves with the answer or
// rejects with the error text. The message handler belongs to an isolated script world of the
// top frame, never to the page's own world, so frames inside a page cannot reach it.
//
// Events ride on the same replies: the bridge always keeps one call waiting for events, and the
// shell answers it with every event queued for the page. A script run per event would cost the
// web process a compiled function, a promise and their garbage each time, some 5 KB at 45 level
// events a second that its collector let pile up for minutes (docs/performance.md).

#include <webkit2/webkit2.h>

#include <deque>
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
// which defines the interface over a channel to it that no script of the page can reach.
[[nodiscard]] std::string bridge_world_script(std::string_view page);
[[nodiscard]] std::string page_world_script(std::string_view label, std::string_view page);

// One call from a page. `Events` is the bridge's own: its standing wait for the page's events.
struct PageMessage {
  enum class Kind { Invoke, Shell, Events };
  Kind kind = Kind::Invoke;
  std::string command;
  std::string args_json;
};

// The call a script message carries; none when it is not one the bridge sends.
[[nodiscard]] std::optional<PageMessage> read_page_message(JSCValue* value);

class PageOutbox;

// The pending answer to one call. Answered once, on the main thread, from whichever thread
// calls answer(); an answer that never comes rejects the call when the last owner lets go.
// Answers go back as text, never as script values (PageReply::send says why).
// Answers go out through the page's outbox, behind the events sent before them.
class PageReply {
 public:
  PageReply(MainThread& main, WebKitScriptMessageReply* reply, std::weak_ptr<PageOutbox> outbox = {});
  ~PageReply();
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  static void answer(const std::shared_ptr<PageReply>& self, CommandResult result);
  // Main thread only: the answer goes out now, whatever is queued.
  void send(const CommandResult& result);

 private:
  MainThread& main_;
  WebKitScriptMessageReply* reply_;
  std::weak_ptr<PageOutbox> outbox_;
  bool answered_ = false;  // main thread only
};

// What the shell sends one page, in the order it sent it: the answers to the page's calls and
// its events. Events wait for the bridge's standing call and go out together as its answer; an
// answer waits behind events that are still queued, so the page sees everything in order.
// Main thread only.
class PageOutbox {
 public:
  // The bridge waits for events: answered at once with those queued, or with the next one.
  void wait(std::shared_ptr<PageReply> reply);
  // An event with its JSON payload. A `latest` value replaces a queued one of the same event
  // that nothing has followed yet: only the newest level matters, not every one of a backlog.
  void event(std::string_view name, std::string_view payload_json, bool latest = false);
  void answer(const std::shared_ptr<PageReply>& reply, CommandResult result);
  // A new document (or none): the queued events and the wait were the old one's.
  void reset();

  [[nodiscard]] std::size_t queued() const { return items_.size(); }

  // Events a page may leave unfetched before the oldest are dropped: a page that stopped
  // waiting must not make the application grow.
  static constexpr std::size_t kMaxQueuedEvents = 4096;

 private:
  struct Item {
    std::string name;  // an event's; empty for an answer
    std::string payload_json;
    std::shared_ptr<PageReply> reply;  // an answer's
    CommandResult result;
  };
  void pump();
  void drop_oldest_event();

  std::deque<Item> items_;
  std::size_t queued_events_ = 0;
  std::shared_ptr<PageReply> waiter_;
  bool dropped_logged_ = false;
};

}  // namespace tervo::gtk
