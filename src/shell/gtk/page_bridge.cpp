#include "shell/gtk/page_bridge.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "shell/gtk/gobject_ptr.h"

namespace tervo::gtk {
namespace {

// The bridge's own half, in an isolated script world of the window's top frame: the only
// script that can reach the message handler, which is registered for that world alone. So no
// frame inside the page, whatever its origin, has a handler to post to. It hands the page one
// end of a message channel, forwards the calls that come through it and sends back their
// answers and the shell's events (which the shell delivers to this world), in order.
constexpr const char* kBridgeWorldSource = R"JS((() => {
  'use strict';
  const page = @PAGE@;
  if (window.top !== window || location.protocol !== 'tervo:' || location.host !== 'localhost' ||
      location.pathname !== '/' + page) {
    return;
  }
  const handler = window.webkit.messageHandlers.tervo;
  const { port1, port2 } = new MessageChannel();
  port1.onmessage = ({ data }) => {
    const { id, kind, command, args } = data || {};
    handler
      .postMessage({ kind: String(kind), command: String(command), args: String(args) })
      .then(
        (reply) => port1.postMessage({ id, reply }),
        (error) => port1.postMessage({ id, reply: JSON.stringify({ error: String(error) }) }),
      );
  };
  Object.defineProperty(window, '__TERVO_EMIT__', {
    value: (event, payload) => port1.postMessage({ event: String(event), payload: String(payload) }),
  });
  // Only this window hears it: frames inside the page are other windows.
  window.postMessage(@MARKER@, '*', [port2]);
})();
)JS";

// The page's half, in its main world at document start, before the page's own scripts: the
// interface of ui/src/shell/api.js over the port that the bridge's world hands over. Calls made
// before the port arrives wait for it. User scripts run outside the page's policy, so the
// policy needs no hash for them.
constexpr const char* kPageWorldSource = R"JS((() => {
  'use strict';
  const label = @LABEL@;
  const page = @PAGE@;
  if (window.top !== window || location.protocol !== 'tervo:' || location.host !== 'localhost' ||
      location.pathname !== '/' + page) {
    return;
  }
  let port = null;
  let nextId = 1;
  const pending = new Map();
  const waiting = [];
  const takePort = (event) => {
    if (port !== null || event.source !== window || event.data !== @MARKER@ || event.ports.length !== 1) return;
    event.stopImmediatePropagation();
    window.removeEventListener('message', takePort, true);
    port = event.ports[0];
    port.onmessage = ({ data }) => {
      if (typeof data.event === 'string') return emit(data.event, data.payload);
      const call = pending.get(data.id);
      if (!call) return;
      pending.delete(data.id);
      try {
        const answer = JSON.parse(data.reply);
        if (Object.prototype.hasOwnProperty.call(answer, 'error')) call.reject(answer.error);
        else call.resolve(answer.ok);
      } catch (error) {
        call.reject(String(error));
      }
    };
    for (const message of waiting.splice(0)) port.postMessage(message);
  };
  window.addEventListener('message', takePort, true);
  const send = (kind, command, args) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      const message = { id, kind, command: String(command), args: JSON.stringify(args === undefined ? {} : args) };
      if (port !== null) port.postMessage(message);
      else waiting.push(message);
    });
  const handlers = new Map();
  const emit = (event, payloadText) => {
    const payload = JSON.parse(payloadText);
    for (const entry of handlers.values()) {
      if (entry.event !== event) continue;
      try {
        entry.handler(payload);
      } catch (error) {
        console.error(error);
      }
    }
  };
  const listen = (event, handler) =>
    send('shell', 'events.listen', { event }).then((id) => {
      handlers.set(id, { event, handler });
      return () => {
        handlers.delete(id);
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

// Tells the bridge's message apart from anything else posted to the window.
constexpr std::string_view kPortMarker = "tervo-bridge-port";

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
  replace_all(script, "@MARKER@", json_string(kPortMarker));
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
  } else {
    return std::nullopt;
  }
  message.command = std::move(*command);
  message.args_json = std::move(*args);
  return message;
}

PageReply::PageReply(MainThread& main, WebKitScriptMessageReply* reply, JSCValue* value)
    : main_(main),
      reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))) {}

PageReply::~PageReply() {
  auto* reply = reply_;
  auto* context = context_;
  const bool answered = answered_;
  auto finish = [reply, context, answered] {
    if (!answered) {
      // The envelope the bridge expects, so the page sees a rejection with a text.
      auto text = adopt(jsc_value_new_string(context, R"({"error":"the call ended without an answer"})"));
      webkit_script_message_reply_return_value(reply, text.get());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  if (main_.is_current()) {
    finish();
  } else {
    main_.post(finish);
  }
}

void PageReply::answer(const std::shared_ptr<PageReply>& self, CommandResult result) {
  self->main_.post([self, result = std::move(result)] { self->send(result); });
}

void PageReply::send(const CommandResult& result) {
  if (answered_) return;
  answered_ = true;
  // The answer is already JSON text; it is wrapped without being parsed again.
  std::string envelope =
      result ? fmt::format(R"({{"ok":{}}})", *result) : fmt::format(R"({{"error":{}}})", json_string(result.error()));
  auto text = adopt(jsc_value_new_string(context_, envelope.c_str()));
  webkit_script_message_reply_return_value(reply_, text.get());
}

}  // namespace tervo::gtk
