#include "account/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

// The capped GET of the update module. It shares the account client's rules (https only,
// the trust store, SSL_CERT_FILE) and adds the cap on the answer's size.

namespace tervo {

namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct CappedBody {
  std::string* body = nullptr;
  std::size_t max = 0;
  bool too_large = false;
};

size_t append_capped(char* data, size_t size, size_t count, void* target) {
  auto* capped = static_cast<CappedBody*>(target);
  if (capped->body->size() + size * count > capped->max) {
    capped->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  capped->body->append(data, size * count);
  return size * count;
}

}  // namespace

std::expected<HttpResponse, std::string> http_get_capped(const std::string& url, std::size_t max_body,
                                                         std::chrono::milliseconds limit) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("cannot create an HTTP client"));
  CURL* handle = curl.get();

  HttpResponse response;
  CappedBody capped{&response.body, max_body, false};
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // An announced length over the cap is refused before any of the body arrives.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
  if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file && *ca_file) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file);
  }
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &append_capped);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &capped);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);

  const CURLcode result = curl_easy_perform(handle);
  if (capped.too_large || result == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected("the answer is larger than " + std::to_string(max_body) + " bytes");
  }
  // An answer cut short of its announced length is CURLE_PARTIAL_FILE here.
  if (result != CURLE_OK) return std::unexpected(std::string(error[0] ? error : curl_easy_strerror(result)));
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace tervo
