import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanDisplayText, typingEdit } from '../src/widget/controller.js';
import { flush, loadWidget } from './support/widget-page.js';

const SESSION = 7;

let page;
let bridge;

beforeEach(async () => {
  vi.useFakeTimers({
    toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance'],
  });
  page = await loadWidget();
  bridge = page.bridge;
});

afterEach(async () => {
  await page.unmount();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function advance(ms) {
  await vi.advanceTimersByTimeAsync(ms);
  await flush();
}

const state = () => page.root.dataset.state;
const breathStep = () => page.root.querySelector('.dot').getAttribute('data-breath');
const label = () => page.byId('result-label').textContent;
const chip = () => page.byId('action');
const typed = () => bridge.argsOf('type_text');

function live(type, fields = {}, id = SESSION) {
  bridge.emit('live', { id, type, ...fields });
}

const display = (text, channel = 'original') => live('display', { display: channel, text });
const ended = (completed, reason = 'unknown') => live('ended', { completed, reason });

// A started dictation: the settings read, the capture running as session 7.
async function listen({ mode = 'native', color = 'sand', session = SESSION } = {}) {
  bridge.respond('get_settings', { mode, color, shortcut: 'shift+alt+Space' });
  bridge.emit('dictation-toggle');
  await flush();
  expect(state()).toBe('listening');
  bridge.answer('start_capture', session);
  await flush();
}

describe('typingEdit', () => {
  it.each([
    ['', 'Hello', 0, 'Hello'],
    ['Hello', 'Hello world', 0, ' world'],
    ['Hello world', 'Hello there', 5, 'there'],
    ['Hello world', 'Hello', 6, ''],
    ['same', 'same', 0, ''],
    // Code points, not UTF-16 units: the emoji counts once.
    ['a😀b', 'a😀c', 1, 'c'],
    ['a😀', 'a', 1, ''],
    ['😀', '😁', 1, '😁'],
  ])('%j -> %j erases %i and types %j', (from, to, erase, text) => {
    expect(typingEdit(from, to)).toEqual({ erase, text });
  });

  it('turns every control character into one space', () => {
    expect(cleanDisplayText('a\nb\tc\r\n\u0000\u007f\u0085\u009fd\u00a0')).toBe(`a b c${' '.repeat(6)}d\u00a0`);
  });
});

describe('start', () => {
  it('reads the settings, applies the colour and starts the capture with the mode', async () => {
    bridge.respond('get_settings', { mode: 'both', color: 'teal' });
    bridge.emit('dictation-toggle');
    await flush();
    expect(bridge.argsOf('start_capture')).toEqual([{ output: 'both' }]);
    expect(state()).toBe('listening');
    expect(page.bars.listening).toBe(true);
    // The dot breathes from the top of a breath (its steps: breath.test.js).
    expect(breathStep()).toBe('0');
    expect(page.root.style.getPropertyValue('--w-bg')).toBe('#0f5e63');
    expect(bridge.callsOf('typing_allowed')).toHaveLength(0);
    // Once at load, while hidden; again at the start for the anchor of the new place.
    expect(bridge.callsOf('fit_widget')).toHaveLength(2);
  });

  it('steps the dot from its timer while the bars rest, and in their animation frames while they move', async () => {
    const frames = vi.spyOn(globalThis, 'requestAnimationFrame');
    bridge.respond('get_settings', { mode: 'native' });
    bridge.emit('dictation-toggle');
    await flush();
    expect(breathStep()).toBe('0');
    await advance(50);
    expect(breathStep()).toBe('1');
    expect(frames).not.toHaveBeenCalled();

    page.bars.animating = true;
    await advance(50);
    expect(frames).toHaveBeenCalledTimes(1);
  });

  it('drops a start that a second toggle overtook while the settings were read', async () => {
    bridge.emit('dictation-toggle');
    bridge.emit('dictation-toggle');
    await flush();
    expect(bridge.callsOf('get_settings')).toHaveLength(2);
    bridge.answer('get_settings', { mode: 'english', color: 'sand' });
    bridge.answer('get_settings', { mode: 'native', color: 'sand' });
    await flush();
    expect(bridge.argsOf('start_capture')).toEqual([{ output: 'native' }]);
  });

  it.each([
    ['no_key', 'Sign in to dictate', null],
    ['keychain', 'Keyring unavailable', null],
    ['microphone_timeout', 'Microphone blocked', 'microphone'],
    ['no_microphone', 'No microphone', 'microphone'],
    ['Could not open the audio device', 'Microphone blocked', 'microphone'],
  ])('a start_capture failing with %j shows %j', async (error, message, action) => {
    bridge.respond('get_settings', { mode: 'native', color: 'sand' });
    bridge.emit('dictation-toggle');
    await flush();
    bridge.fail('start_capture', error);
    await flush();
    expect(state()).toBe('error');
    expect(page.root.dataset.tone).toBe('warn');
    expect(label()).toBe(message);
    expect(chip().hidden).toBe(action === null);
    if (action) {
      // Linux: the desktop's sound settings stand in for the system's microphone pane.
      expect(chip().dataset.action).toBe(action);
      expect(chip().textContent).toBe('Sound settings');
      chip().click();
      expect(bridge.argsOf('open_privacy_settings')).toEqual([{ pane: 'microphone' }]);
    }
    expect(bridge.callsOf('cancel_capture')).toHaveLength(1);
    await advance(7_999);
    expect(bridge.callsOf('hide_widget')).toHaveLength(0);
    expect(page.root.dataset.tone).toBe('warn');
    await advance(1 + 200);
    expect(bridge.callsOf('hide_widget')).toHaveLength(1);
    expect(state()).toBe('idle');
    expect(page.root.hasAttribute('data-tone')).toBe(false);
  });

  it('shows no chip where no program opens the sound settings, and asks again at the next start', async () => {
    bridge.respond('privacy_panes', []);
    bridge.respond('get_settings', { mode: 'native', color: 'sand' });
    bridge.emit('dictation-toggle');
    await flush();
    bridge.fail('start_capture', 'no_microphone');
    await flush();
    expect(label()).toBe('No microphone');
    expect(chip().hidden).toBe(true);
    expect(chip().textContent).toBe('');

    // A sound settings program installed meanwhile counts from the next start on.
    bridge.respond('privacy_panes', ['microphone']);
    bridge.emit('dictation-toggle');
    await flush();
    bridge.fail('start_capture', 'no_microphone');
    await flush();
    expect(chip().hidden).toBe(false);
    expect(bridge.callsOf('privacy_panes')).toHaveLength(3); // at load and at each start
  });

  it('on macOS keeps "Microphone blocked" with "Allow" for a missing microphone', async () => {
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Macintosh; Intel Mac OS X)');
    bridge.respond('privacy_panes', ['accessibility', 'microphone']);
    bridge.respond('get_settings', { mode: 'native', color: 'sand' });
    bridge.respond('typing_allowed', true);
    bridge.emit('dictation-toggle');
    await flush();
    bridge.fail('start_capture', 'no_microphone');
    await flush();
    expect(label()).toBe('Microphone blocked');
    expect(chip().textContent).toBe('Allow');
    expect(chip().dataset.action).toBe('microphone');
  });

  it('on macOS refuses to start when typing is not allowed', async () => {
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Macintosh; Intel Mac OS X)');
    bridge.respond('privacy_panes', ['accessibility', 'microphone']);
    bridge.respond('get_settings', { mode: 'native', color: 'sand' });
    bridge.respond('typing_allowed', false);
    bridge.emit('dictation-toggle');
    await flush();
    expect(bridge.callsOf('start_capture')).toHaveLength(0);
    expect(label()).toBe('Typing not allowed');
    expect(chip().dataset.action).toBe('accessibility');
    chip().click();
    expect(bridge.argsOf('open_privacy_settings')).toEqual([{ pane: 'accessibility' }]);
    await advance(10_000 + 200);
    expect(bridge.callsOf('hide_widget')).toHaveLength(1);
  });
});

