#include "account/keychain.h"

#include "lib/config.h"

namespace tervo {

const std::string_view KEYCHAIN_SERVICE = build_identifier();

std::expected<std::string, KeychainError> KeychainEntry::read() const { return keychain_->read(service_, account_); }

std::expected<void, KeychainError> KeychainEntry::set(std::string_view data) const {
  return keychain_->set(service_, account_, data);
}

std::expected<void, KeychainError> KeychainEntry::remove() const { return keychain_->remove(service_, account_); }

std::expected<KeychainEntry, std::string> keychain_entry(Keychain* keychain, std::string_view service,
                                                         std::string_view account) {
  if (!keychain) return std::unexpected(std::string("no keychain"));
  if (service.empty() || account.empty()) return std::unexpected(std::string("empty service or account"));
  return KeychainEntry(*keychain, std::string(service), std::string(account));
}

std::expected<KeychainEntry, std::string> keychain_entry(AppContext& app, std::string_view account) {
  return keychain_entry(app.platform().keychain, KEYCHAIN_SERVICE, account);
}

std::optional<std::string> read_keychain_text(AppContext& app, std::string_view account) {
  auto entry = keychain_entry(app, account);
  if (!entry) return std::nullopt;
  auto data = entry->read();
  if (!data) return std::nullopt;
  return std::move(*data);
}

std::optional<std::string> read_api_key(AppContext& app) { return read_keychain_text(app, kApiKeyAccount); }

std::optional<std::string> read_account_email(AppContext& app) {
  // The key itself is not needed, only whether one is stored: an address without a key
  // belongs to a sign-in that did not finish or a sign-out that did not.
  if (!read_api_key(app)) return std::nullopt;
  return read_keychain_text(app, kEmailAccount);
}

std::expected<void, std::string> store_keychain_text(AppContext& app, std::string_view account,
                                                     std::string_view data) {
  auto entry = keychain_entry(app, account);
  if (!entry) return std::unexpected(std::string("keychain"));
  if (auto stored = entry->set(data); !stored) return std::unexpected(std::string("keychain"));
  return {};
}

void forget_keychain_entry(AppContext& app, std::string_view account) {
  auto entry = keychain_entry(app, account);
  if (!entry) return;
  (void)entry->remove();
}

CommandResult account_email_command(CommandInputs& in) {
  auto email = read_account_email(in.app());
  if (!email) return json_null();
  return json_answer(Json(*email));
}

}  // namespace tervo
