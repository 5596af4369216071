#pragma once

// Semantic versions: the program's own, and the one an update manifest offers.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tervo {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // after "-", empty when none
  std::string build;        // after "+", empty when none

  [[nodiscard]] std::string to_string() const;  // major.minor.patch[-pre][+build]
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Semantic Versioning 2.0.0: three numbers without leading zeros, optional pre-release and
// build identifiers.
[[nodiscard]] std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

}  // namespace tervo
