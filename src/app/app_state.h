#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "account/pending_sign_in.h"
#include "app/page_faults.h"
#include "base/capture_types.h"
#include "base/locked.h"
#include "platform/keychain.h"
#include "platform/workspace.h"
#include "settings/settings.h"
#include "shortcut/shortcut.h"

namespace tervo {

// What the type_text calls since the last start_capture left in front of the target's cursor,
// as the widget page counts it: sanitised, not normalised. None once an action stopped half-way
// and what the target holds is no longer known. `dictation` tells the answer of a call that
// began before a new start apart.
struct TypedText {
  std::uint64_t dictation = 0;
  std::optional<std::string> text = std::string();
};

// Whether the keyring's unlock prompt may come up (src/account/keychain). A dismissed prompt
// is an answer: reads nobody asked for (a page's load, focus or timer) do not ask again until
// the user acts (a dictation, a sign-out, the window brought back from the launcher or the tray).
struct KeyringPrompts {
  // The user dismissed an unlock, or let it go unanswered, and has not acted since.
  std::atomic<bool> declined{false};
  // Counts those answers, the latest kept: a read that waited behind one takes its answer.
  std::atomic<std::uint64_t> declines{0};
  std::atomic<KeychainError> last_decline{KeychainError::Locked};
  // Held across a read that may ask, so that a second one learns the first one's answer before
  // it asks itself. Taken after `api_key` by a dictation's read; its holder takes no other lock.
  std::mutex asking;
};

// The "sign-in" events of the pages that do not listen yet (a link that started the
// application is answered before its pages have loaded): kept for each page, the newest
// only, until the page says it listens (src/account/sign_in).
struct SignInNotices {
  std::set<std::string, std::less<>> listening;  // window labels
  std::map<std::string, std::string, std::less<>> held;  // by window label: the error class
};

// The application's shared mutable state: created once by the setup hook and never replaced.
// Every field has its own lock (or is an atomic), and no code holds two of these locks at once.
struct AppState {
  SettingsStore settings_store;
  Locked<std::optional<CaptureHandle>> capture;
  // The window that had the keyboard when the last capture started: the dictation's text goes
  // there and nowhere else.
  Locked<std::optional<FocusedWindow>> target;
  Locked<TypedText> typed_text;
  Locked<std::optional<Sender<LiveInput>>> live_tx;
  std::atomic<std::uint64_t> session_counter{0};
  // Raised by every start, stop and cancel of a capture, on the main thread: a start whose key
  // came from the keyring goes on only when nothing came after it meanwhile.
  std::atomic<std::uint64_t> capture_generation{0};
  Locked<std::optional<std::string>> api_key;
  Locked<ParsedShortcut> hotkey;
  Locked<std::optional<PendingSignIn>> pending_sign_in;
  Locked<SignInNotices> sign_in_notices;
  KeyringPrompts keyring_prompts;
  std::atomic<std::uint64_t> watch_gen{0};
  std::atomic<bool> shortcut_registered{false};
  // The main shortcut is not held because the keyboard cannot make its modifiers together (a
  // layout switch on them); a keyboard change that makes them again brings it back.
  std::atomic<bool> shortcut_keymap_conflict{false};
  // The settings page's recorder waits for a press (record_shortcut).
  std::atomic<bool> recording_shortcut{false};
  // Pages whose process ended lately, and those left to load when next needed.
  Locked<PageFaults> page_faults;

  AppState(SettingsStore&& settings, ParsedShortcut main_shortcut);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  // Releases the fields in declared order, so a running capture is stopped and joined before
  // its session's sender goes.
  ~AppState();
};

}  // namespace tervo
