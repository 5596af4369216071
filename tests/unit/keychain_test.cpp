#include "account/keychain.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "commands/table.h"
#include "eventually.h"
#include "settings/settings.h"
#include "test_app.h"

namespace tervo {
namespace {

class KeychainTest : public ::testing::Test {
 protected:
  void store(std::string_view account, std::string data) {
    app_.keychain.items[{std::string(KEYCHAIN_SERVICE), std::string(account)}] = std::move(data);
  }
  CommandResult account_email() { return testing::call_command(app_, "account_email"); }

  testing::TestApp app_;
};

TEST_F(KeychainTest, EntriesAreFiledUnderTheBuildIdentifier) {
  EXPECT_EQ(KEYCHAIN_SERVICE, app_.config.identifier);
  auto entry = keychain_entry(app_.context, kApiKeyAccount);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->service(), KEYCHAIN_SERVICE);
  EXPECT_EQ(entry->account(), "dictation-key");

  EXPECT_FALSE(keychain_entry(&app_.keychain, "", "dictation-key").has_value());
  EXPECT_FALSE(keychain_entry(&app_.keychain, KEYCHAIN_SERVICE, "").has_value());
  EXPECT_FALSE(keychain_entry(nullptr, KEYCHAIN_SERVICE, "dictation-key").has_value());
}

TEST_F(KeychainTest, TheAddressIsReportedOnlyWhileAKeyIsStored) {
  struct Case {
    std::optional<std::string> key, email, dev_key;
    std::optional<std::string> read_key, read_email;
    const char* answer;
  };
  const Case cases[] = {
      {{}, {}, {}, {}, {}, "null"},
      {{}, "ana@example.com", {}, {}, {}, "null"},
      {"sk-1", {}, {}, "sk-1", {}, "null"},
      {"sk-1", "ana@example.com", {}, "sk-1", "ana@example.com", R"("ana@example.com")"},
      {"", "ana@example.com", {}, "", "ana@example.com", R"("ana@example.com")"},  // empty data is present
      {"sk-1", "", {}, "sk-1", "", R"("")"},
      {{}, "ana@example.com", "sk-dev", {}, {}, "null"},  // a developer's key is not a sign-in
      {"sk-1", R"(a"b\c@example.com)", {}, "sk-1", R"(a"b\c@example.com)", R"("a\"b\\c@example.com")"},
  };
  for (const auto& c : cases) {
    app_.keychain.items.clear();
    if (c.key) store(kApiKeyAccount, *c.key);
    if (c.email) store(kEmailAccount, *c.email);
    if (c.dev_key) store(kDevApiKeyAccount, *c.dev_key);
    const std::string label = c.answer;
    EXPECT_EQ(read_api_key(app_.context), c.read_key) << label;
    EXPECT_EQ(read_account_email(app_.context), c.read_email) << label;
    EXPECT_EQ(account_email(), CommandResult(c.answer)) << label;
  }
  store(kDevApiKeyAccount, "sk-dev");
  EXPECT_EQ(read_keychain_text(app_.context, kDevApiKeyAccount), "sk-dev");
}

TEST_F(KeychainTest, WithoutAKeyTheAddressIsNotEvenRead) {
  store(kEmailAccount, "ana@example.com");
  EXPECT_EQ(read_account_email(app_.context), std::nullopt);
  EXPECT_EQ(app_.keychain.reads, 1);
}

TEST_F(KeychainTest, EveryReadFailureIsAbsentAndTheCommandNeverFails) {
  store(kApiKeyAccount, "sk-1");
  store(kEmailAccount, "ana@example.com");
  for (auto failure : {KeychainError::NotFound, KeychainError::NoAccess, KeychainError::Platform,
                       KeychainError::NotUtf8}) {
    app_.keychain.failure = failure;
    EXPECT_EQ(read_api_key(app_.context), std::nullopt);
    EXPECT_EQ(read_account_email(app_.context), std::nullopt);
    EXPECT_EQ(account_email(), CommandResult("null"));
  }
}

TEST_F(KeychainTest, TheAddressIsReadOffTheMainThread) {
  store(kApiKeyAccount, "sk-1");
  store(kEmailAccount, "ana@example.com");
  std::promise<void> keyring;
  app_.keychain.hold = keyring.get_future().share();
  const auto email = testing::dispatch_call(app_.context, "account_email");
  const auto status = testing::dispatch_call(app_.context, "setup_status");
  EXPECT_TRUE(email.dispatched);
  EXPECT_TRUE(status.dispatched);
  // Both dispatches returned while the keyring had not answered: the main thread is not held.
  EXPECT_FALSE(email.answered() || status.answered());
  keyring.set_value();
  ASSERT_TRUE(app_.shell.run_main_tasks_until([&] { return email.answered() && status.answered(); }));
  EXPECT_EQ(email.answer(), CommandResult(R"("ana@example.com")"));
  EXPECT_EQ(status.answer(),
            CommandResult(R"({"typing":true,"microphone":"allowed","email":"ana@example.com","tray_host":true})"));
}

TEST_F(KeychainTest, StoringReplacesAndReportsFailuresAsKeychain) {
  ASSERT_TRUE(store_keychain_text(app_.context, kApiKeyAccount, "sk-1").has_value());
  ASSERT_TRUE(store_keychain_text(app_.context, kApiKeyAccount, " sk-2\n").has_value());
  EXPECT_EQ(read_api_key(app_.context), " sk-2\n");  // stored exactly as given
  EXPECT_EQ(app_.keychain.items.size(), 1u);

  app_.keychain.failure = KeychainError::NoAccess;
  auto refused = store_keychain_text(app_.context, kEmailAccount, "ana@example.com");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "keychain");
}

