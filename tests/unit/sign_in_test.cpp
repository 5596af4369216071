/*
 * Tests the sign-in flow end to end. A browser return link is parsed and matched against the
 * pending sign-in by state and age. The random verifier and state come from base64url tokens, and
 * the start and cancel commands store them and open the browser page. The code from the link is
 * exchanged for a key and an address, which go to the keychain. Answers from the exchange and
 * usage services are sorted into error classes. Fixtures run the commands through dispatch_command
 * against fake windows, keychain, launcher and log capture, and a link can only succeed after
 * start_sign_in has stored a pending pair.
 */
#include "account/sign_in.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "account/account.h"
#include "account/keychain.h"
#include "commands/table.h"
#include "eventually.h"
#include "log_capture.h"
#include "settings/settings.h"
#include "stand_in.h"
#include "test_app.h"

using namespace std::chrono_literals;

namespace tervo {
namespace {

// 43 and 22 are the unpadded base64url lengths of 32 and 16 random bytes (see the token test), and
// the parse cases pin them: a code must be exactly 43 characters, and a state 22 to 64.
const std::string kCode(43, 'C');
const std::string kState(22, 's');

// The scheme and host are fixed and case-sensitive, and rest is appended unchanged, so only a rest
// that starts with "?" or "/?" can parse.
std::string link(std::string_view rest) { return "tervo-dictation://signed-in" + std::string(rest); }

// The cases show several rules. The query is split on "&" and each piece is split at its first
// "=". A piece with no "=", an empty piece or a key in the wrong case rejects the link. Unknown
// keys are ignored, and for a repeated code the last one wins.
TEST(SignInLink, ParsesTheRawQueryByTheRules) {
  // 43 characters from the URL-safe alphabet, so the repeated-code case is accepted and its value
  // must win.
  const std::string code2 = "abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE";
  struct Case {
    std::string text;
    std::optional<SignInLink> expected;
  };
  // The rejected 43-character codes fail on the character set, not the length. "%41" is kept as
  // three characters, and "+", "#" or a trailing "=" are not in the alphabet.
  const Case cases[] = {
      {link("?code=" + kCode + "&state=" + kState), SignInLink{kCode, kState}},
      {link("/?state=" + kState + "&code=" + kCode), SignInLink{kCode, kState}},
      {link("?code=" + kCode + "&x=1&state=" + kState + "&y=="), SignInLink{kCode, kState}},
      {link("?code=" + kCode + "&state=" + kState + "&code=" + code2), SignInLink{code2, kState}},
      {link("?code=" + kCode + "&state=" + std::string(64, 'z')), SignInLink{kCode, std::string(64, 'z')}},
      {link("//?code=" + kCode + "&state=" + kState), std::nullopt},
      {link("x?code=" + kCode + "&state=" + kState), std::nullopt},
      {link(""), std::nullopt},
      {link("/"), std::nullopt},
      {"Tervo-dictation://signed-in?code=" + kCode + "&state=" + kState, std::nullopt},
      {"tervo-dictation://signed-out?code=" + kCode + "&state=" + kState, std::nullopt},
      {link("?code=" + kCode + "&state=" + kState + "&"), std::nullopt},
      {link("?code=" + kCode + "&&state=" + kState), std::nullopt},
      {link("?code=" + kCode + "&flag&state=" + kState), std::nullopt},
      {link("?Code=" + kCode + "&state=" + kState), std::nullopt},
      {link("?code=" + kCode), std::nullopt},
      {link("?code=" + std::string(42, 'C') + "&state=" + kState), std::nullopt},
      {link("?code=" + std::string(44, 'C') + "&state=" + kState), std::nullopt},
      {link("?code=" + kCode + "&state=" + std::string(21, 's')), std::nullopt},
      {link("?code=" + kCode + "&state=" + std::string(65, 's')), std::nullopt},
      {link("?code=" + kCode.substr(0, 40) + "%41&state=" + kState), std::nullopt},  // never decoded
      {link("?code=" + kCode.substr(0, 42) + "+&state=" + kState), std::nullopt},
      {link("?code=" + kCode + "&state=" + kState.substr(0, 21) + "#"), std::nullopt},
      {link("?code=" + kCode + "=&state=" + kState), std::nullopt},  // the value keeps its "="
  };
  // Streaming the text names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(parse_sign_in_link(c.text), c.expected) << c.text;
}

// A link matches only when its state equals the pending state exactly and less than 3600 seconds
// have passed: 3599 s gives the code and 3600 s gives nullopt.
TEST(SignInLink, MatchesTheStateByteForByteWithinAnHour) {
  const auto start = std::chrono::steady_clock::now();
  // The fields are verifier, state, start time and the signup flag, in that order.
  const PendingSignIn pending{"verifier", kState, start, false};
  const auto good = link("?code=" + kCode + "&state=" + kState);
  EXPECT_EQ(match_sign_in_link(pending, good, start), kCode);
  EXPECT_EQ(match_sign_in_link(pending, good, start + 3599s), kCode);
  EXPECT_EQ(match_sign_in_link(pending, good, start + 3600s), std::nullopt);
  // With now 5 s before start, the elapsed time is taken as zero, so the link still matches.
  EXPECT_EQ(match_sign_in_link(pending, good, start - 5s), kCode);  // a clock reading earlier counts as zero
  std::string other_state = kState;
  // Only the final byte changes, so the comparison must cover the whole state and not a prefix.
  other_state.back() = 'S';
  EXPECT_EQ(match_sign_in_link(pending, link("?code=" + kCode + "&state=" + other_state), start), std::nullopt);
}

// base64url has no padding, so "f" gives 2 characters, "fo" gives 3 and 3 bytes give 4. Bytes that
// standard base64 would map to '+' and '/' come out as '-' and '_'.
TEST(SignInCrypto, Base64UrlAndTheS256Challenge) {
  auto b64 = [](std::string_view s) {
    // base64url takes a span of bytes, so the characters of the string_view are read as uint8_t.
    return base64url(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(b64(""), "");
  EXPECT_EQ(b64("f"), "Zg");
  EXPECT_EQ(b64("fo"), "Zm8");
  EXPECT_EQ(b64("foo"), "Zm9v");
  EXPECT_EQ(b64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(b64("\xfb\xff"), "-_8");
  // RFC 7636, appendix B.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// random_token encodes n drawn bytes. 600 bytes give 600/3*4 = 800 characters, and with no draw
// above 256 bytes that takes at least three draws. A failing source gives the error "unavailable"
// instead of a token.
TEST(SignInCrypto, RandomTokensHaveTheirLengthsAndDrawInChunksOfAtMost256) {
  testing::FakeRandomSource random;
  EXPECT_EQ(random_token(random, 32)->size(), 43u);
  EXPECT_EQ(random_token(random, 16)->size(), 22u);
  auto big = random_token(random, 600);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 800u);
  EXPECT_EQ(random.largest_request, 256u);
  // Every character must come from the URL-safe alphabet, so tokens can go into a query string
  // unescaped.
  EXPECT_TRUE(std::all_of(big->begin(), big->end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }));
  random.fail = true;
  const auto failed = random_token(random, 32);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "unavailable");
}

// Fixture for the start and cancel commands against a fresh AppState built from default settings.
class StartSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.context.manage_state(std::make_shared<AppState>(load_settings(std::nullopt), ParsedShortcut{}));
  }
  // answer is captured by reference, so this helper relies on the command answering before
  // dispatch_command returns; otherwise it returns an answer that was never set.
  CommandResult call(const char* name, std::string args) {
    CommandResult answer;
    CommandCall c{name, std::move(args), nullptr, [&](CommandResult r) { answer = std::move(r); }};
    dispatch_command(app_.context, c);
    return answer;
  }
  // Returns the pending sign-in by value, so later commands do not change what a test holds.
  std::optional<PendingSignIn> pending() { return app_.context.state().pending_sign_in.snapshot(); }

