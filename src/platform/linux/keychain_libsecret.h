#pragma once

#include <chrono>
#include <memory>

#include "platform/keychain.h"

namespace tervo {

// How long any one keyring call may take, queueing included, before it is cancelled and reads
// as timed out: long enough for a person to type the keyring's password into its unlock
// prompt. No keyring call is made on the main thread, so the wait never freezes the windows.
inline constexpr std::chrono::milliseconds kKeychainTimeout{60'000};

// Generic secrets in the Secret Service's default collection (gnome-keyring, KWallet,
// KeePassXC). Items carry the attributes "service", "username" (the account) and, when made
// here, "application" = the service, with the schema name org.freedesktop.Secret.Generic.
// They are found by service and username only, so items made by secret-tool or other keyring
// libraries are found and replaced rather than duplicated.
//
// Every call runs on the adapter's own thread, which owns the connection to the service;
// the caller waits at most `timeout` and the call is then cancelled (TimedOut). Without a
// session bus or a Secret Service the calls fail at once with NoAccess; on a bus whose Secret
// Service never starts, each fails with TimedOut after D-Bus's own 25 s. A read of a locked item
// that is not to unlock it, or whose unlock prompt the user dismissed, fails with Locked.
class LibsecretKeychain : public Keychain {
 public:
  explicit LibsecretKeychain(std::chrono::milliseconds timeout = kKeychainTimeout);
  ~LibsecretKeychain() override;
  LibsecretKeychain(const LibsecretKeychain&) = delete;
  LibsecretKeychain& operator=(const LibsecretKeychain&) = delete;

  std::expected<std::string, KeychainError> read(std::string_view service, std::string_view account,
                                                 KeychainUnlock unlock) override;
  std::expected<void, KeychainError> set(std::string_view service, std::string_view account,
                                         std::string_view data) override;
  std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) override;

 private:
  class Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace tervo
