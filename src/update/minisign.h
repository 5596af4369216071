#pragma once

// minisign public keys and signatures, and the check of an update archive against them.
//
// A public key file is an "untrusted comment:" line and the Base64 of "Ed", the 8-byte key id
// and the 32-byte Ed25519 key. A signature file is an "untrusted comment:" line, the Base64
// of the algorithm ("ED": Ed25519 over the BLAKE2b-512 hash of the file; "Ed": over the file
// itself), the key id and the 64-byte signature, a "trusted comment:" line, and the Base64 of
// the global signature over the signature and the trusted comment's text. Both reach us as
// the Base64 of the whole file.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tervo {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::string algorithm;  // "ED" (prehashed) or "Ed" (legacy)
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: the little-endian number in upper-case hex, without leading
// zeros.
std::string key_id_text(const MinisignKeyId& id);

// Both take the Base64 of the whole file; white space in that Base64 is skipped.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view base64_file);
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view base64_file);

// Whether the signature could be one of ours at all: prehashed ("ED"), by this key. Checked
// before the archive is downloaded, and again by verify_update_archive.
std::expected<void, std::string> check_signature_kind(const MinisignSignature& signature, const MinisignPublicKey& key);

// What the signer's trusted comment must name, each as a token among its space- or
// tab-separated ones: "version:<version>", the version the manifest offers (so an older
// signed archive cannot pass for a newer one), and "file:<archive>", the archive's name for
// this platform (so another platform's archive cannot pass for this one's).
struct SignedAs {
  std::string_view version;
  std::string_view archive;
};

// Accepts the archive only when the signature passes check_signature_kind, verifies over the
// archive's BLAKE2b-512 hash, its global signature verifies over the signature and the
// trusted comment, and the trusted comment names `signed_as`.
std::expected<void, std::string> verify_update_archive(std::span<const std::uint8_t> archive,
                                                       const MinisignSignature& signature,
                                                       const MinisignPublicKey& key, const SignedAs& signed_as);

}  // namespace tervo
