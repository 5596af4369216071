import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { USAGE_REFRESH_MS, usageView } from '../src/settings/controller.js';
import { defaultSettings, flush, loadSettings, press } from './support/settings-page.js';

const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 13_0)';
const NORMAL = 'Starts and stops dictation from any app.';

let page;
let bridge;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
});

afterEach(async () => {
  await page?.unmount();
  page = null;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function open(answers, prepare) {
  page = await loadSettings(answers, prepare);
  bridge = page.bridge;
  return page;
}

async function advance(ms) {
  await vi.advanceTimersByTimeAsync(ms);
  await flush();
}

const warned = (id) => page.byId(id).classList.contains('warn');
const checked = (name) => document.querySelector(`input[name="${name}"]:checked`)?.value ?? null;
const onMac = () => vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(MAC);

function setVisibility(state) {
  vi.spyOn(document, 'visibilityState', 'get').mockReturnValue(state);
  document.dispatchEvent(new Event('visibilitychange'));
}

describe('load', () => {
  it('renders the settings before it asks anything else', async () => {
    await open({ get_settings: undefined });
    expect(bridge.calls.map((c) => c.command)).toEqual(['get_settings']);

    bridge.answer('get_settings', { ...defaultSettings, mode: 'both', placement: 'top', color: 'teal' });
    await flush();
    // Last, once it has drawn itself, the page says it listens to sign-in events.
    expect(bridge.calls.map((c) => c.command)).toEqual([
      'get_settings',
      'key_labels',
      'account_email',
      'shortcut_ok',
      'sign_in_listening',
    ]);
    expect(page.caps('header-caps')).toEqual(['Shift', 'Alt', 'Space']);
    expect(page.caps('shortcut-caps')).toEqual(['Shift', 'Alt', 'Space']);
    expect(checked('mode')).toBe('both');
    expect(checked('placement')).toBe('top');
    expect(checked('color')).toBe('teal');
    expect(page.byId('preview-pill').style.getPropertyValue('--w-bg')).toBe('#0f5e63');
    expect(page.byId('drag-hint').hidden).toBe(false);
    expect(page.byId('moved-hint').hidden).toBe(true);
    expect(page.text('version')).toBe('Tervo Dictation 0.2.2');
    expect(page.text('shortcut-line')).toBe(NORMAL);
    expect(warned('shortcut-line')).toBe(false);
    // Linux never asks about typing, so the row never shows.
    expect(bridge.callsOf('typing_allowed')).toHaveLength(0);
    expect(page.byId('typing-section').hidden).toBe(true);
  });

  it('an unknown colour checks the first swatch; a saved position offers to put it back', async () => {
    const position = { center_x: 1, edge_y: 2, bottom: true };
    await open({ get_settings: { ...defaultSettings, color: 'mauve', position } });
    expect(checked('color')).toBe('sand');
    expect(page.byId('moved-hint').hidden).toBe(false);
    expect(page.byId('drag-hint').hidden).toBe(true);
  });

  it('warns when the main shortcut could not be registered', async () => {
    await open({ shortcut_ok: false });
    expect(page.text('shortcut-line')).toBe('Another app is using this shortcut. Choose another.');
    expect(warned('shortcut-line')).toBe(true);
  });

  it('leaves the footer empty when the version cannot be read', async () => {
    await open({}, (b) => {
      b.shell = () => Promise.reject('no version');
    });
    expect(page.text('version')).toBe('');
  });

  it('on macOS shows the accessibility row once typing_allowed answers', async () => {
    onMac();
    await open({ typing_allowed: undefined });
    expect(page.byId('typing-section').hidden).toBe(true);
    bridge.answer('typing_allowed', false);
    await flush();
    expect(page.byId('typing-section').hidden).toBe(false);
    expect(page.text('typing-text')).toBe('Needed to type into other apps.');
    expect(page.byId('open-accessibility').hidden).toBe(false);
    page.byId('open-accessibility').click();
    expect(bridge.argsOf('open_privacy_settings')).toEqual([{ pane: 'accessibility' }]);

    bridge.respond('typing_allowed', true);
    window.dispatchEvent(new Event('focus'));
    await flush();
    expect(page.text('typing-text')).toBe('Allowed. Tervo Dictation can type into other apps.');
    expect(page.byId('typing-text').classList.contains('ok')).toBe(true);
    expect(page.byId('open-accessibility').hidden).toBe(true);
  });
});

describe('changes', () => {
  it.each([
    ['a mode option', () => document.querySelector('input[name="mode"][value="english"]'), { mode: 'english' }],
    ['a position option', () => document.getElementById('placement-top'), { placement: 'top' }],
    ['a swatch', () => document.querySelector('input[name="color"][value="violet"]'), { color: 'violet' }],
  ])('%s goes through update_settings and the answer is rendered', async (_, control, patch) => {
    await open();
    control().click();
    expect(bridge.argsOf('update_settings')).toEqual([{ patch }]);
    bridge.answer('update_settings', { ...defaultSettings, ...patch });
    await flush();
    const [[key, value]] = Object.entries(patch);
    expect(checked(key)).toBe(value);
  });

  it('choosing a position clears a saved one, and "Put it back" resets it', async () => {
    const position = { center_x: 900, edge_y: 1000, bottom: true };
    await open({ get_settings: { ...defaultSettings, position } });
    expect(page.byId('moved-hint').hidden).toBe(false);

    page.byId('put-back').click();
    expect(bridge.argsOf('update_settings')).toEqual([{ patch: { reset_position: true } }]);
    bridge.answer('update_settings', defaultSettings);
    await flush();
    expect(page.byId('moved-hint').hidden).toBe(true);
    expect(page.byId('drag-hint').hidden).toBe(false);
  });

  it('"Put it back" hands its focus to the position option it restored', async () => {
    await open({ get_settings: { ...defaultSettings, position: { center_x: 900, edge_y: 1000, bottom: true } } });
    page.byId('put-back').focus();
    page.byId('put-back').click();
    bridge.answer('update_settings', defaultSettings);
    await flush();
    expect(document.activeElement).toBe(page.byId('placement-bottom'));
  });

  it('a refused change puts the control back to what the native side holds', async () => {
    await open();
    document.querySelector('input[name="color"][value="plum"]').click();
    expect(checked('color')).toBe('plum');
    bridge.fail('update_settings', 'invalid args');
    await flush();
    expect(checked('color')).toBe('sand');
    expect(page.byId('preview-pill').style.getPropertyValue('--w-bg')).toBe('#ece4d6');
  });
});

describe('shortcut recorder', () => {
  async function startRecording() {
    await open();
    page.byId('change-shortcut').click();
    await flush();
    expect(page.page.recording).toBe(true);
  }

  it('waits for a press while the header keeps the current shortcut', async () => {
    await startRecording();
    expect(page.text('change-shortcut')).toBe('Cancel');
    expect(page.text('shortcut-caps')).toBe('Press the new shortcut…');
    expect(page.text('shortcut-line')).toBe('Esc cancels.');
    expect(warned('shortcut-line')).toBe(false);
    expect(page.caps('header-caps')).toEqual(['Shift', 'Alt', 'Space']);
    expect(bridge.argsOf('record_shortcut')).toEqual([{ on: true }]);

    // A render meanwhile (the window gained focus) leaves the row alone.
    window.dispatchEvent(new Event('focus'));
    await flush();
    expect(page.text('shortcut-caps')).toBe('Press the new shortcut…');
  });

  it('modifiers alone and repeated presses keep it waiting', async () => {
    await startRecording();
    for (const code of ['ShiftLeft', 'ControlRight', 'AltLeft', 'MetaLeft', 'OSRight', 'CapsLock', 'Fn']) {
      press(document.body, { code, shiftKey: true });
    }
    press(document.body, { code: 'KeyK', ctrlKey: true, altKey: true, repeat: true });
    await flush();
    expect(bridge.callsOf('set_shortcut')).toHaveLength(0);
    expect(page.page.recording).toBe(true);
  });

  it('a held Super key counts although the browser does not report it (WebKitGTK)', async () => {
    await startRecording();
    const key = (type, code, init = {}) =>
      document.body.dispatchEvent(new KeyboardEvent(type, { bubbles: true, cancelable: true, code, ...init }));
    key('keydown', 'OSLeft', { key: 'Super' });
    key('keydown', 'AltLeft', { altKey: true });
    await flush();
    expect(page.page.recording).toBe(true);
    key('keydown', 'KeyL', { altKey: true });
    expect(bridge.argsOf('set_shortcut')).toEqual([{ shortcut: 'alt+super+KeyL' }]);
    bridge.fail('set_shortcut', 'taken');
    await flush();

    // Let go (or lost with the focus), it no longer counts.
    key('keyup', 'OSLeft');
    page.byId('change-shortcut').click();
    key('keydown', 'KeyL', { altKey: true, ctrlKey: true });
    bridge.fail('set_shortcut', 'taken');
    await flush();
    key('keydown', 'OSRight');
    window.dispatchEvent(new Event('blur'));
    page.byId('change-shortcut').click();
    key('keydown', 'KeyM', { altKey: true, ctrlKey: true });
    expect(bridge.argsOf('set_shortcut').slice(1)).toEqual([
      { shortcut: 'control+alt+KeyL' },
      { shortcut: 'control+alt+KeyM' },
    ]);
  });

  it('Escape ends it with the normal text and no call', async () => {
    await startRecording();
    press(document.body, { code: 'Escape', key: 'Escape' });
    await flush();
    expect(page.page.recording).toBe(false);
    expect(bridge.callsOf('set_shortcut')).toHaveLength(0);
    expect(page.text('shortcut-line')).toBe(NORMAL);
    expect(page.text('change-shortcut')).toBe('Change');
    expect(page.caps('shortcut-caps')).toEqual(['Shift', 'Alt', 'Space']);
    expect(bridge.argsOf('record_shortcut')).toEqual([{ on: true }, { on: false }]);
  });

  it('"Cancel" ends it the same way', async () => {
    await startRecording();
    page.byId('change-shortcut').click();
    await flush();
    expect(page.page.recording).toBe(false);
    expect(page.text('shortcut-line')).toBe(NORMAL);
    expect(bridge.argsOf('record_shortcut')).toEqual([{ on: true }, { on: false }]);
  });

  it('a press is taken before any other handler and saved as the new shortcut', async () => {
    await startRecording();
    const others = [];
    for (const type of ['keydown', 'keyup']) {
      document.addEventListener(type, (event) => others.push(`${type} ${event.code}`));
      document.body.addEventListener(type, (event) => others.push(`${type} ${event.code}`), true);
    }
    const gets = bridge.callsOf('get_settings').length;
    const key = (type, init) => {
      const event = new KeyboardEvent(type, { bubbles: true, cancelable: true, ...init });
      document.body.dispatchEvent(event);
      return event;
    };

    const down = key('keydown', { code: 'KeyK', key: 'k', ctrlKey: true, altKey: true });
    expect(down.defaultPrevented).toBe(true);
    expect(bridge.argsOf('set_shortcut')).toEqual([{ shortcut: 'control+alt+KeyK' }]);
    // Presses while the answer is on its way are not sent again.
    press(document.body, { code: 'KeyJ', ctrlKey: true, altKey: true });
    expect(bridge.callsOf('set_shortcut')).toHaveLength(1);

    bridge.respond('get_settings', { ...defaultSettings, shortcut: 'control+alt+KeyK' });
    bridge.answer('set_shortcut', { ...defaultSettings, shortcut: 'control+alt+KeyK' });
    await flush();
    expect(page.page.recording).toBe(false);
    expect(bridge.callsOf('get_settings').length).toBe(gets + 1);
    expect(page.caps('shortcut-caps')).toEqual(['Ctrl', 'Alt', 'K']);
    expect(page.caps('header-caps')).toEqual(['Ctrl', 'Alt', 'K']);
    expect(page.text('shortcut-line')).toBe(NORMAL);
    expect(bridge.argsOf('record_shortcut').at(-1)).toEqual({ on: false });

    // The release of the recorded press, after the end, is not the page's either; keys pressed
    // from then on are.
    key('keyup', { code: 'KeyK' });
    expect(others).toEqual([]);
    press(document.body, { code: 'KeyA' });
    expect(others).toEqual(['keydown KeyA', 'keydown KeyA', 'keyup KeyA', 'keyup KeyA']);
  });

  it.each([
    ['not_allowed', 'linux', 'Use Space with Shift, Ctrl, Alt or Super, another key with two of them, or an F key.'],
    ['taken', 'linux', 'Your desktop or another app uses that shortcut. Try another.'],
    ['shortcut unavailable', 'linux', 'Couldn’t change the shortcut. Try another.'],
    ['not_allowed', 'mac', 'Use Space with ⇧, ⌃, ⌥ or ⌘, another key with two of them, or an F key.'],
    ['taken', 'mac', 'Your Mac or another app uses that shortcut. Try another.'],
  ])('a refusal "%s" on %s shows its text in the warning colour and keeps the old shortcut', async (error, system, text) => {
    if (system === 'mac') onMac();
    await startRecording();
    press(document.body, { code: 'KeyJ', ctrlKey: true, altKey: true });
    bridge.fail('set_shortcut', error);
    await flush();
    expect(page.page.recording).toBe(false);
    expect(page.text('shortcut-line')).toBe(text);
    expect(warned('shortcut-line')).toBe(true);
    expect(page.text('change-shortcut')).toBe('Change');
    expect(page.caps('shortcut-caps')).toEqual(system === 'mac' ? ['⇧', '⌥', 'Space'] : ['Shift', 'Alt', 'Space']);

    // The next recording starts without the warning.
    page.byId('change-shortcut').click();
    expect(page.text('shortcut-line')).toBe('Esc cancels.');
    expect(warned('shortcut-line')).toBe(false);
  });

  // Presses that never reach the window: the application's own shortcuts, and combinations
  // another application holds, come as "shortcut-pressed".
  it('a press the application recorded is set like one of its own', async () => {
    await startRecording();
    bridge.emit('shortcut-pressed', 'control+alt+KeyJ');
    await flush();
    expect(bridge.argsOf('set_shortcut')).toEqual([{ shortcut: 'control+alt+KeyJ' }]);
    // One at a time, as with the page's own presses.
    bridge.emit('shortcut-pressed', 'shift+alt+Space');
    expect(bridge.callsOf('set_shortcut')).toHaveLength(1);
    bridge.fail('set_shortcut', 'taken');
    await flush();
    expect(page.page.recording).toBe(false);
    expect(page.text('shortcut-line')).toBe('Your desktop or another app uses that shortcut. Try another.');
    expect(warned('shortcut-line')).toBe(true);

    // Not recording: nothing is set.
    bridge.emit('shortcut-pressed', 'shift+alt+Space');
    await flush();
    expect(bridge.callsOf('set_shortcut')).toHaveLength(1);

    // The current shortcut, which the application holds, is saved again.
    page.byId('change-shortcut').click();
    bridge.emit('shortcut-pressed', 'shift+alt+Space');
    bridge.answer('set_shortcut', defaultSettings);
    await flush();
    expect(page.page.recording).toBe(false);
    expect(page.text('shortcut-line')).toBe(NORMAL);
    expect(warned('shortcut-line')).toBe(false);
  });

  it('Escape that a running dictation holds ends it with no call', async () => {
    await startRecording();
    for (const junk of [null, 42, '']) bridge.emit('shortcut-pressed', junk);
    await flush();
    expect(page.page.recording).toBe(true);
    bridge.emit('shortcut-pressed', 'Escape');
    await flush();
    expect(page.page.recording).toBe(false);
    expect(bridge.callsOf('set_shortcut')).toHaveLength(0);
    expect(page.text('shortcut-line')).toBe(NORMAL);
  });
});

describe('a lost shortcut', () => {
  const LOST = 'Another app is using this shortcut. Choose another.';

  it('shows the warning the moment the application reports it, and until a shortcut is set', async () => {
    await open();
    expect(page.text('shortcut-line')).toBe(NORMAL);
    bridge.emit('shortcut-lost');
    expect(page.text('shortcut-line')).toBe(LOST);
    expect(warned('shortcut-line')).toBe(true);

    // A recording that ends without a new shortcut leaves it lost.
    page.byId('change-shortcut').click();
    expect(page.text('shortcut-line')).toBe('Esc cancels.');
    bridge.emit('shortcut-lost');
    expect(page.text('shortcut-line')).toBe('Esc cancels.');
    press(document.body, { code: 'Escape', key: 'Escape' });
    await flush();
    expect(page.text('shortcut-line')).toBe(LOST);
    expect(warned('shortcut-line')).toBe(true);

    page.byId('change-shortcut').click();
    press(document.body, { code: 'KeyK', ctrlKey: true, altKey: true });
    bridge.answer('set_shortcut', { ...defaultSettings, shortcut: 'control+alt+KeyK' });
    await flush();
    expect(page.text('shortcut-line')).toBe(NORMAL);
    expect(warned('shortcut-line')).toBe(false);
  });
});

describe('a layout switch on the shortcut', () => {
  const SWITCH = 'Your keyboard layout switch uses this shortcut. Choose another.';
  const key = (type, code, init = {}) =>
    document.body.dispatchEvent(new KeyboardEvent(type, { bubbles: true, cancelable: true, code, ...init }));

  it('says why at load, and not when another application holds it', async () => {
    await open({ shortcut_ok: false, shortcut_problem: 'layout_switch' });
    expect(page.text('shortcut-line')).toBe(SWITCH);
    expect(warned('shortcut-line')).toBe(true);
    await page.unmount();

    await open({ shortcut_ok: false, shortcut_problem: 'taken' });
    expect(page.text('shortcut-line')).toBe('Another app is using this shortcut. Choose another.');
    expect(bridge.callsOf('shortcut_problem')).toHaveLength(1);
  });

  it('follows the keyboard while the page shows: lost to the switch, then back', async () => {
    await open();
    expect(bridge.callsOf('shortcut_problem')).toHaveLength(0);
    bridge.emit('shortcut-lost', 'layout_switch');
    expect(page.text('shortcut-line')).toBe(SWITCH);
    expect(warned('shortcut-line')).toBe(true);
    bridge.emit('shortcut-regained');
    expect(page.text('shortcut-line')).toBe(NORMAL);
    expect(warned('shortcut-line')).toBe(false);
  });

  it('a shortcut the switch takes is refused with its reason', async () => {
    await open();
    page.byId('change-shortcut').click();
    press(document.body, { code: 'KeyK', ctrlKey: true, shiftKey: true });
    bridge.fail('set_shortcut', 'layout_switch');
    await flush();
    expect(page.text('shortcut-line')).toBe('Your keyboard layout switch uses that shortcut. Try another.');
    expect(warned('shortcut-line')).toBe(true);
  });

  it('the recorder refuses a press without a modifier whose key is held, and says which', async () => {
    await open();
    page.byId('change-shortcut').click();
    // Alt pressed with Shift held became the layout switch: Space comes with Shift alone.
    key('keydown', 'ShiftLeft', { shiftKey: true });
    key('keydown', 'AltLeft', { shiftKey: true, key: 'GroupNext' });
    key('keydown', 'Space', { shiftKey: true });
    await flush();
    expect(bridge.callsOf('set_shortcut')).toHaveLength(0);
    expect(page.page.recording).toBe(false);
    expect(page.text('shortcut-line')).toBe(
      'Alt didn’t take effect with the other keys; your keyboard layout switch may use them. Try another.',
    );
    expect(warned('shortcut-line')).toBe(true);

    // Let go, Alt no longer counts: Shift and Space are a shortcut of their own.
    key('keyup', 'AltLeft', { shiftKey: true });
    page.byId('change-shortcut').click();
    key('keydown', 'Space', { shiftKey: true });
    expect(bridge.argsOf('set_shortcut')).toEqual([{ shortcut: 'shift+Space' }]);
  });

  it('the recorder takes a press that carries every modifier held', async () => {
    await open();
    page.byId('change-shortcut').click();
    key('keydown', 'ShiftLeft', { shiftKey: true });
    key('keydown', 'AltRight', { shiftKey: true, altKey: true });
    key('keydown', 'Space', { shiftKey: true, altKey: true });
    expect(bridge.argsOf('set_shortcut')).toEqual([{ shortcut: 'alt+shift+Space' }]);
  });

  it('a modifier key that still names its modifier is left to the native side', async () => {
    // Alt moved to a modifier bit the browser does not report: the press still names Alt.
    await open();
    page.byId('change-shortcut').click();
    key('keydown', 'ControlLeft', { key: 'Control', ctrlKey: true });
    key('keydown', 'AltLeft', { key: 'Alt', ctrlKey: true });
    key('keydown', 'KeyK', { ctrlKey: true });
    expect(bridge.argsOf('set_shortcut')).toEqual([{ shortcut: 'control+KeyK' }]);
  });
});

describe('key caps in the keyboard layout', () => {
  it('show what the layout prints, and follow a change of layout', async () => {
    await open({
      get_settings: { ...defaultSettings, shortcut: 'control+alt+KeyY' },
      key_labels: { KeyY: 'Z', Minus: 'ß', Bad: 7 },
    });
    expect(page.caps('header-caps')).toEqual(['Ctrl', 'Alt', 'Z']);
    expect(page.caps('shortcut-caps')).toEqual(['Ctrl', 'Alt', 'Z']);

    bridge.emit('key-labels', { KeyY: 'Y' });
    expect(page.caps('header-caps')).toEqual(['Ctrl', 'Alt', 'Y']);
    expect(page.caps('shortcut-caps')).toEqual(['Ctrl', 'Alt', 'Y']);

    // While recording, the row keeps its prompt; the header follows.
    page.byId('change-shortcut').click();
    bridge.emit('key-labels', { KeyY: 'Z' });
    expect(page.caps('header-caps')).toEqual(['Ctrl', 'Alt', 'Z']);
    expect(page.text('shortcut-caps')).toBe('Press the new shortcut…');

    // Labels that are not an object of short texts name nothing.
    bridge.emit('key-labels', 'de');
    expect(page.caps('header-caps')).toEqual(['Ctrl', 'Alt', 'Y']);
  });

  it('a change announced before the first answer is kept', async () => {
    await open({ get_settings: { ...defaultSettings, shortcut: 'control+alt+KeyQ' }, key_labels: undefined });
    bridge.emit('key-labels', { KeyQ: 'A' });
    bridge.answer('key_labels', { KeyQ: 'Q' });
    await flush();
    expect(page.caps('header-caps')).toEqual(['Ctrl', 'Alt', 'A']);
  });
});

describe('account', () => {
  const usage = (perDay, left) => ({ free_seconds_per_day: perDay, free_seconds_left_today: left });

  it('signed out: the sign-in buttons open the browser and say what happens next', async () => {
    await open();
    expect(page.byId('signed-out').hidden).toBe(false);
    expect(page.byId('signed-in').hidden).toBe(true);
    expect(page.text('sign-in-line')).toBe('You sign up or sign in in your browser.');
    expect(bridge.callsOf('dictation_usage')).toHaveLength(0);

    page.byId('create-account').click();
    expect(bridge.argsOf('start_sign_in')).toEqual([{ signup: true, again: false }]);
    bridge.answer('start_sign_in');
    await flush();
    expect(page.text('sign-in-line')).toBe('Finish in your browser. Tervo Dictation comes back here by itself.');
    expect(warned('sign-in-line')).toBe(false);

    page.byId('sign-in').click();
    expect(bridge.argsOf('start_sign_in')[1]).toEqual({ signup: false, again: false });
    bridge.fail('start_sign_in', 'unavailable');
    await flush();
    expect(page.text('sign-in-line')).toBe('Couldn’t open the browser. Try again.');
    expect(warned('sign-in-line')).toBe(true);
  });

  it('without a browser the line asks to open the address by hand, which it shows ready to copy', async () => {
    const address = 'https://api.tervo.test/dictation/sign-in?challenge=c&state=s';
    await open();
    const field = page.byId('sign-in-address');
    expect(field.hidden).toBe(true);
    page.byId('sign-in').click();
    bridge.fail('start_sign_in', `browser_unavailable:${address}`);
    await flush();
    expect(page.text('sign-in-line')).toBe('Couldn’t open a browser. Open this address in your browser to sign in:');
    expect(warned('sign-in-line')).toBe(true);
    expect(field.hidden).toBe(false);
    expect(field.value).toBe(address);
    expect(field.readOnly).toBe(true);
    expect(field.getAttribute('aria-label')).toBe(page.text('sign-in-line'));
    field.focus();
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, address.length]);

    // Any later word on the sign-in takes it away.
    bridge.emit('sign-in', 'stale');
    expect(field.hidden).toBe(true);
    page.byId('create-account').click();
    bridge.fail('start_sign_in', `browser_unavailable:${address}`);
    await flush();
    expect(field.hidden).toBe(false);
    bridge.respond('account_email', 'ada@example.com');
    bridge.emit('account-changed', 'signed-in');
    await flush();
    expect(field.hidden).toBe(true);
    expect(field.value).toBe('');
  });

  it.each([
    ['stale', 'That sign-in didn’t finish. Try again.'],
    ['expired', 'That sign-in didn’t finish. Try again.'],
    ['rate_limited', 'Too many attempts. Try again in a minute.'],
    ['keychain', 'Couldn’t save the sign-in in the keyring.'],
    ['invalid_credentials', 'Couldn’t reach Tervo. Check your connection and try again.'],
    ['unavailable', 'Couldn’t reach Tervo. Check your connection and try again.'],
  ])('a "sign-in" event "%s" shows %j in the warning colour, wherever the sign-in began', async (errorClass, text) => {
    await open();
    bridge.emit('sign-in', errorClass);
    expect(page.text('sign-in-line')).toBe(text);
    expect(warned('sign-in-line')).toBe(true);
    expect(bridge.callsOf('start_sign_in')).toHaveLength(0);
  });

  it('"account-changed" shows the address, resets the sign-in line and reads the minutes', async () => {
    await open({ dictation_usage: usage(1800, 1199) });
    bridge.emit('sign-in', 'stale');
    bridge.respond('account_email', 'ada@example.com');
    bridge.emit('account-changed', 'signed-in');
    await flush();
    expect(page.byId('signed-out').hidden).toBe(true);
    expect(page.byId('signed-in').hidden).toBe(false);
    expect(page.text('account-email')).toBe('ada@example.com');
    expect(page.text('sign-in-line')).toBe('You sign up or sign in in your browser.');
    expect(warned('sign-in-line')).toBe(false);
    expect(page.text('usage-status')).toBe('19 of 30 min left today');
    expect(page.byId('usage-ring').hasAttribute('hidden')).toBe(false);
  });

  it.each([
    [usage(1800, 1199), '19 of 30 min left today', 66.6, false],
    [usage(1800, 60), '1 of 30 min left today', 3.33, false],
    [usage(1800, 59), 'Under 1 min left today', 3.27, false],
    [usage(1800, 0), 'No free minutes left today', 0, true],
    [usage(1800, -40), 'No free minutes left today', 0, true],
    [usage(1800, 5000), '30 of 30 min left today', 100, false],
    [usage(90, 90), '1 of 2 min left today', 100, false],
    [usage(1769, 1769), '29 of 29 min left today', 100, false],
  ])('usage %j reads %j with an arc of %f', async (answer, status, arc, empty) => {
    await open({ account_email: 'ada@example.com', dictation_usage: answer });
    expect(page.text('usage-status')).toBe(status);
    const ring = page.byId('usage-ring');
    expect(ring.hasAttribute('hidden')).toBe(false);
    expect(ring.classList.contains('empty')).toBe(empty);
    const [drawn] = page.byId('usage-arc').style.strokeDasharray.split(' ').map(Number);
    expect(drawn).toBeCloseTo(arc, 1);
  });

  it.each([
    ['a failure', { fail: 'unavailable' }],
    ['no free minutes a day', usage(0, 0)],
    ['a negative day', usage(-60, 10)],
    ['an answer that is no object', [1, 2]],
    ['a missing day', { free_seconds_left_today: 30 }],
  ])('%s shows "Signed in" without a ring', async (_, answer) => {
    await open({ account_email: 'ada@example.com', dictation_usage: answer.fail ? undefined : answer }, (b) => {
      if (answer.fail) b.respondError('dictation_usage', answer.fail);
    });
    expect(page.text('usage-status')).toBe('Signed in');
    expect(page.byId('usage-ring').hasAttribute('hidden')).toBe(true);
  });

  it('an older usage answer arriving last does not overwrite a newer one', async () => {
    await open({ account_email: 'ada@example.com', dictation_usage: undefined });
    window.dispatchEvent(new Event('focus'));
    await flush();
    expect(bridge.callsOf('dictation_usage')).toHaveLength(2);
    bridge.answerNewest('dictation_usage', usage(1800, 600));
    await flush();
    bridge.answer('dictation_usage', usage(1800, 1800));
    await flush();
    expect(page.text('usage-status')).toBe('10 of 30 min left today');
  });

  it('"Sign out" is disabled while it runs, then the account is read again', async () => {
    await open({ account_email: 'ada@example.com', dictation_usage: usage(600, 420), sign_out: undefined });
    const button = page.byId('sign-out');
    button.click();
    expect(button.disabled).toBe(true);
    // Progress shows at once, before the native side answers.
    expect(button.textContent).toBe('Signing out…');
    bridge.respond('account_email', null);
    bridge.fail('sign_out', 'unavailable');  // a failure is ignored
    await flush();
    expect(button.disabled).toBe(false);
    expect(button.textContent).toBe('Sign out');
    expect(page.byId('signed-in').hidden).toBe(true);
    expect(page.byId('signed-out').hidden).toBe(false);
    expect(bridge.callsOf('account_email')).toHaveLength(2);
  });

  // The control that had the focus goes hidden or disabled: the focus stays in the page, on the
  // control that stands for it.
  it('keeps the focus in the account rows through a sign-out and a sign-in', async () => {
    await open({ account_email: 'ada@example.com', dictation_usage: usage(600, 420), sign_out: undefined });
    page.byId('sign-out').focus();
    page.byId('sign-out').click();
    await flush();
    // While it runs, the row's other button holds the focus.
    expect(document.activeElement).toBe(page.byId('add-credits'));
    bridge.respond('account_email', null);
    bridge.answer('sign_out');
    await flush();
    expect(document.activeElement).toBe(page.byId('sign-in'));
    bridge.respond('account_email', 'ada@example.com');
    bridge.emit('account-changed', 'signed-in');
    await flush();
    expect(document.activeElement).toBe(page.byId('add-credits'));
  });

  it('a "sign-in" event held for the page before it listened is shown once it says it listens', async () => {
    // The native side sends a held event the moment the page says it listens, as it does for a
    // return link that started the application.
    // A page that said so before its subscription was in place would miss it.
    await open({ sign_in_listening: undefined }, (b) => {
      const invoke = b.invoke;
      b.invoke = (command, args) => {
        const call = invoke(command, args);
        if (command === 'sign_in_listening') {
          b.emit('sign-in', 'stale');
          b.answer('sign_in_listening');
        }
        return call;
      };
    });
    expect(bridge.callsOf('sign_in_listening')).toHaveLength(1);
    expect(page.byId('signed-out').hidden).toBe(false);
    expect(page.text('sign-in-line')).toBe('That sign-in didn’t finish. Try again.');
    expect(warned('sign-in-line')).toBe(true);
  });

  it('after a sign-out the sign-in line shows its signed-out text, not a warning from before', async () => {
    await open({ account_email: 'ada@example.com', dictation_usage: usage(600, 420), sign_out: null });
    // The same return link once more, while signed in.
    bridge.emit('sign-in', 'stale');
    bridge.respond('account_email', null);
    page.byId('sign-out').click();
    await flush();
    expect(page.byId('signed-out').hidden).toBe(false);
    expect(page.text('sign-in-line')).toBe('You sign up or sign in in your browser.');
    expect(warned('sign-in-line')).toBe(false);
  });

  it('a key that can no longer be read shows the signed-out row, never "Signed in" alone', async () => {
    await open({ account_email: 'ada@example.com', dictation_usage: usage(600, 420) });
    expect(page.text('usage-status')).toBe('7 of 10 min left today');
    // The keyring was locked since, and its unlock prompt dismissed.
    bridge.respondError('dictation_usage', 'signed_out');
    await advance(USAGE_REFRESH_MS);
    expect(page.byId('signed-in').hidden).toBe(true);
    expect(page.byId('signed-out').hidden).toBe(false);
    expect(page.text('account-email')).toBe('');
    expect(page.text('sign-in-line')).toBe('You sign up or sign in in your browser.');
  });

  it('"Add credits" opens the credit packs', async () => {
    await open({ account_email: 'ada@example.com', dictation_usage: usage(600, 420) });
    page.byId('add-credits').click();
    expect(bridge.callsOf('open_credit_packs')).toHaveLength(1);
  });
});

