#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tervo {

enum class KeychainError {
  NotFound,    // no such item
  NoAccess,    // no keyring service, refused
  Platform,    // any other failure
  NotUtf8,     // the stored data is not UTF-8 text
  TimedOut,    // no answer within the keychain's time limit (a frozen service, an unanswered prompt)
  Locked,      // the item is locked and stays so: the read was not to unlock it, or the user
               // dismissed the keyring's unlock prompt
};

// Whether a read may bring up the keyring's unlock prompt for a locked item.
enum class KeychainUnlock { Ask, DontAsk };

// Generic secrets addressed by service and account.
class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual std::expected<std::string, KeychainError> read(std::string_view service, std::string_view account,
                                                         KeychainUnlock unlock) = 0;
  // Creates the item or replaces the data of the existing one. Writes and removals unlock a
  // locked keyring: they come only from the user's own sign-in and sign-out.
  virtual std::expected<void, KeychainError> set(std::string_view service, std::string_view account,
                                                 std::string_view data) = 0;
  virtual std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace tervo
