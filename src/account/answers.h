#pragma once

// The service's answers to the account requests, classified: outside input read here only.

#include <expected>
#include <string>

#include "account/http_client.h"
#include "base/json_reader.h"

namespace tervo {

struct SignInSecret {
  std::string secret;
  std::string email;
};

// The exchange's answer classified: the key and address, or "unavailable", "expired",
// "invalid_credentials", "forbidden", "rate_limited".
std::expected<SignInSecret, std::string> classify_exchange(const std::expected<HttpResponse, std::string>& answer);

// The usage answer classified: the JSON value, or "unavailable", "invalid_credentials",
// "forbidden", "rate_limited" (400 is "unavailable" here).
std::expected<Json, std::string> classify_usage(const std::expected<HttpResponse, std::string>& answer);

}  // namespace tervo
