#pragma once

// The session's copy of the service's two display texts, the rule by which a revisioned edit
// is accepted, and the payloads of the "live" events that tell the widget what a dictation is
// doing (the session emits them).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tervo {

// One display channel ("original" or "english") of a session.
struct DisplayState {
  std::string text;  // UTF-8, addressed by byte offsets
  std::uint64_t revision = 0;
  bool broken = false;  // an update was refused; stays set for the rest of the session
};

inline constexpr std::string_view kOriginalChannel = "original";
inline constexpr std::string_view kEnglishChannel = "english";

// Applies one "display.update" message, as the JSON parser produced it, to the channel the
// caller chose from its "display" member. Answers whether it was accepted; a refusal breaks
// the channel and leaves its text and revision as they were.
bool apply_display_update(DisplayState& state, const nlohmann::json& message);

// The payload variants of the event "live", in their fixed order.
struct LiveDisplay {
  std::string display;  // the channel name
  std::string text;     // the channel's whole text after the change
};
struct LiveHeard {};
struct LiveResult {
  std::string coverage;
  std::optional<std::string> untranslated;
};
struct LiveEnded {
  bool completed = false;
  std::string reason;
};
using LiveEvent = std::variant<LiveDisplay, LiveHeard, LiveResult, LiveEnded>;

// The compact JSON payload: "id", "type", then the variant's fields in their declared order.
std::string live_event_payload(std::uint64_t session_id, const LiveEvent& event);

}  // namespace tervo
