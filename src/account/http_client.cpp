/*
 * Sends one HTTPS request on a new libcurl easy handle and returns the status and body, or a
 * failure text. http_request turns the headers into a curl_slist, sets the transport options, and
 * hooks two callbacks on stack objects that outlive curl_easy_perform: append_body caps the stored
 * body and watch_progress gives up on a stall. After the transfer, failures are told apart in
 * order: stall, then size, then any other transport error. http_get_capped is a bare GET through
 * http_request.
 */
#include "account/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace tervo {
namespace {

struct AnswerBody {
  std::string* text;
  std::size_t limit;
  bool too_large = false;
};

// Taking less than was handed over makes libcurl end the transfer with a write error.
size_t append_body(char* data, size_t size, size_t count, void* target) {
  auto* body = static_cast<AnswerBody*>(target);
  const size_t length = size * count;
  // Compared against the room left rather than as size plus length, which cannot overflow; the
  // room never goes below zero because text only grows when a chunk fits. With limit 1024, 1000
  // bytes held and a 30-byte chunk, 30 > 24 fails the transfer.
  if (length > body->limit - body->text->size()) {
    body->too_large = true;
    return 0;
  }
  body->text->append(data, length);
  return length;
}

// The stall limit, checked whenever libcurl reports progress (at least once a second).
struct StallWatch {
  StallLimit limit;
  // Starts when the watch is built, just before the transfer, so connection and TLS setup count
  // towards the first period.
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  curl_off_t moved_since = 0;
  bool stalled = false;
};

int watch_progress(void* data, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* watch = static_cast<StallWatch*>(data);
  const auto now = std::chrono::steady_clock::now();
  const curl_off_t moved = downloaded + uploaded;
  // The bytes one period must move: 1024 bytes/s over 30000 ms wants 30720. With bytes_per_second
  // zero this is zero and the check below always passes, so nothing stalls.
  const auto wanted = static_cast<curl_off_t>(watch->limit.bytes_per_second) * watch->limit.period.count() / 1000;
  if (moved - watch->moved_since >= wanted) {
    // Enough for this period: the next one starts here.
    watch->since = now;
    watch->moved_since = moved;
    return 0;
  }
  if (now - watch->since < watch->limit.period) return 0;
  watch->stalled = true;
  return 1;  // libcurl ends the transfer
}

std::string rate_text(std::size_t bytes_per_second) {
  // 1024 reads "1 KiB/s", 1500 reads "1500 bytes/s".
  if (bytes_per_second % 1024 == 0) return std::to_string(bytes_per_second / 1024) + " KiB/s";
  return std::to_string(bytes_per_second) + " bytes/s";
}

std::string period_text(std::chrono::milliseconds period) {
  // 30000 reads "30 s", 2500 reads "2500 ms".
  if (period.count() % 1000 == 0) return std::to_string(period.count() / 1000) + " s";
  return std::to_string(period.count()) + " ms";
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::expected<HttpResponse, std::string> http_request(const HttpRequest& request, std::chrono::milliseconds limit) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("cannot create an HTTP client"));
  CURL* handle = curl.get();

  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    // On failure the old list is left as it was, still owned by headers; on success the returned
    // head replaces it, released first because it may be the same pointer, which reset would
    // otherwise free.
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (!appended) return std::unexpected(std::string("cannot build the request headers"));
    (void)headers.release();
    headers.reset(appended);
  }

  HttpResponse response;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // Only POST carries a body; its size is given so it is not measured as a C string, and libcurl
  // reads request.body in place during curl_easy_perform.
  if (request.method == "POST") {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for name lookups
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // libcurl does not read SSL_CERT_FILE by itself; OpenSSL's other users in this process do.
  if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file && *ca_file) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file);
  }
  // An announced length over the cap is refused before any of the body arrives.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_answer));
  AnswerBody body{&response.body, request.max_answer};
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  StallWatch stall{request.stall};
  // libcurl calls the progress function only with NOPROGRESS off, so a zero period leaves the
  // transfer unwatched.
  if (request.stall.period.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &watch_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &stall);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode result = curl_easy_perform(handle);
  // Checked first: watch_progress is the only callback that aborts, and the flag ties the stall
  // text to that cause.
  if (result == CURLE_ABORTED_BY_CALLBACK && stall.stalled) {
    return std::unexpected("the transfer stalled below " + rate_text(request.stall.bytes_per_second) + " for " +
                           period_text(request.stall.period));
  }
  // A refused chunk surfaces as a write error and an announced oversize length as
  // CURLE_FILESIZE_EXCEEDED; both give the same size failure.
  if (body.too_large || result == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected("the answer is larger than " + std::to_string(request.max_answer) + " bytes");
  }
  // An answer cut short of its announced length is CURLE_PARTIAL_FILE here.
  if (result != CURLE_OK) return std::unexpected(std::string(error[0] ? error : curl_easy_strerror(result)));
  // Any HTTP status, an error status included, is a success here; with redirects followed it is
  // the last answer's.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::expected<HttpResponse, std::string> http_get_capped(const std::string& url, std::size_t max_body,
                                                         std::chrono::milliseconds limit, StallLimit stall) {
  return http_request(HttpRequest{"GET", url, {}, {}, max_body, stall}, limit);
}

}  // namespace tervo
