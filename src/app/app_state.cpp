/*
 * Builds the shared state from settings and shortcut; destruction empties capture, then target,
 * then the live sender, each under its lock.
 */
#include "app/app_state.h"

namespace tervo {

AppState::AppState(SettingsStore&& settings, ParsedShortcut main_shortcut)
    : settings_store(std::move(settings)), hotkey(main_shortcut) {}

AppState::~AppState() {
  capture.with([](auto& handle) { handle.reset(); });
  target.with([](auto& window) { window.reset(); });
  live_tx.with([](auto& sender) { sender.reset(); });
}

}  // namespace tervo
