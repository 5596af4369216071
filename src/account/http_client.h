#pragma once

// The account requests' HTTPS client: a new libcurl handle per request, 15 s for the whole
// request, gzip accepted, at most 5 redirects, https only (redirects too), the peer verified
// against the system's trust store (SSL_CERT_FILE, when set, names the CA file).

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tervo {

// The largest answer body an account request takes; a longer one fails the request, so a
// broken or hostile service cannot fill the memory.
inline constexpr std::size_t kAccountAnswerLimit = 1024 * 1024;

// A transfer that moves fewer than `bytes_per_second` on average over any `period` is given
// up, as stalled. Off while `period` is zero.
struct StallLimit {
  std::size_t bytes_per_second = 0;
  std::chrono::milliseconds period{0};
};

struct HttpRequest {
  std::string method;  // "GET", "POST", "DELETE"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t max_answer = kAccountAnswerLimit;  // bytes of the (decompressed) answer body
  StallLimit stall;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

inline constexpr std::chrono::milliseconds kHttpTimeLimit{15'000};

// The answer, or the transport's failure text (name resolution, connection, TLS, time limit,
// protocol) when there is none. An answer that announces or brings more than `max_answer`
// bytes fails with "the answer is larger than N bytes", and so does one that ends before the
// length it announced (with the transport's text). One that stalls fails with "the transfer
// stalled below 1 KiB/s for 30 s" (with its limit's numbers).
std::expected<HttpResponse, std::string> http_request(const HttpRequest& request,
                                                      std::chrono::milliseconds limit = kHttpTimeLimit);

// A GET whose answer may hold at most `max_body` bytes (after decoding).
std::expected<HttpResponse, std::string> http_get_capped(const std::string& url, std::size_t max_body,
                                                         std::chrono::milliseconds limit = kHttpTimeLimit,
                                                         StallLimit stall = {});

}  // namespace tervo
