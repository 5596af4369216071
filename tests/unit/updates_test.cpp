/*
 * Tests the update module's check, install and launch-cleanup paths against the test app's shell,
 * its tray "update" item and its updater. Each test drives check_for_update, on_update_clicked,
 * start_update_checks or handle_tray_menu. It then reads the outcome from three places: the texts
 * the item was given, in order, the module's pending and busy cells, and the log lines added. The
 * updater's answers, holds and counters are set before a task runs. Tasks run as coroutines on the
 * fixture's runtime, so state they share with the test is read under its owner's mutex.
 */
#include "update/updates.h"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "app/windows.h"
#include "eventually.h"
#include "log_capture.h"
#include "settings/settings.h"
#include "startup/startup.h"
#include "test_app.h"

using namespace std::chrono_literals;

namespace tervo {
namespace {

using testing::eventually;

// The one release the tests offer; a found update is compared against it whole, so pending() must
// equal it field by field.
const Update kFound{"0.3.0", "Faster typing", "2025-02-01T10:00:00Z", "https://updates.test/a.tar.gz", "c2ln"};

// The update module over the fake shell and the fake updater service, with the tray made as
// the setup hook makes it. The tasks run on a runtime of the test's that stops before the
// context goes, since a periodic task never ends by itself.
class UpdatesTest : public ::testing::Test {
 protected:
  // The tray is created before menu_item("update") is looked up, since the Updates object is built
  // around that item and item_ is read back from the shell's table of created items; a failing
  // ASSERT here ends SetUp and skips the test body.
  void SetUp() override {
    context_.manage_state(std::make_shared<AppState>(load_settings(std::nullopt), ParsedShortcut{}));
    ASSERT_TRUE(app_.shell.create_tray(main_tray_spec()));
    ASSERT_TRUE(context_.manage_updates(std::make_shared<Updates>(app_.shell.menu_item("update"))));
    item_ = app_.shell.menu_items.at("update");
  }
  void TearDown() override { runtime_.reset(); }