  // Members are built in declaration order, so capture starts before app_ is built and lasts until
  // after app_ is destroyed.
  testing::LogCapture log_;
  testing::TestApp app_;
};

// With again true the verifier, state and start time are kept and only signup is updated, yet
// every start opens the page. With again false a new pair is drawn, and cancel clears it,
// answering null even when nothing is pending.
TEST_F(StartSignInTest, AgainKeepsThePairAndStartTimeWhileEveryStartOpensThePage) {
  ASSERT_EQ(call("start_sign_in", R"({"signup":false,"again":true})"), CommandResult("null"));
  const auto first = pending();
  ASSERT_TRUE(first);
  // Lengths of random_token with 32 and 16 bytes.
  EXPECT_EQ(first->verifier.size(), 43u);
  EXPECT_EQ(first->state.size(), 22u);

  ASSERT_EQ(call("start_sign_in", R"({"signup":true,"again":true})"), CommandResult("null"));
  const auto second = pending();
  EXPECT_EQ(second->verifier, first->verifier);
  EXPECT_EQ(second->state, first->state);
  EXPECT_EQ(second->started_at, first->started_at);
  EXPECT_TRUE(second->signup);

  // The page address carries only the challenge derived from the verifier, never the verifier
  // itself; a sign-up adds "&signup=1".
  const std::string base = std::string(build_api_base()) + "/dictation/sign-in?challenge=" +
                           code_challenge(first->verifier) + "&state=" + first->state;
  EXPECT_EQ(app_.launcher.urls, (std::vector<std::string>{base, base + "&signup=1"}));
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"sign in: browser opened", "sign in: browser opened for sign-up"}));

  ASSERT_EQ(call("start_sign_in", R"({"signup":false,"again":false})"), CommandResult("null"));
  EXPECT_NE(pending()->verifier, first->verifier);
  EXPECT_NE(pending()->state, first->state);

  EXPECT_EQ(call("cancel_sign_in", "{}"), CommandResult("null"));
  EXPECT_FALSE(pending());
  EXPECT_EQ(call("cancel_sign_in", "{}"), CommandResult("null"));
}

