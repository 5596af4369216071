// A whole sign-in with the real executable (its test build) in the private desktop session:
// the setup page starts it, the desktop's browser (a recording handler) is given the sign-in
// page, the stand-in service sends the browser back to the return link, and a second launch
// of the executable with that link hands it to the running one, which exchanges the code over
// TLS and stores the key in the session's keyring. No secret may reach the log or the output.

// Before the X11 headers of app_under_test.h, whose macros clash with the stand-in's names.
#include "stand_in.h"
//
#include <gtest/gtest.h>

#include <cstdlib>

#include "account/sign_in.h"
#include "app_under_test.h"
#include "processes.h"
#include "support/accessibility.h"
#include "support/browsers.h"

namespace tervo::testing {
namespace {

std::optional<std::string> secret_tool_lookup(std::string_view account) {
  const auto r = run_shell("secret-tool lookup service io.tervo.dictation username " + std::string(account));
  if (r.status != 0) return std::nullopt;
  return r.out;
}

fs::path session_dir(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr)
    throw std::runtime_error(std::string(variable) + " is not set: run inside scripts/desktop-session");
  return value;
}

// The application under test with the stand-in as its service and a browser that only writes
// down the addresses it is asked to open.
class SignInApp : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path data = session_dir("XDG_DATA_HOME");
    opened_ = app_.home() / "browser-opened.txt";
    write_file(data / "record-url", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_.string() + "'\n");
    fs::permissions(data / "record-url", fs::perms::owner_all);
    write_file(data / "applications/record-url.desktop",
               "[Desktop Entry]\nType=Application\nName=Record URL\nExec=" + (data / "record-url").string() +
                   " %u\nMimeType=x-scheme-handler/https;\n");
    // The application's configuration home is its own home's (the session's is unset for it).
    write_file(app_.home() / ".config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=record-url.desktop\n");
    app_.environment["TERVO_TEST_API_BASE"] = stand_in_.service->api_base();
    app_.environment["SSL_CERT_FILE"] = stand_in_.ca_file.string();
  }

  std::vector<std::string> opened() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(opened_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The page records the account events it receives from now on.
  void record_events(const std::string& label) {
    app_.eval(label, R"(
      window.__accountEvents = [];
      for (const name of ['sign-in', 'account-changed']) {
        await window.__TERVO_IPC__.listen(name, (payload) => window.__accountEvents.push([name, payload]));
      }
      return true)");
  }
  Json events_of(const std::string& label) { return app_.eval(label, "return window.__accountEvents"); }

  Json invoke(const std::string& command, const std::string& args = "{}") {
    return app_.eval("setup", "try { return {ok: await window.__TERVO_IPC__.invoke('" + command + "', " + args +
                                  ")}; } catch (e) { return {error: e}; }");
  }

  // Starts a dictation from the page, waits for its connection to the service and ends it;
  // answers the Authorization field the connection carried.
  std::string key_of_next_dictation() {
    const std::size_t before = stand_in_.service->streams().size();
    const Json started = invoke("start_capture", "{output: 'native'}");
    EXPECT_TRUE(started.contains("ok")) << started;
    const bool connected = eventually([&] { return stand_in_.service->streams().size() > before; });
    EXPECT_EQ(invoke("cancel_capture"), Json({{"ok", nullptr}}));
    if (!connected) return {};
    return stand_in_.service->streams()[before].authorization;
  }

  // What the application wrote anywhere a person or another program could read it.
  std::string everything_written() {
    return read_file(app_.log_file()) + read_file(app_.home() / "first.log") + read_file(app_.home() / "again.log");
  }

  StandIn stand_in_;
  AppUnderTest app_;
  fs::path opened_;
};

