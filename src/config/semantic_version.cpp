// Semantic versions: the program's own, and the one an update manifest offers, which is outside
// input and so read in the readers' library.

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "config/semantic_version.h"

namespace tervo {
namespace {

// A numeric identifier: digits only, no leading zero unless it is "0".
std::optional<std::uint64_t> parse_number(std::string_view text) {
  // Checked before conversion: "0" passes, "01" fails.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports a value above the uint64 range as an error, and a stray non-digit leaves
  // end short of the text's end.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers, none empty; pre-release numeric identifiers have no leading zero.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    // With no dot left, the part runs to the end of the text.
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return false;
    // The leading-zero rule applies only to all-digit parts: "alpha.01" fails as a pre-release,
    // but "01" is accepted as build metadata.
    if (numeric_rule && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        part.size() > 1 && part.front() == '0') {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::string SemanticVersion::to_string() const {
  std::string text = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) text += "-" + pre_release;
  if (!build.empty()) text += "+" + build;
  return text;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  auto fail = [&] { return std::unexpected(fmt::format("not a semantic version: \"{}\"", text)); };
  SemanticVersion version;
  std::string_view rest = text;
  // Build metadata is split off first because it may itself contain '-': "1.2.3-rc.1+b-5" gives
  // build "b-5" and then pre-release "rc.1". A second '+' fails, since '+' is no identifier
  // character.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) return fail();
    rest = rest.substr(0, plus);
  }
  // The first '-' starts the pre-release, so later dashes stay in it: "1.0.0-x-y" gives "x-y".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(version.pre_release, true)) return fail();
    rest = rest.substr(0, dash);
  }
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return fail();
    // For the patch, substr(0, npos) takes the whole remainder.
    auto number = parse_number(rest.substr(0, dot));
    if (!number) return fail();
    *fields[i] = *number;
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return version;
}

}  // namespace tervo