describe('typing loop', () => {
  it('keeps one type_text in flight and types only the newest text after it', async () => {
    await listen();
    display('Hello');
    await flush();
    expect(typed()).toEqual([{ erase: 0, text: 'Hello' }]);
    display('Hello wor');
    display('Hello world');
    await flush();
    expect(typed()).toHaveLength(1);
    bridge.answer('type_text');
    await flush();
    expect(typed()).toEqual([
      { erase: 0, text: 'Hello' },
      { erase: 0, text: ' world' },
    ]);
    bridge.answer('type_text');
    await flush();
    expect(typed()).toHaveLength(2);
  });

  it('erases only the changed tail, and types nothing for a text that cleans to the same', async () => {
    bridge.respond('type_text', null);
    await listen();
    display('Hello world');
    await flush();
    display('Hello there');
    await flush();
    display('Hello');
    await flush();
    display('Hello\n');
    await flush();
    display('Hello\t');
    await flush();
    expect(typed()).toEqual([
      { erase: 0, text: 'Hello world' },
      { erase: 5, text: 'there' },
      { erase: 6, text: '' },
      { erase: 0, text: ' ' },
    ]);
  });

  it('ignores events of another session and handles its own from before the answer after it', async () => {
    bridge.respond('type_text', null);
    bridge.respond('get_settings', { mode: 'native', color: 'sand' });
    bridge.emit('dictation-toggle');
    await flush();
    display('before the answer');
    live('display', { display: 'original', text: 'earlier session' }, SESSION - 1);
    await flush();
    expect(typed()).toEqual([]);
    bridge.answer('start_capture', SESSION);
    await flush();
    live('display', { display: 'original', text: 'other session' }, SESSION + 1);
    live('ended', { completed: true, reason: 'unknown' }, SESSION - 1);
    await flush();
    expect(typed()).toEqual([{ erase: 0, text: 'before the answer' }]);
    expect(state()).toBe('listening');
  });

  it('in mode "english" types the English channel only', async () => {
    bridge.respond('type_text', null);
    await listen({ mode: 'english' });
    display('Hallo Welt');
    await flush();
    expect(typed()).toEqual([]);
    display('Hello world', 'english');
    await flush();
    expect(typed()).toEqual([{ erase: 0, text: 'Hello world' }]);
  });

  it('a failed type_text stops typing; "focus_moved" then hides without a message', async () => {
    await listen({ mode: 'both' });
    display('One');
    display('One two', 'english');
    await flush();
    bridge.fail('type_text', 'focus_moved');
    await flush();
    display('One two');
    await flush();
    expect(typed()).toHaveLength(1);
    bridge.emit('dictation-send');
    ended(true);
    await flush();
    expect(bridge.callsOf('paste_text')).toHaveLength(0);
    expect(bridge.callsOf('press_enter')).toHaveLength(0);
    expect(state()).toBe('finishing');
    expect(page.root.hasAttribute('data-leaving')).toBe(true);
    await advance(200);
    expect(state()).toBe('idle');
    expect(label()).toBe('');
  });

  it('a type_text refused for accessibility shows "Typing not allowed", with "Allow" where a pane opens', async () => {
    await listen();
    display('One');
    await flush();
    bridge.fail('type_text', 'accessibility');
    ended(true);
    await flush();
    expect(label()).toBe('Typing not allowed');
    // Linux has nothing to open for it.
    expect(chip().hidden).toBe(true);

    bridge.respond('privacy_panes', ['accessibility', 'microphone']);
    await listen();
    display('Two');
    await flush();
    bridge.fail('type_text', 'accessibility');
    ended(true);
    await flush();
    expect(chip().hidden).toBe(false);
    expect(chip().textContent).toBe('Allow');
    expect(chip().dataset.action).toBe('accessibility');
  });
});

