#include "shell/gtk/page_bridge.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/diag_log.h"
#include "shell/gtk/gobject_ptr.h"

namespace tervo::gtk {
namespace {

// The bridge's own half, in an isolated script world of the window's top frame: the only
// script that can reach the message handler, which is registered for that world alone. So no
// frame inside the page, whatever its origin, has a handler to post to.
//
// The two worlds share the page's DOM but none of each other's objects. They talk over a text
// node that belongs to no document, which only the page's half gets hold of: it asks for it
// before any script of the page runs, once, and the node comes as the related target of an
// event on the window. A message is the node's text, read by the listeners of the event that
// follows it; each side dispatches the same few event objects again and again, so that a
// message leaves nothing behind but its text (an event object and its wrapper in the other
// world per message made the web process grow by about 2 KB per level, 45 times a second).
// Calls come in as "call"; their answers ("answer"), and the events that arrive as answers to
// the standing wait for events ("events"), go back in the order the shell sent them.
constexpr const char* kBridgeWorldSource = R"JS((() => {
  'use strict';
  const page = @PAGE@;
  if (window.top !== window || location.protocol !== 'tervo:' || location.host !== 'localhost' ||
      location.pathname !== '/' + page) {
    return;
  }
  const handler = window.webkit.messageHandlers.tervo;
  const channel = document.createTextNode('');
  const answerEvent = new Event('answer');
  const eventsEvent = new Event('events');
  const send = (event, text) => {
    channel.data = text;
    channel.dispatchEvent(event.eventPhase === Event.NONE ? event : new Event(event.type));
  };
  const answer = (id, reply) => send(answerEvent, id + '\n' + reply);
  const failure = (id, error) => answer(id, JSON.stringify({ error: String(error) }));
  // Every answer comes back as the message of the reply's rejection, an envelope
  // {"ok":…} or {"error":…}: the shell answers with text alone (see PageReply::send). What
  // else settles a call (a reply WebKit gives for a call nobody answered) is no envelope.
  const envelope = (outcome) => {
    const text = typeof outcome === 'string' ? outcome : outcome?.message;
    return typeof text === 'string' && (text.startsWith('{"ok":') || text.startsWith('{"error":')) ? text : null;
  };
  const settled = (id) => (outcome) => {
    const text = envelope(outcome);
    if (text !== null) answer(id, text);
    else failure(id, outcome instanceof Error || typeof outcome === 'string' ? outcome : 'the call ended without an answer');
  };
  channel.addEventListener('call', () => {
    let id = 0;
    try {
      const [callId, kind, command, args] = JSON.parse(channel.data);
      id = Number(callId);
      const done = settled(id);
      handler.postMessage({ kind: String(kind), command: String(command), args: String(args) }).then(done, done);
    } catch (error) {
      failure(id, error);
    }
  });
  // Answered with a batch of events, or an error once the page is going away.
  const waitMessage = { kind: 'events', command: '', args: '' };
  const received = (outcome) => {
    const reply = envelope(outcome);
    if (reply === null || !reply.startsWith('{"ok":')) return;
    wait();
    send(eventsEvent, reply);
  };
  const wait = () => handler.postMessage(waitMessage).then(received, received);
  // The user scripts of the two worlds run in either order: whichever comes second completes
  // the handover, the bridge's offer or the page's request. The page's half cancels the offer
  // it takes.
  const offer = () => !window.dispatchEvent(new FocusEvent(@GIVE@, { relatedTarget: channel, cancelable: true }));
  const asked = (event) => {
    event.stopImmediatePropagation();
    if (offer()) window.removeEventListener(@ASK@, asked, true);
  };
  if (!offer()) window.addEventListener(@ASK@, asked, true);
  wait();
})();
)JS";

