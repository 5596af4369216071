#include "account/sign_in.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "settings/settings.h"
#include "test_app.h"

using namespace std::chrono_literals;

namespace tervo {
namespace {

const std::string kCode(43, 'C');
const std::string kState(22, 's');

std::string link(std::string_view rest) { return "tervo-dictation://signed-in" + std::string(rest); }

TEST(SignInLink, ParsesTheRawQueryByTheRules) {
  const std::string code2 = "abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE";
  struct Case {
    std::string text;
    std::optional<SignInLink> expected;
  };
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
  for (const auto& c : cases) EXPECT_EQ(parse_sign_in_link(c.text), c.expected) << c.text;
}

TEST(SignInLink, MatchesTheStateByteForByteWithinAnHour) {
  const auto start = std::chrono::steady_clock::now();
  const PendingSignIn pending{"verifier", kState, start, false};
  const auto good = link("?code=" + kCode + "&state=" + kState);
  EXPECT_EQ(match_sign_in_link(pending, good, start), kCode);
  EXPECT_EQ(match_sign_in_link(pending, good, start + 3599s), kCode);
  EXPECT_EQ(match_sign_in_link(pending, good, start + 3600s), std::nullopt);
  EXPECT_EQ(match_sign_in_link(pending, good, start - 5s), kCode);  // a clock reading earlier counts as zero
  std::string other_state = kState;
  other_state.back() = 'S';
  EXPECT_EQ(match_sign_in_link(pending, link("?code=" + kCode + "&state=" + other_state), start), std::nullopt);
}

TEST(SignInCrypto, Base64UrlAndTheS256Challenge) {
  auto b64 = [](std::string_view s) {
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

TEST(SignInCrypto, RandomTokensHaveTheirLengthsAndDrawInChunksOfAtMost256) {
  testing::FakeRandomSource random;
  EXPECT_EQ(random_token(random, 32)->size(), 43u);
  EXPECT_EQ(random_token(random, 16)->size(), 22u);
  auto big = random_token(random, 600);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 800u);
  EXPECT_EQ(random.largest_request, 256u);
  EXPECT_TRUE(std::all_of(big->begin(), big->end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }));
  random.fail = true;
  const auto failed = random_token(random, 32);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "unavailable");
}

class StartSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.context.manage_state(std::make_shared<AppState>(load_settings(std::nullopt), ParsedShortcut{}));
  }
  CommandResult call(const char* name, std::string args) {
    CommandResult answer;
    CommandCall c{name, std::move(args), nullptr, [&](CommandResult r) { answer = std::move(r); }};
    dispatch_command(app_.context, c);
    return answer;
  }
  std::optional<PendingSignIn> pending() { return app_.context.state().pending_sign_in.snapshot(); }

  testing::LogCapture log_;
  testing::TestApp app_;
};

TEST_F(StartSignInTest, AgainKeepsThePairAndStartTimeWhileEveryStartOpensThePage) {
  ASSERT_EQ(call("start_sign_in", R"({"signup":false,"again":true})"), CommandResult("null"));
  const auto first = pending();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->verifier.size(), 43u);
  EXPECT_EQ(first->state.size(), 22u);

  ASSERT_EQ(call("start_sign_in", R"({"signup":true,"again":true})"), CommandResult("null"));
  const auto second = pending();
  EXPECT_EQ(second->verifier, first->verifier);
  EXPECT_EQ(second->state, first->state);
  EXPECT_EQ(second->started_at, first->started_at);
  EXPECT_TRUE(second->signup);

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

TEST_F(StartSignInTest, AFailingRandomSourceChangesNothing) {
  ASSERT_EQ(call("start_sign_in", R"({"signup":false,"again":false})"), CommandResult("null"));
  const auto before = pending();
  app_.random.fail = true;
  EXPECT_EQ(call("start_sign_in", R"({"signup":true,"again":false})"), CommandResult(std::unexpected("unavailable")));
  EXPECT_EQ(pending()->verifier, before->verifier);
  EXPECT_FALSE(pending()->signup);
  EXPECT_EQ(app_.launcher.urls.size(), 1u);
  EXPECT_EQ(log_.lines().size(), 1u);
  EXPECT_FALSE(call("start_sign_in", R"({"signup":false})").has_value());
}

TEST(DeviceName, TrimsWhiteSpaceCutsAt80CharactersAndFallsBack) {
  EXPECT_EQ(normalize_device_name("  Ana’s MacBook\n"), "Ana’s MacBook");
  EXPECT_EQ(normalize_device_name("\u00a0\u3000B\u00fcro\t"), "Büro");  // no-break and ideographic spaces
  EXPECT_EQ(normalize_device_name(std::string(100, 'x')), std::string(80, 'x'));
  std::string accented;
  for (int i = 0; i < 90; ++i) accented += "é";
  EXPECT_EQ(normalize_device_name(accented).size(), 160u);  // 80 characters of two bytes
  EXPECT_EQ(normalize_device_name(""), "Computer");
  EXPECT_EQ(normalize_device_name(" \n "), "Computer");
  EXPECT_EQ(normalize_device_name("bad \xff name"), "Computer");
}

TEST(CodeExchange, RequestBodyIsCompactOrderedAndKeepsUtf8) {
  EXPECT_EQ(exchange_request_body("c0de", "Ana’s \"Mac\"", "v"),
            R"({"code":"c0de","device":"Ana’s \"Mac\"","verifier":"v"})");
}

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
    EXPECT_EQ(outcome ? std::string("ok") : outcome.error(), c.outcome);
  }
  auto ok = classify_exchange(HttpResponse{200, R"({"secret":"key-1","email":"ana@example.com"})"});
  EXPECT_EQ(ok->secret, "key-1");
  EXPECT_EQ(ok->email, "ana@example.com");
}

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

}  // namespace
}  // namespace tervo
