// A settings patch, as the settings and setup pages send it in the "patch" argument of
// update_settings, read the way that command reads it and applied to the settings.

#include <algorithm>
#include <string>

#include "fuzz_target.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervo;
  const auto document = parse_json(fuzz::text_of(data, size));
  if (!document) return 0;
  const bool repeated_key = std::ranges::any_of(
      kPatchObjects, [&](std::string_view below) { return document->has_repeated_key_in(below); });
  const auto patch = parse_patch(document->value, repeated_key);
  if (!patch) {
    fuzz::require(!patch.error().empty(), "a refused patch says why");
    return 0;
  }
  Settings settings;
  settings.position = Position{10, 20, true};
  apply_patch(settings, *patch);
  const auto again = parse_settings(serialize_settings(settings));
  fuzz::require(again.has_value() && *again == settings, "patched settings read back unchanged");
  return 0;
}
