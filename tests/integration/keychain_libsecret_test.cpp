// The libsecret keychain against the private session's gnome-keyring, side by side with
// secret-tool, which is how developers put a key in by hand.
#include "platform/linux/keychain_libsecret.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>

#include "account/keychain.h"
#include "eventually.h"
#include "processes.h"
#include "settings/settings.h"
#include "test_app.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tervo {
namespace {

using testing::run_shell;

constexpr std::string_view kService = "io.tervo.dictation";

// Single-quoted for the shell; the tests' own texts only.
std::string quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Stores with secret-tool, the data given as printf escapes ("\\377" for a raw byte).
void secret_tool_store(std::string_view account, std::string_view printf_data) {
  const auto r = run_shell("printf " + quoted(printf_data) + " | secret-tool store --label=by-hand service " +
                           std::string(kService) + " username " + quoted(account));
  ASSERT_EQ(r.status, 0) << "secret-tool store " << account;
}

testing::CommandOutput secret_tool_lookup(std::string_view account) {
  return run_shell("secret-tool lookup service " + std::string(kService) + " username " + quoted(account));
}

// secret-tool prints one "[/org/freedesktop/secrets/...]" header per item found.
int items_found(std::string_view account) {
  const auto r = run_shell("secret-tool search --all service " + std::string(kService) + " username " +
                           quoted(account) + " 2>&1");
  int count = 0;
  for (std::size_t at = 0; (at = r.out.find("[/", at)) != std::string::npos; ++at) ++count;
  return count;
}

// The application over the real keychain, the rest faked.
class KeychainSession : public ::testing::Test {
 protected:
  Platform with_real_keychain() {
    Platform platform = app_.platform();
    platform.keychain = &keychain_;
    return platform;
  }

