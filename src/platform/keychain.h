#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tervo {

enum class KeychainError {
  NotFound,    // no such item
  NoAccess,    // no keyring service, locked, refused
  Platform,    // any other failure
  NotUtf8,     // the stored data is not UTF-8 text
  TimedOut,    // no answer within the keychain's time limit (a frozen service, an unanswered prompt)
};

// Generic secrets addressed by service and account.
class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual std::expected<std::string, KeychainError> read(std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces the data of the existing one.
  virtual std::expected<void, KeychainError> set(std::string_view service, std::string_view account,
                                                 std::string_view data) = 0;
  virtual std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace tervo