  // Runs the task on the runtime's workers, as the application does, and waits for its end.
  void run(asio::awaitable<void> task) {
    // use_future hands back a future; bounding the wait at ten seconds turns a hung task into a
    // failure instead of a stuck test, and get() rethrows any exception the coroutine ended with.
    auto done = asio::co_spawn(runtime_->io(), std::move(task), asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    done.get();
  }
  // Unlike run, returns at once so the test can act while the task waits on a held check; the
  // caller waits on the future itself.
  std::future<void> start(asio::awaitable<void> task) {
    return asio::co_spawn(runtime_->io(), std::move(task), asio::use_future);
  }

  // The item is written from the runtime's worker threads, so both readers take its mutex and
  // return copies; texts holds every text set so far, in order, not only the current one.
  std::vector<std::string> texts() {
    std::lock_guard lock(item_->mutex);
    return item_->texts;
  }
  bool enabled() {
    std::lock_guard lock(item_->mutex);
    return item_->enabled;
  }
  // These helpers read and write the module's shared cells through snapshot and with, so an
  // assertion never holds their locks.
  std::optional<Update> pending() { return context_.updates().pending.snapshot(); }
  bool busy() { return context_.updates().busy.snapshot(); }
  void set_pending(const Update& update) {
    context_.updates().pending.with([&](std::optional<Update>& p) { p = update; });
  }
  // Emplacing a default CaptureHandle makes the state look as if a dictation is running; resetting
  // it ends that dictation.
  void set_capture_running(bool running) {
    context_.state().capture.with([&](std::optional<CaptureHandle>& capture) {
      if (running) {
        capture.emplace();
      } else {
        capture.reset();
      }
    });
  }

  // Members are built in declaration order, and context_ takes parts of app_ and *runtime_, so
  // both must be declared before it.
  testing::LogCapture log_;
  testing::TestApp app_;
  std::unique_ptr<Runtime> runtime_ = std::make_unique<Runtime>(2, 2);
  AppContext context_{app_.shell, app_.platform(), app_.config, *runtime_};
  std::shared_ptr<testing::FakeMenuItem> item_;
};

// Each case resets the item's texts and the pending update, sets what the updater will answer, and
// compares only the log lines this check added. A manual check first shows the checking text; a
// periodic one shows only the outcome, and a periodic check that finds nothing puts back the
// launch text.
TEST_F(UpdatesTest, EachOutcomeOfACheckSetsTheItemAndTheLogForPeriodicAndManualChecks) {
  using CheckResult = std::expected<std::optional<Update>, std::string>;
  const std::string checking = "Checking for Updates\xE2\x80\xA6";
  const std::string check = "Check for Updates\xE2\x80\xA6";
  struct Case {
    const char* name;
    bool manual;
    std::optional<std::string> unavailable;
    CheckResult result;
    std::vector<std::string> texts;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"periodic, nothing new", false, std::nullopt, std::optional<Update>(), {check}, {}},
      {"manual, nothing new", true, std::nullopt, std::optional<Update>(), {checking, "Tervo Dictation Is Up to Date"}, {}},
      {"periodic, failed", false, std::nullopt, std::unexpected(std::string("the host is down")), {check},
       {"update: check failed: the host is down"}},
      {"manual, failed", true, std::nullopt, std::unexpected(std::string("the host is down")),
       {checking, "Couldn\xE2\x80\x99t Check for Updates"}, {"update: check failed: the host is down"}},
      {"manual, no updater", true, "no update public key is built in", std::optional<Update>(),
       {checking, "Couldn\xE2\x80\x99t Check for Updates"}, {"update: check failed: no update public key is built in"}},
      {"periodic, found", false, std::nullopt, std::optional<Update>(kFound), {"Install Update 0.3.0 and Restart"},
       {"update: 0.3.0 available"}},
      {"manual, found", true, std::nullopt, std::optional<Update>(kFound), {checking, "Install Update 0.3.0 and Restart"},
       {"update: 0.3.0 available"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Clearing the history makes c.texts compare against this case's texts alone.
      std::lock_guard lock(item_->mutex);
      item_->texts.clear();
    }
    // A pending update stops later checks from asking the updater (see
    // AFoundUpdateSuspendsFurtherChecks), so each case starts with none.
    context_.updates().pending.with([](std::optional<Update>& p) { p.reset(); });
    {
      // The updater's fields are read by its check on a worker thread, so they are set under its
      // mutex.
      std::lock_guard lock(app_.updater.mutex);
      app_.updater.unavailable = c.unavailable;
      app_.updater.check_result = c.result;
    }
    // The log is shared by all cases, so only the lines past this count belong to the current one.
    const auto lines_before = log_.lines().size();
    run(check_for_update(context_, c.manual));

    EXPECT_EQ(texts(), c.texts);
    EXPECT_TRUE(enabled());
    EXPECT_FALSE(busy());
    const auto lines = log_.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end()), c.log);
    // An update is pending only when the check returned a value, that value holds an update and
    // the updater was available; "manual, no updater" has an empty value and unavailable set, so
    // found is false and the item shows the failure text.
    const bool found = c.result && c.result->has_value() && !c.unavailable;
    EXPECT_EQ(pending(), found ? std::optional<Update>(kFound) : std::nullopt);
  }
}

// With a first delay and an interval of 1 ms each, checks come quickly; waiting for three shows
// the loop goes on past the first check.
TEST_F(UpdatesTest, PeriodicChecksRunAfterTheFirstDelayAndAgainAfterEachInterval) {
  start_update_checks(context_, {1ms, 1ms});
  ASSERT_TRUE(app_.updater.wait_for_checks(3));
  // Checks that find nothing only ever put back the launch text.
  for (const auto& text : texts()) EXPECT_EQ(text, "Check for Updates\xE2\x80\xA6");
  // Periodic checks that find nothing add no log line.
  EXPECT_TRUE(log_.lines().empty());
}

// Once a check stores an update, neither the periodic loop nor a manual check asks the updater
// again. After about a hundred 1 ms intervals the count is still one, and the manual check leaves
// the install offer and adds no log line.
TEST_F(UpdatesTest, AFoundUpdateSuspendsFurtherChecks) {
  app_.updater.check_result = std::optional<Update>(kFound);
  start_update_checks(context_, {1ms, 1ms});
  ASSERT_TRUE(app_.updater.wait_for_checks(1));
  // The updater has been asked, but the pending cell is written afterwards, so the test polls
  // until it is set.
  ASSERT_TRUE(eventually([&] { return pending().has_value(); }));
  // Many intervals pass; no check asks the updater again, periodic or manual.
  std::this_thread::sleep_for(100ms);
  run(check_for_update(context_, true));
  EXPECT_EQ(app_.updater.check_count(), 1);
  EXPECT_EQ(texts().back(), "Install Update 0.3.0 and Restart");
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"update: 0.3.0 available"});
}