// A failed draw answers "unavailable" and leaves the earlier pending sign-in, its signup flag, the
// opened URLs and the log exactly as they were.
TEST_F(StartSignInTest, AFailingRandomSourceChangesNothing) {
  ASSERT_EQ(call("start_sign_in", R"({"signup":false,"again":false})"), CommandResult("null"));
  const auto before = pending();
  app_.random.fail = true;
  EXPECT_EQ(call("start_sign_in", R"({"signup":true,"again":false})"), CommandResult(std::unexpected("unavailable")));
  EXPECT_EQ(pending()->verifier, before->verifier);
  EXPECT_FALSE(pending()->signup);
  EXPECT_EQ(app_.launcher.urls.size(), 1u);
  EXPECT_EQ(log_.lines().size(), 1u);
  // With the source still failing, a start without "again" also answers an error.
  EXPECT_FALSE(call("start_sign_in", R"({"signup":false})").has_value());
}

// When the launcher cannot open a URL, the error carries "browser_unavailable:" followed by the
// page address so the page can show it. The launcher still records the attempt, and the pending
// pair is kept for a later retry.
TEST_F(StartSignInTest, WithoutABrowserTheAddressGoesToThePageAndTheSignInStaysPending) {
  app_.launcher.opens_urls = false;
  const auto failed = call("start_sign_in", R"({"signup":true,"again":false})");
  const auto started = pending();
  ASSERT_TRUE(started);
  const std::string address = std::string(build_api_base()) + "/dictation/sign-in?challenge=" +
                              code_challenge(started->verifier) + "&state=" + started->state + "&signup=1";
  EXPECT_EQ(failed, CommandResult(std::unexpected("browser_unavailable:" + address)));
  EXPECT_EQ(app_.launcher.urls, std::vector<std::string>{address});
  // Said in the log without the address; the verifier is nowhere.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"sign in: no browser opened for sign-up"});
  // The verifier must not leak through the error text, which carries the address.
  EXPECT_EQ(failed.error().find(started->verifier), std::string::npos);

  // The same sign-in opens once a browser is there.
  app_.launcher.opens_urls = true;
  // again true reuses the kept pair, so the second opening is the same address.
  ASSERT_EQ(call("start_sign_in", R"({"signup":true,"again":true})"), CommandResult("null"));
  EXPECT_EQ(pending()->state, started->state);
  EXPECT_EQ(app_.launcher.urls, (std::vector<std::string>{address, address}));
  EXPECT_EQ(log_.lines().back(), "sign in: browser opened for sign-up");
}