// The page's half, in its main world at document start, before the page's own scripts: the
// interface of ui/src/shell/api.js over the channel that the bridge's world hands over. User
// scripts run outside the page's policy, so the policy needs no hash for them.
constexpr const char* kPageWorldSource = R"JS((() => {
  'use strict';
  const label = @LABEL@;
  const page = @PAGE@;
  if (window.top !== window || location.protocol !== 'tervo:' || location.host !== 'localhost' ||
      location.pathname !== '/' + page) {
    return;
  }
  let channel = null;
  const callEvent = new Event('call');
  const waiting = [];
  const pending = new Map();
  const answered = () => {
    const text = channel.data;
    const cut = text.indexOf('\n');
    const id = Number(text.slice(0, cut));
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    try {
      const answer = JSON.parse(text.slice(cut + 1));
      if (Object.prototype.hasOwnProperty.call(answer, 'error')) call.reject(answer.error);
      else call.resolve(answer.ok);
    } catch (error) {
      call.reject(String(error));
    }
  };
  // The listeners of each event, replaced rather than changed, so that a listener that ends
  // its subscription while the event is delivered leaves that delivery alone.
  const listeners = new Map();
  const arrived = () => {
    let batch = [];
    try {
      batch = JSON.parse(channel.data).ok;
    } catch (error) {
      console.error(error);
    }
    if (!Array.isArray(batch)) return;
    // Names and payloads alternate: [name, payload, name, payload, ...].
    for (let i = 0; i + 1 < batch.length; i += 2) {
      const list = listeners.get(batch[i]);
      if (list === undefined) continue;
      for (let k = 0; k < list.length; k++) {
        try {
          list[k](batch[i + 1]);
        } catch (error) {
          console.error(error);
        }
      }
    }
  };
  const call = (text) => {
    channel.data = text;
    channel.dispatchEvent(callEvent.eventPhase === Event.NONE ? callEvent : new Event('call'));
  };
  const take = (event) => {
    if (channel !== null || !(event.relatedTarget instanceof Text)) return;
    event.stopImmediatePropagation();
    event.preventDefault();
    window.removeEventListener(@GIVE@, take, true);
    channel = event.relatedTarget;
    channel.addEventListener('answer', answered);
    channel.addEventListener('events', arrived);
    for (const text of waiting.splice(0)) call(text);
  };
  window.addEventListener(@GIVE@, take, true);
  window.dispatchEvent(new Event(@ASK@));
  let nextId = 1;
  const send = (kind, command, args) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      // Arguments that are no JSON reject here, before anything waits for an answer.
      const text = JSON.stringify([id, kind, String(command), JSON.stringify(args === undefined ? {} : args)]);
      pending.set(id, { resolve, reject });
      if (channel !== null) call(text);
      else waiting.push(text);
    });
  const listen = (event, handler) =>
    send('shell', 'events.listen', { event }).then((id) => {
      const listener = (payload) => handler(payload);
      listeners.set(event, [...(listeners.get(event) ?? []), listener]);
      return () => {
        const rest = (listeners.get(event) ?? []).filter((entry) => entry !== listener);
        if (rest.length > 0) listeners.set(event, rest);
        else listeners.delete(event);
        return send('shell', 'events.unlisten', { event, id }).catch(() => {});
      };
    });
  const define = (name, value) =>
    Object.defineProperty(window, name, { value, enumerable: false, writable: false, configurable: false });
  define(
    '__TERVO_IPC__',
    Object.freeze({
      label,
      invoke: (command, args) => send('invoke', command, args),
      shell: (command, args) => send('shell', command, args),
      listen,
    }),
  );
})();
)JS";

// The events on the window by which the page's half asks for the channel and the bridge's
// half hands it over.
constexpr std::string_view kAskEvent = "tervo-bridge-ask";
constexpr std::string_view kGiveEvent = "tervo-bridge-give";

// A JSON string literal; bytes that are not UTF-8 become U+FFFD rather than failing.
std::string json_string(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  auto value = adopt(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) return std::nullopt;
  GCharPtr text(jsc_value_to_string(value.get()));
  return std::string(text.get());
}

}  // namespace

namespace {

std::string fill_in(std::string script, std::string_view label, std::string_view page) {
  // JSON string literals are JavaScript string literals.
  replace_all(script, "@LABEL@", json_string(label));
  replace_all(script, "@PAGE@", json_string(page));
  replace_all(script, "@ASK@", json_string(kAskEvent));
  replace_all(script, "@GIVE@", json_string(kGiveEvent));
  return script;
}

}  // namespace

std::string bridge_world_script(std::string_view page) { return fill_in(kBridgeWorldSource, "", page); }

std::string page_world_script(std::string_view label, std::string_view page) {
  return fill_in(kPageWorldSource, label, page);
}

std::optional<PageMessage> read_page_message(JSCValue* value) {
  if (!jsc_value_is_object(value)) return std::nullopt;
  auto kind = string_property(value, "kind");
  auto command = string_property(value, "command");
  auto args = string_property(value, "args");
  if (!kind || !command || !args) return std::nullopt;
  PageMessage message;
  if (*kind == "invoke") {
    message.kind = PageMessage::Kind::Invoke;
  } else if (*kind == "shell") {
    message.kind = PageMessage::Kind::Shell;
  } else if (*kind == "events") {
    message.kind = PageMessage::Kind::Events;
  } else {
    return std::nullopt;
  }
  message.command = std::move(*command);
  message.args_json = std::move(*args);
  return message;
}

