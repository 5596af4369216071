// The settings window's page: the account with the day's free minutes, the shortcut recorder,
// the output mode, the widget's colour and position. It keeps no settings of its own: every
// change goes to the native side, and every render uses the settings a command just answered.
import {
  applyColor,
  findColor,
  followKeyLabels,
  formatShortcut,
  getSettings,
  invoke,
  isMac,
  listen,
  markKeyboardUse,
  shortcutFromEvent,
  unopenedSignInAddress,
  updateSettings,
  widgetPalette,
} from '../shared/shared.js';
import { getVersion } from '../shell/api.js';

export const USAGE_REFRESH_MS = 60_000;

export const shortcutMessages = {
  normal: 'Starts and stops dictation from any app.',
  recording: 'Esc cancels.',
  notAllowedMac: 'Use Space with ⇧, ⌃, ⌥ or ⌘, another key with two of them, or an F key.',
  notAllowed: 'Use Space with Shift, Ctrl, Alt or Super, another key with two of them, or an F key.',
  takenMac: 'Your Mac or another app uses that shortcut. Try another.',
  taken: 'Your desktop or another app uses that shortcut. Try another.',
  failed: 'Couldn’t change the shortcut. Try another.',
  unregistered: 'Another app is using this shortcut. Choose another.',
  // The keyboard's layout switch sits on the shortcut's modifiers (Alt+Shift, Ctrl+Shift): the
  // combination switches the layout and never reaches anyone.
  layoutSwitch: 'Your keyboard layout switch uses this shortcut. Choose another.',
  layoutSwitchTaken: 'Your keyboard layout switch uses that shortcut. Try another.',
};

// A modifier key held for a recorded press that the press does not carry: the keyboard made
// the key something else with the others held, such as a layout switch.
export function modifierLostText(name) {
  return `${name} didn’t take effect with the other keys; your keyboard layout switch may use them. Try another.`;
}

// What a modifier key's press names when it acts as a modifier (KeyboardEvent.key).
const modifierValues = new Set(['Shift', 'Control', 'Alt', 'AltGraph', 'Meta', 'Super', 'Hyper', 'OS']);

// The modifier that each modifier key makes, as a press reports it.
const modifierOfKey = {
  ShiftLeft: ['Shift', 'shiftKey'],
  ShiftRight: ['Shift', 'shiftKey'],
  ControlLeft: ['Ctrl', 'ctrlKey'],
  ControlRight: ['Ctrl', 'ctrlKey'],
  AltLeft: ['Alt', 'altKey'],
  AltRight: ['Alt', 'altKey'],
};

export const settingsSignInMessages = {
  default: 'You sign up or sign in in your browser.',
  opened: 'Finish in your browser. Tervo Dictation comes back here by itself.',
  openFailed: 'Couldn’t open the browser. Try again.',
  noBrowser: 'Couldn’t open a browser. Open this address in your browser to sign in:',
  stale: 'That sign-in didn’t finish. Try again.',
  expired: 'That sign-in didn’t finish. Try again.',
  rate_limited: 'Too many attempts. Try again in a minute.',
  keychain: 'Couldn’t save the sign-in in the keyring.',
  other: 'Couldn’t reach Tervo. Check your connection and try again.',
};

// WebKitGTK gives the Super keys their old code names and never reports Super as held (metaKey
// stays false), so the recorder follows these keys itself.
export const superKeyCodes = new Set(['MetaLeft', 'MetaRight', 'OSLeft', 'OSRight']);

// Presses that only make up a shortcut: the recorder waits for the key that goes with them.
export const ignoredKeyCodes = new Set([
  'ShiftLeft',
  'ShiftRight',
  'ControlLeft',
  'ControlRight',
  'AltLeft',
  'AltRight',
  ...superKeyCodes,
  'CapsLock',
  'Fn',
]);

export const previewBarHeights = [4, 6, 9, 13, 10, 15, 19, 14, 17, 11, 8, 12, 7, 5, 3];

export function shortcutErrorText(error, mac = isMac()) {
  if (error === 'not_allowed') return mac ? shortcutMessages.notAllowedMac : shortcutMessages.notAllowed;
  if (error === 'taken') return mac ? shortcutMessages.takenMac : shortcutMessages.taken;
  if (error === 'layout_switch') return shortcutMessages.layoutSwitchTaken;
  return shortcutMessages.failed;
}

