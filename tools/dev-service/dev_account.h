#pragma once

// The account side of the stand-in service: the browser's sign-in page (which sends the
// browser straight back to the application's return link with a one-time code), the code
// exchange with its S256 check of the verifier, usage, key revocation and the credit-pack
// page. Tests replace any endpoint's answer to script the service's failures.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dev_service.h"

namespace tervo::dev {

inline constexpr std::string_view kSignInPage = "/dictation/sign-in";
inline constexpr std::string_view kExchangeEndpoint = "/v1/auth/dictation-sign-in/exchange";
inline constexpr std::string_view kUsageEndpoint = "/v2/dictation/usage";
inline constexpr std::string_view kRevokeEndpoint = "/v1/me/dictation-key";
inline constexpr std::string_view kCreditPacksPage = "/credit-packs";
inline constexpr std::string_view kReturnLink = "tervo-dictation://signed-in";

struct AccountOptions {
  std::string email = "dev@tervo.test";
  // What usage answers every accepted key.
  std::string usage_body = R"({"free_seconds_per_day":600,"free_seconds_left_today":420})";
};

// A code the sign-in page handed out, with what the page was given.
struct IssuedCode {
  std::string code;
  std::string challenge;
  std::string state;
  bool signup = false;
  bool used = false;  // exchanged once; a code is good for one exchange only
};

class DevAccount {
 public:
  // Routes the account endpoints of the service to a new account; the service keeps it alive.
  static std::shared_ptr<DevAccount> attach(DevService& service, AccountOptions options = {});

  explicit DevAccount(AccountOptions options) : options_(std::move(options)) {}

  // Answers every request to the path with the reply, in place of the real behaviour, until
  // set back to none.
  void set_reply(std::string_view path, std::optional<HttpReply> reply);
  // A key the service accepts, as if an earlier sign-in had issued it.
  void add_key(std::string key);

  [[nodiscard]] std::vector<std::string> keys() const;
  [[nodiscard]] std::vector<IssuedCode> issued_codes() const;
  // Every request to an account endpoint, in order; with a path, only those to it.
  [[nodiscard]] std::vector<HttpRequest> requests(std::string_view path = {}) const;

  HttpReply sign_in_page(const HttpRequest& request);
  HttpReply exchange(const HttpRequest& request);
  HttpReply usage(const HttpRequest& request);
  HttpReply revoke(const HttpRequest& request);
  HttpReply credit_packs(const HttpRequest& request);

 private:
  // The scripted reply for the request, if any, after recording it.
  std::optional<HttpReply> record(const HttpRequest& request);
  // The bearer key of the request when the service knows it.
  std::optional<std::string> known_key(const HttpRequest& request) const;

  AccountOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, HttpReply, std::less<>> replies_;
  std::vector<std::string> keys_;
  std::vector<IssuedCode> codes_;
  std::vector<HttpRequest> requests_;
};

// base64url without padding of the SHA-256 digest of the text: RFC 7636's S256.
std::string s256_challenge(std::string_view verifier);

}  // namespace tervo::dev