describe('stop and finish', () => {
  it('runs a whole dictation in mode "both": typed with spaces, English pasted with its line breaks', async () => {
    bridge.respond('type_text', null);
    bridge.respond('paste_text', null);
    page.bars.stats = { frames: 40, avgMs: 16.7, p95Ms: 18, slow: 0, levelHz: 60 };
    await listen({ mode: 'both' });
    display('Zeile eins\nZeile\tzwei');
    display('Line one\nLine two', 'english');
    await flush();
    expect(typed()).toEqual([{ erase: 0, text: 'Zeile eins Zeile zwei' }]);

    bridge.emit('dictation-toggle');
    await flush();
    expect(state()).toBe('finishing');
    expect(page.bars.listening).toBe(false);
    // The breathing has stopped and left the finishing dot to the style sheet.
    expect(breathStep()).toBeNull();
    expect(bridge.argsOf('log_frames')).toEqual([{ frames: 40, avgMs: 16.7, p95Ms: 18, slow: 0, levelHz: 60 }]);
    expect(bridge.callsOf('stop_capture')).toHaveLength(1);
    expect(bridge.callsOf('paste_text')).toHaveLength(0);

    ended(true);
    await flush();
    expect(bridge.argsOf('paste_text')).toEqual([{ text: '\n\nLine one\nLine two' }]);
    expect(bridge.callsOf('press_enter')).toHaveLength(0);
    expect(state()).toBe('done');
    expect(page.root.hasAttribute('data-tone')).toBe(false);
    expect(label()).toBe('Done');
    expect(chip().hidden).toBe(true);
    await advance(1_499);
    expect(bridge.callsOf('hide_widget')).toHaveLength(0);
    await advance(1 + 200);
    expect(bridge.callsOf('hide_widget')).toHaveLength(1);
    expect(state()).toBe('idle');
    expect(page.root.hasAttribute('data-leaving')).toBe(false);
  });

  it('finishes typing the newest text before pasting', async () => {
    bridge.respond('paste_text', null);
    await listen({ mode: 'both' });
    display('One');
    display('Eins', 'english');
    await flush();
    display('One two');
    bridge.emit('dictation-stop');
    ended(true);
    await flush();
    expect(bridge.callsOf('paste_text')).toHaveLength(0);
    bridge.answer('type_text');
    await flush();
    expect(typed()).toEqual([
      { erase: 0, text: 'One' },
      { erase: 0, text: ' two' },
    ]);
    expect(bridge.callsOf('paste_text')).toHaveLength(0);
    bridge.answer('type_text');
    await flush();
    expect(bridge.argsOf('paste_text')).toEqual([{ text: '\n\nEins' }]);
  });

  it.each([
    ['a completed end', { completed: true, reason: 'unknown' }, null, true, 'Done'],
    ['an end with a reason', { completed: false, reason: 'connection' }, null, false, 'No connection'],
    ['partial coverage', { completed: true, reason: 'unknown' }, 'partial', false, null],
    ['full coverage', { completed: true, reason: 'unknown' }, 'original', true, 'Done'],
  ])('with text, "dictation-send" after %s presses Enter only when all went well', async (_, end, coverage, enter, message) => {
    bridge.respond('type_text', null);
    bridge.respond('press_enter', null);
    await listen();
    display('Send this');
    if (coverage) live('result', { coverage, untranslated: null });
    await flush();
    bridge.emit('dictation-send');
    await flush();
    live('ended', end);
    await flush();
    expect(bridge.callsOf('press_enter')).toHaveLength(enter ? 1 : 0);
    if (message) {
      expect(label()).toBe(message);
    } else {
      // A partial result hides without a word.
      expect(label()).toBe('');
      await advance(200);
      expect(state()).toBe('idle');
    }
  });

  it('"dictation-send" on an empty dictation presses Enter and hides without a result', async () => {
    bridge.respond('press_enter', null);
    await listen();
    bridge.emit('dictation-send');
    await flush();
    ended(true);
    await flush();
    expect(bridge.callsOf('press_enter')).toHaveLength(1);
    expect(label()).toBe('');
    await advance(200);
    expect(bridge.callsOf('hide_widget')).toHaveLength(1);
    expect(state()).toBe('idle');
  });

  it('an empty dictation that ended with a reason shows it and presses no Enter', async () => {
    await listen();
    bridge.emit('dictation-send');
    ended(false, 'unauthorized');
    await flush();
    expect(bridge.callsOf('press_enter')).toHaveLength(0);
    expect(label()).toBe('Sign in to dictate');
  });

  it('a stop before start_capture answered finishes at once, without waiting for the end', async () => {
    bridge.respond('get_settings', { mode: 'native', color: 'sand' });
    bridge.emit('dictation-toggle');
    await flush();
    bridge.emit('dictation-toggle');
    await flush();
    expect(bridge.callsOf('stop_capture')).toHaveLength(1);
    expect(page.root.hasAttribute('data-leaving')).toBe(true);
    await advance(200);
    expect(state()).toBe('idle');
    expect(label()).toBe('');
  });

  it('a start that a stop ended while the keyring was read shows nothing', async () => {
    bridge.respond('get_settings', { mode: 'native', color: 'sand' });
    bridge.emit('dictation-toggle');
    await flush();
    bridge.emit('dictation-stop');
    await flush();
    expect(bridge.callsOf('stop_capture')).toHaveLength(1);
    bridge.fail('start_capture', 'cancelled');
    await advance(200);
    expect(bridge.callsOf('cancel_capture')).toHaveLength(0);
    expect(state()).toBe('idle');
    expect(label()).toBe('');
  });

  it('without an end within 14 s the typed text is finished and "No connection" shows', async () => {
    bridge.respond('type_text', null);
    await listen();
    display('Words');
    await flush();
    bridge.emit('dictation-stop');
    await advance(13_999);
    expect(state()).toBe('finishing');
    await advance(1);
    expect(label()).toBe('No connection');
    expect(chip().hidden).toBe(true);
    // The end that comes too late changes nothing.
    ended(true);
    await flush();
    expect(label()).toBe('No connection');
  });

  it.each([
    ['cancelled'],
    ['out_of_order'],
    ['http_500'],
  ])('an end reason without a message (%s) hides after the text is finished', async (reason) => {
    bridge.respond('type_text', null);
    await listen();
    display('Words');
    await flush();
    bridge.emit('dictation-stop');
    ended(false, reason);
    await flush();
    expect(label()).toBe('');
    await advance(200);
    expect(bridge.callsOf('hide_widget')).toHaveLength(1);
  });
});

