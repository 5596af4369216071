#include "account/sign_in.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "account/keychain.h"
#include "app/windows.h"
#include "base/diag_log.h"
#include "base/utf8.h"
#include "platform/device_name.h"
#include "platform/launcher.h"

namespace tervo {

std::string base64url(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::expected<std::string, std::string> random_token(RandomSource& random, std::size_t count) {
  std::vector<std::uint8_t> bytes(count, 0);
  for (size_t at = 0; at < count; at += 256) {
    const size_t chunk = std::min<size_t>(256, count - at);
    if (!random.fill(std::span(bytes).subspan(at, chunk))) return std::unexpected(std::string("unavailable"));
  }
  return base64url(bytes);
}

std::string code_challenge(std::string_view verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest);
}

std::string sign_in_page_address(std::string_view api_base, std::string_view challenge, std::string_view state,
                                 bool signup) {
  return fmt::format("{}/dictation/sign-in?challenge={}&state={}{}", api_base, challenge, state,
                     signup ? "&signup=1" : "");
}

CommandResult start_sign_in_command(CommandInputs& in) {
  auto state_ptr = in.state();
  if (!state_ptr) return std::unexpected(state_ptr.error());
  auto signup = in.boolean("signup");
  if (!signup) return std::unexpected(signup.error());
  auto again = in.boolean("again");
  if (!again) return std::unexpected(again.error());
  AppContext& app = in.app();

  // The lock is held while the pair is drawn, the browser is started and the line is logged.
  return (*state_ptr)->pending_sign_in.with([&](std::optional<PendingSignIn>& pending) -> CommandResult {
    if (!pending || !*again) {
      auto verifier = random_token(*app.platform().random, 32);
      if (!verifier) return std::unexpected(verifier.error());
      auto state = random_token(*app.platform().random, 16);
      if (!state) return std::unexpected(state.error());
      pending = PendingSignIn{*verifier, *state, std::chrono::steady_clock::now(), *signup};
    } else {
      pending->signup = *signup;
    }
    const char* for_signup = pending->signup ? " for sign-up" : "";
    const std::string address =
        sign_in_page_address(build_api_base(), code_challenge(pending->verifier), pending->state, pending->signup);
    if (!app.platform().launcher->open_url(address)) {
      // The sign-in stays pending: the page shows the address, and the user may open it in a
      // browser by hand. It carries the challenge and the state, never the verifier; the log
      // gets neither.
      diag_logf("sign in: no browser opened{}", for_signup);
      return std::unexpected(fmt::format("{}:{}", kBrowserUnavailable, address));
    }
    diag_logf("sign in: browser opened{}", for_signup);
    return json_null();
  });
}

CommandResult cancel_sign_in_command(CommandInputs& in) {
  auto state = in.state();
  if (!state) return std::unexpected(state.error());
  (*state)->pending_sign_in.with([](std::optional<PendingSignIn>& pending) { pending.reset(); });
  return json_null();
}

std::string normalize_device_name(std::string_view raw) {
  std::vector<std::pair<char32_t, std::string_view>> characters;
  for (size_t at = 0; at < raw.size();) {
    auto decoded = decode_utf8_at(raw, at);
    if (!decoded) return "Computer";
    characters.emplace_back(decoded->first, raw.substr(at, decoded->second));
    at += decoded->second;
  }
  size_t first = 0, last = characters.size();
  while (first < last && is_unicode_white_space(characters[first].first)) ++first;
  while (last > first && is_unicode_white_space(characters[last - 1].first)) --last;
  last = std::min(last, first + 80);
  std::string name;
  for (size_t i = first; i < last; ++i) name += characters[i].second;
  return name.empty() ? "Computer" : name;
}

std::string exchange_request_body(std::string_view code, std::string_view device, std::string_view verifier) {
  return fmt::format(R"({{"code":{},"device":{},"verifier":{}}})", Json(std::string(code)).dump(),
                     Json(std::string(device)).dump(), Json(std::string(verifier)).dump());
}

void emit_to_setup_and_settings(AppContext& app, std::string_view event, std::string_view text) {
  const std::string payload = Json(std::string(text)).dump();
  for (std::string_view label : {"setup", "settings"}) (void)app.shell().emit_to(label, event, payload);
}

void emit_sign_in_event(AppContext& app, std::string_view error_class) {
  const std::shared_ptr<AppState> state = app.try_state();
  if (!state) return emit_to_setup_and_settings(app, "sign-in", error_class);
  for (std::string_view label : {"setup", "settings"}) {
    // Decided under the lock that the page's word takes too, so the event is either sent now
    // or handed over by that word, never lost between the two.
    const bool listening = state->sign_in_notices.with([&](SignInNotices& notices) {
      if (notices.listening.contains(label)) return true;
      notices.held.insert_or_assign(std::string(label), std::string(error_class));
      return false;
    });
    if (listening) (void)app.shell().emit_to(label, "sign-in", Json(std::string(error_class)).dump());
  }
}

CommandResult sign_in_listening_command(CommandInputs& in) {
  auto state = in.state();
  if (!state) return std::unexpected(state.error());
  auto window = in.window();
  if (!window) return std::unexpected(window.error());
  const std::string label = (*window)->label();
  if (label != "setup" && label != "settings") return json_null();
  const std::optional<std::string> missed =
      (*state)->sign_in_notices.with([&](SignInNotices& notices) -> std::optional<std::string> {
        notices.listening.insert(label);
        auto held = notices.held.find(label);
        if (held == notices.held.end()) return std::nullopt;
        std::string error_class = std::move(held->second);
        notices.held.erase(held);
        return error_class;
      });
  if (missed) (void)in.app().shell().emit_to(label, "sign-in", Json(*missed).dump());
  return json_null();
}

void forget_sign_in_listener(AppContext& app, std::string_view label) {
  if (const std::shared_ptr<AppState> state = app.try_state()) {
    state->sign_in_notices.with([&](SignInNotices& notices) {
      if (auto it = notices.listening.find(label); it != notices.listening.end()) notices.listening.erase(it);
    });
  }
}

namespace {

void answer_stale_link(AppContext& app) {
  diag_log("sign in: link for no current sign-in");
  emit_sign_in_event(app, "stale");
  show_setup_or_settings(app);
}

}  // namespace

void handle_sign_in_link(AppContext& app, std::string_view link) {
  if (!parse_sign_in_link(link)) {
    // Said, so that a link written by hand that goes nowhere can be told from one that never
    // arrived; nothing of the link itself, whose code may be a real one.
    diag_log("sign in: malformed link dropped");
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // Taken out under the lock when it matches, so a second link with the same state finds
  // nothing; the network request runs with the lock long released.
  struct Match {
    PendingSignIn pending;
    std::string code;
  };
  auto taken = app.state().pending_sign_in.with([&](std::optional<PendingSignIn>& pending) -> std::optional<Match> {
    if (!pending) return std::nullopt;
    auto code = match_sign_in_link(*pending, link, now);
    if (!code) return std::nullopt;
    Match match{std::move(*pending), std::move(*code)};
    pending.reset();
    return match;
  });
  if (!taken) return answer_stale_link(app);
  boost::asio::post(app.runtime().blocking_pool(), [&app, taken = std::move(*taken)] {
    exchange_sign_in_code(app, taken.pending, taken.code);
  });
}

namespace {

// The outcome class of the exchange, "ok" once the key and the address are stored.
std::string exchange_and_store(AppContext& app, const PendingSignIn& pending, std::string_view code) {
  DeviceName* device_name = app.platform().device_name;
  const std::string device = normalize_device_name(device_name ? device_name->computer_name() : std::string());

  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}{}", build_api_base(), kExchangePath);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = exchange_request_body(code, device, pending.verifier);
  auto signed_in = classify_exchange(http_request(request));
  if (!signed_in) return signed_in.error();

  // The key first: an address without a key reads as signed out, never the other way round.
  if (auto stored = store_keychain_text(app, kApiKeyAccount, signed_in->secret); !stored) return stored.error();
  if (auto stored = store_keychain_text(app, kEmailAccount, signed_in->email); !stored) return stored.error();
  return "ok";
}

}  // namespace

void exchange_sign_in_code(AppContext& app, const PendingSignIn& pending, std::string_view code) {
  const std::string outcome = exchange_and_store(app, pending, code);
  diag_logf("sign in: {}", outcome);
  if (outcome != "ok") {
    emit_sign_in_event(app, outcome);
  } else {
    // A dictation already running keeps the key it has; the next one reads the new one.
    app.state().api_key.with([](std::optional<std::string>& key) { key.reset(); });
    emit_to_setup_and_settings(app, "account-changed", "signed-in");
  }
  show_setup_or_settings(app);
}


}  // namespace tervo
