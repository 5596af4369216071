// The first-run guide: seven screens from the welcome to a box to try a dictation. The page holds
// only the flow and what it shows; permissions, sign-in and settings are native. The window is
// created hidden and only ever hidden again, so the page loads once per run, shown or not.
//
// Only the shown screen is in the accessibility tree and the tab order: the others are inert at
// once and hidden once they have faded out, and every move puts the focus on the new screen's
// title.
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
  unopenedSignInAddress,
  updateSettings,
  widgetPalette,
} from '../shared/shared.js';

export const setupPages = ['welcome', 'typing', 'mic', 'output', 'account', 'color', 'try'];
const STEPS = setupPages.length - 1;

export const BROWSER_FAILED = "Couldn't open the browser. Try again.";
export const NO_BROWSER = "Couldn't open a browser. Open this address in your browser to sign in:";
const UNREACHABLE = "Couldn't reach Tervo. Check your connection and try again.";

export const setupSignInMessages = {
  stale: "That sign-in didn't finish. Try again.",
  expired: "That sign-in didn't finish. Try again.",
  rate_limited: 'Too many attempts. Try again in a minute.',
  keychain: "Couldn't save the sign-in in the keyring.",
};

export function signInMessage(errorClass) {
  return typeof errorClass === 'string' && Object.hasOwn(setupSignInMessages, errorClass)
    ? setupSignInMessages[errorClass]
    : UNREACHABLE;
}

export const WAITING_TEXT = 'Sign up or sign in there. Tervo Dictation will come back here by itself.';

// Where the done screen sends the user for the settings. Without a tray host nothing shows that
// the application keeps running after Finish, and the tray's "Settings…" is out of reach.
export const SETTINGS_NOTE = 'Change the shortcut, output and color in Settings.';
export const SETTINGS_NOTE_NO_TRAY =
  'To change the shortcut, output and color later, open Tervo Dictation again from your applications menu.';

// Texts that say what is true on the platform. macOS has a permission to switch on in System
// Settings and a prompt for the microphone; an X11 desktop lets any client type through the
// display's XTEST extension, and has no per-application microphone permission.
export const platformTexts = {
  mac: {
    typingLede:
      'To type your words into other apps, Tervo Dictation needs Accessibility. Switch it on in System Settings.',
    typingPane: 'Privacy & Security › Accessibility',
    typingWaiting: 'Waiting for you to switch it on…',
    micLede: 'Tervo Dictation listens only while you dictate. macOS will ask you once.',
    micDenied: 'Turned off in System Settings',
  },
  other: {
    typingLede:
      "To type your words into other apps, Tervo Dictation sends keystrokes through your desktop's display, which must allow typing from apps (XTEST).",
    typingPane: 'Typing into other apps',
    typingWaiting: "This display doesn't allow typing from apps",
    micLede: 'Tervo Dictation listens only while you dictate.',
    micDenied: 'Blocked on this computer',
  },
};

export const DEMO_INTERVAL_MS = 22;
// How long a screen takes to fade and slide out; after that it leaves the page's layout.
export const SCREEN_LEAVE_MS = 300;

// A speech-like level for the colour preview: bursts of about 2.15 s, then 0.45 s of rest.
export function demoLevel(t) {
  if (t % 2600 > 2150) return 0;
  return 0.2 + 0.6 * Math.abs(Math.sin(t / 85) * Math.sin(t / 230 + 1));
}

// Whole free minutes a day from the usage answer, halves rounded up; 0 when there are none or
// the answer says nothing usable.
export function freeMinutesPerDay(usage) {
  const seconds = usage?.free_seconds_per_day;
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds <= 0) return 0;
  return Math.floor(seconds / 60 + 0.5);
}

const symbolWords = { '⇧': 'shift', '⌥': 'option', '⌃': 'control', '⌘': 'command' };

// The key caps of a shortcut: each with what it shows, its word for assistive technology, and the
// short form for running text (on macOS "⇧⌥ Space"; elsewhere, where the caps are words,
// "Shift+Alt+Space", since words run together would not read). `labels`: what the keyboard
// layout prints on the keys (see followKeyLabels).
export function shortcutCaps(shortcut, mac, labels = {}) {
  const caps = formatShortcut(shortcut, mac, labels);
  const key = caps.at(-1) ?? '';
  const modifiers = caps.slice(0, -1);
  return {
    caps: caps.map((text) => ({
      text,
      symbol: Object.hasOwn(symbolWords, text),
      word: symbolWords[text] ?? (text === 'Space' ? 'space' : ''),
      space: text === 'Space',
    })),
    label: caps.map((text) => symbolWords[text] ?? text).join(' '),
    short: mac ? `${modifiers.join('')} ${key}`.trim() : [...modifiers, key].filter(Boolean).join('+'),
  };
}

