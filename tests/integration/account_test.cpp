// The account code against the stand-in service over TLS and the private session's keyring:
// every outcome of the code exchange and of usage, the service's proof of identity, and
// sign-out without the service and with one that never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "account/account.h"
#include "account/http_client.h"
#include "account/keychain.h"
#include "account/sign_in.h"
#include "commands/table.h"
#include "eventually.h"
#include "log_capture.h"
#include "platform/linux/keychain_libsecret.h"
#include "processes.h"
#include "settings/settings.h"
#include "stand_in.h"
#include "test_app.h"

namespace tervo {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::run_shell;
using namespace std::chrono_literals;

std::optional<std::string> secret_tool_lookup(std::string_view account) {
  const auto r = run_shell("secret-tool lookup service io.tervo.dictation username " + std::string(account));
  if (r.status != 0) return std::nullopt;
  return r.out;
}

// A loopback port that nothing listens on.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A service on a loopback port that takes connections (the system completes them for the
// listening socket) and never says a word.
class SilentService {
 public:
  SilentService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentService() {
    // Closing ends whatever still waits for an answer.
    if (client_ >= 0) ::close(client_);
    ::close(fd_);
  }
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;

  [[nodiscard]] std::string api_base() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // Whether a client has connected and still waits for the answer: it has not given up and
  // closed the connection.
  bool client_waits() {
    if (client_ < 0) {
      pollfd incoming{fd_, POLLIN, 0};
      if (::poll(&incoming, 1, 10'000) != 1) return false;
      client_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client_ < 0) return false;
    }
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) continue;       // its first words, left unanswered
      if (n == 0) return false;  // it closed
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }

 private:
  int fd_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
};

// An array nested `levels` deep: 2 MB of text for a million levels.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The JSON string "x" followed by white space up to `size` bytes.
std::string padded(std::size_t size) { return R"("x")" + std::string(size - 3, ' '); }

// The application's account code over the session's keyring, the rest faked.
class AccountSession : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.manage_state(std::make_shared<AppState>(load_settings(std::nullopt), ParsedShortcut{}));
    // Both pages have loaded and listen to sign-in events.
    for (const auto& page : {app_.shell.setup, app_.shell.settings}) {
      ASSERT_EQ(testing::call_command(context_, app_.shell, "sign_in_listening", "{}", page), CommandResult("null"));
    }
  }
  Platform with_real_keychain() {
    Platform platform = app_.platform();
    platform.keychain = &keychain_;
    return platform;
  }

  CommandResult call(std::string name, std::string args = "{}") {
    std::promise<CommandResult> answered;
    CommandCall c{std::move(name), std::move(args), nullptr,
                  [&](CommandResult r) { answered.set_value(std::move(r)); }};
    EXPECT_TRUE(dispatch_command(context_, c));
    auto answer = answered.get_future();
    EXPECT_EQ(answer.wait_for(30s), std::future_status::ready);
    return answer.get();
  }

  std::size_t focus_requests() {
    std::lock_guard lock(app_.shell.setup->mutex);
    return static_cast<std::size_t>(
        std::count(app_.shell.setup->requests.begin(), app_.shell.setup->requests.end(), "set_focus"));
  }

  // Delivers the link as the shell would and waits until the exchange it starts has ended:
  // it brings the setup window forward last. Answers the event the pages got.
  testing::EmittedEvent sign_in_with(const std::string& link) {
    {
      std::lock_guard lock(app_.shell.mutex);
      app_.shell.events.clear();
    }
    const auto shown = focus_requests();
    handle_sign_in_link(context_, link);
    EXPECT_TRUE(eventually([&] { return focus_requests() > shown; }, 30s));
    const auto events = app_.shell.emitted();
    EXPECT_EQ(events.size(), 2u);
    if (events.size() != 2) return {};
    EXPECT_EQ(events[0].label, "setup");
    EXPECT_EQ(events[1].label, "settings");
    EXPECT_EQ(events[0].event + events[0].payload, events[1].event + events[1].payload);
    return events[0];
  }

  void forget_both() {
    forget_keychain_entry(context_, kApiKeyAccount);
    forget_keychain_entry(context_, kEmailAccount);
  }

  testing::LogCapture log_;
  testing::TestApp app_;
  LibsecretKeychain keychain_;
  Platform platform_ = with_real_keychain();
  AppContext context_{app_.shell, platform_, app_.config, app_.runtime};
};