  testing::TestApp app_;
  LibsecretKeychain keychain_;
  Platform platform_ = with_real_keychain();
  AppContext context_{app_.shell, platform_, app_.config, app_.runtime};
};

TEST_F(KeychainSession, FindsTheKeyADeveloperStoredWithSecretTool) {
  ASSERT_EQ(KEYCHAIN_SERVICE, kService);
  secret_tool_store("dev-api-key", "sk-dev-12345");
  EXPECT_EQ(keychain_.read(kService, "dev-api-key", KeychainUnlock::Ask), "sk-dev-12345");
  EXPECT_EQ(read_keychain_text(context_, kDevApiKeyAccount), "sk-dev-12345");
  // Only a developer's key: signed out as far as the account goes.
  EXPECT_EQ(read_api_key(context_), std::nullopt);
  EXPECT_EQ(read_account_email(context_), std::nullopt);
  EXPECT_EQ(keychain_.read("other.service", "dev-api-key", KeychainUnlock::Ask),
            std::unexpected(KeychainError::NotFound));
}

TEST_F(KeychainSession, WhatItStoresSecretToolFindsExactlyAsGiven) {
  const std::string key = " sk-live \xc3\xbc\t42\n";
  ASSERT_TRUE(store_keychain_text(context_, kApiKeyAccount, key).has_value());
  const auto lookup = secret_tool_lookup("dictation-key");
  EXPECT_EQ(lookup.status, 0);
  EXPECT_EQ(lookup.out, key);

  const auto search = run_shell("secret-tool search --all service io.tervo.dictation username dictation-key 2>&1");
  EXPECT_NE(search.out.find("attribute.application = io.tervo.dictation"), std::string::npos) << search.out;
  EXPECT_NE(search.out.find("schema = org.freedesktop.Secret.Generic"), std::string::npos) << search.out;
  EXPECT_EQ(read_api_key(context_), key);
}

TEST_F(KeychainSession, StoringGivesAnItemSecretToolMadeNewDataInsteadOfADuplicate) {
  secret_tool_store("dictation-key", "sk-old");
  ASSERT_TRUE(keychain_.set(kService, "dictation-key", "sk-new").has_value());
  ASSERT_TRUE(keychain_.set(kService, "dictation-key", "sk-newer").has_value());
  EXPECT_EQ(items_found("dictation-key"), 1);
  EXPECT_EQ(secret_tool_lookup("dictation-key").out, "sk-newer");
}

TEST_F(KeychainSession, KeyAndAddressAreReadAsTheAccountRulesSay) {
  struct Case {
    const char* key;    // printf data, or null for no entry
    const char* email;  // the same
    std::optional<std::string> read_key, read_email;
  };
  const Case cases[] = {
      {nullptr, "ana@example.com", {}, {}},
      {"sk-1", nullptr, "sk-1", {}},
      {"sk-1", "ana@example.com", "sk-1", "ana@example.com"},
      {"", "ana@example.com", "", "ana@example.com"},  // empty data is an empty text
      {"sk-1", "\\377\\376ana", "sk-1", {}},           // not UTF-8: absent
      {"\\377sk", "ana@example.com", {}, {}},
  };
  for (const auto& c : cases) {
    forget_keychain_entry(context_, kApiKeyAccount);
    forget_keychain_entry(context_, kEmailAccount);
    if (c.key) secret_tool_store("dictation-key", c.key);
    if (c.email) secret_tool_store("dictation-email", c.email);
    const std::string label = std::string(c.key ? c.key : "-") + " / " + (c.email ? c.email : "-");
    EXPECT_EQ(read_api_key(context_), c.read_key) << label;
    EXPECT_EQ(read_account_email(context_), c.read_email) << label;
  }
  EXPECT_EQ(keychain_.read(kService, "dictation-key", KeychainUnlock::Ask), std::unexpected(KeychainError::NotUtf8));
}

TEST_F(KeychainSession, RemovingTakesEveryMatchAndThenFindsNothing) {
  secret_tool_store("dictation-email", "ana@example.com");
  // A second item that matches by service and username, as another library could leave.
  ASSERT_EQ(run_shell("printf x | secret-tool store --label=other service io.tervo.dictation username "
                      "dictation-email application other")
                .status,
            0);
  ASSERT_EQ(items_found("dictation-email"), 2);
  EXPECT_TRUE(keychain_.remove(kService, "dictation-email").has_value());
  EXPECT_EQ(items_found("dictation-email"), 0);
  EXPECT_NE(secret_tool_lookup("dictation-email").status, 0);
  EXPECT_EQ(keychain_.remove(kService, "dictation-email"), std::unexpected(KeychainError::NotFound));
}

// The session's login collection locked, as a desktop that logs in by itself leaves it. Its
// unlock prompt is gcr-prompter on the session's display, dismissed with Escape as a person
// would; a monitor on the bus counts the Unlock calls the keyring is sent.
class LockedKeyring : public KeychainSession {
 protected:
  void SetUp() override {
    secret_tool_store("dictation-key", "sk-1");
    secret_tool_store("dictation-email", "ana@example.com");
    monitor_log_ = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "secret-service-calls.txt";
    monitor_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"dbus-monitor", "--session", "interface='org.freedesktop.Secret.Service'"},
        monitor_log_.string());
    ASSERT_TRUE(monitor_->started());
    // The monitor writes its own name's arrival first.
    ASSERT_TRUE(testing::eventually([&] { return read_file(monitor_log_).find("NameAcquired") != std::string::npos; }));
    ASSERT_EQ(run_shell("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                        "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login")
                  .status,
              0);
    context_.manage_state(std::make_shared<AppState>(load_settings(std::nullopt), ParsedShortcut{}));
  }

  static std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The Unlock calls sent to the keyring so far. The monitor sees the bus's messages in order,
  // so once it has seen a marker call sent now, it has seen every call before it.
  int unlock_calls() {
    const std::string marker = "tervo-marker-" + std::to_string(++markers_);
    (void)run_shell("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                    "org.freedesktop.Secret.Service.ReadAlias string:" +
                    marker + " >/dev/null 2>&1");
    std::string calls;
    EXPECT_TRUE(testing::eventually([&] {
      calls = read_file(monitor_log_);
      return calls.find(marker) != std::string::npos;
    })) << "the monitor never saw " << marker;
    int count = 0;
    for (std::size_t at = 0; (at = calls.find("member=Unlock", at)) != std::string::npos; ++at) ++count;
    return count;
  }

  // Waits for the unlock prompt and presses Escape on it until it is gone (a press before the
  // prompt has the keyboard goes nowhere).
  static bool dismiss_prompt() {
    const auto prompt = [] {
      const auto found = run_shell("xdotool search --onlyvisible --class gcr-prompter 2>/dev/null");
      return found.out.substr(0, found.out.find('\n'));
    };
    if (!testing::eventually([&] { return !prompt().empty(); }, 60s)) return false;
    return testing::eventually(
        [&] {
          const std::string window = prompt();
          if (window.empty()) return true;
          (void)run_shell("xdotool windowactivate --sync " + window + " key Escape 2>/dev/null");
          return false;
        },
        60s, 500ms);
  }

  fs::path monitor_log_;
  std::unique_ptr<testing::ChildProcess> monitor_;
  int markers_ = 0;
};

