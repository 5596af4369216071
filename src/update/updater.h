#pragma once

// The updater service as the update module sees it: a check of the update manifest and the
// installation of a found update. The real one (signed_updater.h) fetches over HTTPS, checks
// minisign signatures and replaces the installed executable; the unit tests use a fake.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// A finished installation: the replaced executable, kept beside the new one until the new one
// has started, for the restart to put back should the new one not start. Empty when nothing
// was kept.
struct Installed {
  std::string previous;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // None when the manifest offers no version newer than the running one; the error's text is
  // shown in the log.
  virtual std::expected<std::optional<Update>, std::string> check() = 0;
  // Downloads the update's archive, accepts it only when its signature verifies against the
  // configured key and its executable can run here, and puts that executable in place of the
  // installed one. On failure the installed executable is left as it was.
  virtual std::expected<Installed, std::string> download_and_install(const Update& update) = 0;
};

class UpdaterService {
 public:
  virtual ~UpdaterService() = default;
  // An updater over the configured manifest address and public key, or why they do not make
  // one (a check that fails like any other).
  virtual std::expected<std::shared_ptr<Updater>, std::string> updater() = 0;

  // Once the application runs again (its launch line written): removes what earlier
  // installations left beside the executable, and answers what it removed.
  virtual std::vector<std::string> remove_leftovers() = 0;
  // When the application quits: an installation in progress stops and takes its temporary
  // file with it; none starts afterwards.
  virtual void abandon_installations() = 0;
};

}  // namespace tervo
