// The widget page drives every dictation: the native side only places and shows the window and
// emits "dictation-toggle". From there the page reads the settings, starts the capture, mirrors
// the live text into the frontmost application, stops, waits for the service's end, finishes the
// text, shows the result and hides the window.
//
// Everything that awaits a command compares `generation` afterwards: a start, an abort or a close
// raises it, and any step that finds it changed drops its work.
import { layoutSize } from '../bars/bars.js';
import { Breath } from './breath.js';
import { applyColor, getSettings, invoke, isMac, listen } from '../shared/shared.js';
import { currentWindow } from '../shell/api.js';

export const NO_SPEECH_MS = 30_000;
export const NO_SPEECH_TICK_MS = 1_000;
export const ENDED_WAIT_MS = 14_000;
export const DONE_MS = 1_500;
export const ABORT_MS = 8_000;
export const MESSAGE_MS = 10_000;
export const HOVER_REHIDE_MS = 2_000;
export const LEAVE_MS = 200;
export const POSITION_SAVE_MS = 350;

// The stack's left and right padding.
const STACK_SIDE_PADDING = 32;
// Live events kept for a session whose start is still being answered.
const MAX_EARLY_LIVE = 256;

export const chipTexts = {
  accessibility: 'Allow',
  microphone: 'Allow',
  buy: 'Buy credits',
};

// Linux has no privacy panes: the microphone chip opens the desktop's sound settings.
export function chipText(action, mac = isMac()) {
  return action === 'microphone' && !mac ? 'Sound settings' : chipTexts[action];
}

// What a microphone that did not start is called. Linux asks no permission for it, so a start
// that found none says so; "blocked" stays for a source that delivers only silence.
export function microphoneFailure(error, mac = isMac()) {
  return error === 'no_microphone' && !mac ? 'No microphone' : 'Microphone blocked';
}

const signIn = { message: 'Sign in to dictate', action: null };
const outOfCredits = { message: 'Out of credits', action: 'buy' };
const noConnection = { message: 'No connection', action: null };

// End reasons that tell the user something; every other reason hides the widget silently.
export const endReasonMessages = {
  no_key: signIn,
  unauthorized: signIn,
  forbidden: signIn,
  credits_exhausted: outOfCredits,
  insufficient_credits: outOfCredits,
  billing_hold: { message: 'Out of credits', action: null },
  connection: noConnection,
  timeout: noConnection,
  microphone_lost: { message: 'Microphone lost', action: null },
  concurrency_limited: noConnection,
  rate_limited: noConnection,
  unavailable: noConnection,
};

// The service's codes for a dictation it stopped because the account's credits ran out; it may
// report them with a completed end, which is still no success.
const creditEndReasons = new Set(['credits_exhausted', 'insufficient_credits', 'billing_hold']);

// Unicode general category Cc.
const CONTROL_CHARACTERS = /[\u0000-\u001f\u007f-\u009f]/g;

export function cleanDisplayText(text) {
  return text.replace(CONTROL_CHARACTERS, ' ');
}

// The edit that turns the typed text into the target: erase the typed code points after the
// longest common prefix and type the target's from there. Counting code points (not UTF-16
// units) matches how the native side erases characters.
export function typingEdit(typed, target) {
  const a = Array.from(typed);
  const b = Array.from(target);
  let p = 0;
  while (p < a.length && p < b.length && a[p] === b[p]) p += 1;
  return { erase: a.length - p, text: b.slice(p).join('') };
}

const ignore = () => {};