// Trims white space, including no-break and ideographic spaces, and cuts to 80 characters rather
// than bytes. Empty input, input that is only white space, or invalid UTF-8 all fall back to
// "Computer".
TEST(DeviceName, TrimsWhiteSpaceCutsAt80CharactersAndFallsBack) {
  EXPECT_EQ(normalize_device_name("  Ana’s MacBook\n"), "Ana’s MacBook");
  EXPECT_EQ(normalize_device_name("\u00a0\u3000B\u00fcro\t"), "Büro");  // no-break and ideographic spaces
  EXPECT_EQ(normalize_device_name(std::string(100, 'x')), std::string(80, 'x'));
  std::string accented;
  for (int i = 0; i < 90; ++i) accented += "é";
  // 90 two-byte characters are cut to 80, which is 160 bytes, so the cut never splits a character.
  EXPECT_EQ(normalize_device_name(accented).size(), 160u);  // 80 characters of two bytes
  EXPECT_EQ(normalize_device_name(""), "Computer");
  EXPECT_EQ(normalize_device_name(" \n "), "Computer");
  EXPECT_EQ(normalize_device_name("bad \xff name"), "Computer");
}

TEST(CodeExchange, RequestBodyIsCompactOrderedAndKeepsUtf8) {
  EXPECT_EQ(exchange_request_body("c0de", "Ana’s \"Mac\"", "v"),
            R"({"code":"c0de","device":"Ana’s \"Mac\"","verifier":"v"})");
}

// Transport errors and unlisted statuses are "unavailable", even a 500 with a good body. 400, 401,
// 403 and 429 each have their own class. A 2xx needs a JSON object with string secret and email,
// and extra fields are ignored.
TEST(CodeExchange, ClassifiesEveryAnswer) {
  using Answer = std::expected<HttpResponse, std::string>;
  struct Case {
    Answer answer;
    const char* outcome;  // "ok" or the error class
  };
  const Case cases[] = {
      {HttpResponse{200, R"({"secret":"k","email":"a@b.c","extra":1})"}, "ok"},
      {HttpResponse{201, R"({"secret":"k","email":"a@b.c"})"}, "ok"},
      {std::unexpected(std::string("Could not resolve host")), "unavailable"},
      {HttpResponse{400, ""}, "expired"},
      {HttpResponse{401, ""}, "invalid_credentials"},
      {HttpResponse{403, ""}, "forbidden"},
      {HttpResponse{429, ""}, "rate_limited"},
      {HttpResponse{500, R"({"secret":"k","email":"a@b.c"})"}, "unavailable"},
      {HttpResponse{404, ""}, "unavailable"},
      {HttpResponse{200, "not json"}, "unavailable"},
      {HttpResponse{200, R"({"secret":"k"})"}, "unavailable"},
      {HttpResponse{200, R"({"secret":5,"email":"a@b.c"})"}, "unavailable"},
      {HttpResponse{200, R"(["k","a@b.c"])"}, "unavailable"},
  };
  for (const auto& c : cases) {
    auto outcome = classify_exchange(c.answer);
    // A success is turned into "ok" so both kinds of outcome compare against one string column.
    EXPECT_EQ(outcome ? std::string("ok") : outcome.error(), c.outcome);
  }
  auto ok = classify_exchange(HttpResponse{200, R"({"secret":"key-1","email":"ana@example.com"})"});
  EXPECT_EQ(ok->secret, "key-1");
  EXPECT_EQ(ok->email, "ana@example.com");
}

// Any parsable JSON in a 200 passes through unchanged: an object, an array or a bare number.
// Unlike the exchange, 400 here is "unavailable", as are bad JSON, 5xx and transport errors.
TEST(Usage, ClassifiesEveryAnswerAndPassesAnyJsonThrough) {
  using Answer = std::expected<HttpResponse, std::string>;
  struct Case {
    Answer answer;
    std::expected<Json, std::string> expected;
  };
  const Case cases[] = {
      {HttpResponse{200, R"({"free_seconds_per_day":600,"free_seconds_left_today":12})"},
       Json{{"free_seconds_per_day", 600}, {"free_seconds_left_today", 12}}},
      {HttpResponse{200, "[1,2]"}, Json{1, 2}},
      {HttpResponse{200, "7"}, Json(7)},
      {HttpResponse{200, "nope"}, std::unexpected(std::string("unavailable"))},
      {HttpResponse{400, "{}"}, std::unexpected(std::string("unavailable"))},
      {HttpResponse{401, ""}, std::unexpected(std::string("invalid_credentials"))},
      {HttpResponse{403, ""}, std::unexpected(std::string("forbidden"))},
      {HttpResponse{429, ""}, std::unexpected(std::string("rate_limited"))},
      {HttpResponse{503, ""}, std::unexpected(std::string("unavailable"))},
      {std::unexpected(std::string("timeout")), std::unexpected(std::string("unavailable"))},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_usage(c.answer), c.expected);
}

using testing::eventually;

