#pragma once

// The signed-in account's commands: the daily free minutes, the credit-pack page, and signing
// out (revoking the key at the service and forgetting it here).

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"

namespace tervo {

inline constexpr std::string_view kUsagePath = "/v2/dictation/usage";
inline constexpr std::string_view kRevokePath = "/v1/me/dictation-key";
inline constexpr std::string_view kCreditPacksPath = "/credit-packs";

// The service's usage answer, whatever JSON it is, for the stored key; "signed_out" without a
// key (and no request), otherwise the usage classes. Blocks for up to the HTTP time limit.
std::expected<Json, std::string> fetch_usage(AppContext& app);

// How long signing out waits for the service's answer to the revocation. A service that
// answers has revoked the key by the time the window says signed out, so a quit right after
// cuts nothing off; one that does not answer keeps nobody waiting: its request goes on in the
// background until the HTTP time limit, and the key is forgotten here all the same.
inline constexpr std::chrono::milliseconds kRevocationPatience{3000};

// Asks the service to revoke the stored key, whatever comes of that, and meanwhile deletes the
// key and the address from the keyring, ignoring every failure. Blocks for the keyring, and
// for the revocation up to `patience`.
void revoke_and_forget_key(AppContext& app, std::chrono::milliseconds patience = kRevocationPatience);

asio::awaitable<CommandResult> dictation_usage_command(CommandInputs inputs);
CommandResult open_credit_packs_command(CommandInputs& inputs);
asio::awaitable<CommandResult> sign_out_command(CommandInputs inputs);

}  // namespace tervo