describe('the service ending first', () => {
  it('finishes without waiting and without the English paste', async () => {
    bridge.respond('type_text', null);
    bridge.respond('paste_text', null);
    await listen({ mode: 'both' });
    display('Hallo');
    display('Hello', 'english');
    await flush();
    ended(true);
    await flush();
    expect(bridge.callsOf('stop_capture')).toHaveLength(1);
    expect(bridge.callsOf('paste_text')).toHaveLength(0);
    expect(label()).toBe('Done');
  });

  it('"credits_exhausted" shows "Out of credits" with "Buy credits", which opens the credit packs', async () => {
    await listen();
    ended(false, 'credits_exhausted');
    await flush();
    expect(state()).toBe('error');
    expect(page.root.dataset.tone).toBe('warn');
    expect(label()).toBe('Out of credits');
    expect(chip().hidden).toBe(false);
    expect(chip().textContent).toBe('Buy credits');
    chip().click();
    expect(bridge.callsOf('open_credit_packs')).toHaveLength(1);
    expect(state()).toBe('error');
    await advance(10_000 + 200);
    expect(bridge.callsOf('hide_widget')).toHaveLength(1);
  });

  it.each([
    ['billing_hold', 'Out of credits', null],
    ['forbidden', 'Sign in to dictate', null],
    ['rate_limited', 'No connection', null],
    ['insufficient_credits', 'Out of credits', 'buy'],
    ['microphone_lost', 'Microphone lost', null],
  ])('%s shows %j', async (reason, message, action) => {
    await listen();
    ended(false, reason);
    await flush();
    expect(label()).toBe(message);
    expect(chip().hidden).toBe(action === null);
  });
});