TEST_F(KeychainTest, ForgettingIgnoresEveryFailure) {
  store(kApiKeyAccount, "sk-1");
  store(kDevApiKeyAccount, "sk-dev");
  forget_keychain_entry(app_.context, kApiKeyAccount);
  forget_keychain_entry(app_.context, kEmailAccount);  // missing
  EXPECT_EQ(read_api_key(app_.context), std::nullopt);
  EXPECT_EQ(read_keychain_text(app_.context, kDevApiKeyAccount), "sk-dev");

  app_.keychain.failure = KeychainError::Platform;
  forget_keychain_entry(app_.context, kDevApiKeyAccount);
  app_.keychain.failure.reset();
  EXPECT_EQ(read_keychain_text(app_.context, kDevApiKeyAccount), "sk-dev");
}

// A locked keyring over the fakes: which reads bring up its unlock prompt.
class KeyringPromptTest : public KeychainTest {
 protected:
  void SetUp() override {
    app_.context.manage_state(std::make_shared<AppState>(load_settings(std::nullopt), ParsedShortcut{}));
    store(kApiKeyAccount, "sk-1");
    store(kEmailAccount, "ana@example.com");
    app_.keychain.locked = true;
  }
  int prompts() {
    std::lock_guard lock(app_.keychain.mutex);
    return app_.keychain.prompts;
  }
};

TEST_F(KeyringPromptTest, ADismissedUnlockIsAnAnswerThatOnlyTheUsersOwnActionAsksAgain) {
  // Nobody answering the prompt in time counts as much as a Cancel.
  for (const KeychainError answer : {KeychainError::Locked, KeychainError::TimedOut}) {
    allow_keyring_prompt(app_.context);
    app_.keychain.locked_answer = answer;
    const int before = prompts();

    // A page's refresh asks once; dismissed, the user is shown as signed out.
    EXPECT_EQ(account_email(), CommandResult("null"));
    EXPECT_EQ(prompts(), before + 1);
    // Every later refresh (focus, timer, the setup page's status) reads without asking.
    EXPECT_EQ(account_email(), CommandResult("null"));
    EXPECT_EQ(read_api_key(app_.context), std::nullopt);
    EXPECT_EQ(testing::call_command(app_, "setup_status"),
              CommandResult(R"({"typing":true,"microphone":"allowed","email":null,"tray_host":true})"));
    EXPECT_EQ(prompts(), before + 1);
    EXPECT_EQ(app_.keychain.unlocks.back(), KeychainUnlock::DontAsk);

    // A read for the user's own action asks again, and its dismissal keeps the rest quiet.
    EXPECT_EQ(read_keychain_entry(app_.context, kApiKeyAccount, KeyringReader::User), std::unexpected(answer));
    EXPECT_EQ(prompts(), before + 2);
    EXPECT_EQ(account_email(), CommandResult("null"));
    EXPECT_EQ(prompts(), before + 2);
  }

  // The user brings the window back: its refresh asks, and this time the password is typed.
  allow_keyring_prompt(app_.context);
  app_.keychain.unlock_on_prompt = true;
  EXPECT_EQ(account_email(), CommandResult(R"("ana@example.com")"));
  EXPECT_EQ(prompts(), 5);
}

TEST_F(KeyringPromptTest, AReadThatWaitedBehindADismissedPromptTakesItsAnswer) {
  std::promise<void> answered;
  app_.keychain.hold = answered.get_future().share();
  // The prompt of the first refresh is up; a refresh (the focus the prompt's close gives back)
  // and a dictation's read come in meanwhile.
  auto first = std::async(std::launch::async, [&] { return read_api_key(app_.context); });
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(app_.keychain.mutex);
    return app_.keychain.reads == 1;
  }));
  auto refresh = std::async(std::launch::async, [&] { return read_api_key(app_.context); });
  auto user = std::async(std::launch::async, [&] {
    return read_keychain_entry(app_.context, kApiKeyAccount, KeyringReader::User);
  });
  // Nothing shows that they wait (for the first one's answer, before they ask the keyring
  // anything): they are given a moment, far longer than reaching the keyring takes, to ask it
  // if they would. The reads the keyring got then show it.
  (void)refresh.wait_for(std::chrono::milliseconds(200));
  answered.set_value();

  EXPECT_EQ(first.get(), std::nullopt);
  EXPECT_EQ(refresh.get(), std::nullopt);
  EXPECT_EQ(user.get(), std::unexpected(KeychainError::Locked));
  EXPECT_EQ(prompts(), 1);
  {
    std::lock_guard lock(app_.keychain.mutex);
    // The dismissal was their answer: they did not ask the keyring at all, so a keyring that
    // never answers is not waited for a second time.
    EXPECT_EQ(app_.keychain.unlocks, std::vector<KeychainUnlock>{KeychainUnlock::Ask});
  }

  // A later refresh reads again, without asking: the keyring may have been unlocked meanwhile.
  app_.keychain.locked = false;
  EXPECT_EQ(read_api_key(app_.context), "sk-1");
  EXPECT_EQ(app_.keychain.unlocks.back(), KeychainUnlock::DontAsk);
}

}  // namespace
}  // namespace tervo
