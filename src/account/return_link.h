#pragma once

// The return link of a browser sign-in, "tervo-dictation://signed-in?code=...&state=...", and
// its match with the pending sign-in. Outside input: the browser hands it over as it pleases.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "account/pending_sign_in.h"

namespace tervo {

struct SignInLink {
  std::string code;
  std::string state;
  friend bool operator==(const SignInLink&, const SignInLink&) = default;
};

// The return link "tervo-dictation://signed-in?..." (or ".../?..."), examined as raw text:
// nothing is decoded. None when the link is not valid.
std::optional<SignInLink> parse_sign_in_link(std::string_view link);

inline constexpr std::chrono::seconds kSignInLifetime{3600};

// The link's code when its state is the pending one and the sign-in is younger than an hour.
std::optional<std::string> match_sign_in_link(const PendingSignIn& pending, std::string_view link,
                                              std::chrono::steady_clock::time_point now);

}  // namespace tervo