// The service may complete a session because the account's credits ran out: the dictation was
// cut off, which is no "Done", and an Enter stop must not send the cut-off text.
describe('credits that run out', () => {
  it.each([
    ['credits_exhausted', 'Out of credits', 'buy'],
    ['insufficient_credits', 'Out of credits', 'buy'],
    ['billing_hold', 'Out of credits', null],
  ])('a completed end with %s while listening keeps the typed text and shows %j', async (reason, message, action) => {
    bridge.respond('type_text', null);
    await listen({ mode: 'both' });
    display('Cut off in the mid');
    display('Cut off in the mid', 'english');
    await flush();
    ended(true, reason);
    await flush();
    expect(typed()).toEqual([{ erase: 0, text: 'Cut off in the mid' }]);
    expect(bridge.callsOf('paste_text')).toHaveLength(0);
    expect(state()).toBe('error');
    expect(page.root.dataset.tone).toBe('warn');
    expect(label()).toBe(message);
    expect(chip().hidden).toBe(action === null);
    if (action) expect(chip().dataset.action).toBe(action);
  });

  it('an Enter stop whose end completes with "credits_exhausted" presses no Enter, pastes the English it got', async () => {
    bridge.respond('type_text', null);
    bridge.respond('paste_text', null);
    bridge.respond('press_enter', null);
    await listen({ mode: 'both' });
    display('Send this');
    display('Send this', 'english');
    await flush();
    bridge.emit('dictation-send');
    await flush();
    ended(true, 'credits_exhausted');
    await flush();
    expect(bridge.argsOf('paste_text')).toEqual([{ text: '\n\nSend this' }]);
    expect(bridge.callsOf('press_enter')).toHaveLength(0);
    expect(label()).toBe('Out of credits');
    expect(chip().textContent).toBe('Buy credits');
    await advance(10_000 + 200);
    expect(bridge.callsOf('hide_widget')).toHaveLength(1);
  });

  it('an empty Enter stop whose end completes with "credits_exhausted" shows it and presses no Enter', async () => {
    bridge.respond('press_enter', null);
    await listen();
    bridge.emit('dictation-send');
    await flush();
    ended(true, 'credits_exhausted');
    await flush();
    expect(bridge.callsOf('press_enter')).toHaveLength(0);
    expect(label()).toBe('Out of credits');
  });

  it.each(['unknown', 'audio_end', 'connection', 'unauthorized', ''])(
    'every other completed end (reason %j) is "Done" and an Enter stop presses Enter',
    async (reason) => {
      bridge.respond('type_text', null);
      bridge.respond('press_enter', null);
      await listen();
      display('Send this');
      await flush();
      bridge.emit('dictation-send');
      await flush();
      ended(true, reason);
      await flush();
      expect(bridge.callsOf('press_enter')).toHaveLength(1);
      expect(label()).toBe('Done');
    },
  );
});

