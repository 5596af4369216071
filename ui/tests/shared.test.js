import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  applyColor,
  findColor,
  formatShortcut,
  getSettings,
  isMac,
  keyLabelsFrom,
  markKeyboardUse,
  shortcutFromEvent,
  updateSettings,
  widgetPalette,
} from '../src/shared/shared.js';
import { installFakeBridge, removeFakeBridge } from './support/fake-bridge.js';

describe('widget colours', () => {
  it.each([['unknown'], [''], [undefined], ['SAND']])('falls back to sand for %j', (id) => {
    expect(findColor(id).id).toBe('sand');
  });

  it('finds a palette entry by id', () => {
    expect(findColor('neon')).toEqual({ id: 'neon', name: 'Neon green', bg: '#3df56b', fg: '#06200d' });
  });

  it('keeps the swatch order, sand first and pearl last', () => {
    expect(widgetPalette.map((c) => c.id)).toEqual([
      'sand', 'graphite', 'slate', 'yellow', 'indigo', 'violet',
      'plum', 'magenta', 'ember', 'neon', 'teal', 'pearl',
    ]);
  });

  it.each([
    ['teal', '#0f5e63', '#e9f8f8'],
    ['no-such-colour', '#ece4d6', '#2a241b'],
  ])('applyColor(%j) sets the pill variables', (id, bg, fg) => {
    const element = document.createElement('div');
    applyColor(element, id);
    expect(element.style.getPropertyValue('--w-bg')).toBe(bg);
    expect(element.style.getPropertyValue('--w-fg')).toBe(fg);
  });
});

describe('formatShortcut', () => {
  it.each([
    ['shift+alt+Space', true, ['⇧', '⌥', 'Space']],
    ['shift+alt+Space', false, ['Shift', 'Alt', 'Space']],
    // Display order whatever the text's order, and words compared without case.
    ['SHIFT+alt+KeyD', true, ['⇧', '⌥', 'D']],
    ['alt+shift+F5', true, ['⇧', '⌥', 'F5']],
    ['super+control+Digit5', false, ['Ctrl', 'Super', '5']],
    ['super+alt+control+shift+KeyK', true, ['⇧', '⌃', '⌥', '⌘', 'K']],
    [' control + Backquote ', false, ['Ctrl', '`']],
    ['hyper+alt+Minus', false, ['Alt', '-']],
    ['KeyQ', false, ['Q']],
    ['Space', true, ['Space']],
    ['', false, ['']],
    ['alt+', false, ['Alt', '']],
    ['control+Enter', true, ['⌃', 'Return']],
    ['control+Enter', false, ['Ctrl', 'Enter']],
    ['Backspace', true, ['Delete']],
    ['Backspace', false, ['Backspace']],
    ['shift+Backslash', false, ['Shift', '\\']],
    ['alt+ArrowLeft', false, ['Alt', '←']],
    ['alt+Quote', false, ['Alt', "'"]],
    // Only key names are shortened; "Keyd" is KeyD to the native side, which reads names in
    // any letter case.
    ['alt+Keyd', false, ['Alt', 'D']],
    ['alt+Keydd', false, ['Alt', 'Keydd']],
    ['alt+Digit10', false, ['Alt', 'Digit10']],
    ['alt+NumpadEnter', false, ['Alt', 'NumpadEnter']],
    // A settings file keeps the text as the user wrote it: every spelling the native side reads
    // shows the caps of the shortcut it names.
    ['Alt+Shift+space', false, ['Shift', 'Alt', 'Space']],
    ['Option+Shift+SPACE', true, ['⇧', '⌥', 'Space']],
    ['ctrl+alt+KeyQ', false, ['Ctrl', 'Alt', 'Q']],
    ['CTRL+alt+q', false, ['Ctrl', 'Alt', 'Q']],
    ['cmd+shift+3', true, ['⇧', '⌘', '3']],
    ['commandorcontrol+alt+f5', false, ['Alt', 'Super', 'F5']],
    ['control+alt+esc', false, ['Ctrl', 'Alt', 'Escape']],
    ['control+alt+return', true, ['⌃', '⌥', 'Return']],
    ['control+alt+num7', false, ['Ctrl', 'Alt', 'Numpad7']],
    ['control+alt+backquote', false, ['Ctrl', 'Alt', '`']],
    ['constructor+alt+F25', false, ['Alt', 'F25']],
  ])('%j on %s gives %j', (text, mac, caps) => {
    expect(formatShortcut(text, mac)).toEqual(caps);
  });

  it('shows a key as the keyboard layout prints it, and the key name where the layout says nothing', () => {
    const german = { KeyY: 'Z', KeyZ: 'Y', Minus: 'ß', Digit2: '2' };
    expect(formatShortcut('control+alt+KeyY', false, german)).toEqual(['Ctrl', 'Alt', 'Z']);
    expect(formatShortcut('control+alt+Minus', false, german)).toEqual(['Ctrl', 'Alt', 'ß']);
    expect(formatShortcut('shift+alt+Space', false, german)).toEqual(['Shift', 'Alt', 'Space']);
    expect(formatShortcut('control+alt+KeyQ', false, german)).toEqual(['Ctrl', 'Alt', 'Q']);
    expect(formatShortcut('shift+alt+KeyY', true, { KeyY: 'Z' })).toEqual(['⇧', '⌥', 'Z']);
    // Also for a key written in another form.
    expect(formatShortcut('ctrl+alt+y', false, german)).toEqual(['Ctrl', 'Alt', 'Z']);
  });

  it('takes only short texts by key code as labels', () => {
    expect(keyLabelsFrom({ KeyQ: 'A', Digit2: 'é', Quote: 'ä' })).toEqual({ KeyQ: 'A', Digit2: 'é', Quote: 'ä' });
    expect(keyLabelsFrom({ KeyQ: '', KeyW: 'much too long', KeyE: 5, 'Key E': 'E', __proto__x: 'x' })).toEqual({});
    for (const value of [null, undefined, 'de', 3, ['Z']]) expect(keyLabelsFrom(value)).toEqual({});
  });

  it('takes the platform from the user agent when not told', () => {
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)');
    expect(isMac()).toBe(true);
    expect(formatShortcut('shift+alt+Space')).toEqual(['⇧', '⌥', 'Space']);
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15');
    expect(isMac()).toBe(false);
    expect(formatShortcut('shift+alt+Space')).toEqual(['Shift', 'Alt', 'Space']);
  });

  afterEach(() => vi.restoreAllMocks());
});

