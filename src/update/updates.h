#pragma once

// The update module: the periodic check (10 s after launch, then six hours after each check
// has ended), the tray menu's update item, and the item's handler, which checks on request or
// installs a found update and restarts. At launch it has the updater remove what earlier
// installations left behind.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_context.h"
#include "base/locked.h"
#include "base/runtime.h"
#include "shell/shell.h"
#include "update/updater.h"

namespace tervo {

// The update state, created once by the setup hook around the tray's "update" item.
// Invariants: while `pending` holds an update no check runs, unless its installation has
// failed (`install_failed`): then the periodic checks go on, so that a release mended since
// is found; `busy` is true from before a check or an installation asks the updater anything
// until it has answered (for good after a successful installation); only check_for_update
// holds more than one lock: `busy`, and under it `pending`, then `install_failed`.
struct Updates {
  std::shared_ptr<MenuItem> menu_item;
  Locked<std::optional<Update>> pending;
  Locked<bool> busy;
  // Set when an installation fails, cleared when the next one starts.
  Locked<bool> install_failed;

  explicit Updates(std::shared_ptr<MenuItem> item) : menu_item(std::move(item)) {}
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;
};

// The item's texts ("…" is U+2026, the apostrophe U+2019).
inline constexpr std::string_view kCheckForUpdatesText = "Check for Updates\u2026";
inline constexpr std::string_view kCheckingForUpdatesText = "Checking for Updates\u2026";
inline constexpr std::string_view kUpToDateText = "Tervo Dictation Is Up to Date";
inline constexpr std::string_view kCouldNotCheckText = "Couldn\u2019t Check for Updates";
inline constexpr std::string_view kInstallingUpdateText = "Installing Update\u2026";
std::string install_update_text(std::string_view version);  // "Install Update {} and Restart"

// When the periodic checks run; tests shorten both.
struct UpdateSchedule {
  std::chrono::milliseconds first{10'000};
  std::chrono::milliseconds interval{21'600'000};
};

// Starts run_update_checks as a detached task on the runtime and returns at once.
void start_update_checks(AppContext& app, UpdateSchedule schedule = {});

// Has the updater remove what earlier installations left behind (each logged "update:
// removed {}"), sleeps `first`, then checks, then sleeps `interval` from the end of each
// check; never ends.
asio::awaitable<void> run_update_checks(AppContext& app, UpdateSchedule schedule = {});

// One check; `manual` when the user asked for it. Its outcome is the item, the log and
// `pending`. After a failed installation a check replaces the pending update with what it
// finds, or drops it when nothing newer is offered any more; a failed check keeps offering
// it.
asio::awaitable<void> check_for_update(AppContext& app, bool manual);

// The task the tray's update item starts: a check when nothing is pending, otherwise the
// installation of the pending update (unless a dictation is running) and the restart, with
// the replaced executable to fall back on.
asio::awaitable<void> on_update_clicked(AppContext& app);

// Sets the item's text, then its enabled state, on the main thread; failures are ignored.
void set_update_item(Updates& updates, std::string_view text, bool enabled);

}  // namespace tervo
