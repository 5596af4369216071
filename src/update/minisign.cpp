/*
 * Parses minisign public keys and signature files, which arrive as the Base64 of the whole file,
 * into fixed-size structs, then checks an update archive against them. verify_update_archive first
 * repeats check_signature_kind. It then verifies the Ed25519 signature over the archive's 64-byte
 * BLAKE2b hash and the global signature over the signature followed by the trusted comment. Only
 * after both pass does it look for the version and file tokens in the trusted comment. Each public
 * parser and the verifier call ensure_sodium before using libsodium.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/fatal.h"

namespace tervo {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

void ensure_sodium() {
  // Idempotent and thread-safe; it fails only when the system gives no randomness source,
  // which nothing here needs, but then no other call may be made either.
  if (sodium_init() < 0) fatal("libsodium cannot be initialised");
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, const char* ignore) {
  // The buffer is sized from the text's full length, including any skipped white space, which
  // makes it an upper bound. For 56 characters it holds 56/4*3+3 = 45 bytes, enough for the 42 a
  // public key needs.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), ignore, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// The file's lines without their line ends; trailing empty lines are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // CRLF files give the same lines as LF ones. Interior empty lines are kept, so
    // "a\r\n\r\nb\n\n" gives {"a", "", "b"}, and for a signature that breaks the exact count of
    // four lines.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::optional<std::string> decode_file(std::string_view base64_file) {
  // White space is skipped in the outer Base64, so wrapped or indented text decodes the same as a
  // single line.
  auto bytes = decode_base64(base64_file, " \t\r\n");
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& target, const std::vector<std::uint8_t>& source, std::size_t offset) {
  // There is no bounds check: callers must first confirm that source holds at least offset + N
  // bytes, which the size checks of 42, 74 and 64 do.
  std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(offset), N, target.begin());
}

// The trusted comment's space- or tab-separated tokens.
std::vector<std::string_view> tokens_of(std::string_view comment) {
  // For example, "timestamp:1\tfile:x  version:0.3.0" gives three tokens; runs of separators
  // produce no empty tokens.
  std::vector<std::string_view> tokens;
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const auto end = comment.find_first_of(" \t");
    tokens.push_back(comment.substr(0, end));
    comment.remove_prefix(end == std::string_view::npos ? comment.size() : end);
  }
  return tokens;
}

}  // namespace

std::string key_id_text(const MinisignKeyId& id) {
  // A little-endian number, written as minisign writes it: upper-case hex without leading zeros.
  std::uint64_t value = 0;
  // Walking from the last byte back puts byte 0 lowest: bytes {01 02 00 00 00 00 00 00} give
  // 0x0201 and the text "201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) value = (value << 8) | *it;
  return fmt::format("{:X}", value);
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view base64_file) {
  ensure_sodium();
  // A key text that is empty or only white space gets its own message, kept apart from a key that
  // does not decode.
  if (base64_file.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return std::unexpected(std::string("no update public key is built in"));
  }
  const auto file = decode_file(base64_file);
  if (!file) return std::unexpected(std::string("the update public key is not Base64"));
  auto lines = lines_of(*file);
  // Here the untrusted comment line is optional and is dropped only when present; a signature file
  // must have one.
  if (!lines.empty() && lines.front().starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
  // The repository's own key file is a comment alone: only a release build names the real key.
  if (lines.empty()) return std::unexpected(std::string("the update public key is a placeholder without a key"));
  if (lines.size() != 1) return std::unexpected(std::string("the update public key is not a minisign public key"));
  const auto bytes = decode_base64(lines.front(), nullptr);
  // The 42 bytes are "Ed", the 8-byte key id at offset 2 and the 32-byte key at offset 10.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected(std::string("the update public key is not a minisign public key"));
  }
  MinisignPublicKey key;
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.key, *bytes, 10);
  // Refusing a key that is not a valid curve point surfaces a malformed built-in key here, before
  // any download.
  if (crypto_core_ed25519_is_valid_point(key.key.data()) != 1) {
    return std::unexpected(std::string("the update public key is not a valid Ed25519 key"));
  }
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view base64_file) {
  ensure_sodium();
  if (base64_file.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return std::unexpected(std::string("the update has no signature"));
  }
  const auto file = decode_file(base64_file);
  if (!file) return std::unexpected(std::string("the update's signature is not Base64"));
  const auto lines = lines_of(*file);
  const auto malformed = [] { return std::unexpected(std::string("the update's signature is not a minisign signature")); };
  // Exactly four lines are required, in the fixed order: untrusted comment, signature, trusted
  // comment, global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return malformed();
  }
  const auto signature = decode_base64(lines[1], nullptr);
  const auto global = decode_base64(lines[3], nullptr);
  // 74 is the 2-byte algorithm, the 8-byte key id and the 64-byte signature. The algorithm is kept
  // as text and judged only later by check_signature_kind.
  if (!signature || signature->size() != 74 || !global || global->size() != 64) return malformed();

  MinisignSignature parsed;
  parsed.algorithm.assign(signature->begin(), signature->begin() + 2);
  copy_into(parsed.key_id, *signature, 2);
  copy_into(parsed.signature, *signature, 10);
  // Everything after the prefix is kept untrimmed, because the global signature is checked over
  // exactly these bytes.
  parsed.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_into(parsed.global_signature, *global, 0);
  return parsed;
}

std::expected<void, std::string> check_signature_kind(const MinisignSignature& signature, const MinisignPublicKey& key) {
  // Legacy signatures get their own message so that a publisher can tell them apart from an
  // unknown algorithm.
  if (signature.algorithm == "Ed") {
    return std::unexpected(std::string("the archive has a legacy signature; only prehashed (ED) ones are accepted"));
  }
  if (signature.algorithm != "ED") return std::unexpected(std::string("the archive's signature algorithm is unknown"));
  if (signature.key_id != key.key_id) {
    return std::unexpected(fmt::format("the archive is signed with the key {}, not with the update key {}",
                                       key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  return {};
}

std::expected<void, std::string> verify_update_archive(std::span<const std::uint8_t> archive,
                                                       const MinisignSignature& signature,
                                                       const MinisignPublicKey& key, const SignedAs& signed_as) {
  ensure_sodium();
  if (auto kind = check_signature_kind(signature, key); !kind) return kind;

  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  // The hash uses the full 64-byte output with no key, and the Ed25519 signature is then checked
  // over those 64 bytes rather than over the archive itself.
  crypto_generichash(hash.data(), hash.size(), archive.data(), archive.size(), nullptr, 0);
  if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("the archive's signature does not verify"));
  }

  // The message for the global signature is the 64 signature bytes followed directly by the
  // comment text, with no separator.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the signature's trusted comment does not verify"));
  }

  // Only now is the trusted comment known to be the signer's.
  const auto tokens = tokens_of(signature.trusted_comment);
  const auto has = [&](std::string_view token) { return std::find(tokens.begin(), tokens.end(), token) != tokens.end(); };
  // Tokens must match whole, so a comment naming "version:0.3.0-rc.1" does not satisfy the version
  // "0.3.0".
  if (!has(fmt::format("version:{}", signed_as.version))) {
    return std::unexpected(fmt::format("the archive is not signed as version {}", signed_as.version));
  }
  if (!has(fmt::format("file:{}", signed_as.archive))) {
    // Another platform's archive says so; naming it tells the publisher what went wrong.
    const auto other = std::find_if(tokens.begin(), tokens.end(), [](std::string_view t) { return t.starts_with("file:"); });
    if (other != tokens.end()) {
      return std::unexpected(fmt::format("the archive is signed as {}, not as {}", other->substr(5), signed_as.archive));
    }
    return std::unexpected(fmt::format("the archive is not signed as {}", signed_as.archive));
  }
  return {};
}

}  // namespace tervo