describe('aborts and closing', () => {
  it('"mic-silent" while listening cancels the capture and shows "Microphone blocked"', async () => {
    await listen();
    bridge.emit('mic-silent');
    await flush();
    expect(bridge.callsOf('cancel_capture')).toHaveLength(1);
    expect(label()).toBe('Microphone blocked');
    expect(chip().dataset.action).toBe('microphone');
    expect(chip().textContent).toBe('Sound settings');
    chip().click();
    expect(bridge.argsOf('open_privacy_settings')).toEqual([{ pane: 'microphone' }]);
  });

  it('the close button while listening cancels, hides, and types nothing of the cancelled session', async () => {
    bridge.respond('type_text', null);
    await listen();
    bridge.emit('widget-hover', true);
    page.byId('close').click();
    await flush();
    expect(bridge.callsOf('cancel_capture')).toHaveLength(1);
    display('late words');
    await flush();
    expect(typed()).toEqual([]);
    await advance(200);
    expect(state()).toBe('idle');
    expect(bridge.callsOf('stop_capture')).toHaveLength(0);
  });

  // The window manager's close (a window list, a pager) reaches the page as "widget-closed",
  // once the native side has cancelled the capture and hidden the window.
  it('"widget-closed" while listening leaves like the close button, and the next toggle starts again', async () => {
    bridge.respond('type_text', null);
    await listen();
    bridge.emit('widget-closed');
    await flush();
    expect(bridge.callsOf('cancel_capture')).toHaveLength(1);
    // The session's end after the cancel, and its late words, belong to no dictation.
    display('late words');
    ended(false, 'cancelled');
    await flush();
    expect(typed()).toEqual([]);
    expect(bridge.callsOf('stop_capture')).toHaveLength(0);
    await advance(200);
    expect(state()).toBe('idle');
    expect(bridge.callsOf('hide_widget')).toHaveLength(1);

    bridge.respond('get_settings', { mode: 'native' });
    bridge.emit('dictation-toggle');
    await flush();
    expect(state()).toBe('listening');
    expect(bridge.callsOf('start_capture')).toHaveLength(2);
  });

  it.each([
    ['done', 1],
    ['error', 1],
    ['finishing', 0],
  ])('"widget-closed" while %s hides it %i time(s) and cancels nothing', async (shown, hides) => {
    bridge.respond('type_text', null);
    await listen();
    display('Words');
    await flush();
    bridge.emit('dictation-stop');
    if (shown === 'done') ended(true);
    if (shown === 'error') ended(false, 'unavailable');
    await flush();
    expect(state()).toBe(shown);
    bridge.emit('widget-closed');
    await advance(200);
    expect(bridge.callsOf('hide_widget')).toHaveLength(hides);
    expect(bridge.callsOf('cancel_capture')).toHaveLength(0);
    if (hides) expect(state()).toBe('idle');
  });

  it('the stop button stops like the shortcut', async () => {
    await listen();
    page.byId('stop').click();
    await flush();
    expect(state()).toBe('finishing');
    expect(bridge.callsOf('stop_capture')).toHaveLength(1);
  });
});

