/*
 * Turns the service's HTTP answers into a value or a short error class. A request that got no
 * response, and any status without a class of its own, become "unavailable". A status of 400 or
 * above never yields a value. The code exchange needs a JSON object with string "secret" and
 * "email" fields, while usage passes on whatever JSON the body holds.
 */
#include "account/answers.h"

#include <utility>

namespace tervo {
namespace {

std::string classify_status(long status, bool bad_request_expired) {
  switch (status) {
    // Only the exchange passes true, so a 400 reads as "expired" there and as "unavailable" for
    // usage.
    case 400: return bad_request_expired ? "expired" : "unavailable";
    case 401: return "invalid_credentials";
    case 403: return "forbidden";
    case 429: return "rate_limited";
    // Any other status, such as 404, 500 or 503, falls here.
    default: return "unavailable";
  }
}

}  // namespace

std::expected<SignInSecret, std::string> classify_exchange(const std::expected<HttpResponse, std::string>& answer) {
  if (!answer) return std::unexpected(std::string("unavailable"));
  // Statuses below 400 all count as success, so a 204 or 301 whose body is a suitable object still
  // signs in.
  if (answer->status >= 400) return std::unexpected(classify_status(answer->status, true));
  auto body = parse_json(answer->body);
  if (!body || !body->value.is_object()) return std::unexpected(std::string("unavailable"));
  const auto& object = body->value;
  const auto secret = object.find("secret");
  const auto email = object.find("email");
  // A missing field and a field that is not a string are refused alike, and extra fields are
  // ignored.
  if (secret == object.end() || email == object.end() || !secret->is_string() || !email->is_string()) {
    return std::unexpected(std::string("unavailable"));
  }
  return SignInSecret{secret->get<std::string>(), email->get<std::string>()};
}

std::expected<Json, std::string> classify_usage(const std::expected<HttpResponse, std::string>& answer) {
  if (!answer) return std::unexpected(std::string("unavailable"));
  if (answer->status >= 400) return std::unexpected(classify_status(answer->status, false));
  auto body = parse_json(answer->body);
  if (!body) return std::unexpected(std::string("unavailable"));
  // Any JSON value is passed on, an array or a bare number too.
  return std::move(body->value);
}

}  // namespace tervo