// Wires the page up. `bars` is the level-bar renderer of the canvas; `now` the page's clock.
export function mountWidget({ doc = document, bars, now = () => performance.now() } = {}) {
  const root = doc.documentElement;
  const dotBreath = new Breath(doc.querySelector('.dot'), { framesRunning: () => bars.isAnimating() });
  const element = (id) => doc.getElementById(id);
  const stack = element('stack');
  const pill = element('pill');
  const resultLayer = element('result');
  const resultLabel = element('result-label');
  const chip = element('action');
  const stopButton = element('stop');
  const closeButton = element('close');

  let widgetState = 'idle';
  let generation = 0;
  let dictationMode = 'native';
  let sessionId = 0;
  let endedEvent = null;
  // A session's events that came before the answer naming it: a service that cannot be reached
  // ends the session while start_capture is still answering.
  let earlyLive = [];
  let resultEvent = null;
  let lastSpeechAt = now();
  let sendAfter = false;
  let typedDisplay = 'original';
  let displayTexts = new Map();
  let targetText = '';
  let typedText = '';
  let typingError = '';
  let syncLoop = null;
  let hideTimer = null;
  let leaveTimer = null;
  let endedWaiter = null;
  let lastFit = '';
  let userDrag = false;
  let saveTimer = null;
  // The privacy panes the native side can open (privacy_panes); a chip for any other pane would
  // open nothing, so it is left out.
  let panes = [];

  // The warning tone belongs to an error result only; it stays through that result's exit.
  function setState(state) {
    widgetState = state;
    root.dataset.state = state;
    if (state === 'listening') dotBreath.start();
    else dotBreath.stop();
    if (state !== 'error') root.removeAttribute('data-tone');
  }

  // ----- start

  function resetPill() {
    pill.style.transition = 'none';
    pill.style.width = '';
    void pill.offsetWidth;
    pill.style.transition = '';
    pill.style.animation = 'none';
    void pill.offsetWidth;
    pill.style.animation = '';
  }

  // Asked again at every start, without waiting: a program installed meanwhile counts from the
  // next failure on.
  function refreshPanes() {
    invoke('privacy_panes')
      .then((list) => {
        if (Array.isArray(list)) panes = list;
      })
      .catch(ignore);
  }

  function paneChip(pane) {
    return panes.includes(pane) ? pane : null;
  }

  async function startDictation() {
    generation += 1;
    const g = generation;
    refreshPanes();
    clearTimeout(hideTimer);
    hideTimer = null;
    clearTimeout(leaveTimer);
    leaveTimer = null;
    root.removeAttribute('data-leaving');

    let settings;
    try {
      settings = await getSettings();
    } catch {
      settings = {};
    }
    if (generation !== g) return;

    dictationMode = settings?.mode ?? 'native';
    if (typeof settings?.color === 'string') applyColor(root, settings.color);
    sessionId = 0;
    endedEvent = null;
    earlyLive = [];
    typedDisplay = dictationMode === 'english' ? 'english' : 'original';
    displayTexts = new Map([
      ['original', ''],
      ['english', ''],
    ]);
    resultEvent = null;
    targetText = '';
    typedText = '';
    typingError = '';

    resetPill();
    bars.reset();
    bars.refresh();

    if (isMac()) {
      let allowed = false;
      try {
        allowed = (await invoke('typing_allowed')) === true;
      } catch {
        allowed = false;
      }
      if (generation !== g) return;
      if (!allowed) {
        showTypingError('accessibility');
        return;
      }
    }

    setState('listening');
    lastSpeechAt = now();
    sendAfter = false;
    bars.setListening(true);
    // The window already has this size (it was fitted while hidden), but the anchor belongs to
    // where the shortcut has just placed it.
    lastFit = '';
    fitStack();

    try {
      const id = await invoke('start_capture', { output: dictationMode });
      if (generation === g) {
        sessionId = id;
        // The microphone listens from now on: a start that waited for the keyring has heard
        // nothing yet.
        lastSpeechAt = now();
        const early = earlyLive;
        earlyLive = [];
        for (const event of early) onLive(event);
      }
    } catch (error) {
      // The start may wait for the keyring; a stop meanwhile ended it before it began.
      if (generation !== g || widgetState !== 'listening') return;
      if (error === 'no_key') abortDictation('Sign in to dictate', null);
      else if (error === 'keychain') abortDictation('Keyring unavailable', null);
      else abortDictation(microphoneFailure(error), paneChip('microphone'));
    }
  }

  // ----- live events

  function onLive(event) {
    if (!event) return;
    if (sessionId === 0) {
      // Kept only while a start waits for its answer, and never more than a session sends.
      if (widgetState === 'listening' && earlyLive.length < MAX_EARLY_LIVE) earlyLive.push(event);
      return;
    }
    if (event.id !== sessionId) return;
    switch (event.type) {
      case 'heard':
        lastSpeechAt = now();
        break;
      case 'display': {
        if (!event.display) break;
        lastSpeechAt = now();
        const text = typeof event.text === 'string' ? event.text : '';
        displayTexts.set(event.display, text);
        const clean = cleanDisplayText(text);
        if (event.display === typedDisplay && clean !== targetText) {
          targetText = clean;
          syncTypedText();
        }
        break;
      }
      case 'result':
        resultEvent = event;
        break;
      case 'ended':
        endedEvent = event;
        if (endedWaiter) endedWaiter(event);
        if (widgetState === 'listening') endByService();
        break;
      default:
        break;
    }
  }

  // ----- typing

  // One loop at a time keeps exactly one type_text in flight, so keystrokes stay in order; each
  // pass works from the newest target, skipping every revision that came in meanwhile.
  function syncTypedText() {
    if (!syncLoop) {
      const loop = runSyncLoop();
      syncLoop = loop;
      loop.finally(() => {
        if (syncLoop === loop) syncLoop = null;
      });
    }
    return syncLoop;
  }

  async function runSyncLoop() {
    const g = generation;
    while (generation === g && !typingError && typedText !== targetText) {
      const target = targetText;
      const { erase, text } = typingEdit(typedText, target);
      try {
        await invoke('type_text', { erase, text });
        if (generation === g) typedText = target;
      } catch (error) {
        if (generation === g) typingError = error;
      }
    }
  }

  async function finishTyping(g) {
    while (generation === g && !typingError && typedText !== targetText) {
      await syncTypedText();
    }
  }

  // ----- stopping and finishing

  // A completed end counts as a success unless the service ended it because the credits ran
  // out: the dictation was cut off, so it shows that, and no Enter sends the cut-off text.
  function endReason(event) {
    const reason = typeof event.reason === 'string' && event.reason !== '' ? event.reason : 'unknown';
    if (event.completed === true) return creditEndReasons.has(reason) ? reason : '';
    return reason;
  }

  async function stopDictation() {
    if (widgetState !== 'listening') return;
    const g = generation;
    setState('finishing');
    logFrameStats();
    await invoke('stop_capture').catch(ignore);

    let english = '';
    let reason = '';
    if (sessionId !== 0) {
      const ended = await waitForEnded(ENDED_WAIT_MS);
      reason = ended ? endReason(ended) : 'timeout';
      if (dictationMode === 'both') english = displayTexts.get('english') ?? '';
    }
    if (generation === g) await finishDictation(g, english, reason);
  }

  function waitForEnded(ms) {
    if (endedEvent) return Promise.resolve(endedEvent);
    return new Promise((resolve) => {
      const waiter = (event) => {
        clearTimeout(timer);
        if (endedWaiter === waiter) endedWaiter = null;
        resolve(event);
      };
      const timer = setTimeout(() => {
        if (endedWaiter === waiter) endedWaiter = null;
        resolve(null);
      }, ms);
      endedWaiter = waiter;
    });
  }

  // The service ended the session while the user was still speaking: nothing is pasted.
  async function endByService() {
    const g = generation;
    const ended = endedEvent;
    setState('finishing');
    logFrameStats();
    await invoke('stop_capture').catch(ignore);
    if (generation === g) await finishDictation(g, '', endReason(ended));
  }

  async function finishDictation(g, english, reason) {
    const partial = resultEvent?.coverage === 'partial';

    if ((targetText + english).trim() === '') {
      if (reason) {
        showEndReason(reason);
        return;
      }
      // Enter on an empty dictation is the user sending what already stands there.
      if (sendAfter) await invoke('press_enter').catch(ignore);
      if (generation === g) leaveWidget();
      return;
    }

    await finishTyping(g);
    if (generation !== g) return;

    if (!typingError && english) {
      try {
        await invoke('paste_text', { text: `\n\n${english}` });
      } catch (error) {
        if (generation === g) typingError = error;
      }
      if (generation !== g) return;
    }

    if (!typingError && !reason && !partial && sendAfter) {
      try {
        await invoke('press_enter');
      } catch (error) {
        if (generation === g) typingError = error;
      }
      if (generation !== g) return;
    }

    if (typingError) showTypingError(typingError);
    else if (reason) showEndReason(reason);
    else if (partial) leaveWidget();
    else {
      showResult('Done', false, null);
      scheduleHide(DONE_MS);
    }
  }

  // The session is cancelled with the capture, so none of its late events may type anything.
  function forgetSession() {
    sessionId = 0;
  }

  function abortDictation(message, action) {
    generation += 1;
    forgetSession();
    logFrameStats();
    invoke('cancel_capture').catch(ignore);
    showResult(message, true, action);
    scheduleHide(ABORT_MS);
  }

  async function closeDictation() {
    if (widgetState === 'listening') {
      generation += 1;
      forgetSession();
      logFrameStats();
      await invoke('cancel_capture').catch(ignore);
      leaveWidget();
    } else if (widgetState === 'done' || widgetState === 'error') {
      leaveWidget();
    }
  }

  function logFrameStats() {
    bars.setListening(false);
    const stats = bars.takeStats();
    if (stats) invoke('log_frames', stats).catch(ignore);
  }

  // ----- results

  function showResult(text, isError, action) {
    setState(isError ? 'error' : 'done');
    if (isError) root.dataset.tone = 'warn';
    resultLabel.textContent = text;
    if (action) {
      chip.dataset.action = action;
      chip.textContent = chipText(action);
      chip.hidden = false;
    } else {
      chip.hidden = true;
      chip.removeAttribute('data-action');
      chip.textContent = '';
    }
    // The window grows at once to the wider of the old and the new pill; it shrinks when the
    // pill's width animation has ended.
    const { width } = layoutSize(resultLayer);
    pill.style.width = `${width}px`;
    const box = layoutSize(stack);
    fitWindow(Math.max(box.width, width + STACK_SIDE_PADDING), box.height);
  }

  function showTypingError(error) {
    if (error === 'accessibility') {
      showResult('Typing not allowed', true, paneChip('accessibility'));
      scheduleHide(MESSAGE_MS);
    } else {
      leaveWidget();
    }
  }

  function showEndReason(reason) {
    const entry = Object.hasOwn(endReasonMessages, reason) ? endReasonMessages[reason] : null;
    if (entry) {
      showResult(entry.message, true, entry.action);
      scheduleHide(MESSAGE_MS);
    } else {
      leaveWidget();
    }
  }

  // ----- hiding

  function scheduleHide(ms) {
    clearTimeout(hideTimer);
    hideTimer = setTimeout(leaveWidget, ms);
  }

  function leaveWidget() {
    clearTimeout(hideTimer);
    hideTimer = null;
    root.setAttribute('data-leaving', '');
    const g = generation;
    clearTimeout(leaveTimer);
    leaveTimer = setTimeout(async () => {
      leaveTimer = null;
      if (generation !== g) return;
      await invoke('hide_widget').catch(ignore);
      // A start while the window was being hidden owns the page now.
      if (generation !== g) return;
      setState('idle');
      root.removeAttribute('data-leaving');
      fitHidden();
    }, LEAVE_MS);
  }

  // The window takes the size of the pill a dictation starts with while nobody sees it, so
  // that it is never shown smaller than its content: a transparent window cut short of its
  // pill draws the pill's shadow as a dark band.
  function fitHidden() {
    resetPill();
    fitStack();
  }

  function onHover(inside) {
    if (inside) root.setAttribute('data-hover', '');
    else root.removeAttribute('data-hover');
    if (widgetState !== 'done' && widgetState !== 'error') return;
    if (inside) {
      clearTimeout(hideTimer);
      hideTimer = null;
    } else {
      scheduleHide(HOVER_REHIDE_MS);
    }
  }

  // ----- window size and position

  function fitStack() {
    const box = layoutSize(stack);
    fitWindow(box.width, box.height);
  }

  async function fitWindow(width, height) {
    const w = Math.ceil(width);
    const h = Math.ceil(height);
    const size = `${w}x${h}`;
    if (size === lastFit) return;
    lastFit = size;
    // The resize moves the window; that move is not the user's.
    userDrag = false;
    try {
      const anchor = await invoke('fit_widget', { width: w, height: h });
      if (anchor === 'top' || anchor === 'bottom') root.dataset.anchor = anchor;
    } catch {
      // The window keeps its size and the anchor stays.
    }
  }

  function onPillPress(event) {
    if (event.target instanceof Element && event.target.closest('button')) return;
    userDrag = true;
  }

  function onWindowMoved() {
    if (!userDrag) return;
    clearTimeout(saveTimer);
    saveTimer = setTimeout(() => {
      saveTimer = null;
      userDrag = false;
      invoke('save_widget_position').catch(ignore);
    }, POSITION_SAVE_MS);
  }

  // ----- inputs

  function onToggle() {
    if (widgetState === 'listening') stopDictation();
    else if (widgetState !== 'finishing') startDictation();
  }

  function onStop() {
    stopDictation();
  }

  function onSend() {
    if (widgetState !== 'listening') return;
    sendAfter = true;
    stopDictation();
  }

  function onMicSilent() {
    if (widgetState === 'listening') abortDictation('Microphone blocked', paneChip('microphone'));
  }

  function onSettingsChanged(settings) {
    if (typeof settings?.color === 'string') applyColor(root, settings.color);
    bars.refresh();
  }

  function onChip() {
    const action = chip.dataset.action;
    if (!action) return;
    if (action === 'buy') invoke('open_credit_packs').catch(ignore);
    else invoke('open_privacy_settings', { pane: action }).catch(ignore);
  }

  // Silence counts only once the capture runs. A start still waiting for the keyring (its
  // password prompt, or one that never answers) ends with the keyring's own answer, which
  // says why, not with a stop that would make the dictation vanish without a word.
  function noSpeechTick() {
    if (widgetState !== 'listening' || sessionId === 0) return;
    if (now() - lastSpeechAt >= NO_SPEECH_MS) stopDictation();
  }

  applyColor(root, 'sand');
  bars.refresh();
  fitHidden();
  refreshPanes();

  stopButton.addEventListener('click', onStop);
  closeButton.addEventListener('click', () => {
    closeDictation();
  });
  chip.addEventListener('click', onChip);
  pill.addEventListener('mousedown', onPillPress);
  pill.addEventListener('transitionend', (event) => {
    if (event.target === pill && event.propertyName === 'width') fitStack();
  });
  doc.defaultView?.addEventListener('resize', () => bars.refresh());
  const noSpeechTimer = setInterval(noSpeechTick, NO_SPEECH_TICK_MS);

  const subscriptions = [
    listen('dictation-toggle', onToggle),
    listen('dictation-stop', onStop),
    listen('dictation-send', onSend),
    listen('live', onLive),
    listen('mic-level', (level) => bars.level(level)),
    listen('mic-silent', onMicSilent),
    listen('widget-hover', (inside) => onHover(inside === true)),
    // The window manager closed the widget (a window list, a pager): the native side has
    // cancelled the capture and hidden the window as the close button would; the page leaves
    // the dictation the same way.
    listen('widget-closed', () => closeDictation()),
    listen('settings-changed', onSettingsChanged),
    currentWindow().onMoved(onWindowMoved),
  ];

  return {
    // Resolves once every subscription is in place.
    ready: Promise.all(subscriptions),
    get state() {
      return widgetState;
    },
    // For tests and the page's end: stops the timers and the subscriptions.
    async unmount() {
      clearInterval(noSpeechTimer);
      dotBreath.stop();
      clearTimeout(hideTimer);
      clearTimeout(leaveTimer);
      clearTimeout(saveTimer);
      for (const unsubscribe of await Promise.all(subscriptions)) unsubscribe?.();
    },
  };
}