describe('visibility and focus', () => {
  const minutes = { free_seconds_per_day: 600, free_seconds_left_today: 300 };

  it('refreshes the minutes every minute only while the page is visible', async () => {
    await open({ account_email: 'ada@example.com', dictation_usage: minutes });
    const count = () => bridge.callsOf('dictation_usage').length;
    expect(count()).toBe(1);
    await advance(USAGE_REFRESH_MS - 1);
    expect(count()).toBe(1);
    await advance(1);
    expect(count()).toBe(2);

    setVisibility('hidden');
    await advance(5 * USAGE_REFRESH_MS);
    expect(count()).toBe(2);

    setVisibility('visible');
    await advance(USAGE_REFRESH_MS);
    expect(count()).toBe(3);
  });

  it('signed out, the timer asks nothing', async () => {
    await open();
    await advance(3 * USAGE_REFRESH_MS);
    expect(bridge.callsOf('dictation_usage')).toHaveLength(0);
  });

  it('asks for the minutes once each time the window comes forward', async () => {
    await open({ account_email: 'ada@example.com', dictation_usage: minutes });
    const count = () => bridge.callsOf('dictation_usage').length;
    const settingsReads = () => bridge.callsOf('get_settings').length;
    expect(count()).toBe(1);
    const before = settingsReads();
    // As WebKitGTK reports it: the window turns active, then the view takes the keyboard, each
    // with a "focus"; going away, each with a "blur".
    for (let activation = 1; activation <= 3; activation++) {
      window.dispatchEvent(new Event('focus'));
      window.dispatchEvent(new Event('focus'));
      await flush();
      expect(count()).toBe(1 + activation);
      expect(settingsReads()).toBe(before + activation);
      window.dispatchEvent(new Event('blur'));
      window.dispatchEvent(new Event('blur'));
    }
  });

  it('gaining focus reads the account again, and follows it to signed out and back', async () => {
    await open({ account_email: 'ada@example.com', dictation_usage: minutes });
    const reads = bridge.callsOf('account_email').length;
    bridge.respond('account_email', null);
    window.dispatchEvent(new Event('focus'));
    await flush();
    expect(bridge.callsOf('account_email')).toHaveLength(reads + 1);
    expect(page.byId('signed-out').hidden).toBe(false);
    expect(page.byId('signed-in').hidden).toBe(true);

    window.dispatchEvent(new Event('blur'));
    bridge.respond('account_email', 'ada@example.com');
    window.dispatchEvent(new Event('focus'));
    await flush();
    expect(page.byId('signed-in').hidden).toBe(false);
    expect(page.text('account-email')).toBe('ada@example.com');
    expect(page.text('usage-status')).toBe('5 of 10 min left today');
  });

  it('an older account answer arriving last does not overwrite a newer one', async () => {
    await open({ account_email: undefined, dictation_usage: minutes });
    window.dispatchEvent(new Event('focus'));
    await flush();
    expect(bridge.callsOf('account_email')).toHaveLength(2);
    bridge.answerNewest('account_email', null);
    await flush();
    bridge.answer('account_email', 'ada@example.com');
    await flush();
    expect(page.byId('signed-in').hidden).toBe(true);
  });

  it('gaining focus re-reads the settings and the minutes', async () => {
    await open({ account_email: 'ada@example.com', dictation_usage: minutes });
    const position = { center_x: 5, edge_y: 6, bottom: false };
    bridge.respond('get_settings', { ...defaultSettings, color: 'ember', position });
    window.dispatchEvent(new Event('focus'));
    await flush();
    expect(bridge.callsOf('dictation_usage')).toHaveLength(2);
    expect(checked('color')).toBe('ember');
    expect(page.byId('moved-hint').hidden).toBe(false);
  });
});

describe('usageView', () => {
  it('rounds the day to whole minutes, halves up', () => {
    expect(usageView({ free_seconds_per_day: 1770, free_seconds_left_today: 0 }).status).toBe(
      'No free minutes left today',
    );
    expect(usageView({ free_seconds_per_day: 1770, free_seconds_left_today: 1770 }).status).toBe(
      '29 of 30 min left today',
    );
  });
});
