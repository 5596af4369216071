/*
 * Builds the updater that fetches an update manifest and a signed archive, then installs the
 * archive's executable. Each updater() call checks the service's options and returns a new
 * SignedUpdater. That updater holds a copy of the options, the parsed key and the service's one
 * InstallationsInProgress, so abandon_installations reaches the installations of every updater the
 * service built. check() only reads the manifest. download_and_install() takes the Update that
 * check() found and stops at the first failing step: target, signature form, download,
 * verification, staged program.
 */
#include "update/signed_updater.h"

#include <fmt/format.h>

#include "account/http_client.h"
#include "update/executable_check.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/minisign.h"

namespace tervo {
namespace {

class SignedUpdater : public Updater {
 public:
  SignedUpdater(SignedUpdaterOptions options, MinisignPublicKey key, std::shared_ptr<InstallationsInProgress> in_progress)
      : options_(std::move(options)), key_(key), in_progress_(std::move(in_progress)) {}

  std::expected<std::optional<Update>, std::string> check() override {
    auto answer = http_get_capped(options_.endpoint, options_.manifest_limit, options_.manifest_time);
    if (!answer) return std::unexpected("cannot fetch the update manifest: " + answer.error());
    if (answer->status != 200) {
      return std::unexpected(fmt::format("the update manifest's address answered HTTP {}", answer->status));
    }
    auto manifest = parse_manifest(answer->body, options_.platform);
    if (!manifest) return std::unexpected(manifest.error());
    // A manifest version equal to or older than the running one gives an empty result, not an
    // error: with 1.4.0 running, a manifest naming 1.4.0 compares to 0 and no update is offered.
    if (compare_versions(manifest->version, options_.running) <= 0) return std::optional<Update>();
    return std::optional<Update>(std::move(manifest->update));
  }

  std::expected<Installed, std::string> download_and_install(const Update& update) override {
    // A system-wide installation is found before a byte is downloaded.
    if (auto replaceable = check_replaceable(options_.installed); !replaceable) {
      return std::unexpected(replaceable.error());
    }
    // So is a signature that cannot be ours: the manifest brought it before the archive.
    auto signature = parse_minisign_signature(update.signature);
    if (!signature) return std::unexpected(signature.error());
    if (auto kind = check_signature_kind(*signature, key_); !kind) return std::unexpected(kind.error());

    // Unlike the manifest fetch, the archive download is also given up when it moves less than
    // stall_rate on average over stall_time.
    const StallLimit stall{options_.stall_rate, options_.stall_time};
    auto answer = http_get_capped(update.url, options_.archive_limit, options_.archive_time, stall);
    if (!answer) return std::unexpected("cannot download the update: " + answer.error());
    if (answer->status != 200) return std::unexpected(fmt::format("the update's address answered HTTP {}", answer->status));

    // A view over the downloaded body, not a copy; it stays valid because answer lives until the
    // method returns.
    const std::span<const std::uint8_t> archive(reinterpret_cast<const std::uint8_t*>(answer->body.data()),
                                                answer->body.size());
    // Nothing is unpacked before the whole archive is known to be the signed one, for this
    // version and this platform.
    const std::string archive_name = update_archive_name(update.version, options_.platform);
    if (auto verified = verify_update_archive(archive, *signature, key_, SignedAs{update.version, archive_name});
        !verified) {
      return std::unexpected(verified.error());
    }
    // A signed archive may still hold a program that cannot run here; the installed one is
    // replaced only by one that runs and says it is the offered version.
    const auto check = [&](const std::filesystem::path& staged) -> std::expected<void, std::string> {
      if (auto machine = check_program_for_this_machine(staged); !machine) return machine;
      return check_reported_version(staged, update.version, options_.version_time, in_progress_.get());
    };
    auto installed =
        install_executable(archive, options_.installed, options_.executable_limit, check, in_progress_.get());
    if (!installed) return std::unexpected(installed.error());
    return Installed{installed->string()};
  }

 private:
  SignedUpdaterOptions options_;
  MinisignPublicKey key_;
  std::shared_ptr<InstallationsInProgress> in_progress_;
};

bool is_https(std::string_view address) { return address.starts_with("https://") && address.size() > 8; }

}  // namespace

SignedUpdaterService::SignedUpdaterService(SignedUpdaterOptions options)
    : options_(std::move(options)), in_progress_(std::make_shared<InstallationsInProgress>()) {}

std::expected<std::shared_ptr<Updater>, std::string> SignedUpdaterService::updater() {
  auto key = parse_minisign_public_key(options_.public_key);
  if (!key) return std::unexpected(key.error());
  if (!is_https(options_.endpoint)) {
    return std::unexpected(fmt::format("the update manifest's address {} is not an https address", options_.endpoint));
  }
  if (options_.installed.empty()) return std::unexpected(std::string("the installed executable is not known"));
  // The service's own copy keeps an empty platform; the default platform key goes only into the
  // copy this updater gets.
  SignedUpdaterOptions options = options_;
  if (options.platform.empty()) options.platform = std::string(update_platform_key());
  return std::make_shared<SignedUpdater>(std::move(options), *key, in_progress_);
}

std::vector<std::string> SignedUpdaterService::remove_leftovers() {
  std::vector<std::string> removed;
  // Without a known installed path there is nothing to look beside, so the answer is an empty
  // list.
  if (options_.installed.empty()) return removed;
  for (const auto& path : remove_installation_leftovers(options_.installed)) removed.push_back(path.string());
  return removed;
}

void SignedUpdaterService::abandon_installations() { in_progress_->abandon(); }

}  // namespace tervo
