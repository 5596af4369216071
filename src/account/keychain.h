#pragma once

// The three keyring entries of the application and the helpers that read them. Reads never
// fail towards their callers: whatever goes wrong reads as no entry, silently.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "platform/keychain.h"

namespace tervo {

// The service every entry is filed under: the application's identifier, fixed at build time.
extern const std::string_view KEYCHAIN_SERVICE;

// Account names of the entries.
inline constexpr std::string_view kApiKeyAccount = "dictation-key";    // the signed-in service key
inline constexpr std::string_view kEmailAccount = "dictation-email";   // the signed-in address
inline constexpr std::string_view kDevApiKeyAccount = "dev-api-key";   // a developer's key, set by hand

// One entry: a service and an account name on a keychain.
class KeychainEntry {
 public:
  KeychainEntry(Keychain& keychain, std::string service, std::string account)
      : keychain_(&keychain), service_(std::move(service)), account_(std::move(account)) {}

  [[nodiscard]] const std::string& service() const { return service_; }
  [[nodiscard]] const std::string& account() const { return account_; }

  [[nodiscard]] std::expected<std::string, KeychainError> read(KeychainUnlock unlock) const;
  // Creates the item, or gives the existing one the new data.
  [[nodiscard]] std::expected<void, KeychainError> set(std::string_view data) const;
  [[nodiscard]] std::expected<void, KeychainError> remove() const;

 private:
  Keychain* keychain_;
  std::string service_;
  std::string account_;
};

// The entry of an account under KEYCHAIN_SERVICE. Fails only for an empty service or account
// (or an application without a keychain); callers treat that like a failure of the operation
// they were about to do.
[[nodiscard]] std::expected<KeychainEntry, std::string> keychain_entry(AppContext& app, std::string_view account);
[[nodiscard]] std::expected<KeychainEntry, std::string> keychain_entry(Keychain* keychain, std::string_view service,
                                                                       std::string_view account);

// Whom a read is for, which decides whether a locked keyring's unlock prompt comes up.
enum class KeyringReader {
  // A page's load, focus or timer, the start-up: asks until the user dismisses a prompt
  // (or leaves one unanswered), and then no more until the user acts (allow_keyring_prompt).
  Refresh,
  // The user's own action (a dictation, a sign-out): asks, even after a dismissal.
  User,
};

// One read at a time may ask; a read that waited behind a prompt that was dismissed (or left
// unanswered) takes that answer without asking the keyring itself.

// The text stored under the account; every error gives absent. Empty data is present.
[[nodiscard]] std::optional<std::string> read_keychain_text(AppContext& app, std::string_view account,
                                                            KeyringReader reader = KeyringReader::Refresh);

// The same with the reason when there is none (an entry that cannot be made is a platform
// failure), for the one caller that tells an unreachable keyring from a missing entry.
[[nodiscard]] std::expected<std::string, KeychainError> read_keychain_entry(
    AppContext& app, std::string_view account, KeyringReader reader = KeyringReader::Refresh);

// The user acted (brought a window back from the launcher or the tray): the next read may ask
// for the keyring's password again.
void allow_keyring_prompt(AppContext& app);

// The keyring could not be asked (locked, refused, frozen, none there), as opposed to having
// answered that there is no such entry.
[[nodiscard]] bool keychain_unavailable(KeychainError error);

// The reason as the log writes it: "no access", "no answer in time", "locked", ...
[[nodiscard]] std::string_view keychain_error_text(KeychainError error);

// The service key of the signed-in account ("dictation-key" only).
[[nodiscard]] std::optional<std::string> read_api_key(AppContext& app);

// The signed-in e-mail address, reported only while a service key is stored.
[[nodiscard]] std::optional<std::string> read_account_email(AppContext& app);

// read_account_email on the blocking pool, never on the main thread; none when the runtime
// goes away before it answers.
asio::awaitable<std::optional<std::string>> read_account_email_off_main(AppContext& app);

// Stores the text under the account; any failure is the error class "keychain".
[[nodiscard]] std::expected<void, std::string> store_keychain_text(AppContext& app, std::string_view account,
                                                                   std::string_view data);

// Removes the entry; every failure, a missing entry included, is ignored.
void forget_keychain_entry(AppContext& app, std::string_view account);

// account_email: the signed-in address as a JSON string, or null. Never an error. The keyring is
// read on the blocking pool, never on the main thread.
asio::awaitable<CommandResult> account_email_command(CommandInputs inputs);

}  // namespace tervo
