#include "live/display.h"

#include <type_traits>

namespace tervo {
namespace {

using Json = nlohmann::json;

// Only what the parser reads as an unsigned integer qualifies: 2.0, 1e3 and numbers beyond 64
// bits come out as floating point, -1 and -0 as signed integers.
std::optional<std::uint64_t> non_negative_integer(const Json& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

bool is_char_boundary(std::string_view text, std::uint64_t offset) {
  if (offset == 0 || offset == text.size()) return true;
  const auto byte = static_cast<unsigned char>(text[offset]);
  return byte < 0x80 || byte > 0xBF;
}

}  // namespace

bool apply_display_update(DisplayState& state, const nlohmann::json& message) {
  const auto refuse = [&state] {
    state.broken = true;
    return false;
  };
  if (!message.is_object()) return refuse();
  const auto revision = non_negative_integer(message, "revision");
  const auto base_revision = non_negative_integer(message, "base_revision");
  const auto start = non_negative_integer(message, "start");
  const auto end = non_negative_integer(message, "end");
  const auto text_it = message.find("text");
  if (!revision || !base_revision || !start || !end || text_it == message.end() ||
      !text_it->is_string()) {
    return refuse();
  }
  // A base at the largest revision has no successor; comparing without the addition keeps
  // that case from wrapping around to 0.
  const bool next_revision = *base_revision < UINT64_MAX && *revision == *base_revision + 1;
  if (*start > *end || !next_revision || state.broken || *base_revision != state.revision ||
      *end > state.text.size() || !is_char_boundary(state.text, *start) ||
      !is_char_boundary(state.text, *end)) {
    return refuse();
  }
  state.text.replace(*start, *end - *start, text_it->get_ref<const std::string&>());
  state.revision = *revision;
  return true;
}

std::string live_event_payload(std::uint64_t session_id, const LiveEvent& event) {
  nlohmann::ordered_json payload;
  payload["id"] = session_id;
  std::visit(
      [&payload](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, LiveDisplay>) {
          payload["type"] = "display";
          payload["display"] = variant.display;
          payload["text"] = variant.text;
        } else if constexpr (std::is_same_v<T, LiveHeard>) {
          payload["type"] = "heard";
        } else if constexpr (std::is_same_v<T, LiveResult>) {
          payload["type"] = "result";
          payload["coverage"] = variant.coverage;
          payload["untranslated"] =
              variant.untranslated ? nlohmann::ordered_json(*variant.untranslated) : nullptr;
        } else {
          payload["type"] = "ended";
          payload["completed"] = variant.completed;
          payload["reason"] = variant.reason;
        }
      },
      event);
  // Texts come from the service's parsed JSON and are valid UTF-8; replacing rather than
  // throwing keeps a stray byte from ever costing the event.
  return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tervo
