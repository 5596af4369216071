#pragma once

// What one text message of the speech service asks of a streaming session, read without any
// state of the session: the only place where the service's JSON is looked into.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_reader.h"

namespace tervo {

struct ServiceStarted {};
struct ServiceTranscript {
  bool is_final = false;
  std::string text;  // empty when the message has no string "text"
};
struct ServiceResult {
  std::string coverage;  // "original" when the message has no string "coverage"
  std::optional<std::string> untranslated;
};
struct ServiceDisplay {
  std::string channel;  // its "display" as sent, empty when that is no string
  Json update;          // the whole message, for apply_display_update
};
struct ServiceEnd {
  std::string type;                   // "session.completed" or "session.error"
  std::string reason;                 // "code", else "ending_reason", else "unknown"
  std::optional<double> billed;       // "usage"."billable_seconds" when that is a number
};
using ServiceEvent = std::variant<ServiceStarted, ServiceTranscript, ServiceResult, ServiceDisplay, ServiceEnd>;

// None for everything the session passes over without a trace: text that is not JSON (or
// nests deeper than the reader allows), JSON that is not an object or has no string "type",
// and every other "type".
[[nodiscard]] std::optional<ServiceEvent> read_service_message(std::string_view text);

}  // namespace tervo
