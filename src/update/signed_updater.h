#pragma once

// The real updater: the manifest and the archive over HTTPS (libcurl, as the account
// requests), the archive's minisign signature checked with libsodium before anything is
// unpacked, the executable unpacked with libarchive, checked to run here and put in place of
// the installed one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "update/updater.h"

namespace tervo {

class InstallationsInProgress;

struct SignedUpdaterOptions {
  std::string endpoint;    // the manifest's https address
  std::string public_key;  // Base64 of the minisign public key file
  SemanticVersion running;
  // The executable this process was started from, resolved once at start: after the
  // replacement /proc/self/exe names the deleted old file.
  std::filesystem::path installed;
  std::string platform;  // the manifest's platform key; update_platform_key() when empty

  std::size_t manifest_limit = 64 * 1024;
  std::size_t archive_limit = 256ull * 1024 * 1024;
  std::uint64_t executable_limit = 512ull * 1024 * 1024;
  std::chrono::milliseconds manifest_time{15'000};
  std::chrono::milliseconds archive_time{600'000};
  // A download that moves less than this, on average over that long, is given up.
  std::size_t stall_rate = 1024;
  std::chrono::milliseconds stall_time{30'000};
  // The new executable must answer --version within this.
  std::chrono::milliseconds version_time{5'000};
};

class SignedUpdaterService : public UpdaterService {
 public:
  explicit SignedUpdaterService(SignedUpdaterOptions options);

  // Fails when the built-in key is missing or not a minisign key, the endpoint is not https,
  // or the installed executable is unknown: then every check fails with that text.
  std::expected<std::shared_ptr<Updater>, std::string> updater() override;
  // The kept previous executable, and temporary files that no running installation can own.
  std::vector<std::string> remove_leftovers() override;
  void abandon_installations() override;

 private:
  SignedUpdaterOptions options_;
  std::shared_ptr<InstallationsInProgress> in_progress_;
};

}  // namespace tervo