TEST_F(AccountSession, EveryOutcomeOfTheCodeExchange) {
  testing::StandIn stand_in;
  using dev::HttpReply;
  struct Case {
    std::optional<HttpReply> reply;  // none: the stand-in's own exchange
    std::string event;               // "account-changed" or "sign-in"
    std::string payload;
  };
  const std::string redirect_to_http = "http://127.0.0.1:" + std::to_string(stand_in.service->port()) + "/x";
  const Case cases[] = {
      {std::nullopt, "account-changed", R"("signed-in")"},
      {HttpReply{400, "application/json", R"({"error":"invalid_grant"})", {}}, "sign-in", R"("expired")"},
      {HttpReply{401, "application/json", "{}", {}}, "sign-in", R"("invalid_credentials")"},
      {HttpReply{403, "application/json", "{}", {}}, "sign-in", R"("forbidden")"},
      {HttpReply{429, "application/json", "{}", {}}, "sign-in", R"("rate_limited")"},
      {HttpReply{500, "application/json", R"({"secret":"k","email":"a@b.c"})", {}}, "sign-in", R"("unavailable")"},
      {HttpReply{404, "text/plain", "", {}}, "sign-in", R"("unavailable")"},
      {HttpReply{200, "text/html", "<p>signed in</p>", {}}, "sign-in", R"("unavailable")"},
      {HttpReply{200, "application/json", R"({"secret":"k"})", {}}, "sign-in", R"("unavailable")"},
      {HttpReply{200, "application/json", R"({"email":"a@b.c"})", {}}, "sign-in", R"("unavailable")"},
      {HttpReply{200, "application/json", R"({"secret":5,"email":"a@b.c"})", {}}, "sign-in", R"("unavailable")"},
      {HttpReply{200, "application/json", R"(["k","a@b.c"])", {}}, "sign-in", R"("unavailable")"},
      // Redirects stay on https.
      {HttpReply{307, "text/plain", "", {{"Location", redirect_to_http}}}, "sign-in", R"("unavailable")"},
  };
  std::vector<std::string> expected_lines;
  for (const auto& c : cases) {
    forget_both();
    stand_in.account->set_reply(dev::kExchangeEndpoint, c.reply);
    const std::string label = c.reply ? std::to_string(c.reply->status) + " " + c.reply->body : "success";
    ASSERT_EQ(call("start_sign_in", R"({"signup":false,"again":false})"), CommandResult("null"));
    const auto page = stand_in.fetch(app_.launcher.urls.back());
    ASSERT_EQ(page.status, 302u);

    const auto outcome = sign_in_with(page.location);
    EXPECT_EQ(outcome.event, c.event) << label;
    EXPECT_EQ(outcome.payload, c.payload) << label;
    const bool ok = c.event == "account-changed";
    EXPECT_EQ(secret_tool_lookup("dictation-key"), ok ? std::optional(stand_in.account->keys().back()) : std::nullopt)
        << label;
    EXPECT_EQ(secret_tool_lookup("dictation-email"), ok ? std::optional<std::string>("dev@tervo.test") : std::nullopt)
        << label;
    EXPECT_EQ(call("account_email"), CommandResult(ok ? R"("dev@tervo.test")" : "null")) << label;
    expected_lines.push_back("sign in: browser opened");
    expected_lines.push_back(ok ? "sign in: ok" : "sign in: " + c.payload.substr(1, c.payload.size() - 2));
  }
  EXPECT_EQ(log_.lines(), expected_lines);
}

TEST_F(AccountSession, TheServiceMustProveItIsTheService) {
  // A service whose certificate only names "localhost", reached as 127.0.0.1, and then one
  // whose CA nobody trusts: neither gets the code.
  auto pki = dev::make_test_pki({"localhost"});
  ASSERT_TRUE(pki.has_value());
  dev::DevServiceOptions options;
  options.pki = *pki;
  auto misnamed = dev::DevService::start(options);
  ASSERT_TRUE(misnamed.has_value());
  auto misnamed_account = dev::DevAccount::attach(**misnamed);
  const auto ca_file = fs::temp_directory_path() / ("tervo-misnamed-ca-" + std::to_string(::getpid()) + ".pem");
  ASSERT_TRUE(dev::write_text_file(ca_file, pki->ca_cert_pem).has_value());
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  override_api_base((*misnamed)->api_base());

  const std::string link =
      "tervo-dictation://signed-in?code=" + std::string(43, 'c') + "&state=" + std::string(22, 's');
  context_.state().pending_sign_in.with([](std::optional<PendingSignIn>& p) {
    p = PendingSignIn{std::string(43, 'v'), std::string(22, 's'), std::chrono::steady_clock::now(), false};
  });
  EXPECT_EQ(sign_in_with(link).payload, R"("unavailable")");

  testing::StandIn untrusted;
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);  // still the other CA
  context_.state().pending_sign_in.with([](std::optional<PendingSignIn>& p) {
    p = PendingSignIn{std::string(43, 'v'), std::string(22, 's'), std::chrono::steady_clock::now(), false};
  });
  EXPECT_EQ(sign_in_with(link).payload, R"("unavailable")");

  EXPECT_TRUE(misnamed_account->requests().empty());
  EXPECT_TRUE(untrusted.account->requests().empty());
  EXPECT_EQ(secret_tool_lookup("dictation-key"), std::nullopt);
  fs::remove(ca_file);
}

