/*
 * Implements the account endpoints on top of the development service. attach registers one handler
 * per method and path, and each handler first logs its request through record and returns any
 * scripted reply before running its own logic. The sign-in page issues a random one-time code tied
 * to the client's challenge and state, then redirects to the return link. exchange checks the S256
 * digest of the verifier against that challenge, marks the code used and mints a bearer key, which
 * usage and revoke then accept. Replies, keys, codes and requests share one mutex, because
 * handlers run on the server thread while tests read from their own.
 */
#include "dev_account.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tervo::dev {
namespace {

using Json = nlohmann::json;

// Encodes without padding by shifting each byte into a bit accumulator and emitting 6 bits
// whenever at least 6 are pending. After each inner loop fewer than 6 bits remain, so bits shifted
// out of the 32-bit accumulator are never needed. A 32-byte digest gives 256 bits: that is 42 full
// characters and 4 leftover bits, which the last step pads with two zero bits into a 43rd
// character.
std::string base64url(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < size; ++i) {
    bits = (bits << 8) | bytes[i];
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return out;
}

// Returns an empty string when RAND_bytes fails, and callers treat that as no random source. 32
// bytes give 43 characters and 24 bytes give exactly 32.
std::string random_text(std::size_t bytes) {
  std::vector<std::uint8_t> data(bytes);
  if (RAND_bytes(data.data(), static_cast<int>(data.size())) != 1) return {};
  return base64url(data.data(), data.size());
}

// Also true for empty text, so callers that need a value check emptiness separately.
bool token_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The query's pieces by key, raw (the sign-in page is only ever given URL-safe values).
std::map<std::string, std::string> query_of(std::string_view target) {
  std::map<std::string, std::string> values;
  // Splits after the first '?' on '&', then splits each piece at its first '='. A piece without
  // '=' is skipped, and a repeated key keeps its last value, so "/x?state=a&b&state=c" yields only
  // state=c.
  const auto question = target.find('?');
  if (question == std::string_view::npos) return values;
  std::string_view rest = target.substr(question + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos) values[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return values;
}

HttpReply json_reply(unsigned status, std::string body) {
  return HttpReply{status, "application/json", std::move(body), {}};
}

// Title and text go into the markup unescaped, which lets sign_in_page pass an anchor element as
// text.
HttpReply html_reply(unsigned status, std::string_view title, std::string_view text) {
  return HttpReply{status,
                   "text/html; charset=utf-8",
                   fmt::format("<!doctype html><title>{}</title><h1>{}</h1><p>{}</p>\n", title, title, text),
                   {}};
}

}  // namespace

std::string s256_challenge(std::string_view verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  // The digest is always 32 bytes, so the result is always 43 characters, the length sign_in_page
  // requires of a challenge.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest.data(), digest.size());
}

// Each route captures the shared pointer by value, so the service's handler table keeps the
// account alive after the caller drops its copy. The route lambda captures service by reference
// and is used only within this call.
std::shared_ptr<DevAccount> DevAccount::attach(DevService& service, AccountOptions options) {
  auto account = std::make_shared<DevAccount>(std::move(options));
  const auto route = [&](const char* method, std::string_view path,
                         HttpReply (DevAccount::*handler)(const HttpRequest&)) {
    service.route(method, std::string(path),
                  [account, handler](const HttpRequest& r) { return (*account.*handler)(r); });
  };
  route("GET", kSignInPage, &DevAccount::sign_in_page);
  route("POST", kExchangeEndpoint, &DevAccount::exchange);
  route("GET", kUsageEndpoint, &DevAccount::usage);
  route("DELETE", kRevokeEndpoint, &DevAccount::revoke);
  route("GET", kCreditPacksPage, &DevAccount::credit_packs);
  return account;
}

// A reply stores or replaces the script for that exact path, and nullopt erases it. Erasing an
// unscripted path does nothing. Lookup uses request.path, so query strings play no part.
void DevAccount::set_reply(std::string_view path, std::optional<HttpReply> reply) {
  std::lock_guard lock(mutex_);
  if (reply) {
    replies_[std::string(path)] = std::move(*reply);
  } else if (auto it = replies_.find(path); it != replies_.end()) {
    replies_.erase(it);
  }
}

void DevAccount::add_key(std::string key) {
  std::lock_guard lock(mutex_);
  keys_.push_back(std::move(key));
}

std::vector<std::string> DevAccount::keys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

std::vector<IssuedCode> DevAccount::issued_codes() const {
  std::lock_guard lock(mutex_);
  return codes_;
}

// An empty path matches every recorded request. The copies are returned, so callers inspect them
// without holding the lock.
std::vector<HttpRequest> DevAccount::requests(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<HttpRequest> found;
  for (const auto& request : requests_) {
    if (path.empty() || request.path == path) found.push_back(request);
  }
  return found;
}

// Every handler calls this first, so scripted answers are logged in arrival order too; the reply
// is copied out under the lock.
std::optional<HttpReply> DevAccount::record(const HttpRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  if (auto it = replies_.find(request.path); it != replies_.end()) return it->second;
  return std::nullopt;
}

// The service lowercases header names before handlers see them, hence the lookup by
// "authorization". The "Bearer " prefix is matched case-sensitively and its 7 characters are
// stripped; the lock covers only the key search.
std::optional<std::string> DevAccount::known_key(const HttpRequest& request) const {
  const auto header = request.headers.find("authorization");
  if (header == request.headers.end() || !header->second.starts_with("Bearer ")) return std::nullopt;
  std::string key = header->second.substr(7);
  std::lock_guard lock(mutex_);
  if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) return std::nullopt;
  return key;
}

