#include "update/updates.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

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
using InstallResult = std::expected<void, std::string>;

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
  // Named locals throughout: g++ 12 mishandles temporaries built inside a co_await expression.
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
  // Busy first, then pending: the one place that holds both.
  const bool start = updates.busy.with([&](bool& busy) {
    if (busy) return false;  // a check or installation runs; this request is dropped
    const bool found = updates.pending.with([](const std::optional<Update>& pending) { return pending.has_value(); });
    if (found) return false;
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

  updates.busy.with([](bool& busy) { busy = false; });
  if (!result) {
    diag_logf("update: check failed: {}", result.error());
    set_update_item(updates, manual ? kCouldNotCheckText : kCheckForUpdatesText, true);
  } else if (!result->has_value()) {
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
    app.shell().restart(Relaunch{});
    co_return;
  }
  diag_logf("update: install failed: {}", installed.error());
  updates.busy.with([](bool& busy) { busy = false; });
  // The update stays pending, so the user can try again and periodic checks stay suspended.
  set_update_item(updates, install_update_text(update->version), true);
}

}  // namespace tervo
