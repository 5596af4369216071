// A command-line argument as the desktop or a browser passes it, cleaned as the shell cleans
// links before GApplication reads them, then examined as a return link of the sign-in.

#include <chrono>
#include <string>

#include "account/return_link.h"
#include "base/link_text.h"
#include "fuzz_target.h"

namespace {

// Only letters, digits, '-' and '_' pass, and empty text passes too.
bool is_token(std::string_view text) {
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void examine(std::string_view link) {
  using namespace tervo;
  const auto parsed = parse_sign_in_link(link);
  if (!parsed) return;
  // The lengths are checked together with the alphabet, so a 43-byte code that holds any other
  // character also breaks the run.
  fuzz::require(parsed->code.size() == 43 && is_token(parsed->code), "a code is 43 URL-safe characters");
  fuzz::require(parsed->state.size() >= 22 && parsed->state.size() <= 64 && is_token(parsed->state),
                "a state is 22 to 64 URL-safe characters");
  const auto now = std::chrono::steady_clock::now();
  // The pending sign-in carries the link's own state and is issued now, so the match has to return
  // exactly the parsed code.
  const PendingSignIn pending{std::string(43, 'v'), parsed->state, now, false};
  fuzz::require(match_sign_in_link(pending, link, now) == parsed->code, "a link matches its own state");
  // Issued a full kSignInLifetime ago, right at the limit, so a match that counted the boundary as
  // still live would break the run.
  const PendingSignIn expired{std::string(43, 'v'), parsed->state, now - kSignInLifetime, false};
  fuzz::require(!match_sign_in_link(expired, link, now), "an hour-old sign-in matches nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervo;
  const std::string_view argument = fuzz::text_of(data, size);
  // The raw argument is examined first, then the cleaned one, so every link that either form
  // accepts must keep the same rules.
  examine(argument);
  const auto cleaned = clean_link_argument(argument);
  if (!cleaned) return 0;
  for (const char c : *cleaned) {
    // Each byte must be from 0x21 to 0x7E: no space, control byte or byte at or above 0x80, which
    // reads as negative where char is signed.
    fuzz::require(c > 0x20 && c < 0x7F, "a cleaned link is printable ASCII, safe for D-Bus");
  }
  // Cleaning must be idempotent: a second pass gives back the same text, not a refusal.
  fuzz::require(clean_link_argument(*cleaned) == cleaned, "cleaning a clean link changes nothing");
  examine(*cleaned);
  return 0;
}