// The account over the fakes; the tests that need the service add the stand-in.
class AccountTest : public ::testing::Test {
 protected:
  // Every test in this fixture starts with a fresh state and both pages listening, so sign-in
  // events reach them at once.
  void SetUp() override {
    app_.context.manage_state(std::make_shared<AppState>(load_settings(std::nullopt), ParsedShortcut{}));
    // Both pages have loaded and listen, as for most of a run.
    for (const auto& page : {app_.shell.setup, app_.shell.settings}) {
      // Each page says it listens through the command, as the page would; call_command passes the
      // window as the caller.
      ASSERT_EQ(testing::call_command(app_, "sign_in_listening", "{}", page), CommandResult("null"));
    }
  }
  AppState& state() { return app_.context.state(); }

  // Dispatches a command and waits for its answer, from the main thread or the runtime.
  CommandResult call(std::string name, std::string args = "{}") {
    std::promise<CommandResult> answered;
    CommandCall c{std::move(name), std::move(args), nullptr,
                  [&](CommandResult r) { answered.set_value(std::move(r)); }};
    EXPECT_TRUE(dispatch_command(app_.context, c));
    auto answer = answered.get_future();
    EXPECT_EQ(answer.wait_for(20s), std::future_status::ready);
    return answer.get();
  }

  // The exchange writes the keychain from another thread, so each read and write holds the fake's
  // mutex; items are keyed by service and account.
  void store(std::string_view account, std::string data) {
    std::lock_guard lock(app_.keychain.mutex);
    app_.keychain.items[{std::string(KEYCHAIN_SERVICE), std::string(account)}] = std::move(data);
  }
  std::optional<std::string> stored(std::string_view account) {
    std::lock_guard lock(app_.keychain.mutex);
    auto it = app_.keychain.items.find({std::string(KEYCHAIN_SERVICE), std::string(account)});
    if (it == app_.keychain.items.end()) return std::nullopt;
    return it->second;
  }

  // Returns a copy taken under the lock, so the caller can scan it while the window keeps
  // recording.
  std::vector<std::string> window_requests(testing::FakeWindow& window) {
    std::lock_guard lock(window.mutex);
    return window.requests;
  }
  // The exchange runs on the blocking pool and brings the setup window forward last; the
  // test waits for that so no work is left running when the application goes.
  bool setup_window_shown(std::size_t times) {
    return eventually([&] {
      const auto requests = window_requests(*app_.shell.setup);
      return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), "set_focus")) >= times;
    });
  }

  std::optional<PendingSignIn> pending() { return state().pending_sign_in.snapshot(); }
  // Puts in a pending sign-in with kState, so a link built from kState matches it until it is an
  // hour old.
  void set_pending(std::chrono::steady_clock::time_point started_at) {
    state().pending_sign_in.with([&](std::optional<PendingSignIn>& p) {
      p = PendingSignIn{std::string(43, 'v'), kState, started_at, false};
    });
  }

  testing::LogCapture log_;
  testing::TestApp app_;
};

// One event sent to the setup page, then to the settings page, in the order emitted() reports
// them.
std::vector<testing::EmittedEvent> to_setup_and_settings(const std::string& event, const std::string& payload) {
  return {{"setup", event, payload}, {"settings", event, payload}};
}

// Each malformed link, including one with another scheme, adds exactly one log line. It sends no
// event, makes no window request and changes no policy, and the pending sign-in keeps its start
// time.
TEST_F(AccountTest, InvalidLinksAreDroppedWithALogLineAndNothingElse) {
  const auto start = std::chrono::steady_clock::now();
  set_pending(start);
  for (const std::string& text : {link("//?code=" + kCode + "&state=" + kState),
                                  link("?code=" + std::string(42, 'C') + "&state=" + kState),
                                  link("?code=" + kCode.substr(0, 40) + "%41&state=" + kState),
                                  link("?code=" + kCode + "&state=" + kState + "&"), std::string("file:///tmp/x")}) {
    handle_sign_in_link(app_.context, text);
  }
  EXPECT_EQ(log_.lines(), std::vector<std::string>(5, "sign in: malformed link dropped"));
  EXPECT_TRUE(app_.shell.emitted().empty());
  EXPECT_TRUE(window_requests(*app_.shell.setup).empty());
  EXPECT_TRUE(app_.shell.policies.empty());
  ASSERT_TRUE(pending());
  EXPECT_EQ(pending()->started_at, start);
}