// hold_checks keeps the updater's check from returning, so the click lands while the periodic
// check is still running; it starts no second check and sets no text.
TEST_F(UpdatesTest, ChoosingTheItemDuringAPeriodicCheckDoesNothingVisible) {
  app_.updater.hold_checks();
  app_.updater.check_result = std::optional<Update>(kFound);
  auto periodic = start(check_for_update(context_, false));
  ASSERT_TRUE(app_.updater.wait_for_checks(1));

  run(on_update_clicked(context_));
  EXPECT_TRUE(texts().empty());
  EXPECT_EQ(app_.updater.check_count(), 1);

  // The periodic check's outcome sets the item.
  app_.updater.release_checks();
  // Once released, the periodic task ends; ten seconds bounds the wait.
  ASSERT_EQ(periodic.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(texts(), std::vector<std::string>{"Install Update 0.3.0 and Restart"});
  EXPECT_EQ(app_.updater.check_count(), 1);
}

// With nothing pending, choosing the item runs a manual check. The up-to-date text stays through a
// second manual check, and the count of two shows it did check again. It is replaced only when a
// periodic check ends finding nothing.
TEST_F(UpdatesTest, UpToDateStaysUntilTheNextCheckEndsAndChoosingItChecksAgain) {
  run(on_update_clicked(context_));
  EXPECT_EQ(texts().back(), "Tervo Dictation Is Up to Date");
  run(on_update_clicked(context_));
  EXPECT_EQ(app_.updater.check_count(), 2);
  EXPECT_EQ(texts().back(), "Tervo Dictation Is Up to Date");
  run(check_for_update(context_, false));
  EXPECT_EQ(texts().back(), "Check for Updates\xE2\x80\xA6");
}

// Checks are held, so the handler is still mid-check when handle_tray_menu returns; the item
// already shows the checking text and is disabled, which shows the call does not block on the
// check.
TEST_F(UpdatesTest, TheTrayItemStartsTheHandlerWithoutWaitingForIt) {
  app_.updater.hold_checks();
  handle_tray_menu(context_, "update");
  ASSERT_TRUE(app_.updater.wait_for_checks(1));
  EXPECT_EQ(texts(), std::vector<std::string>{"Checking for Updates\xE2\x80\xA6"});
  EXPECT_FALSE(enabled());
  app_.updater.release_checks();
  // After the release the outcome becomes the second text; polling waits for the worker to set it.
  EXPECT_TRUE(eventually([&] { return texts().size() == 2; }));
  EXPECT_EQ(texts().back(), "Tervo Dictation Is Up to Date");
}

// With an update pending and a capture running, choosing the item only logs that it waits: nothing
// is installed, no text changes and busy is cleared.
TEST_F(UpdatesTest, InstallingWaitsForTheDictationThenInstallsAndRestarts) {
  set_pending(kFound);
  set_capture_running(true);
  run(on_update_clicked(context_));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"update: waits until dictation stops"});
  EXPECT_TRUE(texts().empty());
  EXPECT_TRUE(app_.updater.installed().empty());
  EXPECT_FALSE(busy());

  // Nothing happens by itself when the dictation ends; the next choice installs.
  set_capture_running(false);
  run(on_update_clicked(context_));
  // installed() lists each update handed to the updater's install, in order.
  EXPECT_EQ(app_.updater.installed(), std::vector<Update>{kFound});
  EXPECT_EQ(texts(), std::vector<std::string>{"Installing Update\xE2\x80\xA6"});
  EXPECT_FALSE(enabled());
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"update: waits until dictation stops", "update: installing 0.3.0",
                                                    "update: installed; relaunching"}));
  EXPECT_EQ(app_.shell.restarts, 1);
  // The restart falls back on the executable the installation replaced.
  EXPECT_EQ(app_.shell.last_relaunch.previous, "/opt/tervo/.tervo-dictation.previous");
  // The process would be gone: busy stays set and the update pending.
  EXPECT_TRUE(busy());
  EXPECT_EQ(pending(), kFound);
}

// A failed install shows the installing text, then puts the same offer back with the item enabled.
// It logs the error, clears busy and keeps the update pending without a restart.
TEST_F(UpdatesTest, AFailedInstallationOffersTheSameUpdateAgain) {
  set_pending(kFound);
  app_.updater.install_result = std::unexpected(std::string("the archive's signature does not verify"));
  run(on_update_clicked(context_));
  EXPECT_EQ(texts(), (std::vector<std::string>{"Installing Update\xE2\x80\xA6", "Install Update 0.3.0 and Restart"}));
  EXPECT_TRUE(enabled());
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"update: installing 0.3.0",
                                                    "update: install failed: the archive's signature does not verify"}));
  EXPECT_FALSE(busy());
  EXPECT_EQ(pending(), kFound);
  EXPECT_EQ(app_.shell.restarts, 0);

  // Choosing the item tries the installation again.
  app_.updater.install_result = Installed{};
  run(on_update_clicked(context_));
  // Both attempts are recorded, the failed one and this one, so the count is two while only one
  // restart happened.
  EXPECT_EQ(app_.updater.installed().size(), 2u);
  EXPECT_EQ(app_.shell.restarts, 1);
}