describe('result hold and toggles', () => {
  async function showDone() {
    bridge.respond('type_text', null);
    await listen();
    display('Words');
    await flush();
    bridge.emit('dictation-stop');
    ended(true);
    await flush();
    expect(label()).toBe('Done');
  }

  it('hovering holds the result; leaving hides it 2 s later', async () => {
    await showDone();
    bridge.emit('widget-hover', true);
    expect(page.root.hasAttribute('data-hover')).toBe(true);
    await advance(5_000);
    expect(bridge.callsOf('hide_widget')).toHaveLength(0);
    bridge.emit('widget-hover', false);
    expect(page.root.hasAttribute('data-hover')).toBe(false);
    await advance(1_999);
    expect(page.root.hasAttribute('data-leaving')).toBe(false);
    await advance(1 + 200);
    expect(bridge.callsOf('hide_widget')).toHaveLength(1);
  });

  it('leaving an error result hides it 2 s later though its own timer had longer', async () => {
    await listen();
    ended(false, 'unavailable');
    await flush();
    bridge.emit('widget-hover', true);
    bridge.emit('widget-hover', false);
    await advance(2_000 + 200);
    expect(bridge.callsOf('hide_widget')).toHaveLength(1);
    expect(state()).toBe('idle');
  });

  it('a toggle while finishing is ignored', async () => {
    await listen();
    bridge.emit('dictation-stop');
    await flush();
    expect(state()).toBe('finishing');
    bridge.emit('dictation-toggle');
    bridge.emit('dictation-send');
    page.byId('stop').click();
    await flush();
    expect(bridge.callsOf('get_settings')).toHaveLength(1);
    expect(bridge.callsOf('stop_capture')).toHaveLength(1);
  });

  it('a toggle while "Done" shows starts at once and cancels the pending hide', async () => {
    await showDone();
    bridge.emit('dictation-toggle');
    await flush();
    expect(bridge.callsOf('get_settings')).toHaveLength(2);
    expect(state()).toBe('listening');
    expect(page.byId('pill').style.width).toBe('');
    await advance(5_000);
    expect(bridge.callsOf('hide_widget')).toHaveLength(0);
    expect(state()).toBe('listening');
  });

  it('a start within the 200 ms exit cancels the hide', async () => {
    await showDone();
    page.byId('close').click();
    await advance(100);
    bridge.emit('dictation-toggle');
    await flush();
    expect(page.root.hasAttribute('data-leaving')).toBe(false);
    await advance(500);
    expect(bridge.callsOf('hide_widget')).toHaveLength(0);
    expect(state()).toBe('listening');
  });
});

describe('no-speech stop', () => {
  it('30 s without "heard" or "display" stops on the next one-second tick', async () => {
    await advance(400); // listening starts between two ticks
    await listen();
    await advance(20_000);
    live('heard');
    await advance(29_000);
    expect(state()).toBe('listening');
    await advance(1_000);
    expect(state()).toBe('listening');
    await advance(1_000);
    expect(state()).toBe('finishing');
    expect(bridge.callsOf('stop_capture')).toHaveLength(1);
  });

  it('in mode "english" the original channel still counts as speech', async () => {
    await listen({ mode: 'english' });
    await advance(25_000);
    display('Hallo');
    await advance(25_000);
    expect(state()).toBe('listening');
  });

  it('counts from the capture on: a start waiting for the keyring ends with the keyring\'s answer', async () => {
    bridge.respond('get_settings', { mode: 'native', color: 'sand', shortcut: 'shift+alt+Space' });
    bridge.emit('dictation-toggle');
    await flush();
    // A keyring that never answers takes the whole limit of its read (60 s) to say so.
    await advance(59_000);
    expect(state()).toBe('listening');
    expect(bridge.callsOf('stop_capture')).toHaveLength(0);
    bridge.fail('start_capture', 'keychain');
    await flush();
    expect(state()).toBe('error');
    expect(label()).toBe('Keyring unavailable');

    // A password typed late: the silence counts from the answer.
    await advance(8_000);
    bridge.emit('dictation-toggle');
    await flush();
    await advance(40_000);
    bridge.answer('start_capture', SESSION);
    await flush();
    await advance(29_000);
    expect(state()).toBe('listening');
    await advance(2_000);
    expect(state()).toBe('finishing');
  });
});

