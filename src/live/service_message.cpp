/*
 * Turns one text message from the speech service into a ServiceEvent chosen by its string "type".
 * Each member is read only when it has the expected JSON kind, and fixed defaults fill in
 * otherwise. Text that cannot be parsed and any unknown type yield none.
 */
#include "live/service_message.h"

#include <utility>

namespace tervo {
namespace {

// A missing key and a key of another kind both give none, so callers apply one default to either.
std::optional<std::string> string_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<ServiceEvent> read_service_message(std::string_view text) {
  auto document = parse_json(text);
  if (!document || !document->value.is_object()) return std::nullopt;
  Json& message = document->value;
  const auto type = string_member(message, "type");
  if (!type) return std::nullopt;

  if (*type == "session.started") return ServiceStarted{};
  if (*type == "transcript.final" || *type == "transcript.partial") {
    return ServiceTranscript{*type == "transcript.final", string_member(message, "text").value_or("")};
  }
  if (*type == "dictation.result") {
    return ServiceResult{string_member(message, "coverage").value_or("original"),
                         string_member(message, "untranslated")};
  }
  if (*type == "display.update") {
    std::string channel = string_member(message, "display").value_or("");
    // The message is moved into the event only after its channel has been read, keeping every
    // member for apply_display_update.
    return ServiceDisplay{std::move(channel), std::move(message)};
  }
  if (*type == "session.completed" || *type == "session.error") {
    ServiceEnd end{*type, string_member(message, "code").value_or(string_member(message, "ending_reason").value_or("unknown")),
                   std::nullopt};
    if (const auto usage = message.find("usage"); usage != message.end() && usage->is_object()) {
      // is_number accepts integers too; get<double> turns 12 into 12.0.
      if (const auto seconds = usage->find("billable_seconds"); seconds != usage->end() && seconds->is_number()) {
        end.billed = seconds->get<double>();
      }
    }
    return end;
  }
  return std::nullopt;
}

}  // namespace tervo