TEST_F(LockedKeyring, ADismissedUnlockIsAnAnswerThatOnlyTheUsersOwnActionAsksAgain) {
  // A read that is not to unlock brings up no prompt at all.
  EXPECT_EQ(keychain_.read(kService, "dictation-key", KeychainUnlock::DontAsk),
            std::unexpected(KeychainError::Locked));
  EXPECT_EQ(unlock_calls(), 0);

  // A page's refresh asks; dismissed, the account reads as signed out.
  auto email = std::async(std::launch::async, [&] { return read_account_email(context_); });
  ASSERT_TRUE(dismiss_prompt());
  EXPECT_EQ(email.get(), std::nullopt);
  EXPECT_EQ(unlock_calls(), 1);

  // The focus the prompt's close gives back, and every refresh after it, ask no more.
  for (int refresh = 0; refresh < 3; ++refresh) EXPECT_EQ(read_account_email(context_), std::nullopt);
  EXPECT_EQ(unlock_calls(), 1);

  // A dictation is the user's own action: it asks again, and is told no again.
  auto key = std::async(std::launch::async,
                        [&] { return read_keychain_entry(context_, kApiKeyAccount, KeyringReader::User); });
  ASSERT_TRUE(dismiss_prompt());
  EXPECT_EQ(key.get(), std::unexpected(KeychainError::Locked));
  EXPECT_EQ(unlock_calls(), 2);
  EXPECT_EQ(read_api_key(context_), std::nullopt);
  EXPECT_EQ(unlock_calls(), 2);
}

TEST(KeychainWithoutService, NoSessionBusReadsAsNoAccessAtOnce) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tervo-bus", 1);
  LibsecretKeychain keychain;  // the full timeout: an answer well before it shows a fast failure
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(keychain.read(kService, "dictation-key", KeychainUnlock::Ask), std::unexpected(KeychainError::NoAccess));
  EXPECT_EQ(keychain.set(kService, "dictation-key", "sk"), std::unexpected(KeychainError::NoAccess));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kKeychainTimeout / 2);
}

TEST(KeychainWithoutService, NoBusAndNoWayToLaunchOneReadsAsNoAccessNotAsAMissingEntry) {
  // As on a desktop without a session bus and without dbus-launch: GLib cannot even start one.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const fs::path empty = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "no-programs";
  fs::create_directories(empty);
  ::setenv("PATH", empty.c_str(), 1);
  LibsecretKeychain keychain;
  EXPECT_EQ(keychain.read(kService, "dictation-key", KeychainUnlock::Ask), std::unexpected(KeychainError::NoAccess));
}

TEST(KeychainWithoutService, ABusWithoutAProviderReadsAsNoAccessAtOnce) {
  // A bus of our own that offers no services and activates none.
  const fs::path dir = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "bare-bus";
  fs::create_directories(dir);
  {
    std::ofstream config(dir / "bus.conf");
    config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:path="
           << (dir / "socket").string()
           << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
  testing::ChildProcess bus({"dbus-daemon", "--nofork", "--config-file=" + (dir / "bus.conf").string()});
  ASSERT_TRUE(bus.started());
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir / "socket"); })) << "the bus never listened";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "socket").string()).c_str(), 1);

  LibsecretKeychain keychain;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(keychain.read(kService, "dictation-key", KeychainUnlock::Ask), std::unexpected(KeychainError::NoAccess));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kKeychainTimeout / 2);
}

TEST(KeychainFrozen, ACallToAFrozenKeyringIsCancelledAtTheTimeoutAndTheNextCallRecovers) {
  secret_tool_store("dictation-key", "sk-1");
  const auto owner = run_shell(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets");
  const auto at = owner.out.find("uint32 ");
  ASSERT_NE(at, std::string::npos) << owner.out;
  const pid_t keyring = static_cast<pid_t>(std::stol(owner.out.substr(at + 7)));

  LibsecretKeychain keychain(1s);
  ASSERT_EQ(keychain.read(kService, "dictation-key", KeychainUnlock::Ask), "sk-1");

  ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
  const auto started = std::chrono::steady_clock::now();
  const auto frozen = keychain.read(kService, "dictation-key", KeychainUnlock::Ask);
  const auto waited = std::chrono::steady_clock::now() - started;
  ::kill(keyring, SIGCONT);
  EXPECT_EQ(frozen, std::unexpected(KeychainError::TimedOut));
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 10s);  // D-Bus itself would wait 25 s

  EXPECT_EQ(keychain.read(kService, "dictation-key", KeychainUnlock::Ask), "sk-1");
}

}  // namespace
}  // namespace tervo