describe('window', () => {
  it('calls fit_widget when the rounded size changes and at each start, and takes its anchor', async () => {
    // Fitted at load, while hidden.
    expect(bridge.argsOf('fit_widget')).toEqual([{ width: 0, height: 0 }]);
    bridge.respond('fit_widget', 'top');
    await listen();
    expect(bridge.argsOf('fit_widget')).toEqual([
      { width: 0, height: 0 },
      { width: 0, height: 0 },
    ]);
    expect(page.root.dataset.anchor).toBe('top');
    ended(false, 'connection');
    await flush();
    expect(bridge.argsOf('fit_widget')).toHaveLength(3);
    expect(bridge.argsOf('fit_widget')[2]).toEqual({ width: 32, height: 0 });
    page.byId('pill').dispatchEvent(Object.assign(new Event('transitionend'), { propertyName: 'width' }));
    await flush();
    expect(bridge.argsOf('fit_widget')).toHaveLength(4);
    page.byId('pill').dispatchEvent(Object.assign(new Event('transitionend'), { propertyName: 'width' }));
    await flush();
    expect(bridge.argsOf('fit_widget')).toHaveLength(4);
  });

  it("a session's events that come before start_capture's answer still count", async () => {
    bridge.respond('get_settings', { mode: 'native', color: 'sand', shortcut: 'shift+alt+Space' });
    bridge.emit('dictation-toggle');
    await flush();
    expect(state()).toBe('listening');
    // A service that cannot be reached ends the session before the start has been answered;
    // an older session's late end comes too.
    live('ended', { completed: false, reason: 'unknown' }, SESSION - 1);
    ended(false, 'connection');
    await flush();
    expect(state()).toBe('listening');
    bridge.respond('stop_capture', null);
    bridge.answer('start_capture', SESSION);
    await flush();
    expect(state()).toBe('error');
    expect(label()).toBe('No connection');
  });

  it('once hidden, fits the window to the pill a dictation starts with before it shows again', async () => {
    await listen();
    ended(false, 'connection');
    await flush();
    page.byId('pill').style.width = '250px';
    const fits = bridge.callsOf('fit_widget').length;
    await advance(10_000 + 200);
    expect(bridge.callsOf('hide_widget')).toHaveLength(1);
    expect(bridge.callsOf('fit_widget')).toHaveLength(fits + 1);
    // The result's width is gone: the next dictation's pill is the one fitted.
    expect(page.byId('pill').style.width).toBe('');
  });

  it('a start while the widget was being hidden skips the fit of the hidden window', async () => {
    await listen();
    ended(false, 'connection');
    await flush();
    bridge.hold('hide_widget');
    await advance(10_000 + 200);
    const fits = bridge.callsOf('fit_widget').length;
    bridge.emit('dictation-toggle');
    await flush();
    // A measured stack, so that a fit of the hidden window would differ from the start's own
    // (the test document lays nothing out, and a repeated size is not sent again).
    Object.assign(page.byId('stack').style, { width: '300px', height: '80px' });
    bridge.answer('hide_widget', null);
    await flush();
    expect(state()).toBe('listening');
    // Only the start's own fit.
    expect(bridge.callsOf('fit_widget')).toHaveLength(fits + 1);
  });

  it('a failed fit_widget keeps the anchor', async () => {
    bridge.respondError('fit_widget', 'no window');
    await listen();
    expect(page.root.dataset.anchor).toBe('bottom');
  });

  it('saves the position 350 ms after the last move of a drag, and never after a fit', async () => {
    const moved = () => bridge.emit('window:moved', { x: 10, y: 20 });
    moved();
    await advance(1_000);
    expect(bridge.callsOf('save_widget_position')).toHaveLength(0);

    page.byId('pill').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    moved();
    await advance(300);
    moved();
    await advance(349);
    expect(bridge.callsOf('save_widget_position')).toHaveLength(0);
    await advance(1);
    expect(bridge.callsOf('save_widget_position')).toHaveLength(1);
    moved();
    await advance(1_000);
    expect(bridge.callsOf('save_widget_position')).toHaveLength(1);

    // A press on a button is no drag, and a resize clears a press.
    page.byId('stop').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    moved();
    page.byId('pill').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    await listen();
    moved();
    await advance(1_000);
    expect(bridge.callsOf('save_widget_position')).toHaveLength(1);
  });

  it('"settings-changed" recolours the widget and refreshes the bars; "mic-level" feeds them', async () => {
    const before = page.bars.refreshes;
    bridge.emit('settings-changed', { mode: 'both', color: 'graphite' });
    expect(page.root.style.getPropertyValue('--w-bg')).toBe('#111214');
    expect(page.root.style.getPropertyValue('--w-fg')).toBe('#f4f4f6');
    expect(page.bars.refreshes).toBe(before + 1);
    bridge.emit('mic-level', 0.5);
    expect(page.bars.levels).toEqual([0.5]);
  });

  it('loads idle, anchored at the bottom, in sand', () => {
    expect(state()).toBe('idle');
    expect(page.root.dataset.anchor).toBe('bottom');
    expect(page.root.style.getPropertyValue('--w-bg')).toBe('#ece4d6');
    expect(page.bars.refreshes).toBe(1);
    expect(chip().hidden).toBe(true);
  });
});