// Each case first fails an install of kFound, then runs one periodic check; the check count rising
// by one shows a failed install lifts the suspension a found update sets. A newer or the same
// release replaces the offer, and a failed check keeps the old one. An empty answer withdraws it:
// pending is cleared, the launch text returns and the withdrawal is logged.
TEST_F(UpdatesTest, AfterAFailedInstallationTheChecksGoOnAndTheirOutcomeReplacesTheOffer) {
  using CheckResult = std::expected<std::optional<Update>, std::string>;
  Update mended = kFound;
  mended.version = "0.3.1";
  struct Case {
    const char* name;
    CheckResult result;
    std::optional<Update> pending;  // afterwards
    std::string text;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"a newer release", std::optional<Update>(mended), mended, "Install Update 0.3.1 and Restart",
       {"update: 0.3.1 available"}},
      {"the same release", std::optional<Update>(kFound), kFound, "Install Update 0.3.0 and Restart",
       {"update: 0.3.0 available"}},
      {"a failed check", std::unexpected(std::string("the host is down")), kFound, "Install Update 0.3.0 and Restart",
       {"update: check failed: the host is down"}},
      {"the release withdrawn", std::optional<Update>(), std::nullopt, "Check for Updates\xE2\x80\xA6",
       {"update: 0.3.0 is no longer offered"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pending kFound is set again on every pass because the previous case may have cleared or
    // replaced it.
    set_pending(kFound);
    app_.updater.install_result = std::unexpected(std::string("the transfer stalled"));
    run(on_update_clicked(context_));
    ASSERT_EQ(pending(), kFound);

    const int checks = app_.updater.check_count();
    app_.updater.check_result = c.result;
    const auto lines_before = log_.lines().size();
    run(check_for_update(context_, false));
    EXPECT_EQ(app_.updater.check_count(), checks + 1);
    EXPECT_EQ(pending(), c.pending);
    EXPECT_EQ(texts().back(), c.text);
    EXPECT_TRUE(enabled());
    EXPECT_FALSE(busy());
    const auto lines = log_.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end()), c.log);
  }
}

// After a failed install, start_update_checks reaches three checks, so the loop is not suspended;
// each check finding kFound again keeps it pending and offered.
TEST_F(UpdatesTest, AfterAFailedInstallationThePeriodicChecksResumeOnTheirSchedule) {
  set_pending(kFound);
  app_.updater.install_result = std::unexpected(std::string("the transfer stalled"));
  app_.updater.check_result = std::optional<Update>(kFound);
  run(on_update_clicked(context_));
  start_update_checks(context_, {1ms, 1ms});
  ASSERT_TRUE(app_.updater.wait_for_checks(3));
  EXPECT_EQ(pending(), kFound);
  EXPECT_EQ(texts().back(), "Install Update 0.3.0 and Restart");
}

// A 1 ms first delay and an hourly interval give one check within the test's time. Each leftover
// path is logged as removed, in the order the updater lists them, and the removal runs once.
TEST_F(UpdatesTest, AtLaunchTheLeftoversOfEarlierInstallationsAreRemovedAndLogged) {
  app_.updater.leftovers = {"/opt/tervo/.tervo-dictation.previous", "/opt/tervo/.tervo-dictation.update-Ab12Cd"};
  start_update_checks(context_, {1ms, 1h});
  ASSERT_TRUE(app_.updater.wait_for_checks(1));
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"update: removed /opt/tervo/.tervo-dictation.previous",
                                                    "update: removed /opt/tervo/.tervo-dictation.update-Ab12Cd"}));
  // The startup task runs on a worker thread, so the removal count is read under the updater's
  // mutex.
  std::lock_guard lock(app_.updater.mutex);
  EXPECT_EQ(app_.updater.leftover_removals, 1);
}

// With busy already set, choosing the item does nothing: no install, no text and no log line.
TEST_F(UpdatesTest, AnInstallationIsIgnoredWhileTheUpdaterIsBusy) {
  set_pending(kFound);
  context_.updates().busy.with([](bool& busy) { busy = true; });
  run(on_update_clicked(context_));
  EXPECT_TRUE(app_.updater.installed().empty());
  EXPECT_TRUE(texts().empty());
  EXPECT_TRUE(log_.lines().empty());
}

// When the item refuses changes, texts() stays empty, yet the check's outcome is still stored and
// logged and busy is still cleared.
TEST_F(UpdatesTest, AnItemThatCannotChangeLeavesTheOutcomeAlone) {
  {
    std::lock_guard lock(item_->mutex);
    item_->failure = "the menu is gone";
  }
  app_.updater.check_result = std::optional<Update>(kFound);
  run(check_for_update(context_, true));
  EXPECT_TRUE(texts().empty());
  EXPECT_EQ(pending(), kFound);
  EXPECT_FALSE(busy());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"update: 0.3.0 available"});
}

}  // namespace
}  // namespace tervo
