// The settings file, as start-up reads it. Whatever it holds, reading answers settings or the
// defaults; settings that were read are written back, in both written forms, as text that reads
// to the same settings.

#include <string>

#include "fuzz_target.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervo;
  const auto settings = parse_settings(fuzz::text_of(data, size));
  if (!settings) return 0;
  for (const std::string& written : {serialize_settings(*settings), serialize_settings_pretty(*settings)}) {
    const auto again = parse_settings(written);
    fuzz::require(again.has_value() && *again == *settings, "written settings read back unchanged");
  }
  return 0;
}