export function signInErrorText(errorClass) {
  if (errorClass === 'stale' || errorClass === 'expired') return settingsSignInMessages.stale;
  if (errorClass === 'rate_limited') return settingsSignInMessages.rate_limited;
  if (errorClass === 'keychain') return settingsSignInMessages.keychain;
  return settingsSignInMessages.other;
}

// What the usage ring and the status line show for an answer of dictation_usage; null when
// there is nothing to show (no answer, or no free minutes at all).
export function usageView(usage) {
  const perDay = usage?.free_seconds_per_day;
  const leftToday = usage?.free_seconds_left_today;
  if (typeof perDay !== 'number' || !Number.isFinite(perDay) || !(perDay > 0)) return null;
  if (typeof leftToday !== 'number' || Number.isNaN(leftToday)) return null;
  const left = Math.min(Math.max(leftToday, 0), perDay);
  const minutes = Math.floor(perDay / 60 + 0.5);
  let status;
  if (left >= 60) status = `${Math.floor(left / 60)} of ${minutes} min left today`;
  else if (left > 0) status = 'Under 1 min left today';
  else status = 'No free minutes left today';
  return { arc: (100 * left) / perDay, empty: left === 0, status };
}

const ignore = () => {};

export function mountSettings({
  doc = document,
  win = doc.defaultView,
  setInterval: startInterval = globalThis.setInterval.bind(globalThis),
  clearInterval: stopInterval = globalThis.clearInterval.bind(globalThis),
} = {}) {
  const element = (id) => doc.getElementById(id);
  const headerCaps = element('header-caps');
  const shortcutRow = element('shortcut-row');
  const shortcutCaps = element('shortcut-caps');
  const shortcutLine = element('shortcut-line');
  const changeButton = element('change-shortcut');
  const signedOut = element('signed-out');
  const signedIn = element('signed-in');
  const signInLine = element('sign-in-line');
  const signInAddress = element('sign-in-address');
  const emailText = element('account-email');
  const usageRing = element('usage-ring');
  const usageArc = element('usage-arc');
  const usageStatus = element('usage-status');
  const signOutButton = element('sign-out');
  const previewPill = element('preview-pill');
  const swatches = element('swatches');
  const movedHint = element('moved-hint');
  const dragHint = element('drag-hint');
  const typingSection = element('typing-section');
  const typingText = element('typing-text');
  const typingButton = element('open-accessibility');
  const version = element('version');
  const modeInputs = [...doc.querySelectorAll('input[name="mode"]')];
  const placementInputs = [...doc.querySelectorAll('input[name="placement"]')];

  let recording = false;
  // A press is on its way to set_shortcut: further presses wait for its answer.
  let submitting = false;
  // Keys whose press the recorder took: their releases are not the page's either.
  const swallowed = new Set();
  // A Super key is down (see superKeyCodes).
  let superHeld = false;
  // The latest settings shown, to put the caps back should a re-read fail and to draw them
  // again in a new keyboard layout.
  let shown = null;
  // What the keyboard layout prints on the keys (followKeyLabels).
  let labels = {};
  // Why the main shortcut is not held ("taken" or "layout_switch"; shortcut_ok answered false,
  // or "shortcut-lost" came), null while it is: the line says so whenever it would say all is
  // well.
  let lost = null;
  // Modifier keys down now that made something else than their modifier (the layout switch's
  // "GroupNext"), by code: a recorded press without their modifier is refused.
  const heldModifiers = new Set();
  let usageGeneration = 0;
  let accountGeneration = 0;
  // Whether the account row shows a signed-in account; null before the first answer.
  let signedInShown = null;
  let usageTimer = null;
  let unmounted = false;
  // Whether the window has had a "focus" since its last "blur".
  let windowFocused = false;

  // ----- rendering

  function renderCaps(container, shortcut) {
    container.replaceChildren(
      ...formatShortcut(shortcut, isMac(), labels).map((cap) => {
        const kbd = doc.createElement('kbd');
        kbd.textContent = cap;
        return kbd;
      }),
    );
  }

  function renderSettings(settings) {
    if (!settings || typeof settings !== 'object') return;
    shown = settings;
    renderCaps(headerCaps, settings.shortcut);
    if (!recording) renderCaps(shortcutCaps, settings.shortcut);

    const color = findColor(settings.color);
    for (const swatch of swatches.querySelectorAll('input')) swatch.checked = swatch.value === color.id;
    applyColor(previewPill, color.id);

    for (const input of modeInputs) input.checked = input.value === settings.mode;
    for (const input of placementInputs) input.checked = input.value === settings.placement;

    const moved = settings.position !== null && settings.position !== undefined;
    movedHint.hidden = !moved;
    dragHint.hidden = moved;
  }

  function setLine(line, text, warn) {
    line.textContent = text;
    line.classList.toggle('warn', warn);
  }

  // The shortcut line when nothing went wrong just now: its normal text, or the warning while
  // the main shortcut is not held.
  function settledShortcutLine() {
    if (lost === 'layout_switch') setLine(shortcutLine, shortcutMessages.layoutSwitch, true);
    else if (lost) setLine(shortcutLine, shortcutMessages.unregistered, true);
    else setLine(shortcutLine, shortcutMessages.normal, false);
  }

  function onKeyLabels(next) {
    labels = next;
    if (!shown) return;
    renderCaps(headerCaps, shown.shortcut);
    if (!recording) renderCaps(shortcutCaps, shown.shortcut);
  }

  function onShortcutLost(reason) {
    lost = reason === 'layout_switch' ? 'layout_switch' : 'taken';
    if (!recording) settledShortcutLine();
  }

  // The keyboard makes the shortcut's modifiers again (its layout switch moved off them).
  function onShortcutRegained() {
    lost = null;
    if (!recording) settledShortcutLine();
  }

  // The sign-in line, with the sign-in page's address under it only when the line asks the
  // user to open it by hand.
  function setSignInLine(text, warn, address = null) {
    setLine(signInLine, text, warn);
    // Named by the line above it, which asks the user to open it.
    signInAddress.value = address ?? '';
    if (address === null) signInAddress.removeAttribute('aria-label');
    else signInAddress.setAttribute('aria-label', text);
    signInAddress.hidden = address === null;
  }

  async function rereadSettings() {
    try {
      renderSettings(await getSettings());
    } catch {
      // The page keeps what it shows.
    }
  }

  async function change(patch) {
    try {
      renderSettings(await updateSettings(patch));
    } catch {
      // Refused: the controls go back to what the native side holds.
      renderSettings(shown);
    }
  }

  function buildSwatches() {
    for (const color of widgetPalette) {
      const swatch = doc.createElement('input');
      swatch.type = 'radio';
      swatch.name = 'color';
      swatch.value = color.id;
      swatch.className = 'swatch';
      swatch.title = color.name;
      swatch.setAttribute('aria-label', color.name);
      swatch.style.setProperty('--swatch', color.bg);
      swatch.addEventListener('change', () => change({ color: color.id }));
      swatches.append(swatch);
    }
  }

  function buildPreviewBars() {
    const bars = element('preview-bars');
    for (const height of previewBarHeights) {
      const bar = doc.createElement('span');
      bar.style.height = `${height}px`;
      bars.append(bar);
    }
  }

  // ----- shortcut recorder

  function startRecording() {
    recording = true;
    submitting = false;
    swallowed.clear();
    changeButton.textContent = 'Cancel';
    shortcutRow.classList.add('recording');
    const prompt = doc.createElement('span');
    prompt.className = 'shortcut-prompt';
    prompt.textContent = 'Press the new shortcut…';
    shortcutCaps.replaceChildren(prompt);
    setLine(shortcutLine, shortcutMessages.recording, false);
    // The presses that never reach this window, those of the application's own shortcuts and
    // of combinations other applications hold, come as "shortcut-pressed" meanwhile.
    invoke('record_shortcut', { on: true }).catch(ignore);
  }

  // Ends the recording with the text and its warning flag; none: the settled line.
  async function endRecording(text = null, warn = false) {
    recording = false;
    submitting = false;
    changeButton.textContent = 'Change';
    shortcutRow.classList.remove('recording');
    invoke('record_shortcut', { on: false }).catch(ignore);
    if (text === null) settledShortcutLine();
    else setLine(shortcutLine, text, warn);
    try {
      renderSettings(await getSettings());
    } catch {
      if (!recording && shown) renderCaps(shortcutCaps, shown.shortcut);
    }
  }

  // The shortcut text of a press, with a Super key the event itself does not report.
  function recordedShortcut(event) {
    const { ctrlKey, altKey, shiftKey, metaKey, code } = event;
    return shortcutFromEvent({ ctrlKey, altKey, shiftKey, metaKey: metaKey || superHeld, code });
  }

  async function onRecordedKey(event) {
    if (superKeyCodes.has(event.code)) superHeld = event.type === 'keydown';
    if (modifierOfKey[event.code]) {
      // A key moved to another modifier bit still names its modifier; only one the keyboard
      // made into something else is of interest here.
      if (event.type === 'keydown' && !modifierValues.has(event.key)) heldModifiers.add(event.code);
      else heldModifiers.delete(event.code);
    }
    if (!recording) {
      if (event.type === 'keyup' && swallowed.delete(event.code)) {
        event.preventDefault();
        event.stopImmediatePropagation();
      }
      return;
    }
    event.preventDefault();
    event.stopImmediatePropagation();
    if (event.type === 'keyup') {
      swallowed.delete(event.code);
      return;
    }
    swallowed.add(event.code);
    if (submitting || event.repeat || ignoredKeyCodes.has(event.code)) return;
    if (event.code === 'Escape') {
      await endRecording();
      return;
    }
    const dropped = [...heldModifiers].map((code) => modifierOfKey[code]).find(([, flag]) => !event[flag]);
    if (dropped) {
      await endRecording(modifierLostText(dropped[0]), true);
      return;
    }
    await submit(recordedShortcut(event));
  }

  // A recorded press, from this window or from the application ("shortcut-pressed").
  async function submit(shortcut) {
    submitting = true;
    try {
      await invoke('set_shortcut', { shortcut });
    } catch (error) {
      if (recording) await endRecording(shortcutErrorText(error), true);
      return;
    }
    lost = null;
    if (recording) await endRecording();
  }

  // Escape among them is the stop key of a running dictation, which cancels here as ever.
  async function onPressedElsewhere(shortcut) {
    if (!recording || submitting || typeof shortcut !== 'string' || shortcut === '') return;
    if (shortcut === 'Escape') await endRecording();
    else await submit(shortcut);
  }

  function onChangeButton() {
    if (recording) endRecording();
    else startRecording();
  }

  // ----- typing permission (a question only macOS asks)

  async function refreshTyping() {
    if (!isMac()) return;
    let allowed;
    try {
      allowed = (await invoke('typing_allowed')) === true;
    } catch {
      return;
    }
    typingSection.hidden = false;
    typingSection.dataset.allowed = String(allowed);
    typingText.textContent = allowed
      ? 'Allowed. Tervo Dictation can type into other apps.'
      : 'Needed to type into other apps.';
    typingText.classList.toggle('ok', allowed);
    typingButton.hidden = allowed;
  }

  // ----- account

  function showAccount(email) {
    const known = typeof email === 'string' && email !== '';
    const wasSignedIn = signedInShown === true;
    signedInShown = known;
    signedOut.hidden = known;
    signedIn.hidden = !known;
    if (known) {
      emailText.textContent = email;
      setSignInLine(settingsSignInMessages.default, false);
    } else {
      emailText.textContent = '';
      showUsage(null);
      // After a sign-out the line starts afresh: a warning about a sign-in that did not finish
      // while the account was signed in is no news to a signed-out row.
      if (wasSignedIn) setSignInLine(settingsSignInMessages.default, false);
    }
  }

  async function refreshAccount() {
    accountGeneration += 1;
    const g = accountGeneration;
    let email = null;
    try {
      email = await invoke('account_email');
    } catch {
      email = null;
    }
    // A later refresh owns the row now.
    if (g !== accountGeneration) return;
    showAccount(email);
    await refreshUsage();
  }

  function showUsage(view) {
    // An SVG element has no `hidden` property: the attribute itself is set.
    if (!view) {
      usageRing.toggleAttribute('hidden', true);
      usageStatus.textContent = 'Signed in';
      return;
    }
    usageRing.toggleAttribute('hidden', false);
    usageRing.classList.toggle('empty', view.empty);
    usageArc.style.strokeDasharray = `${view.arc} 100`;
    usageStatus.textContent = view.status;
  }

  async function refreshUsage() {
    if (signedIn.hidden) return;
    usageGeneration += 1;
    const g = usageGeneration;
    let usage = null;
    let keyGone = false;
    try {
      usage = await invoke('dictation_usage');
    } catch (error) {
      usage = null;
      keyGone = error === 'signed_out';
    }
    // A later refresh, or a sign-out meanwhile, owns the ring now.
    if (g !== usageGeneration || signedIn.hidden) return;
    // The key could not be read (signed out elsewhere, or a locked keyring left locked): the
    // row never says "Signed in" for an account that could not be read.
    if (keyGone) {
      accountGeneration += 1;
      showAccount(null);
      return;
    }
    showUsage(usageView(usage));
  }

  async function signInWith(signup) {
    try {
      await invoke('start_sign_in', { signup, again: false });
      setSignInLine(settingsSignInMessages.opened, false);
    } catch (error) {
      // The sign-in stays pending: its page, opened by hand, signs in all the same.
      const address = unopenedSignInAddress(error);
      if (address) setSignInLine(settingsSignInMessages.noBrowser, true, address);
      else setSignInLine(settingsSignInMessages.openFailed, true);
    }
  }

  // Says at once that it is on its way: the native side waits a moment for the service.
  async function signOut() {
    signOutButton.disabled = true;
    signOutButton.textContent = 'Signing out…';
    await invoke('sign_out').catch(ignore);
    signOutButton.disabled = false;
    signOutButton.textContent = 'Sign out';
    await refreshAccount();
  }

  // ----- the keyboard's focus

  // WebKit drops the focus of a control that goes hidden or disabled (a signed-out row, "Sign
  // out" while it runs, "Put it back") to the document, where neither Tab nor assistive
  // technology finds it again. Whatever hides or disables it, the control that now stands for it
  // takes the focus over.
  let lastFocused = null;
  const onFocusIn = (event) => {
    lastFocused = event.target;
  };

  function isHidden(node) {
    for (let at = node; at && at !== doc.body; at = at.parentElement) if (at.hidden) return true;
    return false;
  }

  function usable(control) {
    return control.isConnected && !control.disabled && !isHidden(control);
  }

  function keepFocus() {
    const lost = lastFocused;
    const active = doc.activeElement;
    if (!lost || usable(lost) || (active && active !== doc.body && active !== lost)) return;
    standInFor(lost)?.focus();
  }

  function standInFor(control) {
    if (signedOut.contains(control) || signedIn.contains(control)) {
      const row = [signedIn, signedOut].find((r) => !r.hidden);
      return row ? [...row.querySelectorAll('button')].find(usable) : null;
    }
    if (movedHint.contains(control)) return placementInputs.find((input) => input.checked) ?? placementInputs[0];
    return null;
  }

  const focusKeeper = new (win.MutationObserver ?? globalThis.MutationObserver)(keepFocus);

  // ----- visibility and focus

  // The usage ring is refreshed every minute while the window shows; a hidden window asks
  // the service nothing.
  function followVisibility() {
    const visible = doc.visibilityState === 'visible';
    if (visible && usageTimer === null) {
      usageTimer = startInterval(() => {
        if (doc.visibilityState === 'visible') refreshUsage();
      }, USAGE_REFRESH_MS);
    } else if (!visible && usageTimer !== null) {
      stopInterval(usageTimer);
      usageTimer = null;
    }
  }

  function onBlur() {
    superHeld = false;
    heldModifiers.clear();
    windowFocused = false;
  }

  // WebKitGTK tells the page twice that its window came forward, once as the window turns
  // active and once as the view takes the keyboard, each time with a "focus" and no "blur" in
  // between: one coming forward asks once.
  // The account is read again too: it may have been signed in or out meanwhile, or its keyring
  // locked or unlocked (the native side asks for a locked keyring's password only until the
  // user dismisses the prompt, so this refresh never brings the prompt back by itself).
  function onFocus() {
    if (windowFocused) return;
    windowFocused = true;
    refreshTyping();
    refreshAccount();
    rereadSettings();
  }

  // ----- wiring

  async function load() {
    await rereadSettings();
    keyLabels.read();
    refreshTyping();
    refreshAccount();
    let registered = true;
    try {
      registered = (await invoke('shortcut_ok')) !== false;
    } catch {
      registered = true;
    }
    if (!registered) {
      onShortcutLost('taken');
      // Then why: the keyboard's own layout switch is worth telling apart.
      try {
        if ((await invoke('shortcut_problem')) === 'layout_switch' && lost) onShortcutLost('layout_switch');
      } catch {
        // the warning above stands
      }
    }
    try {
      const text = await getVersion();
      if (!unmounted) version.textContent = `Tervo Dictation ${text}`;
    } catch {
      version.textContent = '';
    }
  }

  buildSwatches();
  buildPreviewBars();

  changeButton.addEventListener('click', onChangeButton);
  element('sign-in').addEventListener('click', () => signInWith(false));
  element('create-account').addEventListener('click', () => signInWith(true));
  element('add-credits').addEventListener('click', () => invoke('open_credit_packs').catch(ignore));
  signOutButton.addEventListener('click', signOut);
  element('put-back').addEventListener('click', () => change({ reset_position: true }));
  // Focus selects the whole address, ready to copy.
  signInAddress.addEventListener('focus', () => signInAddress.select());
  typingButton.addEventListener('click', () => invoke('open_privacy_settings', { pane: 'accessibility' }).catch(ignore));
  for (const input of modeInputs) input.addEventListener('change', () => change({ mode: input.value }));
  for (const input of placementInputs) input.addEventListener('change', () => change({ placement: input.value }));

  // Capture phase on the window: the recorder sees every key before any other handler.
  win.addEventListener('keydown', onRecordedKey, true);
  win.addEventListener('keyup', onRecordedKey, true);
  win.addEventListener('focus', onFocus);
  // A release while another window has the keys never comes here.
  win.addEventListener('blur', onBlur);
  doc.addEventListener('visibilitychange', followVisibility);
  followVisibility();
  const unmarkKeyboard = markKeyboardUse(doc);
  doc.addEventListener('focusin', onFocusIn);
  focusKeeper.observe(doc.body, { subtree: true, attributes: true, attributeFilter: ['hidden', 'disabled'] });

  const keyLabels = followKeyLabels(onKeyLabels);
  const subscriptions = [
    listen('account-changed', () => refreshAccount()),
    listen('sign-in', (errorClass) => setSignInLine(signInErrorText(errorClass), true)),
    listen('shortcut-pressed', (shortcut) => onPressedElsewhere(shortcut)),
    listen('shortcut-lost', (reason) => onShortcutLost(reason)),
    listen('shortcut-regained', () => onShortcutRegained()),
    keyLabels.subscription,
  ];
  const subscribed = Promise.all(subscriptions);
  const loaded = load();
  // Once the page listens and has drawn itself, a "sign-in" event that came before (a return
  // link that started the application) is sent to it.
  Promise.all([subscribed, loaded])
    .then(() => invoke('sign_in_listening'))
    .catch(ignore);

  return {
    // Resolves once the event subscriptions are in place.
    ready: subscribed.then(() => undefined),
    // Resolves once the load has run its course.
    loaded,
    get recording() {
      return recording;
    },
    refreshUsage,
    async unmount() {
      unmounted = true;
      if (usageTimer !== null) stopInterval(usageTimer);
      usageTimer = null;
      win.removeEventListener('keydown', onRecordedKey, true);
      win.removeEventListener('keyup', onRecordedKey, true);
      win.removeEventListener('focus', onFocus);
      win.removeEventListener('blur', onBlur);
      doc.removeEventListener('visibilitychange', followVisibility);
      unmarkKeyboard();
      doc.removeEventListener('focusin', onFocusIn);
      focusKeeper.disconnect();
      for (const unsubscribe of await subscribed) unsubscribe?.();
    },
  };
}
