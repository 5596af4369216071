// The update manifest, as the update check fetches it, read for this platform and for another.

#include "fuzz_target.h"
#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervo;
  const auto text = fuzz::text_of(data, size);
  for (const std::string_view platform : {update_platform_key(), std::string_view("darwin-aarch64")}) {
    const auto manifest = parse_manifest(text, platform);
    if (!manifest) {
      fuzz::require(!manifest.error().empty(), "a refused manifest says why");
      continue;
    }
    fuzz::require(compare_versions(manifest->version, manifest->version) == std::strong_ordering::equal,
                  "a version equals itself");
  }
  return 0;
}
