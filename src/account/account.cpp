#include "account/account.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "account/http_client.h"
#include "account/keychain.h"
#include "account/sign_in.h"
#include "base/diag_log.h"
#include "platform/launcher.h"

namespace tervo {
namespace {

HttpRequest bearer_request(std::string method, std::string_view path, std::string_view key) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = fmt::format("{}{}", build_api_base(), path);
  request.headers = {{"Authorization", fmt::format("Bearer {}", key)}};
  return request;
}

}  // namespace

std::expected<Json, std::string> fetch_usage(AppContext& app) {
  // Only a signed-in key: a developer's key or the cached copy never stand for an account.
  const auto key = read_api_key(app);
  if (!key) return std::unexpected(std::string("signed_out"));
  return classify_usage(http_request(bearer_request("GET", kUsagePath, *key)));
}

void revoke_and_forget_key(AppContext& app, std::chrono::milliseconds patience) {
  // The revocation runs on a thread of its own, so that a service that never answers holds up
  // neither the keyring nor the answer to the page.
  struct Revocation {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
  };
  std::shared_ptr<Revocation> revocation;
  std::chrono::steady_clock::time_point deadline;
  // Signing out is the user's own action: a locked keyring asks for its password.
  if (const auto key = read_keychain_text(app, kApiKeyAccount, KeyringReader::User)) {
    revocation = std::make_shared<Revocation>();
    deadline = std::chrono::steady_clock::now() + patience;
    asio::post(app.runtime().blocking_pool(), [revocation, request = bearer_request("DELETE", kRevokePath, *key)] {
      // Signing out must work offline too: what the service says changes nothing here.
      (void)http_request(request);
      std::lock_guard lock(revocation->mutex);
      revocation->done = true;
      revocation->ended.notify_all();
    });
  }
  forget_keychain_entry(app, kApiKeyAccount);
  forget_keychain_entry(app, kEmailAccount);
  if (revocation) {
    std::unique_lock lock(revocation->mutex);
    revocation->ended.wait_until(lock, deadline, [&] { return revocation->done; });
  }
}

asio::awaitable<CommandResult> dictation_usage_command(CommandInputs inputs) {
  AppContext& app = inputs.app();
  std::expected<Json, std::string> usage = std::unexpected(std::string("unavailable"));
  try {
    auto pending = run_blocking(app.runtime(), [&app] { return fetch_usage(app); });
    usage = co_await std::move(pending);
  } catch (const std::exception&) {
    // The blocking task ended without a result (the runtime is going away).
    co_return std::unexpected(std::string("unavailable"));
  }
  if (!usage) co_return std::unexpected(usage.error());
  co_return json_answer(*usage);
}

CommandResult open_credit_packs_command(CommandInputs& inputs) {
  (void)inputs.app().platform().launcher->open_url(fmt::format("{}{}", build_api_base(), kCreditPacksPath));
  return json_null();
}

asio::awaitable<CommandResult> sign_out_command(CommandInputs inputs) {
  auto state = inputs.state();
  if (!state) co_return std::unexpected(state.error());
  std::shared_ptr<AppState> held = *state;
  AppContext& app = inputs.app();
  try {
    auto pending = run_blocking(app.runtime(), [&app, held] {
      revoke_and_forget_key(app);
      // Cleared on the pool too: a dictation's keyring read may hold the cache's lock for as
      // long as the keyring takes to answer.
      held->api_key.with([](std::optional<std::string>& key) { key.reset(); });
      return true;
    });
    (void)co_await std::move(pending);
  } catch (const std::exception&) {
    // Cancelled: the entries may or may not be gone, so the cached key stays and nothing is
    // logged.
    co_return std::unexpected(std::string("unavailable"));
  }
  diag_log("signed out");
  co_return json_null();
}

}  // namespace tervo
