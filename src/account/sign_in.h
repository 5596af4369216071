#pragma once

// Browser sign-in: the verifier and state pair kept while the browser is out, the sign-in page
// address with the S256 challenge, the return link and its checks, and the exchange of the
// link's code for the service key.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "account/answers.h"
#include "account/http_client.h"
#include "account/pending_sign_in.h"
#include "account/return_link.h"
#include "commands/dispatcher.h"
#include "platform/random_source.h"

namespace tervo {

// URL-safe base64 without padding (RFC 4648 section 5).
std::string base64url(std::span<const std::uint8_t> bytes);

// n random bytes from the system source, drawn in chunks of at most 256, as base64url text;
// "unavailable" when the source fails.
std::expected<std::string, std::string> random_token(RandomSource& random, std::size_t bytes);

// base64url of the SHA-256 digest of the verifier's text: 43 characters.
std::string code_challenge(std::string_view verifier);

std::string sign_in_page_address(std::string_view api_base, std::string_view challenge, std::string_view state,
                                 bool signup);

// The error class of a start whose browser could not be opened; the sign-in page's address
// follows it after a colon.
inline constexpr std::string_view kBrowserUnavailable = "browser_unavailable";

CommandResult start_sign_in_command(CommandInputs& inputs);
CommandResult cancel_sign_in_command(CommandInputs& inputs);

// The device name sent with the exchange: Unicode white space trimmed from both ends, at most
// 80 characters, "Computer" when nothing is left (also for text that is not UTF-8).
std::string normalize_device_name(std::string_view raw);

// {"code":...,"device":...,"verifier":...}: compact, keys in order, UTF-8 unescaped.
std::string exchange_request_body(std::string_view code, std::string_view device, std::string_view verifier);

// Emits the event, its text as a JSON string, to the "setup" windows and then to the
// "settings" ones; failures and missing windows are ignored.
void emit_to_setup_and_settings(AppContext& app, std::string_view event, std::string_view text);

// Sends the "sign-in" event with the error class to the setup page and then to the settings
// page. A page that does not listen yet (it has not said so since it loaded) gets it once it
// does, the newest such event only: a link that started the application is answered before
// the pages have loaded.
void emit_sign_in_event(AppContext& app, std::string_view error_class);

// sign_in_listening: the calling page listens to "sign-in" now, and is sent the event it
// missed, if any.
CommandResult sign_in_listening_command(CommandInputs& inputs);

// The window's page is gone (a new document loads, or its process ended): it listens to
// nothing until it says so again.
void forget_sign_in_listener(AppContext& app, std::string_view label);

// A return link from the shell (a later launch's or one present at launch), on the main
// thread. An invalid link is dropped without a trace; one that matches no current sign-in is
// answered with "stale"; a match takes the pending sign-in out and starts the exchange on the
// blocking pool without waiting for it.
void handle_sign_in_link(AppContext& app, std::string_view link);

// The account request that turns the code and the verifier into the service key. Blocks (up
// to the HTTP time limit, then the keyring writes); stores the key and the address, logs the
// outcome, tells the pages and brings the setup or settings window forward.
void exchange_sign_in_code(AppContext& app, const PendingSignIn& pending, std::string_view code);

inline constexpr std::string_view kExchangePath = "/v1/auth/dictation-sign-in/exchange";

}  // namespace tervo