TEST_F(AccountSession, EveryOutcomeOfUsage) {
  testing::StandIn stand_in;
  using dev::HttpReply;
  stand_in.account->add_key("sk-known");
  struct Case {
    std::string key;
    std::optional<HttpReply> reply;  // none: the stand-in's own answer
    CommandResult answer;
  };
  const Case cases[] = {
      {"sk-known", std::nullopt, R"({"free_seconds_left_today":420,"free_seconds_per_day":600})"},
      {"sk-unknown", std::nullopt, std::unexpected("invalid_credentials")},
      {"sk-known", HttpReply{200, "application/json", "[1,2]", {}}, "[1,2]"},
      {"sk-known", HttpReply{200, "application/json", "7", {}}, "7"},
      {"sk-known", HttpReply{200, "text/plain", "seven", {}}, std::unexpected("unavailable")},
      {"sk-known", HttpReply{400, "application/json", "{}", {}}, std::unexpected("unavailable")},
      {"sk-known", HttpReply{401, "application/json", "{}", {}}, std::unexpected("invalid_credentials")},
      {"sk-known", HttpReply{403, "application/json", "{}", {}}, std::unexpected("forbidden")},
      {"sk-known", HttpReply{429, "application/json", "{}", {}}, std::unexpected("rate_limited")},
      {"sk-known", HttpReply{503, "application/json", "{}", {}}, std::unexpected("unavailable")},
      // Nesting up to the reader's limit passes; a deeper answer, or one over 1 MiB, is
      // refused, however it was meant.
      {"sk-known", HttpReply{200, "application/json", nested(64), {}}, nested(64)},
      {"sk-known", HttpReply{200, "application/json", nested(200'000), {}}, std::unexpected("unavailable")},
      {"sk-known", HttpReply{200, "application/json", nested(1'000'000), {}}, std::unexpected("unavailable")},
      {"sk-known", HttpReply{200, "application/json", padded(kAccountAnswerLimit), {}}, R"("x")"},
      {"sk-known", HttpReply{200, "application/json", padded(kAccountAnswerLimit + 1), {}},
       std::unexpected("unavailable")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_keychain_text(context_, kApiKeyAccount, c.key).has_value());
    stand_in.account->set_reply(dev::kUsageEndpoint, c.reply);
    const auto before = stand_in.account->requests(dev::kUsageEndpoint).size();
    EXPECT_EQ(call("dictation_usage"), c.answer) << c.key << " " << (c.reply ? c.reply->body.substr(0, 80) : "");
    const auto requests = stand_in.account->requests(dev::kUsageEndpoint);
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().headers.at("authorization"), "Bearer " + c.key);
  }
  EXPECT_TRUE(log_.lines().empty());  // usage logs nothing
}

TEST_F(AccountSession, SignOutWithTheServiceUnreachableStillForgetsBothEntries) {
  override_api_base("https://127.0.0.1:" + std::to_string(closed_port()));
  ASSERT_TRUE(store_keychain_text(context_, kApiKeyAccount, "sk-live").has_value());
  ASSERT_TRUE(store_keychain_text(context_, kEmailAccount, "ana@example.com").has_value());
  ASSERT_TRUE(store_keychain_text(context_, kDevApiKeyAccount, "sk-dev").has_value());
  EXPECT_EQ(call("dictation_usage"), CommandResult(std::unexpected("unavailable")));

  EXPECT_EQ(call("sign_out"), CommandResult("null"));
  EXPECT_EQ(secret_tool_lookup("dictation-key"), std::nullopt);
  EXPECT_EQ(secret_tool_lookup("dictation-email"), std::nullopt);
  EXPECT_EQ(secret_tool_lookup("dev-api-key"), "sk-dev");
  EXPECT_EQ(call("account_email"), CommandResult("null"));
  EXPECT_EQ(call("dictation_usage"), CommandResult(std::unexpected("signed_out")));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"signed out"});
}

TEST_F(AccountSession, SignOutForgetsTheKeyWithoutWaitingForAServiceThatNeverAnswers) {
  SilentService silent;
  override_api_base(silent.api_base());
  ASSERT_TRUE(store_keychain_text(context_, kApiKeyAccount, "sk-live").has_value());
  ASSERT_TRUE(store_keychain_text(context_, kEmailAccount, "ana@example.com").has_value());

  EXPECT_EQ(call("sign_out"), CommandResult("null"));
  // The answer came while the revocation still waited for the service, long before its time
  // limit, and the key is gone all the same.
  EXPECT_TRUE(silent.client_waits());
  EXPECT_EQ(secret_tool_lookup("dictation-key"), std::nullopt);
  EXPECT_EQ(secret_tool_lookup("dictation-email"), std::nullopt);
  EXPECT_EQ(call("account_email"), CommandResult("null"));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"signed out"});
}

}  // namespace
}  // namespace tervo
