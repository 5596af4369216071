#pragma once

// What the update tests are made of: minisign key pairs and signatures from the minisign CLI
// (made at test time; no secret key is ever part of the repository) and tar archives written
// with libarchive, well-formed or crafted to be refused.

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files.h"

namespace tervo::testing {

inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// A key pair made by `minisign -G` in a directory of the test's.
class MinisignKey {
 public:
  MinisignKey(const std::filesystem::path& directory, const std::string& name)
      : public_file_(directory / (name + ".pub")), secret_file_(directory / (name + ".key")) {
    std::filesystem::create_directories(directory);
    run("minisign -G -W -f -p '" + public_file_.string() + "' -s '" + secret_file_.string() + "' >/dev/null");
  }

  // What TERVO_UPDATE_PUBKEY holds: the Base64 of the public key file.
  [[nodiscard]] std::string public_key_base64() const { return base64(read_file(public_file_)); }

  // The signature file of `file` (prehashed, or legacy with `legacy`), whole.
  [[nodiscard]] std::string signature_file(const std::filesystem::path& file, const std::string& trusted_comment,
                                           bool legacy = false) const {
    const auto signature = file.string() + ".minisig";
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + secret_file_.string() + "' -m '" +
        file.string() + "' -x '" + signature + "' -t '" + trusted_comment + "' >/dev/null");
    return read_file(signature);
  }
  // The same as the manifest carries it: Base64 of the file.
  [[nodiscard]] std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                                 bool legacy = false) const {
    return base64(signature_file(file, trusted_comment, legacy));
  }

 private:
  // The test's own command lines; the paths and comments carry no single quote.
  static void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  std::filesystem::path public_file_;
  std::filesystem::path secret_file_;
};

struct ArchiveEntry {
  enum class Kind { File, Directory, Symlink, Hardlink };
  ArchiveEntry(std::string path, std::string content = {}, Kind kind = Kind::File, std::string target = {},
               unsigned mode = 0755)
      : path(std::move(path)), content(std::move(content)), kind(kind), target(std::move(target)), mode(mode) {}

  std::string path;
  std::string content;  // File: the bytes
  Kind kind;
  std::string target;  // Symlink, Hardlink: what it points at
  unsigned mode;
};

// A tar archive (pax format) of the entries, gzip-compressed unless `gzip` is false.
inline std::string make_archive(const std::vector<ArchiveEntry>& entries, bool gzip = true) {
  std::vector<char> buffer(64 * 1024 * 1024);
  std::size_t used = 0;
  archive* writer = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_set_bytes_in_last_block(writer, 1);
  if (archive_write_open_memory(writer, buffer.data(), buffer.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error("cannot write an archive");
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Kind::Directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.target.c_str());
        break;
      case ArchiveEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.target.c_str());
        archive_entry_set_size(entry, 0);
        break;
    }
    archive_write_header(writer, entry);
    if (e.kind == ArchiveEntry::Kind::File && !e.content.empty()) {
      archive_write_data(writer, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return std::string(buffer.data(), used);
}

inline std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace tervo::testing
