#pragma once

// The update manifest and the order of versions.
//
// The manifest is a JSON object:
//   {"version": "0.3.0", "notes": "...", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64>"}}}
// "version" is a semantic version; "notes" and "pub_date" are optional texts; each platform
// names its archive's https address and the Base64 of that archive's minisign signature file.
// Other platforms may be listed; only this one's entry is read. docs/updates.md has the whole
// format.

#include <compare>
#include <expected>
#include <string>
#include <string_view>

#include "config/semantic_version.h"
#include "update/updater.h"

namespace tervo {

// The manifest's key for the platform this program was built for ("linux-x86_64").
std::string_view update_platform_key();

// The archive's name for a version and platform, as releases are published and signed:
// "tervo-dictation-0.3.0-linux-x86_64.tar.gz".
std::string update_archive_name(std::string_view version, std::string_view platform);

// Precedence by Semantic Versioning 2.0.0: the three numbers, then a version with a
// pre-release below the same version without one, pre-release identifiers compared one by
// one (numeric ones as numbers and below alphanumeric ones, those in ASCII order, a shorter
// list below a longer one it begins). Build metadata does not count.
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

struct Manifest {
  SemanticVersion version;
  Update update;  // with the entry of the requested platform
};

// Reads the manifest for the platform. Anything that is not the shape above (a repeated key
// included) is an error with a text that says what is wrong.
std::expected<Manifest, std::string> parse_manifest(std::string_view text, std::string_view platform);

}  // namespace tervo
