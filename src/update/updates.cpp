#include "update/updates.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <vector>

#include <fmt/format.h>

#include "base/diag_log.h"
#include "base/fatal.h"

namespace tervo {
namespace {

UpdaterService& updater_service(AppContext& app) {
  UpdaterService* service = app.platform().updater;
  if (service == nullptr) fatal("the updater service must be present before update checks run");
  return *service;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  auto waiting = timer.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
}

using CheckResult = std::expected<std::optional<Update>, std::string>;
using InstallResult = std::expected<Installed, std::string>;

}  // namespace

std::string install_update_text(std::string_view version) {
  return fmt::format("Install Update {} and Restart", version);
}

void set_update_item(Updates& updates, std::string_view text, bool enabled) {
  if (!updates.menu_item) return;
  (void)updates.menu_item->set_text(text);
  (void)updates.menu_item->set_enabled(enabled);
}

void start_update_checks(AppContext& app, UpdateSchedule schedule) {
  app.runtime().spawn(run_update_checks(app, schedule));
}

asio::awaitable<void> run_update_checks(AppContext& app, UpdateSchedule schedule) {
  // The launch line is written: whatever an installation kept for a failed start, or left
  // when the process ended in its middle, can go.
  UpdaterService& service = updater_service(app);
  // Named locals throughout: g++ 12 mishandles temporaries built inside a co_await expression.
  auto tidying = run_blocking(app.runtime(), [&service] { return service.remove_leftovers(); });
  const std::vector<std::string> removed = co_await std::move(tidying);
  for (const auto& path : removed) diag_logf("update: removed {}", path);

  auto first = sleep_for(schedule.first);
  co_await std::move(first);
  for (;;) {
    auto check = check_for_update(app, false);
    co_await std::move(check);
    auto pause = sleep_for(schedule.interval);
    co_await std::move(pause);
  }
}

asio::awaitable<void> check_for_update(AppContext& app, bool manual) {
  Updates& updates = app.updates();
  // The pending update whose installation failed, which this check may replace or drop.
  std::optional<Update> offered;
  // Busy first, then pending, then the failed installation: the one place that holds more
  // than one of these locks.
  const bool start = updates.busy.with([&](bool& busy) {
    if (busy) return false;  // a check or installation runs; this request is dropped
    std::optional<Update> pending = updates.pending.snapshot();
    if (pending && !updates.install_failed.snapshot()) return false;
    offered = std::move(pending);
    busy = true;
    return true;
  });
  if (!start) co_return;

  if (manual) set_update_item(updates, kCheckingForUpdatesText, false);

  UpdaterService& service = updater_service(app);
  auto ask = [&service]() -> CheckResult {
    auto updater = service.updater();
    if (!updater) return std::unexpected(updater.error());
    return (*updater)->check();
  };
  auto checking = run_blocking(app.runtime(), std::move(ask));
  CheckResult result = co_await std::move(checking);

  const bool withdrawn = offered && result && !result->has_value();
  if (withdrawn) {
    // Dropped while still busy, so that no choice of the item installs it meanwhile.
    updates.pending.with([](std::optional<Update>& pending) { pending.reset(); });
    updates.install_failed.with([](bool& failed) { failed = false; });
  }
  updates.busy.with([](bool& busy) { busy = false; });
  if (!result) {
    diag_logf("update: check failed: {}", result.error());
    if (offered) {
      set_update_item(updates, install_update_text(offered->version), true);
    } else {
      set_update_item(updates, manual ? kCouldNotCheckText : kCheckForUpdatesText, true);
    }
  } else if (!result->has_value()) {
    if (withdrawn) diag_logf("update: {} is no longer offered", offered->version);
    set_update_item(updates, manual ? kUpToDateText : kCheckForUpdatesText, true);
  } else {
    Update& update = **result;
    diag_logf("update: {} available", update.version);
    set_update_item(updates, install_update_text(update.version), true);
    updates.pending.with([&](std::optional<Update>& pending) { pending = std::move(update); });
  }
}

asio::awaitable<void> on_update_clicked(AppContext& app) {
  Updates& updates = app.updates();
  const bool pending = updates.pending.with([](const std::optional<Update>& p) { return p.has_value(); });
  if (!pending) {
    auto check = check_for_update(app, true);
    co_await std::move(check);
    co_return;
  }

  const bool capturing =
      app.state().capture.with([](const std::optional<CaptureHandle>& capture) { return capture.has_value(); });
  if (capturing) {
    // Nothing is installed later by itself: the user chooses the item again afterwards.
    diag_log("update: waits until dictation stops");
    co_return;
  }

  std::optional<Update> update = updates.pending.snapshot();
  if (!update) co_return;
  const bool start = updates.busy.with([](bool& busy) {
    if (busy) return false;  // an installation runs already
    busy = true;
    return true;
  });
  if (!start) co_return;

  updates.install_failed.with([](bool& failed) { failed = false; });
  set_update_item(updates, kInstallingUpdateText, false);
  diag_logf("update: installing {}", update->version);

  UpdaterService& service = updater_service(app);
  auto install = [&service, copy = *update]() -> InstallResult {
    auto updater = service.updater();
    if (!updater) return std::unexpected(updater.error());
    return (*updater)->download_and_install(copy);
  };
  auto installing = run_blocking(app.runtime(), std::move(install));
  InstallResult installed = co_await std::move(installing);

  if (installed) {
    diag_log("update: installed; relaunching");
    // The loop ends and the process starts again; busy stays set, and this task does
    // nothing more.
    app.shell().restart(Relaunch{installed->previous});
    co_return;
  }
  diag_logf("update: install failed: {}", installed.error());
  // The update stays pending, so the user can try again; the periodic checks go on, so that
  // a release mended since replaces it.
  updates.install_failed.with([](bool& failed) { failed = true; });
  updates.busy.with([](bool& busy) { busy = false; });
  set_update_item(updates, install_update_text(update->version), true);
}

}  // namespace tervo