// A well-formed link is stale when nothing is pending, the state differs, or the pending sign-in
// is 3600 s old. Stale links send "stale" to both pages and bring the setup window forward, but
// leave whatever was pending in place.
TEST_F(AccountTest, ALinkThatMatchesNoCurrentSignInIsStaleAndLeavesThePendingOneInPlace) {
  const auto now = std::chrono::steady_clock::now();
  std::string other_state = kState;
  other_state[0] = 'S';
  struct Case {
    const char* name;
    std::optional<std::chrono::steady_clock::time_point> started_at;  // none: nothing pending
    std::string state;
  };
  const Case cases[] = {
      {"nothing pending", std::nullopt, kState},
      {"another state", now, other_state},
      {"an hour old", now - 3600s, kState},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty pending slot and cleared events and requests, so the
    // expectations see only that case.
    state().pending_sign_in.with([](std::optional<PendingSignIn>& p) { p.reset(); });
    if (c.started_at) set_pending(*c.started_at);
    const auto before = pending();
    app_.shell.events.clear();
    app_.shell.setup->requests.clear();

    handle_sign_in_link(app_.context, link("?code=" + kCode + "&state=" + c.state));

    EXPECT_EQ(app_.shell.emitted(), to_setup_and_settings("sign-in", R"("stale")")) << c.name;
    EXPECT_EQ(window_requests(*app_.shell.setup), (std::vector<std::string>{"show", "unminimize", "set_focus"}))
        << c.name;
    EXPECT_EQ(pending().has_value(), before.has_value()) << c.name;
    if (before) {
      EXPECT_EQ(pending()->started_at, before->started_at) << c.name;
    }
  }
  EXPECT_EQ(log_.lines(), std::vector<std::string>(3, "sign in: link for no current sign-in"));
}

// While no page listens, an event is kept instead of sent, and a newer event replaces the kept
// one. A page gets the kept event when it first says it listens, but not when it says so again.
TEST_F(AccountTest, ASignInEventWaitsForAPageThatDoesNotListenYetAndOnlyTheNewestIsKept) {
  // Both pages load anew, as at a launch with a link: they listen to nothing yet.
  forget_sign_in_listener(app_.context, "setup");
  forget_sign_in_listener(app_.context, "settings");
  handle_sign_in_link(app_.context, link("?code=" + kCode + "&state=" + kState));
  // The second stale link replaces the first kept event, so only one "stale" is delivered later.
  handle_sign_in_link(app_.context, link("?code=" + kCode + "&state=" + kState));
  EXPECT_TRUE(app_.shell.emitted("sign-in").empty());
  EXPECT_EQ(log_.lines(), std::vector<std::string>(2, "sign in: link for no current sign-in"));

  auto listening = [&](const std::shared_ptr<testing::FakeWindow>& page) {
    return testing::call_command(app_, "sign_in_listening", "{}", page);
  };
  // The settings page says it listens: it is sent what it missed, once.
  ASSERT_EQ(listening(app_.shell.settings), CommandResult("null"));
  ASSERT_EQ(listening(app_.shell.settings), CommandResult("null"));
  std::vector<testing::EmittedEvent> expected = {{"settings", "sign-in", R"("stale")"}};
  EXPECT_EQ(app_.shell.emitted("sign-in"), expected);

  // A later event reaches the listening page at once and replaces the one kept for the other.
  emit_sign_in_event(app_.context, "expired");
  expected.push_back({"settings", "sign-in", R"("expired")"});
  EXPECT_EQ(app_.shell.emitted("sign-in"), expected);
  ASSERT_EQ(listening(app_.shell.setup), CommandResult("null"));
  expected.push_back({"setup", "sign-in", R"("expired")"});
  EXPECT_EQ(app_.shell.emitted("sign-in"), expected);

  // The widget hears nothing of sign-ins, and saying it listens changes nothing.
  ASSERT_EQ(listening(app_.shell.widget), CommandResult("null"));
  emit_sign_in_event(app_.context, "rate_limited");
  expected.push_back({"setup", "sign-in", R"("rate_limited")"});
  expected.push_back({"settings", "sign-in", R"("rate_limited")"});
  EXPECT_EQ(app_.shell.emitted("sign-in"), expected);
}

