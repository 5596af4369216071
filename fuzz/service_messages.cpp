// What the speech service sends on a streaming connection: text messages, one per line of the
// input, read as a session reads them, with the display updates applied to the two channels.
// The channels' texts stay UTF-8 whatever the edits, and every event payload is JSON that
// reads back to what it carries.

#include <string>

#include "base/utf8.h"
#include "fuzz_target.h"
#include "live/display.h"
#include "live/service_message.h"

namespace {

bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = tervo::decode_utf8_at(text, at);
    if (!decoded) return false;
    at += decoded->second;
  }
  return true;
}

void check_payload(const tervo::LiveEvent& event, const char* what) {
  const auto payload = tervo::parse_json(tervo::live_event_payload(7, event));
  tervo::fuzz::require(payload.has_value() && payload->value.is_object() && payload->value["id"] == 7, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervo;
  DisplayState original;
  DisplayState english;
  std::string_view rest = fuzz::text_of(data, size);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

    auto event = read_service_message(line);
    if (!event) continue;
    if (auto* display = std::get_if<ServiceDisplay>(&*event)) {
      DisplayState* state = display->channel == kOriginalChannel  ? &original
                            : display->channel == kEnglishChannel ? &english
                                                                  : nullptr;
      if (state == nullptr) continue;
      const DisplayState before = *state;
      if (apply_display_update(*state, display->update)) {
        fuzz::require(is_utf8(state->text), "an accepted edit keeps the text UTF-8");
        fuzz::require(state->revision == before.revision + 1, "an accepted edit is the next revision");
        const auto payload = parse_json(live_event_payload(7, LiveDisplay{display->channel, state->text}));
        fuzz::require(payload.has_value() && payload->value["text"] == state->text, "the display event carries the text");
      } else {
        fuzz::require(state->broken && state->text == before.text && state->revision == before.revision,
                      "a refused edit breaks the channel and changes nothing else");
      }
    } else if (auto* result = std::get_if<ServiceResult>(&*event)) {
      check_payload(LiveResult{result->coverage, result->untranslated}, "the result event is JSON");
    } else if (auto* ended = std::get_if<ServiceEnd>(&*event)) {
      // The service's "code" is taken as it stands, an empty one too; the page reads an empty
      // reason as "unknown".
      check_payload(LiveEnded{ended->type == "session.completed", ended->reason}, "the ended event is JSON");
    }
  }
  return 0;
}
