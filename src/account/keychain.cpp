#include "account/keychain.h"

#include <exception>
#include <memory>
#include <mutex>

#include "config/config.h"

namespace tervo {

const std::string_view KEYCHAIN_SERVICE = build_identifier();

std::expected<std::string, KeychainError> KeychainEntry::read(KeychainUnlock unlock) const {
  return keychain_->read(service_, account_, unlock);
}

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

std::optional<std::string> read_keychain_text(AppContext& app, std::string_view account, KeyringReader reader) {
  auto data = read_keychain_entry(app, account, reader);
  if (!data) return std::nullopt;
  return std::move(*data);
}

std::expected<std::string, KeychainError> read_keychain_entry(AppContext& app, std::string_view account,
                                                              KeyringReader reader) {
  auto entry = keychain_entry(app, account);
  if (!entry) return std::unexpected(KeychainError::Platform);
  const std::shared_ptr<AppState> state = app.try_state();
  if (!state) return entry->read(KeychainUnlock::Ask);
  KeyringPrompts& prompts = state->keyring_prompts;

  // Every focus of a page reads the keyring, and the prompt's own close gives the focus back:
  // after a dismissal those reads must not ask again, or the prompt would never go away.
  if (reader == KeyringReader::Refresh && prompts.declined.load()) return entry->read(KeychainUnlock::DontAsk);
  const std::uint64_t declines = prompts.declines.load();
  std::lock_guard asking(prompts.asking);
  // A prompt dismissed, or left unanswered, while this read waited is its answer too: asking
  // again would bring the prompt straight back, and a keyring that does not answer would be
  // waited for twice, beyond the time limit of one read.
  if (prompts.declines.load() != declines) return std::unexpected(prompts.last_decline.load());
  const bool ask = reader == KeyringReader::User || !prompts.declined.load();
  auto data = entry->read(ask ? KeychainUnlock::Ask : KeychainUnlock::DontAsk);
  // Still locked after asking, or no answer in time (the prompt is then withdrawn): the user's
  // answer, kept until the user acts again.
  if (ask && !data && (data.error() == KeychainError::Locked || data.error() == KeychainError::TimedOut)) {
    prompts.last_decline.store(data.error());
    prompts.declined.store(true);
    prompts.declines.fetch_add(1);
  }
  return data;
}

void allow_keyring_prompt(AppContext& app) {
  if (const std::shared_ptr<AppState> state = app.try_state()) state->keyring_prompts.declined.store(false);
}

bool keychain_unavailable(KeychainError error) {
  return error == KeychainError::NoAccess || error == KeychainError::TimedOut || error == KeychainError::Locked;
}

std::string_view keychain_error_text(KeychainError error) {
  switch (error) {
    case KeychainError::NotFound: return "no such entry";
    case KeychainError::NoAccess: return "no access";
    case KeychainError::Platform: return "platform failure";
    case KeychainError::NotUtf8: return "not UTF-8 text";
    case KeychainError::TimedOut: return "no answer in time";
    case KeychainError::Locked: return "locked";
  }
  return "unknown failure";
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

asio::awaitable<std::optional<std::string>> read_account_email_off_main(AppContext& app) {
  try {
    auto reading = run_blocking(app.runtime(), [&app] { return read_account_email(app); });
    co_return co_await std::move(reading);
  } catch (const std::exception&) {
    // The blocking task ended without a result (the runtime is going away): no address.
  }
  co_return std::nullopt;
}

asio::awaitable<CommandResult> account_email_command(CommandInputs inputs) {
  const std::optional<std::string> email = co_await read_account_email_off_main(inputs.app());
  if (!email) co_return json_null();
  co_return json_answer(Json(*email));
}

}  // namespace tervo