// Moving started_at back an hour and then starting again with again true keeps the old start time.
// The link is therefore stale and the pending pair is not cleared.
TEST_F(AccountTest, ARetryDoesNotRenewAnExpiredSignIn) {
  ASSERT_EQ(call("start_sign_in", R"({"signup":false,"again":false})"), CommandResult("null"));
  state().pending_sign_in.with([](std::optional<PendingSignIn>& p) { p->started_at -= 3600s; });
  ASSERT_EQ(call("start_sign_in", R"({"signup":true,"again":true})"), CommandResult("null"));
  const auto expired = pending();
  handle_sign_in_link(app_.context, link("?code=" + kCode + "&state=" + expired->state));
  EXPECT_EQ(app_.shell.emitted(), to_setup_and_settings("sign-in", R"("stale")"));
  EXPECT_EQ(pending()->verifier, expired->verifier);
}

// The fetched page redirects to the return link, as a browser would. The first link removes the
// pending sign-in at once and exchanges its code in the background. The duplicate finds nothing
// and is reported stale. The key is stored before the address, and the cached key is cleared.
TEST_F(AccountTest, AMatchingLinkIsTakenOutExchangedOnceAndStoresTheKeyThenTheAddress) {
  testing::StandIn stand_in;
  app_.device_name.name = "  Ana\u2019s \"Work\" Laptop\n";
  store(kApiKeyAccount, "sk-old");
  state().api_key.with([](std::optional<std::string>& key) { key = "sk-old"; });

  ASSERT_EQ(call("start_sign_in", R"({"signup":false,"again":false})"), CommandResult("null"));
  const auto started = pending();
  // The first URL the launcher opened is the page address built by start_sign_in.
  const auto page = stand_in.fetch(app_.launcher.urls.at(0));
  ASSERT_EQ(page.status, 302u);
  const std::string return_link = page.location;
  ASSERT_TRUE(return_link.starts_with("tervo-dictation://signed-in?code="));

  // The first link takes the sign-in out before the exchange; the second finds nothing.
  handle_sign_in_link(app_.context, return_link);
  EXPECT_FALSE(pending());
  handle_sign_in_link(app_.context, return_link);
  // Two focus requests: one from the stale duplicate and one when the exchange finishes.
  ASSERT_TRUE(setup_window_shown(2));
  ASSERT_TRUE(eventually([&] { return !app_.shell.emitted("account-changed").empty(); }));

  const auto keys = stand_in.account->keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(stored(kApiKeyAccount), keys[0]);
  EXPECT_EQ(stored(kEmailAccount), "dev@tervo.test");
  // The cached key is cleared, so the next dictation reads the new key.
  EXPECT_EQ(state().api_key.snapshot(), std::nullopt);  // the next dictation reads the new key
  EXPECT_EQ(app_.shell.emitted("account-changed"), to_setup_and_settings("account-changed", R"("signed-in")"));
  EXPECT_EQ(app_.shell.emitted("sign-in"), to_setup_and_settings("sign-in", R"("stale")"));
  const auto lines = log_.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "sign in: ok"), 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "sign in: link for no current sign-in"), 1);

  const auto exchanges = stand_in.account->requests(dev::kExchangeEndpoint);
  ASSERT_EQ(exchanges.size(), 1u);
  const auto code = parse_sign_in_link(return_link)->code;
  // The body sends the trimmed device name and the verifier from the start, never the one from the
  // link, which carries none.
  EXPECT_EQ(exchanges[0].body, exchange_request_body(code, "Ana\u2019s \"Work\" Laptop", started->verifier));
  EXPECT_EQ(exchanges[0].headers.at("content-type"), "application/json");
  EXPECT_FALSE(exchanges[0].headers.contains("authorization"));
}

