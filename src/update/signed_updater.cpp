#include "update/signed_updater.h"

#include <fmt/format.h>

#include "account/http_client.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/minisign.h"

namespace tervo {
namespace {

class SignedUpdater : public Updater {
 public:
  SignedUpdater(SignedUpdaterOptions options, MinisignPublicKey key)
      : options_(std::move(options)), key_(key) {}

  std::expected<std::optional<Update>, std::string> check() override {
    auto answer = http_get_capped(options_.endpoint, options_.manifest_limit, options_.manifest_time);
    if (!answer) return std::unexpected("cannot fetch the update manifest: " + answer.error());
    if (answer->status != 200) {
      return std::unexpected(fmt::format("the update manifest's address answered HTTP {}", answer->status));
    }
    auto manifest = parse_manifest(answer->body, options_.platform);
    if (!manifest) return std::unexpected(manifest.error());
    if (compare_versions(manifest->version, options_.running) <= 0) return std::optional<Update>();
    return std::optional<Update>(std::move(manifest->update));
  }

  std::expected<void, std::string> download_and_install(const Update& update) override {
    // A system-wide installation is found before a byte is downloaded.
    if (auto replaceable = check_replaceable(options_.installed); !replaceable) return replaceable;
    auto signature = parse_minisign_signature(update.signature);
    if (!signature) return std::unexpected(signature.error());

    auto answer = http_get_capped(update.url, options_.archive_limit, options_.archive_time);
    if (!answer) return std::unexpected("cannot download the update: " + answer.error());
    if (answer->status != 200) return std::unexpected(fmt::format("the update's address answered HTTP {}", answer->status));

    const std::span<const std::uint8_t> archive(reinterpret_cast<const std::uint8_t*>(answer->body.data()),
                                                answer->body.size());
    // Nothing is unpacked before the whole archive is known to be the signed one.
    if (auto verified = verify_update_archive(archive, *signature, key_, update.version); !verified) return verified;
    return install_executable(archive, options_.installed, options_.executable_limit);
  }

 private:
  SignedUpdaterOptions options_;
  MinisignPublicKey key_;
};

bool is_https(std::string_view address) { return address.starts_with("https://") && address.size() > 8; }

}  // namespace

std::expected<std::shared_ptr<Updater>, std::string> SignedUpdaterService::updater() {
  auto key = parse_minisign_public_key(options_.public_key);
  if (!key) return std::unexpected(key.error());
  if (!is_https(options_.endpoint)) {
    return std::unexpected(fmt::format("the update manifest's address {} is not an https address", options_.endpoint));
  }
  if (options_.installed.empty()) return std::unexpected(std::string("the installed executable is not known"));
  SignedUpdaterOptions options = options_;
  if (options.platform.empty()) options.platform = std::string(update_platform_key());
  return std::make_shared<SignedUpdater>(std::move(options), *key);
}

}  // namespace tervo
