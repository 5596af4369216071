#pragma once

// The updater service as the update module sees it: a check of the update manifest and the
// installation of a found update. The real one (signed_updater.h) fetches over HTTPS, checks
// minisign signatures and replaces the installed executable; the unit tests use a fake.

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tervo {

// An update the manifest offers, held whole until it is installed. The update module itself
// reads only `version`.
struct Update {
  std::string version;  // the new version's text, as the manifest names it
  std::string notes;
  std::string pub_date;
  std::string url;        // the archive (https)
  std::string signature;  // Base64 of the archive's minisign signature file
  friend bool operator==(const Update&, const Update&) = default;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // None when the manifest offers no version newer than the running one; the error's text is
  // shown in the log.
  virtual std::expected<std::optional<Update>, std::string> check() = 0;
  // Downloads the update's archive, accepts it only when its signature verifies against the
  // configured key, and puts its executable in place of the installed one. On failure the
  // installed executable is left as it was.
  virtual std::expected<void, std::string> download_and_install(const Update& update) = 0;
};

class UpdaterService {
 public:
  virtual ~UpdaterService() = default;
  // An updater over the configured manifest address and public key, or why they do not make
  // one (a check that fails like any other).
  virtual std::expected<std::shared_ptr<Updater>, std::string> updater() = 0;
};

}  // namespace tervo