PageReply::PageReply(MainThread& main, WebKitScriptMessageReply* reply, std::weak_ptr<PageOutbox> outbox)
    : main_(main), reply_(webkit_script_message_reply_ref(reply)), outbox_(std::move(outbox)) {}

PageReply::~PageReply() {
  auto* reply = reply_;
  const bool answered = answered_;
  auto finish = [reply, answered] {
    // The envelope the bridge expects, so the page sees a rejection with a text.
    if (!answered) webkit_script_message_reply_return_error_message(reply, R"({"error":"the call ended without an answer"})");
    webkit_script_message_reply_unref(reply);
  };
  if (main_.is_current()) {
    finish();
  } else {
    main_.post(finish);
  }
}

void PageReply::answer(const std::shared_ptr<PageReply>& self, CommandResult result) {
  self->main_.post([self, result = std::move(result)]() mutable {
    if (auto outbox = self->outbox_.lock()) {
      outbox->answer(self, std::move(result));
    } else {
      self->send(result);
    }
  });
}

void PageReply::send(const CommandResult& result) {
  if (answered_) return;
  answered_ = true;
  // Text alone, as the reply's error message, which the bridge reads as the envelope: an
  // answer as a script value would have to be made, and serialised, in a JavaScriptCore
  // context of the main process. Doing that (first in the context the call came in, kept
  // until the answer, then in a context of the application's own) corrupted the main
  // process's heap about once in a hundred failed dictations: crashes in string hashing, in
  // a VM's destruction, in the collector, in libpas and in drawing. A text reply touches no
  // script engine on this side at all.
  // The answer is already JSON text; it is wrapped without being parsed again.
  std::string envelope =
      result ? fmt::format(R"({{"ok":{}}})", *result) : fmt::format(R"({{"error":{}}})", json_string(result.error()));
  webkit_script_message_reply_return_error_message(reply_, envelope.c_str());
}

void PageOutbox::wait(std::shared_ptr<PageReply> reply) {
  // The bridge keeps one wait at a time; another one means the old one's page is gone.
  if (waiter_) waiter_->send(std::unexpected(std::string("the wait for events was replaced")));
  waiter_ = std::move(reply);
  pump();
}

void PageOutbox::event(std::string_view name, std::string_view payload_json, bool latest) {
  if (latest && !items_.empty() && items_.back().name == name) {
    items_.back().payload_json.assign(payload_json);
    return;
  }
  if (queued_events_ >= kMaxQueuedEvents) drop_oldest_event();
  items_.push_back(Item{std::string(name), std::string(payload_json), nullptr, {}});
  ++queued_events_;
  pump();
}

void PageOutbox::answer(const std::shared_ptr<PageReply>& reply, CommandResult result) {
  if (items_.empty()) {
    reply->send(result);
    return;
  }
  items_.push_back(Item{{}, {}, reply, std::move(result)});
}

void PageOutbox::reset() {
  std::deque<Item> items;
  items.swap(items_);
  queued_events_ = 0;
  waiter_.reset();
  for (const auto& item : items) {
    if (item.reply) item.reply->send(item.result);
  }
}

void PageOutbox::pump() {
  while (!items_.empty()) {
    if (items_.front().reply) {
      items_.front().reply->send(items_.front().result);
      items_.pop_front();
      continue;
    }
    if (!waiter_) return;
    // Every event up to the next answer, in one batch: [name, payload, name, payload, ...].
    std::string batch = "[";
    while (!items_.empty() && !items_.front().reply) {
      if (batch.size() > 1) batch += ',';
      batch += json_string(items_.front().name);
      batch += ',';
      batch += items_.front().payload_json;
      items_.pop_front();
      --queued_events_;
    }
    batch += ']';
    std::exchange(waiter_, nullptr)->send(std::move(batch));
  }
}

void PageOutbox::drop_oldest_event() {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->reply) continue;
    if (!dropped_logged_) {
      dropped_logged_ = true;
      diag_logf("page bridge: the page fetches no events; dropping the oldest ({})", it->name);
    }
    items_.erase(it);
    --queued_events_;
    return;
  }
}

}  // namespace tervo::gtk