describe('shortcutFromEvent', () => {
  const press = (code, held = {}) =>
    new KeyboardEvent('keydown', { code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...held });

  it.each([
    [press('KeyK', { ctrlKey: true, altKey: true, shiftKey: true, metaKey: true }), 'control+alt+shift+super+KeyK'],
    [press('Space', { shiftKey: true, altKey: true }), 'alt+shift+Space'],
    [press('F5'), 'F5'],
    [press('Enter', { metaKey: true }), 'super+Enter'],
    [press('Digit3', { ctrlKey: true, shiftKey: true }), 'control+shift+Digit3'],
  ])('%#: gives %j', (event, text) => {
    expect(shortcutFromEvent(event)).toBe(text);
  });

  it('round-trips through formatShortcut into display order', () => {
    const text = shortcutFromEvent(press('Space', { shiftKey: true, altKey: true }));
    expect(formatShortcut(text, true)).toEqual(['⇧', '⌥', 'Space']);
  });
});

describe('settings helpers', () => {
  afterEach(removeFakeBridge);

  it('getSettings answers what get_settings answers', async () => {
    const bridge = installFakeBridge({ label: 'settings' });
    const settings = { mode: 'native', placement: 'bottom', color: 'sand', position: null };
    bridge.respond('get_settings', settings);
    await expect(getSettings()).resolves.toEqual(settings);
    expect(bridge.argsOf('get_settings')).toEqual([{}]);
  });

  it('updateSettings sends the patch under "patch" and passes on a rejection as its text', async () => {
    const bridge = installFakeBridge({ label: 'settings' });
    const answer = updateSettings({ color: 'teal', reset_position: true });
    expect(bridge.argsOf('update_settings')).toEqual([{ patch: { color: 'teal', reset_position: true } }]);
    bridge.answer('update_settings', { color: 'teal' });
    await expect(answer).resolves.toEqual({ color: 'teal' });
    const refused = updateSettings({ colour: 'teal' });
    bridge.fail('update_settings', new Error('invalid args `patch` for command `update_settings`'));
    await expect(refused).rejects.toBe('invalid args `patch` for command `update_settings`');
  });

  it('a page without the shell bridge gets a rejection, not a throw', async () => {
    removeFakeBridge();
    await expect(getSettings()).rejects.toBe('the window shell is not available');
  });
});

describe('markKeyboardUse', () => {
  const marked = () => document.documentElement.hasAttribute('data-keyboard');
  const key = (k) => document.body.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
  const pointer = () => document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }));

  it('marks the document from a key press until a pointer is pressed, and no longer once stopped', () => {
    const stop = markKeyboardUse(document);
    expect(marked()).toBe(false);
    // A modifier alone is no move of the keyboard's focus; a shortcut's key, an arrow or Tab is.
    for (const modifier of ['Shift', 'Control', 'Alt', 'Meta']) key(modifier);
    expect(marked()).toBe(false);
    key('ArrowDown');
    expect(marked()).toBe(true);
    pointer();
    expect(marked()).toBe(false);
    key('Tab');
    expect(marked()).toBe(true);
    stop();
    expect(marked()).toBe(false);
    key('ArrowUp');
    expect(marked()).toBe(false);
  });
});