// A refused keychain write ends the sign-in with "keychain" on both pages, and the cached key
// stays as it was. A refused key leaves nothing stored, while a refused address leaves the key
// that was already written.
TEST_F(AccountTest, AKeychainThatRefusesAWriteEndsTheSignInWithKeychain) {
  testing::StandIn stand_in;
  struct Case {
    std::string_view refused;
    bool key_stays;
  };
  // The key goes first, so a refused address leaves the key stored; a refused key stops there.
  for (const Case& c : {Case{kApiKeyAccount, false}, Case{kEmailAccount, true}}) {
    {
      std::lock_guard lock(app_.keychain.mutex);
      app_.keychain.items.clear();
      app_.keychain.refused_writes = {std::string(c.refused)};
    }
    {
      std::lock_guard lock(app_.shell.mutex);
      app_.shell.events.clear();
    }
    // Setting the cached key each round shows that a failed store never clears it.
    state().api_key.with([](std::optional<std::string>& key) { key = "sk-cached"; });
    const auto requests = window_requests(*app_.shell.setup);
    // Focus requests from earlier rounds are counted, so the wait below looks for exactly one
    // more.
    const auto shown = std::count(requests.begin(), requests.end(), "set_focus");
    ASSERT_EQ(call("start_sign_in", R"({"signup":false,"again":false})"), CommandResult("null"));
    handle_sign_in_link(app_.context, stand_in.fetch(app_.launcher.urls.back()).location);
    ASSERT_TRUE(setup_window_shown(static_cast<std::size_t>(shown) + 1));

    EXPECT_EQ(app_.shell.emitted(), to_setup_and_settings("sign-in", R"("keychain")")) << c.refused;
    EXPECT_EQ(stored(kApiKeyAccount).has_value(), c.key_stays) << c.refused;
    EXPECT_FALSE(stored(kEmailAccount)) << c.refused;
    EXPECT_EQ(state().api_key.snapshot(), "sk-cached") << c.refused;
  }
  const auto lines = log_.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "sign in: keychain"), 2);
}

// With no account key stored, usage answers "signed_out" without a request. Sign-out sends no
// revoke, forgets the address and the cached key, keeps the developer key, logs one line and emits
// no event.
TEST_F(AccountTest, WithoutAStoredKeyUsageIsSignedOutAndSignOutOnlyForgets) {
  testing::StandIn stand_in;
  store(kEmailAccount, "ana@example.com");
  store(kDevApiKeyAccount, "sk-dev");
  state().api_key.with([](std::optional<std::string>& key) { key = "sk-dev"; });

  EXPECT_EQ(call("dictation_usage"), CommandResult(std::unexpected("signed_out")));
  EXPECT_EQ(call("sign_out"), CommandResult("null"));
  EXPECT_TRUE(stand_in.account->requests().empty()) << "nothing to revoke and no usage to ask for";
  EXPECT_FALSE(stored(kEmailAccount));
  EXPECT_EQ(stored(kDevApiKeyAccount), "sk-dev");  // never the account's, never forgotten
  EXPECT_EQ(state().api_key.snapshot(), std::nullopt);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"signed out"});
  EXPECT_TRUE(app_.shell.emitted().empty());
}

// Usage and revoke both send the stored key as a Bearer token. The service's usage JSON is the
// answer, and the account is forgotten even when revoke returns 500.
TEST_F(AccountTest, UsageAndSignOutSendTheStoredKeyAndForgetItWhateverTheServiceSays) {
  testing::StandIn stand_in;
  store(kApiKeyAccount, "sk-live");
  store(kEmailAccount, "ana@example.com");
  stand_in.account->add_key("sk-live");

  EXPECT_EQ(call("dictation_usage"), CommandResult(R"({"free_seconds_left_today":420,"free_seconds_per_day":600})"));
  // The revoke endpoint is made to answer 500, to show that sign-out ignores the outcome.
  stand_in.account->set_reply(dev::kRevokeEndpoint, dev::HttpReply{500, "application/json", "{}", {}});
  EXPECT_EQ(call("sign_out"), CommandResult("null"));

  // Sign-out waits for the service only a while: on a slow machine the request may still be on
  // its way.
  EXPECT_TRUE(eventually([&] { return stand_in.account->requests().size() == 2; }));
  const auto requests = stand_in.account->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /v2/dictation/usage");
  EXPECT_EQ(requests[1].method + " " + requests[1].target, "DELETE /v1/me/dictation-key");
  for (const auto& r : requests) EXPECT_EQ(r.headers.at("authorization"), "Bearer sk-live");
  EXPECT_FALSE(stored(kApiKeyAccount));
  EXPECT_FALSE(stored(kEmailAccount));
  EXPECT_EQ(call("account_email"), CommandResult("null"));
  EXPECT_EQ(call("dictation_usage"), CommandResult(std::unexpected("signed_out")));
}

// Opens the credit-packs page under the API base in the browser and logs nothing.
TEST_F(AccountTest, CreditPacksOpenInTheBrowser) {
  EXPECT_EQ(call("open_credit_packs"), CommandResult("null"));
  EXPECT_EQ(app_.launcher.urls, std::vector<std::string>{std::string(build_api_base()) + "/credit-packs"});
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
}  // namespace tervo
