/*
 * Checks the sign-in return link as raw text and pairs it with the pending sign-in.
 * parse_sign_in_link takes the prefix off, splits the query on '&', keeps the code and state
 * values, then checks their lengths and characters; match_sign_in_link adds the state comparison
 * and the age limit.
 */
#include "account/return_link.h"

#include <algorithm>

namespace tervo {
namespace {

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool token_text(std::string_view text) { return std::all_of(text.begin(), text.end(), token_char); }

}  // namespace

std::optional<SignInLink> parse_sign_in_link(std::string_view link) {
  constexpr std::string_view kPrefix = "tervo-dictation://signed-in";
  if (!link.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = link.substr(kPrefix.size());
  if (rest.starts_with("?")) {
    rest.remove_prefix(1);
  } else if (rest.starts_with("/?")) {
    rest.remove_prefix(2);
  } else {
    return std::nullopt;
  }

  std::optional<std::string_view> code;
  std::optional<std::string_view> state;
  // Unknown keys are skipped and a repeated key keeps its last value, so "code=a&code=b" yields
  // "b".
  for (size_t start = 0;;) {
    const size_t amp = rest.find('&', start);
    const std::string_view piece = rest.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const size_t eq = piece.find('=');
    // A trailing '&' or "&&" leaves an empty piece, which rejects the whole link.
    if (eq == std::string_view::npos) return std::nullopt;  // an empty piece included
    const std::string_view key = piece.substr(0, eq);
    if (key == "code") code = piece.substr(eq + 1);
    if (key == "state") state = piece.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  if (!code || !state) return std::nullopt;
  // An empty value passes the split but fails here; a state drawn from 16 bytes is 22 characters,
  // the shortest allowed.
  if (code->size() != 43 || state->size() < 22 || state->size() > 64) return std::nullopt;
  if (!token_text(*code) || !token_text(*state)) return std::nullopt;
  return SignInLink{std::string(*code), std::string(*state)};
}

std::optional<std::string> match_sign_in_link(const PendingSignIn& pending, std::string_view link,
                                              std::chrono::steady_clock::time_point now) {
  auto parsed = parse_sign_in_link(link);
  if (!parsed || parsed->state != pending.state) return std::nullopt;
  // A clock reading before the start counts as age zero. Started at 0, a link at 3599 s is
  // accepted and one at 3600 s refused.
  const auto age = now > pending.started_at ? now - pending.started_at : std::chrono::steady_clock::duration::zero();
  if (age >= kSignInLifetime) return std::nullopt;
  return parsed->code;
}

}  // namespace tervo