const MIC_STATES = new Set(['allowed', 'denied', 'undecided']);

// The answer of setup_status, or null when it is not one. Only a plain false says that nothing
// shows the tray.
function readStatus(answer) {
  if (!answer || typeof answer !== 'object') return null;
  if (typeof answer.typing !== 'boolean' || !MIC_STATES.has(answer.microphone)) return null;
  const email = typeof answer.email === 'string' && answer.email !== '' ? answer.email : null;
  return { typing: answer.typing, microphone: answer.microphone, email, trayHost: answer.tray_host !== false };
}

const ignore = () => {};

// Wires the page up. `bars` is the colour preview's level-bar renderer; `now` the demo's clock;
// `reducedMotion` tells whether the system asks for less motion.
export function mountSetup({
  doc = document,
  bars,
  now = () => performance.now(),
  mac = isMac(),
  reducedMotion = () => doc.defaultView?.matchMedia?.('(prefers-reduced-motion: reduce)').matches === true,
  heroUrl = null,
  iconUrl = null,
} = {}) {
  const element = (id) => doc.getElementById(id);
  const screens = new Map(setupPages.map((page) => [page, element(`screen-${page}`)]));
  const texts = mac ? platformTexts.mac : platformTexts.other;

  let currentPage = 'welcome';
  let setupState = { typing: !mac, microphone: mac ? 'undecided' : 'allowed', email: null, trayHost: true };
  let pageSettings = {};
  // What the keyboard layout prints on the keys; the caps are drawn again when it changes.
  let keyLabels = {};
  let capsDrawn = false;
  let signInState = null;
  let justSignedIn = false;
  let demoTimer = null;
  let usageGeneration = 0;
  const leaveTimers = new Map();

  // ----- screens

  function buildTopBars() {
    setupPages.slice(1).forEach((page, index) => {
      const step = index + 1;
      const bar = doc.createElement('div');
      bar.className = 'topbar';
      const back = doc.createElement('button');
      back.type = 'button';
      back.className = 'back';
      back.textContent = '‹ Back';
      back.addEventListener('click', () => goToPage(setupPages[step - 1]));
      const progress = doc.createElement('div');
      progress.className = 'progress';
      const marks = doc.createElement('span');
      marks.className = 'progress-bars';
      marks.setAttribute('aria-hidden', 'true');
      for (let i = 1; i <= STEPS; i++) {
        const mark = doc.createElement('span');
        if (i <= step) mark.className = 'filled';
        marks.append(mark);
      }
      const label = doc.createElement('span');
      label.className = 'progress-text';
      label.textContent = `Step ${step} of ${STEPS}`;
      progress.append(marks, label);
      bar.append(back, progress);
      screens.get(page).prepend(bar);
    });
  }

  function showScreen(page) {
    const target = setupPages.indexOf(page);
    setupPages.forEach((name, index) => {
      const screen = screens.get(name);
      screen.classList.toggle('past', index < target);
      if (name === page) {
        clearTimeout(leaveTimers.get(name));
        leaveTimers.delete(name);
        const wasHidden = screen.hidden;
        screen.hidden = false;
        screen.inert = false;
        // Laid out once in its resting place first, so that it slides in from there.
        if (wasHidden) void screen.offsetWidth;
        // A screen that scrolls (a window lower than the guide) starts at its title.
        screen.scrollTop = 0;
        screen.classList.add('current');
      } else if (screen.classList.contains('current') || !screen.hidden) {
        screen.classList.remove('current');
        screen.inert = true;
        if (!leaveTimers.has(name)) {
          leaveTimers.set(
            name,
            setTimeout(() => {
              leaveTimers.delete(name);
              if (currentPage !== name) screen.hidden = true;
            }, SCREEN_LEAVE_MS),
          );
        }
      }
    });
    element(`${page}-title`).focus({ preventScroll: true });
  }

  function goToPage(page) {
    currentPage = page;
    showScreen(page);
    invoke('watch_permissions', { on: page === 'typing' || page === 'mic' }).catch(ignore);
    setDemo(page === 'color');
    if (page !== 'color') justSignedIn = false;
    invoke('log_setup', { page }).catch(ignore);
    renderSetup();
  }

  function next(page) {
    return setupPages[Math.min(setupPages.indexOf(page) + 1, setupPages.length - 1)];
  }

  // ----- rendering

  function setStatus(id, state, text) {
    const line = element(id);
    line.dataset.state = state;
    setLiveText(line, text);
  }

  // WebKitGTK tells assistive technology nothing when a text changes in place, only when a node
  // comes or goes: a live region's new text therefore comes as a new paragraph, which a screen
  // reader announces. An unchanged text stays as it is, so that it is announced once.
  function setLiveText(region, text) {
    const old = region.querySelector('p');
    if (old?.textContent === text) return;
    const line = doc.createElement('p');
    line.className = old?.className ?? '';
    line.textContent = text;
    if (old) old.replaceWith(line);
    else region.append(line);
  }

  function renderSetup() {
    const focused = doc.activeElement;
    const typing = setupState.typing === true;
    element('screen-typing').classList.toggle('done', typing);
    element('typing-pane').classList.toggle('animating', currentPage === 'typing' && !typing);
    element('typing-switch').classList.toggle('on', typing);
    // Off macOS nothing can switch typing on while the application runs.
    setStatus('typing-status', typing ? 'done' : mac ? 'waiting' : 'blocked', typing ? 'Allowed' : texts.typingWaiting);
    element('typing-continue').disabled = !typing;
    element('typing-open').hidden = typing || !mac;

    const microphone = setupState.microphone;
    const micAllowed = microphone === 'allowed';
    element('screen-mic').classList.toggle('done', micAllowed);
    if (micAllowed) setStatus('mic-status', 'done', 'Allowed');
    else if (microphone === 'denied') setStatus('mic-status', mac ? 'waiting' : 'blocked', texts.micDenied);
    else setStatus('mic-status', 'waiting', 'Not allowed yet');
    const micButton = element('mic-request');
    // Only macOS has a pane to open for a refused microphone.
    micButton.hidden = micAllowed || (microphone === 'denied' && !mac);
    micButton.textContent = microphone === 'denied' ? 'Open System Settings' : 'Allow microphone';
    element('mic-continue').disabled = !micAllowed;

    for (const input of doc.querySelectorAll('input[name="mode"]')) {
      input.checked = input.value === pageSettings.mode;
    }

    const email = setupState.email;
    const signed = email !== null;
    for (const field of doc.querySelectorAll('.account-email')) field.textContent = email ?? '';
    const choice = element('account-choice');
    const waiting = element('account-waiting');
    const signedPanel = element('account-signed');
    const before = [choice, waiting, signedPanel].find((panel) => !panel.hidden);
    choice.hidden = signed || signInState !== null;
    waiting.hidden = signed || signInState === null;
    signedPanel.hidden = !signed;
    element('account-actions').hidden = !signed;
    if (signInState) {
      const error = signInState.error;
      waiting.classList.toggle('error', error !== '');
      setLiveText(element('waiting-text'), error || WAITING_TEXT);
      // Named by the sentence above it, which asks the user to open it.
      const address = element('waiting-address');
      address.value = signInState.address ?? '';
      if (signInState.address) address.setAttribute('aria-label', error);
      else address.removeAttribute('aria-label');
      address.hidden = !signInState.address;
      element('waiting-again').textContent = error ? 'Try again' : 'Open the browser again';
      element('waiting-instead').hidden = !(signInState.signup && !error);
    }
    const after = [choice, waiting, signedPanel].find((panel) => !panel.hidden);

    element('color-badge').hidden = !(justSignedIn && signed);
    element('try-account').hidden = !signed;
    element('try-note').textContent = setupState.trayHost ? SETTINGS_NOTE : SETTINGS_NOTE_NO_TRAY;
    keepFocus(focused, before !== after);
  }

  // A render that hid or disabled the focused control hands the focus on to the control that
  // now stands for it, so that keyboard and screen reader users stay where they were: a hidden
  // control's focus would fall to the document, which neither Tab nor assistive technology
  // brings back into the page. A new account panel takes over a focus that is nowhere, too.
  function keepFocus(focused, panelChanged) {
    const screen = screens.get(currentPage);
    const lost = focused && focused !== doc.body && screen.contains(focused) && !usable(focused);
    const nowhere = !focused || focused === doc.body || !focused.isConnected;
    if (!lost && !(panelChanged && nowhere && currentPage === 'account')) return;
    focusTarget(currentPage).focus({ preventScroll: true });
  }

  function usable(control) {
    return control.isConnected && !isHiddenNow(control) && !control.disabled;
  }

  // Where the focus goes on a screen whose focused control went away: on the account screen
  // the panel's first step ("Try again" after a failure), elsewhere the screen's "Continue"
  // once it can be pressed, else its title.
  function focusTarget(page) {
    if (page === 'account') {
      if (!element('account-signed').hidden) return element('account-continue');
      if (!element('account-waiting').hidden) {
        return signInState?.error ? element('waiting-again') : element('waiting-title');
      }
      return element('account-create');
    }
    const next = screens.get(page).querySelector('[data-next]');
    return next && usable(next) ? next : element(`${page}-title`);
  }

  function isHiddenNow(node) {
    for (let at = node; at && at !== doc.body; at = at.parentElement) if (at.hidden) return true;
    return false;
  }

  function renderCaps() {
    capsDrawn = true;
    const { caps, label, short } = shortcutCaps(pageSettings.shortcut ?? 'shift+alt+Space', mac, keyLabels);
    for (const id of ['welcome-caps', 'try-caps']) {
      const box = element(id);
      box.replaceChildren(
        ...caps.map((cap) => {
          const kbd = doc.createElement('kbd');
          kbd.className = 'cap';
          if (cap.space) {
            kbd.classList.add('cap-space');
            kbd.append(word(cap.word));
          } else if (cap.symbol) {
            const symbol = doc.createElement('b');
            symbol.className = 'cap-symbol';
            symbol.textContent = cap.text;
            kbd.append(symbol, word(cap.word));
          } else {
            kbd.textContent = cap.text;
          }
          kbd.setAttribute('aria-hidden', 'true');
          return kbd;
        }),
      );
      box.setAttribute('aria-label', label);
    }
    const placeholder = `Click here and press ${short}`;
    const tryBox = element('try-box');
    tryBox.placeholder = placeholder;
    tryBox.setAttribute('aria-label', placeholder);
    element('try-done-text').textContent = `That's it. Press ${short} in any app to dictate.`;
  }

  function word(text) {
    const span = doc.createElement('span');
    span.className = 'cap-word';
    span.textContent = text;
    return span;
  }

  function buildSwatches() {
    const box = element('swatches');
    for (const color of widgetPalette) {
      const swatch = doc.createElement('label');
      swatch.className = 'swatch';
      swatch.title = color.name;
      swatch.style.setProperty('--swatch', color.bg);
      const input = doc.createElement('input');
      input.type = 'radio';
      input.name = 'color';
      input.value = color.id;
      input.setAttribute('aria-label', color.name);
      input.addEventListener('change', () => {
        if (input.checked) chooseColor(color.id);
      });
      swatch.append(input);
      box.append(swatch);
    }
  }

  function renderSwatches() {
    const color = findColor(pageSettings.color);
    for (const input of doc.querySelectorAll('input[name="color"]')) input.checked = input.value === color.id;
    applyColor(element('preview-pill'), color.id);
    element('color-name').textContent = color.name;
    bars.refresh();
  }

  // ----- the colour preview

  function setDemo(on) {
    clearInterval(demoTimer);
    demoTimer = null;
    if (!on || reducedMotion()) {
      bars.setListening(false);
      return;
    }
    renderSwatches();
    bars.setListening(true);
    demoTimer = setInterval(() => bars.level(demoLevel(now())), DEMO_INTERVAL_MS);
  }

  // ----- native state

  async function refreshStatus() {
    try {
      const status = readStatus(await invoke('setup_status'));
      if (status) setupState = status;
    } catch {
      // The last known state stays.
    }
    renderSetup();
  }

  async function readSettings() {
    try {
      const settings = await getSettings();
      if (settings && typeof settings === 'object') pageSettings = settings;
    } catch {
      // The last known settings stay.
    }
  }

  // Only the newest answer counts, so a slow earlier one never overwrites it.
  async function loadUsage() {
    usageGeneration += 1;
    const g = usageGeneration;
    let minutes = 0;
    try {
      minutes = freeMinutesPerDay(await invoke('dictation_usage'));
    } catch {
      minutes = 0;
    }
    if (g !== usageGeneration) return;
    const line = element('try-minutes');
    line.textContent = `${minutes} free minutes of dictation every day`;
    line.hidden = minutes <= 0;
  }

  async function chooseMode(mode) {
    try {
      pageSettings = await updateSettings({ mode });
    } catch {
      // The card of the stored mode stays checked.
    }
    renderSetup();
  }

  async function chooseColor(id) {
    try {
      pageSettings = await updateSettings({ color: id });
    } catch {
      // The stored colour stays chosen.
    }
    renderSwatches();
  }

  // ----- sign-in

  async function openSignIn(signup, again = false) {
    const attempt = { signup, error: '' };
    signInState = attempt;
    renderSetup();
    try {
      await invoke('start_sign_in', { signup, again });
    } catch (error) {
      // A cancel or a newer start while this one was on its way owns the panel now.
      if (signInState !== attempt) return;
      // Without a browser the sign-in stays pending: its page, opened by hand, signs in.
      const address = unopenedSignInAddress(error);
      signInState = address ? { signup, error: NO_BROWSER, address } : { signup, error: BROWSER_FAILED };
      renderSetup();
    }
  }

  function cancelSignIn() {
    invoke('cancel_sign_in').catch(ignore);
    signInState = null;
    renderSetup();
  }

  function onSignInEvent(errorClass) {
    if (!signInState) return;
    // The pending sign-in is over: its address leads nowhere now.
    signInState = { signup: signInState.signup, error: signInMessage(errorClass) };
    renderSetup();
  }

  async function onAccountChanged() {
    signInState = null;
    await refreshStatus();
    loadUsage();
    if (currentPage === 'account' && setupState.email !== null) {
      justSignedIn = true;
      goToPage('color');
    }
  }

  async function onWindowFocus() {
    await readSettings();
    renderCaps();
    renderSwatches();
    await refreshStatus();
  }

  // ----- controls

  function wire() {
    for (const button of doc.querySelectorAll('[data-next]')) {
      button.addEventListener('click', () => goToPage(next(button.closest('.screen').dataset.page)));
    }
    element('welcome-continue').addEventListener('click', () => {
      if (mac && !setupState.typing) invoke('open_privacy_settings', { pane: 'accessibility' }).catch(ignore);
      goToPage('typing');
    });
    element('typing-open').addEventListener('click', () => {
      invoke('open_privacy_settings', { pane: 'accessibility' }).catch(ignore);
    });
    element('mic-request').addEventListener('click', () => {
      invoke('request_microphone').catch(ignore);
    });
    for (const input of doc.querySelectorAll('input[name="mode"]')) {
      input.addEventListener('change', () => {
        if (input.checked) chooseMode(input.value);
      });
    }
    element('account-create').addEventListener('click', () => openSignIn(true, false));
    element('account-existing').addEventListener('click', () => openSignIn(false, false));
    element('waiting-again').addEventListener('click', () => {
      const signup = signInState?.signup ?? false;
      openSignIn(signup, !signInState?.error);
    });
    element('waiting-sign-in').addEventListener('click', () => openSignIn(false, true));
    element('waiting-cancel').addEventListener('click', cancelSignIn);
    // Focus selects the whole address, ready to copy.
    element('waiting-address').addEventListener('focus', (event) => event.target.select());
    const tryBox = element('try-box');
    tryBox.addEventListener('input', () => {
      const done = tryBox.value.trim() !== '';
      element('screen-try').classList.toggle('done', done);
      element('try-done').hidden = !done;
    });
    element('try-credits').addEventListener('click', () => {
      invoke('open_credit_packs').catch(ignore);
    });
    element('try-finish').addEventListener('click', () => {
      invoke('finish_setup').catch(ignore);
    });
    doc.defaultView?.addEventListener('focus', onWindowFocus);
  }

  // ----- load

  async function load() {
    await readSettings();
    if (heroUrl) element('hero').src = heroUrl;
    if (iconUrl) element('app-icon').src = iconUrl;
    buildTopBars();
    renderCaps();
    labelsFollower.read();
    renderSwatches();
    await refreshStatus();
    if (setupState.email !== null) loadUsage();
    goToPage('welcome');
  }

  for (const node of doc.querySelectorAll('[data-text]')) node.textContent = texts[node.dataset.text];
  buildSwatches();
  wire();
  const unmarkKeyboard = markKeyboardUse(doc);

  const labelsFollower = followKeyLabels((labels) => {
    keyLabels = labels;
    // Before the load has read the settings, its own drawing comes later.
    if (capsDrawn) renderCaps();
  });
  const subscriptions = [
    listen('permissions', () => refreshStatus()),
    listen('sign-in', onSignInEvent),
    listen('account-changed', () => onAccountChanged()),
    labelsFollower.subscription,
  ];
  const loaded = load();
  // Once the page listens and has drawn itself, a "sign-in" event that came before is sent to it.
  Promise.all([...subscriptions, loaded])
    .then(() => invoke('sign_in_listening'))
    .catch(ignore);

  return {
    // Resolves once the page has loaded and every subscription is in place.
    ready: Promise.all([...subscriptions, loaded]),
    get page() {
      return currentPage;
    },
    // For tests and the page's end: stops the timers and the subscriptions.
    async unmount() {
      clearInterval(demoTimer);
      for (const timer of leaveTimers.values()) clearTimeout(timer);
      doc.defaultView?.removeEventListener('focus', onWindowFocus);
      unmarkKeyboard();
      for (const unsubscribe of await Promise.all(subscriptions)) unsubscribe?.();
    },
  };
}
