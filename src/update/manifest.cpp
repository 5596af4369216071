/*
 * Turns a JSON update manifest into a Manifest and orders semantic versions. parse_manifest checks
 * the manifest's shape top-down and stops at the first problem, returning its text.
 * compare_versions ranks the three numbers first and then hands the pre-release text to
 * compare_pre_releases. That function walks the dot-separated identifiers and compares each pair
 * with compare_identifiers. The anonymous-namespace helpers hold no state.
 */
#include "update/manifest.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_reader.h"

namespace tervo {
namespace {

// An empty identifier is not numeric, and only ASCII digits count, so "" and "1a" are both
// compared as text.
bool is_numeric(std::string_view identifier) {
  return !identifier.empty() && std::all_of(identifier.begin(), identifier.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numeric identifiers have no leading zeros (the parser refuses them), so the longer one is
// the larger and equal lengths compare as text, however many digits they have.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_numeric = is_numeric(a);
  const bool b_numeric = is_numeric(b);
  if (a_numeric && b_numeric) {
    // For example, "10" against "9": both are numeric, and the sizes 2 and 1 decide it, so "10"
    // ranks greater without any conversion that could overflow.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below an alphanumeric one, so "1" < "alpha"; two alphanumeric ones
  // fall through to a plain byte comparison.
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre_releases(std::string_view a, std::string_view b) {
  // No pre-release ranks above any pre-release of the same version.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();
  while (true) {
    const auto a_dot = a.find('.');
    const auto b_dot = b.find('.');
    if (auto order = compare_identifiers(a.substr(0, a_dot), b.substr(0, b_dot)); order != 0) return order;
    // Once one list runs out, the one that still has a dot is longer and ranks higher: "alpha.1"
    // against "alpha" compares "alpha" equal, then gives greater.
    if (a_dot == std::string_view::npos || b_dot == std::string_view::npos) {
      return (a_dot != std::string_view::npos) <=> (b_dot != std::string_view::npos);
    }
    a.remove_prefix(a_dot + 1);
    b.remove_prefix(b_dot + 1);
  }
}

// An optional member: absent or null reads as empty; anything but a text is an error.
std::expected<std::string, std::string> optional_text(const Json& object, const char* key) {
  // A null "notes" reads as empty, the same as a missing one; a number or an object gives the
  // error instead.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::unexpected(fmt::format("the update manifest's \"{}\" is not a text", key));
  return it->get<std::string>();
}

bool is_https_address(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  return std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                    [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b); });
}

}  // namespace

std::string_view update_platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
#error "no update platform key for this processor"
#endif
}

std::string update_archive_name(std::string_view version, std::string_view platform) {
  // The version goes in exactly as given, so "0.3.0-rc.1" on aarch64 gives
  // "tervo-dictation-0.3.0-rc.1-linux-aarch64.tar.gz".
  return fmt::format("tervo-dictation-{}-{}.tar.gz", version, platform);
}

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // With the numbers equal, 1.2.3-rc.1 against 1.2.3 is settled by the pre-release texts and ranks
  // less.
  return compare_pre_releases(a.pre_release, b.pre_release);
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text, std::string_view platform) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected("the update manifest is not JSON: " + parsed.error());
  // A key repeated anywhere in the document rejects it, even a key that is never read; only the
  // first repeat is named.
  if (!parsed->repeated_keys.empty()) {
    return std::unexpected(fmt::format("the update manifest repeats the key {}", parsed->repeated_keys.front()));
  }
  const Json& root = parsed->value;
  if (!root.is_object()) return std::unexpected(std::string("the update manifest is not a JSON object"));

  Manifest manifest;
  const auto version = root.find("version");
  if (version == root.end() || !version->is_string()) {
    return std::unexpected(std::string("the update manifest has no \"version\" text"));
  }
  manifest.update.version = version->get<std::string>();
  auto semantic = parse_semantic_version(manifest.update.version);
  if (!semantic) {
    return std::unexpected(
        fmt::format("the update manifest's version \"{}\" is not a semantic version", manifest.update.version));
  }
  manifest.version = *semantic;

  auto notes = optional_text(root, "notes");
  if (!notes) return std::unexpected(notes.error());
  manifest.update.notes = std::move(*notes);
  auto pub_date = optional_text(root, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  manifest.update.pub_date = std::move(*pub_date);

  const auto platforms = root.find("platforms");
  if (platforms == root.end() || !platforms->is_object()) {
    return std::unexpected(std::string("the update manifest has no \"platforms\" object"));
  }
  // Only the requested platform's entry is looked at; the other entries are not checked, even when
  // they are malformed.
  const auto entry = platforms->find(platform);
  if (entry == platforms->end()) return std::unexpected(fmt::format("the update manifest has no entry for {}", platform));
  if (!entry->is_object()) return std::unexpected(fmt::format("the update manifest's {} entry is not an object", platform));
  const auto url = entry->find("url");
  // The URL is checked with get_ref, without a copy, and copied once below only after it passes.
  if (url == entry->end() || !url->is_string() || !is_https_address(url->get_ref<const std::string&>())) {
    return std::unexpected(fmt::format("the update manifest's {} \"url\" is not an https address", platform));
  }
  manifest.update.url = url->get<std::string>();
  const auto signature = entry->find("signature");
  if (signature == entry->end() || !signature->is_string()) {
    return std::unexpected(fmt::format("the update manifest's {} \"signature\" is not a text", platform));
  }
  manifest.update.signature = signature->get<std::string>();
  return manifest;
}

}  // namespace tervo