TEST_F(SignInApp, ASignInThroughTheBrowserAndASecondLaunchStoresTheKeyThenSignOutForgetsIt) {
  app_.start();
  ASSERT_TRUE(eventually([&] { return app_.window("setup")["visible"] == true; }));
  ASSERT_TRUE(app_.page_ready("setup"));
  ASSERT_TRUE(app_.page_ready("settings"));
  record_events("setup");
  record_events("settings");

  // A dictation before the sign-in keeps the developer's key in the running application.
  ASSERT_EQ(run_shell("printf '%s' sk-dev-before | secret-tool store --label=dev service io.tervo.dictation "
                      "username dev-api-key")
                .status,
            0);
  EXPECT_EQ(key_of_next_dictation(), "Bearer sk-dev-before");

  ASSERT_EQ(invoke("start_sign_in", "{signup: true, again: false}"), Json({{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return opened().size() == 1; })) << read_file(opened_);
  const std::string address = opened()[0];
  const std::string page = stand_in_.service->api_base() + "/dictation/sign-in?challenge=";
  ASSERT_TRUE(address.starts_with(page)) << address;
  EXPECT_TRUE(address.ends_with("&signup=1")) << address;

  // The browser follows the page, which sends it to the return link; the desktop starts the
  // application with the link, and that launch hands it to the running one.
  const auto answer = stand_in_.fetch(address);
  ASSERT_EQ(answer.status, 302u);
  const auto link = parse_sign_in_link(answer.location);
  ASSERT_TRUE(link.has_value()) << answer.location;
  EXPECT_EQ(app_.launch_again({answer.location}), 0);

  const Json signed_in = Json::array({Json::array({"account-changed", "signed-in"})});
  ASSERT_TRUE(eventually([&] { return events_of("setup") == signed_in; })) << events_of("setup");
  EXPECT_TRUE(eventually([&] { return events_of("settings") == signed_in; })) << events_of("settings");

  const auto keys = stand_in_.account->keys();
  ASSERT_EQ(keys.size(), 1u);
  const std::string key = keys[0];
  EXPECT_EQ(secret_tool_lookup("dictation-key"), key);
  EXPECT_EQ(secret_tool_lookup("dictation-email"), "dev@tervo.test");
  EXPECT_EQ(invoke("account_email"), Json({{"ok", "dev@tervo.test"}}));
  // The sign-in let go of the kept key: the next dictation reads the new one.
  EXPECT_EQ(key_of_next_dictation(), "Bearer " + key);

  // The service checked the verifier against the challenge the page was given.
  const auto issued = stand_in_.account->issued_codes();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_TRUE(issued[0].used);
  EXPECT_TRUE(issued[0].signup);
  EXPECT_EQ(issued[0].code, link->code);
  const auto exchanges = stand_in_.account->requests(dev::kExchangeEndpoint);
  ASSERT_EQ(exchanges.size(), 1u);
  const Json body = Json::parse(exchanges[0].body);
  const std::string verifier = body.at("verifier");
  EXPECT_EQ(dev::s256_challenge(verifier), issued[0].challenge);
  EXPECT_FALSE(body.at("device").get<std::string>().empty());

  EXPECT_EQ(invoke("dictation_usage"),
            Json({{"ok", {{"free_seconds_per_day", 600}, {"free_seconds_left_today", 420}}}}));
  // The browser hands the same return link over once more: stale, while signed in.
  EXPECT_EQ(app_.launch_again({answer.location}), 0);
  const Json then_stale = Json::array({signed_in[0], Json::array({"sign-in", "stale"})});
  EXPECT_TRUE(eventually([&] { return events_of("settings") == then_stale; })) << events_of("settings");

  // Signed out from the settings page, its account line says what a signed-out line says, not
  // that warning.
  ASSERT_TRUE(eventually([&] {
    return app_.eval("settings", "return document.getElementById('signed-in').hidden") == false;
  }));
  app_.eval("settings", "document.getElementById('sign-out').click(); return true");
  const std::string account_line =
      "const line = document.getElementById('sign-in-line'); "
      "return [document.getElementById('signed-out').hidden, line.textContent, line.classList.contains('warn')]";
  const Json signed_out_line = Json::array({false, "You sign up or sign in in your browser.", false});
  EXPECT_TRUE(eventually([&] { return app_.eval("settings", account_line) == signed_out_line; }))
      << app_.eval("settings", account_line);
  // Sign-out waits for the service only a while: on a busy machine its answer may come later.
  EXPECT_TRUE(eventually([&] { return stand_in_.account->requests(dev::kRevokeEndpoint).size() == 1; }));
  const auto revocations = stand_in_.account->requests(dev::kRevokeEndpoint);
  ASSERT_EQ(revocations.size(), 1u);
  EXPECT_EQ(revocations[0].headers.at("authorization"), "Bearer " + key);
  EXPECT_TRUE(stand_in_.account->keys().empty());
  EXPECT_EQ(secret_tool_lookup("dictation-key"), std::nullopt);
  EXPECT_EQ(secret_tool_lookup("dictation-email"), std::nullopt);
  EXPECT_EQ(invoke("account_email"), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("dictation_usage"), Json({{"error", "signed_out"}}));

  const std::string log = read_file(app_.log_file());
  for (const char* line : {" sign in: browser opened for sign-up\n", " sign in: ok\n", " signed out\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
  const std::string written = everything_written();
  for (const std::string& secret : {key, verifier, link->code, std::string("Bearer")}) {
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  }
}

TEST_F(SignInApp, LinksThatFindNoSignInAreStaleAtLaunchAndLater) {
  const std::string link =
      "tervo-dictation://signed-in?code=" + std::string(43, 'c') + "&state=" + std::string(22, 's');
  app_.start({link});
  ASSERT_TRUE(eventually([&] { return app_.window("setup")["visible"] == true; }));
  EXPECT_TRUE(eventually([&] {
    return read_file(app_.log_file()).find(" sign in: link for no current sign-in\n") != std::string::npos;
  })) << read_file(app_.log_file());
  ASSERT_TRUE(app_.page_ready("setup"));
  ASSERT_TRUE(app_.page_ready("settings"));
  // The link was answered before the pages had loaded: the answer waited for them, and the
  // settings page says so.
  const Json line = Json::array({"That sign-in didn\u2019t finish. Try again.", true});
  EXPECT_TRUE(eventually([&] {
    return app_.eval("settings", "const line = document.getElementById('sign-in-line'); "
                                 "return [line.textContent, line.classList.contains('warn')]") == line;
  })) << app_.eval("settings", "return document.getElementById('sign-in-line').textContent");
  record_events("setup");
  record_events("settings");

  // A link of a later launch whose state is not the pending one's: stale, the pending
  // sign-in stays, and a wrong link is ignored altogether. (The setup page shows nothing of the
  // answer it was kept at launch, so that one may come before or after its recording starts.)
  ASSERT_EQ(invoke("start_sign_in", "{signup: false, again: false}"), Json({{"ok", nullptr}}));
  EXPECT_EQ(app_.launch_again({link, "tervo-dictation://signed-in/?code=short&state=" + std::string(22, 's')}), 0);
  const Json stale = Json::array({Json::array({"sign-in", "stale"})});
  const Json stale_twice = Json::array({Json::array({"sign-in", "stale"}), Json::array({"sign-in", "stale"})});
  EXPECT_TRUE(eventually([&] {
    const Json setup = events_of("setup");
    return (setup == stale || setup == stale_twice) && events_of("settings") == stale;
  })) << events_of("setup") << events_of("settings");
  EXPECT_TRUE(stand_in_.account->requests(dev::kExchangeEndpoint).empty());

  // The pending sign-in survived: its own link still signs in.
  ASSERT_TRUE(eventually([&] { return opened().size() == 1; }));
  EXPECT_EQ(app_.launch_again({stand_in_.fetch(opened()[0]).location}), 0);
  EXPECT_TRUE(eventually([&] { return secret_tool_lookup("dictation-key").has_value(); }));
}

TEST_F(SignInApp, WithoutABrowserTheGuideShowsTheAddressWhichStillSignsIn) {
  // A desktop where nothing opens https addresses.
  write_file(app_.home() / ".config/mimeapps.list", mimeapps_list());
  app_.start();
  ASSERT_TRUE(eventually([&] { return app_.window("setup")["visible"] == true; }));
  ASSERT_TRUE(app_.page_ready("setup"));

  // Through the guide to its account screen, and "Create a free account", as the user does.
  ASSERT_TRUE(eventually([&] {
    return app_.eval("setup", R"(
      const screen = document.querySelector('.screen.current');
      if (!screen) return false;
      if (screen.dataset.page === 'account') return true;
      screen.querySelector('#welcome-continue, [data-next]').click();
      return false;)") == true;
  }));
  app_.eval("setup", "document.getElementById('account-create').click(); return true");
  Json shown;
  ASSERT_TRUE(eventually([&] {
    shown = app_.eval("setup", R"(
      const field = document.getElementById('waiting-address');
      return {hidden: field.hidden, address: field.value,
              text: document.getElementById('waiting-text').textContent,
              spinning: getComputedStyle(document.querySelector('#account-waiting .spinner')).display !== 'none'};)");
    return shown["hidden"] == false;
  })) << shown;
  EXPECT_EQ(shown["text"], "Couldn't open a browser. Open this address in your browser to sign in:");
  EXPECT_EQ(shown["spinning"], false);
  const std::string address = shown["address"];
  EXPECT_TRUE(address.starts_with(stand_in_.service->api_base() + "/dictation/sign-in?challenge=")) << address;
  EXPECT_TRUE(opened().empty());

  // A screen reader finds the address by the sentence that introduces it, and reads it whole.
  AccessibleWindow setup(app_.pid(), "Tervo Dictation");
  const std::string sentence = "Couldn't open a browser. Open this address in your browser to sign in:";
  setup.wait_for("entry", sentence);
  EXPECT_EQ(setup.text("entry", sentence), address);
  setup.focus("entry", sentence);
  EXPECT_TRUE(setup.wait_focus("entry", sentence));

  const std::string log = read_file(app_.log_file());
  EXPECT_NE(log.find(" sign in: no browser opened for sign-up\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(" sign in: browser opened"), std::string::npos) << log;

  // The user opens the address in a browser by hand: the sign-in it belongs to completes.
  const auto answer = stand_in_.fetch(address);
  ASSERT_EQ(answer.status, 302u);
  EXPECT_EQ(app_.launch_again({answer.location}), 0);
  EXPECT_TRUE(eventually([&] { return secret_tool_lookup("dictation-key").has_value(); }));
  EXPECT_TRUE(eventually([&] {
    return app_.eval("setup", "return document.querySelector('.screen.current')?.dataset.page") == "color";
  }));

  const auto exchanges = stand_in_.account->requests(dev::kExchangeEndpoint);
  ASSERT_EQ(exchanges.size(), 1u);
  const std::string verifier = Json::parse(exchanges[0].body).at("verifier");
  EXPECT_EQ(address.find(verifier), std::string::npos);
  EXPECT_EQ(everything_written().find(verifier), std::string::npos);
}

}  // namespace
}  // namespace tervo::testing