HttpReply DevAccount::sign_in_page(const HttpRequest& request) {
  if (auto scripted = record(request)) return *scripted;
  auto query = query_of(request.target);
  const std::string challenge = query["challenge"];
  const std::string state = query["state"];
  // A challenge must be exactly 43 URL-safe characters, the length of an unpadded base64url
  // SHA-256 digest. state may be any non-empty URL-safe text.
  if (challenge.size() != 43 || !token_text(challenge) || state.empty() || !token_text(state)) {
    return html_reply(400, "Sign-in link not valid", "Start the sign-in from Tervo Dictation again.");
  }
  // signup is true only when the query has signup=1, and every code starts unused.
  IssuedCode issued{random_text(32), challenge, state, query["signup"] == "1", false};
  if (issued.code.empty()) return html_reply(500, "Sign-in unavailable", "No random source.");
  // Code and state go into the return link unescaped; both are limited to base64url characters by
  // the checks above and by random_text.
  const std::string link = fmt::format("{}?code={}&state={}", kReturnLink, issued.code, state);
  {
    std::lock_guard lock(mutex_);
    codes_.push_back(std::move(issued));
  }
  // A real page would ask for the account first; the stand-in signs everybody in at once.
  HttpReply reply = html_reply(302, "Signed in", fmt::format("<a href=\"{}\">Back to Tervo Dictation</a>", link));
  // The 302 status with Location sends the browser straight to the return link, and the HTML body
  // carries the same link.
  reply.headers.emplace_back("Location", link);
  return reply;
}

HttpReply DevAccount::exchange(const HttpRequest& request) {
  if (auto scripted = record(request)) return *scripted;
  // With exceptions off, malformed JSON yields a discarded value that is_object rejects, so a bad
  // body ends as invalid_request.
  const Json body = Json::parse(request.body, nullptr, false);
  const auto text_member = [&body](const char* key) -> std::optional<std::string> {
    if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
    return body[key].get<std::string>();
  };
  const auto code = text_member("code");
  const auto verifier = text_member("verifier");
  // device must be present as a string, but its value is not used.
  if (!code || !verifier || !text_member("device")) return json_reply(400, R"({"error":"invalid_request"})");

  // One lock covers the lookup, the used check and the marking, so two exchanges of the same code
  // cannot both succeed.
  std::lock_guard lock(mutex_);
  const auto issued = std::find_if(codes_.begin(), codes_.end(), [&](const IssuedCode& c) { return c.code == *code; });
  // An unknown code, a reused code and a wrong verifier all get the same invalid_grant answer.
  if (issued == codes_.end() || issued->used || s256_challenge(*verifier) != issued->challenge) {
    return json_reply(400, R"({"error":"invalid_grant"})");
  }
  issued->used = true;
  // The new key is the prefix plus 32 random characters and joins the accepted keys, so usage and
  // revoke accept it at once.
  const std::string secret = "sk-dev-" + random_text(24);
  keys_.push_back(secret);
  return json_reply(200, Json{{"secret", secret}, {"email", options_.email}}.dump());
}

HttpReply DevAccount::usage(const HttpRequest& request) {
  if (auto scripted = record(request)) return *scripted;
  if (!known_key(request)) return json_reply(401, R"({"error":"invalid_credentials"})");
  return json_reply(200, options_.usage_body);
}

HttpReply DevAccount::revoke(const HttpRequest& request) {
  if (auto scripted = record(request)) return *scripted;
  const auto key = known_key(request);
  if (!key) return json_reply(401, R"({"error":"invalid_credentials"})");
  std::lock_guard lock(mutex_);
  // std::erase removes every copy of the key, so a key added twice is gone after one revoke. The
  // 204 reply has an empty body.
  std::erase(keys_, *key);
  return HttpReply{204, "application/json", "", {}};
}

HttpReply DevAccount::credit_packs(const HttpRequest& request) {
  if (auto scripted = record(request)) return *scripted;
  return html_reply(200, "Credit packs", "The stand-in service sells nothing.");
}

}  // namespace tervo::dev
