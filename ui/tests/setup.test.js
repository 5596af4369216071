import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  BROWSER_FAILED,
  DEMO_INTERVAL_MS,
  NO_BROWSER,
  SCREEN_LEAVE_MS,
  SETTINGS_NOTE,
  SETTINGS_NOTE_NO_TRAY,
  WAITING_TEXT,
  demoLevel,
  freeMinutesPerDay,
  setupPages,
  shortcutCaps,
} from '../src/setup/controller.js';
import { widgetPalette } from '../src/shared/shared.js';
import { flush, isHidden, loadSetup } from './support/setup-page.js';

let page;
let bridge;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
});

afterEach(async () => {
  await page?.unmount();
  page = null;
  vi.useRealTimers();
});

async function open(options) {
  page = await loadSetup(options);
  bridge = page.bridge;
  return page;
}

async function advance(ms) {
  await vi.advanceTimersByTimeAsync(ms);
  await flush();
}

// Walks from the welcome to the page with each screen's "Continue".
async function walkTo(target) {
  if (page.setup.page === 'welcome' && target !== 'welcome') await page.click('Continue');
  while (page.setup.page !== target) {
    await page.click('Continue');
  }
}

const watches = () => bridge.argsOf('watch_permissions').map((a) => a.on);
const logged = () => bridge.argsOf('log_setup').map((a) => a.page);
const statusText = (id) => page.byId(id).querySelector('.status-text').textContent;
const visiblePanels = () =>
  ['account-choice', 'account-waiting', 'account-signed'].filter((id) => !page.byId(id).hidden);

describe('load', () => {
  it('reads the settings and the status, then reports the welcome and turns the watch off', async () => {
    await open();
    expect(bridge.calls.map((c) => c.command)).toEqual([
      'get_settings',
      'key_labels',
      'setup_status',
      'watch_permissions',
      'log_setup',
      // Last, once it has drawn itself, the page says it listens to sign-in events.
      'sign_in_listening',
    ]);
    expect(watches()).toEqual([false]);
    expect(logged()).toEqual(['welcome']);
    expect(page.setup.page).toBe('welcome');
    expect(document.activeElement).toBe(page.byId('welcome-title'));
    expect(page.byId('welcome-title').textContent).toBe('Tervo Dictation');
  });

  it('shows only the welcome; every other screen is hidden and out of the tab order', async () => {
    await open();
    for (const name of setupPages) {
      const screen = page.screen(name);
      expect(screen.hidden, name).toBe(name !== 'welcome');
      expect(screen.classList.contains('current'), name).toBe(name === 'welcome');
    }
  });

  it('builds each step a back button and the progress of six with its own step filled', async () => {
    await open();
    setupPages.slice(1).forEach((name, index) => {
      const bar = page.screen(name).querySelector('.topbar');
      expect(bar.querySelector('.back').textContent).toBe('‹ Back');
      const marks = [...bar.querySelectorAll('.progress-bars span')].map((s) => s.classList.contains('filled'));
      expect(marks).toEqual([1, 2, 3, 4, 5, 6].map((i) => i <= index + 1));
      expect(bar.querySelector('.progress-text').textContent).toBe(`Step ${index + 1} of 6`);
    });
    expect(page.screen('welcome').querySelector('.topbar')).toBeNull();
  });

  it('fetches the minutes only when an address is known', async () => {
    await open();
    expect(bridge.callsOf('dictation_usage')).toHaveLength(0);
    await page.unmount();
    await open({ status: { typing: true, microphone: 'allowed', email: 'ana@example.com' } });
    expect(bridge.callsOf('dictation_usage')).toHaveLength(1);
    expect(page.byId('try-minutes').textContent).toBe('10 free minutes of dictation every day');
    expect(page.byId('try-minutes').hidden).toBe(false);
  });

  it('keeps the starting state off macOS when the status cannot be read', async () => {
    await open({ status: new Error('no_state') });
    await walkTo('typing');
    expect(page.byId('typing-continue').disabled).toBe(false);
    await page.click('Continue');
    expect(page.byId('mic-continue').disabled).toBe(false);
  });

  it('starts from nothing allowed on macOS until the status says otherwise', async () => {
    await open({ mac: true, status: new Error('no_state') });
    await walkTo('typing');
    expect(page.byId('typing-continue').disabled).toBe(true);
    expect(statusText('typing-status')).toBe('Waiting for you to switch it on…');
  });
});

describe('moving between screens', () => {
  it('walks all seven screens, watching the permissions only on "typing" and "mic"', async () => {
    await open({ status: { typing: true, microphone: 'allowed', email: 'ana@example.com' } });
    await walkTo('try');
    expect(logged()).toEqual(setupPages);
    expect(watches()).toEqual([false, true, true, false, false, false, false]);
  });

  it('turns the watch off when "‹ Back" leaves "typing" and on again when it enters "mic"', async () => {
    await open();
    await walkTo('output');
    await page.click('‹ Back');
    expect(page.setup.page).toBe('mic');
    await page.click('‹ Back');
    await page.click('‹ Back');
    expect(page.setup.page).toBe('welcome');
    expect(logged()).toEqual(['welcome', 'typing', 'mic', 'output', 'mic', 'typing', 'welcome']);
    expect(watches()).toEqual([false, true, true, false, true, true, false]);
  });

  it('puts the focus on the new title, makes the old screen inert at once and hides it once faded', async () => {
    await open();
    await page.click('Continue');
    const welcome = page.screen('welcome');
    const typing = page.screen('typing');
    expect(document.activeElement).toBe(page.byId('typing-title'));
    expect(typing.hidden).toBe(false);
    expect(typing.inert).toBe(false);
    expect(welcome.inert).toBe(true);
    expect(welcome.classList.contains('past')).toBe(true);
    expect(welcome.hidden).toBe(false);
    await advance(SCREEN_LEAVE_MS);
    expect(welcome.hidden).toBe(true);

    // Back before the fade is over: the screen comes back whole and is not hidden afterwards.
    await page.click('Continue');
    await page.click('‹ Back');
    await advance(SCREEN_LEAVE_MS);
    expect(page.setup.page).toBe('typing');
    expect(typing.hidden).toBe(false);
    expect(typing.inert).toBe(false);
    expect(page.screen('mic').hidden).toBe(true);
    expect(page.screen('mic').classList.contains('past')).toBe(false);
    expect(document.activeElement).toBe(page.byId('typing-title'));
  });

  it('a permission change enables "Continue" without moving the page', async () => {
    await open({ status: { typing: true, microphone: 'undecided', email: null } });
    await walkTo('mic');
    expect(page.byId('mic-continue').disabled).toBe(true);
    bridge.respond('setup_status', { typing: true, microphone: 'allowed', email: null });
    bridge.emit('permissions');
    await flush();
    expect(page.setup.page).toBe('mic');
    expect(page.byId('mic-continue').disabled).toBe(false);
    expect(statusText('mic-status')).toBe('Allowed');
  });
});

describe('permission screens', () => {
  it.each([
    // mac, typing, status state, status text, continue enabled, open button shown
    [false, true, 'done', 'Allowed', true, false],
    [false, false, 'blocked', "This display doesn't allow typing from apps", false, false],
    [true, true, 'done', 'Allowed', true, false],
    [true, false, 'waiting', 'Waiting for you to switch it on…', false, true],
  ])('mac %s, typing %s: %s "%s"', async (mac, typing, state, text, enabled, openShown) => {
    await open({ mac, status: { typing, microphone: 'allowed', email: null } });
    await walkTo('typing');
    expect(page.byId('typing-status').dataset.state).toBe(state);
    expect(statusText('typing-status')).toBe(text);
    expect(page.byId('typing-continue').disabled).toBe(!enabled);
    expect(page.byId('typing-open').hidden).toBe(!openShown);
    expect(page.byId('typing-pane').classList.contains('animating')).toBe(!typing);
    expect(page.byId('typing-switch').classList.contains('on')).toBe(typing);
  });

  it.each([
    // mac, microphone, status text, button text or null when hidden
    [false, 'allowed', 'Allowed', null],
    [false, 'undecided', 'Not allowed yet', 'Allow microphone'],
    [false, 'denied', 'Blocked on this computer', null],
    [true, 'undecided', 'Not allowed yet', 'Allow microphone'],
    [true, 'denied', 'Turned off in System Settings', 'Open System Settings'],
  ])('mac %s, microphone %s: "%s"', async (mac, microphone, text, buttonText) => {
    await open({ mac, status: { typing: true, microphone, email: null } });
    await walkTo('mic');
    expect(statusText('mic-status')).toBe(text);
    const button = page.byId('mic-request');
    expect(button.hidden).toBe(buttonText === null);
    if (buttonText) {
      expect(button.textContent).toBe(buttonText);
      await page.click(buttonText);
      expect(bridge.callsOf('request_microphone')).toHaveLength(1);
    }
    expect(page.byId('mic-continue').disabled).toBe(microphone !== 'allowed');
  });

  it('the pane likeness animates only while "typing" is shown', async () => {
    await open({ status: { typing: false, microphone: 'allowed', email: null } });
    expect(page.byId('typing-pane').classList.contains('animating')).toBe(false);
    await walkTo('typing');
    expect(page.byId('typing-pane').classList.contains('animating')).toBe(true);
    await page.click('‹ Back');
    expect(page.byId('typing-pane').classList.contains('animating')).toBe(false);
  });

  it('on macOS the welcome asks for accessibility only while typing is not allowed', async () => {
    await open({ mac: true, status: { typing: false, microphone: 'undecided', email: null } });
    await page.click('Continue');
    expect(bridge.argsOf('open_privacy_settings')).toEqual([{ pane: 'accessibility' }]);
    await page.click('Open System Settings');
    expect(bridge.argsOf('open_privacy_settings')).toHaveLength(2);
    await page.unmount();

    for (const mac of [true, false]) {
      await open({ mac, status: { typing: mac, microphone: 'allowed', email: null } });
      await page.click('Continue');
      expect(bridge.callsOf('open_privacy_settings')).toHaveLength(0);
      await page.unmount();
    }
    page = null;
  });

  it('says only what is true off macOS', async () => {
    await open();
    const texts = [...document.querySelectorAll('[data-text]')].map((n) => n.textContent).join(' ');
    expect(texts).not.toMatch(/macOS|System Settings|Privacy/);
    expect(texts).toContain('Tervo Dictation listens only while you dictate.');
    await page.unmount();
    await open({ mac: true });
    const macTexts = [...document.querySelectorAll('[data-text]')].map((n) => n.textContent);
    expect(macTexts).toContain('Tervo Dictation listens only while you dictate. macOS will ask you once.');
    expect(macTexts).toContain('Privacy & Security › Accessibility');
  });
});

describe('output', () => {
  const checked = () => [...document.querySelectorAll('input[name="mode"]')].filter((i) => i.checked).map((i) => i.value);

  it('checks the stored mode and stores a chosen one', async () => {
    await open({ settings: { mode: 'english', color: 'sand', shortcut: 'shift+alt+Space' } });
    await walkTo('output');
    expect(checked()).toEqual(['english']);
    const both = document.querySelector('input[value="both"]');
    both.click();
    await flush();
    expect(bridge.argsOf('update_settings')).toEqual([{ patch: { mode: 'both' } }]);
    bridge.answer('update_settings', { mode: 'both', color: 'sand', shortcut: 'shift+alt+Space' });
    await flush();
    expect(checked()).toEqual(['both']);
  });

  it('goes back to the stored mode when storing fails', async () => {
    await open();
    await walkTo('output');
    document.querySelector('input[value="english"]').click();
    await flush();
    bridge.fail('update_settings', 'invalid_patch');
    await flush();
    expect(checked()).toEqual(['native']);
  });

  it('names each card by its title and describes it by its text and sample', async () => {
    await open();
    const text = (input, attribute) =>
      input
        .getAttribute(attribute)
        .split(' ')
        .map((id) => document.getElementById(id).textContent)
        .join(' ')
        .replace(/\s+/g, ' ')
        .trim();
    const names = [...document.querySelectorAll('input[name="mode"]')].map((input) => [
      text(input, 'aria-labelledby'),
      text(input, 'aria-describedby'),
    ]);
    expect(names).toEqual([
      ['Native', 'Text in the language you speak. Me gustaría reprogramar mi cita.'],
      [
        'Native + English',
        'Your language as you speak, with English added when you stop. ਮੈਨੂੰ ਆਪਣੀ ਅਪੌਇੰਟਮੈਂਟ ਦਾ ਸਮਾਂ ਬਦਲਣਾ ਹੈ। I would like to reschedule my appointment.',
      ],
      ['English', 'English text, whatever language you speak. I would like to reschedule my appointment.'],
    ]);
    // Read once, as the card's description, not again as loose text after it.
    for (const sample of document.querySelectorAll('.mode-sample')) expect(sample.getAttribute('aria-hidden')).toBe('true');
  });
});

describe('account', () => {
  async function onAccount(options) {
    await open(options);
    await walkTo('account');
  }

  it('shows the choice, then waits for the browser after "Create a free account"', async () => {
    await onAccount();
    expect(visiblePanels()).toEqual(['account-choice']);
    expect(page.byId('account-actions').hidden).toBe(true);
    await page.click('Create a free account');
    expect(bridge.argsOf('start_sign_in')).toEqual([{ signup: true, again: false }]);
    expect(visiblePanels()).toEqual(['account-waiting']);
    expect(page.byId('waiting-text').textContent).toBe(WAITING_TEXT);
    expect(page.byId('waiting-again').textContent).toBe('Open the browser again');
    expect(isHidden(page.byId('waiting-instead'))).toBe(false);
    // The focus was on the button that went away: it moves into the new panel.
    expect(document.activeElement).toBe(page.byId('waiting-title'));
  });

  it.each([
    ['Open the browser again', true, { signup: true, again: true }],
    ['Sign in instead', true, { signup: false, again: true }],
  ])('"%s" reuses the pending sign-in', async (link, signup, args) => {
    await onAccount();
    await page.click(signup ? 'Create a free account' : 'I already have an account');
    bridge.answer('start_sign_in');
    await flush();
    await page.click(link);
    expect(bridge.argsOf('start_sign_in').at(-1)).toEqual(args);
  });

  // The control that had the focus goes away with the change; the focus must stay in the panel
  // on the control that stands for it, never fall to the document.
  it.each([
    ['"Sign in instead" pressed', 'Sign in instead', () => page.click('Sign in instead'), 'waiting-title'],
    ['a "sign-in" failure', 'Sign in instead', () => bridge.emit('sign-in', 'expired'), 'waiting-again'],
    ['a start that failed', 'Sign in instead', () => bridge.fail('start_sign_in', 'unavailable'), 'waiting-again'],
  ])('after %s the focus stays in the panel', async (_, focusedText, change, target) => {
    await onAccount();
    await page.click('Create a free account');
    page.button(focusedText).focus();
    await change();
    await flush();
    expect(document.activeElement).toBe(page.byId(target));
    expect(isHidden(document.activeElement)).toBe(false);
  });

  // WebKitGTK reports a live region's change to assistive technology only as a node that comes:
  // a new text is a new paragraph, and a render with the same text leaves it be.
  it('brings each new status text of the waiting panel as a new paragraph', async () => {
    await onAccount();
    await page.click('Create a free account');
    const line = () => page.byId('waiting-text').querySelector('p');
    const waiting = line();
    expect(waiting.textContent).toBe(WAITING_TEXT);
    bridge.answer('start_sign_in');
    bridge.respond('setup_status', { typing: true, microphone: 'allowed', email: null });
    bridge.emit('permissions');
    await flush();
    expect(line()).toBe(waiting);
    bridge.emit('sign-in', 'rate_limited');
    await flush();
    expect(line()).not.toBe(waiting);
    expect(line().textContent).toBe('Too many attempts. Try again in a minute.');
    expect(page.byId('waiting-text').querySelectorAll('p')).toHaveLength(1);
  });

  it('a sign-in without sign-up offers no "Sign in instead"', async () => {
    await onAccount();
    await page.click('I already have an account');
    expect(bridge.argsOf('start_sign_in')).toEqual([{ signup: false, again: false }]);
    expect(isHidden(page.byId('waiting-instead'))).toBe(true);
  });

  it('a browser that does not open reads "Try again", which starts a new sign-in', async () => {
    await onAccount();
    await page.click('Create a free account');
    bridge.fail('start_sign_in', 'unavailable');
    await flush();
    expect(page.byId('account-waiting').classList.contains('error')).toBe(true);
    expect(page.byId('waiting-text').textContent).toBe(BROWSER_FAILED);
    expect(isHidden(page.byId('waiting-instead'))).toBe(true);
    await page.click('Try again');
    expect(bridge.argsOf('start_sign_in').at(-1)).toEqual({ signup: true, again: false });
    expect(page.byId('account-waiting').classList.contains('error')).toBe(false);
    expect(page.byId('waiting-again').textContent).toBe('Open the browser again');
  });

  it('without a browser the waiting panel shows the address to open by hand, and stops spinning', async () => {
    const address = 'https://api.tervo.test/dictation/sign-in?challenge=c&state=s&signup=1';
    await onAccount();
    await page.click('Create a free account');
    expect(isHidden(page.byId('waiting-address'))).toBe(true);
    bridge.fail('start_sign_in', `browser_unavailable:${address}`);
    await flush();
    expect(page.byId('account-waiting').classList.contains('error')).toBe(true);
    expect(page.byId('waiting-text').textContent).toBe(NO_BROWSER);
    const field = page.byId('waiting-address');
    expect(isHidden(field)).toBe(false);
    expect(field.value).toBe(address);
    expect(field.readOnly).toBe(true);
    // Named by the sentence that introduces it; focus selects all of it, ready to copy.
    expect(field.getAttribute('aria-label')).toBe(NO_BROWSER);
    field.focus();
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, address.length]);

    // The sign-in stays pending: opened by hand, it completes as any other.
    bridge.respond('setup_status', { typing: true, microphone: 'allowed', email: 'ana@example.com' });
    bridge.emit('account-changed', 'signed-in');
    await flush();
    expect(page.setup.page).toBe('color');
  });

  it.each([
    ['a "sign-in" event', async () => bridge.emit('sign-in', 'unavailable')],
    ['"Try again"', async () => page.click('Try again')],
    ['"Cancel"', async () => page.click('Cancel')],
  ])('%s takes the address away', async (_, act) => {
    await onAccount();
    await page.click('I already have an account');
    bridge.fail('start_sign_in', 'browser_unavailable:https://api.tervo.test/dictation/sign-in?challenge=c&state=s');
    await flush();
    expect(isHidden(page.byId('waiting-address'))).toBe(false);
    await act();
    await flush();
    expect(isHidden(page.byId('waiting-address'))).toBe(true);
  });

  it.each([
    ['stale', "That sign-in didn't finish. Try again."],
    ['expired', "That sign-in didn't finish. Try again."],
    ['rate_limited', 'Too many attempts. Try again in a minute.'],
    ['keychain', "Couldn't save the sign-in in the keyring."],
    ['unavailable', "Couldn't reach Tervo. Check your connection and try again."],
    [42, "Couldn't reach Tervo. Check your connection and try again."],
  ])('a "sign-in" event with %j shows %j', async (errorClass, text) => {
    await onAccount();
    await page.click('I already have an account');
    bridge.answer('start_sign_in');
    bridge.emit('sign-in', errorClass);
    await flush();
    expect(page.byId('waiting-text').textContent).toBe(text);
    expect(page.byId('waiting-again').textContent).toBe('Try again');
    await page.click('Try again');
    expect(bridge.argsOf('start_sign_in').at(-1)).toEqual({ signup: false, again: false });
  });

  it('a "sign-in" event when no sign-in was begun here changes nothing', async () => {
    await onAccount();
    const before = document.body.innerHTML;
    bridge.emit('sign-in', 'stale');
    await flush();
    expect(document.body.innerHTML).toBe(before);
    expect(visiblePanels()).toEqual(['account-choice']);
  });

  it('"Cancel" drops the sign-in here and natively, and a late failure of its start shows nothing', async () => {
    await onAccount();
    await page.click('Create a free account');
    await page.click('Cancel');
    expect(bridge.callsOf('cancel_sign_in')).toHaveLength(1);
    expect(visiblePanels()).toEqual(['account-choice']);
    expect(document.activeElement).toBe(page.byId('account-create'));
    bridge.fail('start_sign_in', 'unavailable');
    bridge.emit('sign-in', 'stale');
    await flush();
    expect(visiblePanels()).toEqual(['account-choice']);
  });

  it('a completed sign-in on "account" moves to "color" with the badge, which goes on leaving', async () => {
    await onAccount();
    await page.click('Create a free account');
    bridge.answer('start_sign_in');
    bridge.respond('setup_status', { typing: true, microphone: 'allowed', email: 'ana@example.com' });
    bridge.emit('account-changed', 'signed-in');
    await flush();
    expect(page.setup.page).toBe('color');
    expect(page.byId('color-badge').hidden).toBe(false);
    expect(page.byId('color-badge').textContent.replace(/\s+/g, ' ').trim()).toBe('Signed in as ana@example.com');
    expect(bridge.callsOf('dictation_usage')).toHaveLength(1);
    expect(document.activeElement).toBe(page.byId('color-title'));

    await page.click('‹ Back');
    expect(visiblePanels()).toEqual(['account-signed']);
    expect(page.byId('account-actions').hidden).toBe(false);
    await page.click('Continue');
    expect(page.setup.page).toBe('color');
    expect(page.byId('color-badge').hidden).toBe(true);
  });

  it('"account-changed" while "try" is shown refreshes the status and the minutes and stays', async () => {
    await open({ status: { typing: true, microphone: 'allowed', email: 'ana@example.com' } });
    await walkTo('try');
    bridge.respond('dictation_usage', { free_seconds_per_day: 1800 });
    const statusCalls = bridge.callsOf('setup_status').length;
    bridge.emit('account-changed', 'signed-in');
    await flush();
    expect(page.setup.page).toBe('try');
    expect(bridge.callsOf('setup_status')).toHaveLength(statusCalls + 1);
    expect(page.byId('try-account').hidden).toBe(false);
    expect(page.byId('try-minutes').textContent).toBe('30 free minutes of dictation every day');
  });
});

describe('minutes', () => {
  it.each([
    [1800, 30],
    [1769, 29],
    [30, 1],
    [29, 0],
    [0, 0],
    [-60, 0],
    ['600', 0],
    [null, 0],
  ])('%j free seconds a day give %i minutes', (seconds, minutes) => {
    expect(freeMinutesPerDay({ free_seconds_per_day: seconds })).toBe(minutes);
  });

  it.each([
    [{ free_seconds_per_day: 1769 }, false, '29 free minutes of dictation every day'],
    [{ free_seconds_per_day: 30 }, false, '1 free minutes of dictation every day'],
    [{ free_seconds_per_day: 29 }, true, null],
    [[1, 2], true, null],
    [new Error('unavailable'), true, null],
  ])('the usage %j shows the line: hidden %s', async (usage, hidden, text) => {
    await open({ usage, status: { typing: true, microphone: 'allowed', email: 'ana@example.com' } });
    expect(page.byId('try-minutes').hidden).toBe(hidden);
    if (text) expect(page.byId('try-minutes').textContent).toBe(text);
  });
});

describe('colour', () => {
  it('offers the palette as radios named by the colours, and stores a chosen one', async () => {
    await open({ settings: { mode: 'native', color: 'teal', shortcut: 'shift+alt+Space' } });
    const swatches = [...document.querySelectorAll('input[name="color"]')];
    expect(swatches.map((s) => s.getAttribute('aria-label'))).toEqual(widgetPalette.map((c) => c.name));
    expect(swatches.filter((s) => s.checked).map((s) => s.value)).toEqual(['teal']);
    expect(page.byId('color-name').textContent).toBe('Teal');
    expect(page.byId('preview-pill').style.getPropertyValue('--w-bg')).toBe('#0f5e63');

    swatches.find((s) => s.value === 'violet').click();
    await flush();
    expect(bridge.argsOf('update_settings')).toEqual([{ patch: { color: 'violet' } }]);
    bridge.answer('update_settings', { mode: 'native', color: 'violet', shortcut: 'shift+alt+Space' });
    await flush();
    expect(page.byId('color-name').textContent).toBe('Violet');
    expect(page.byId('preview-pill').style.getPropertyValue('--w-fg')).toBe('#ffffff');
  });

  it('shows an unknown colour as Sand', async () => {
    await open({ settings: { mode: 'native', color: 'chartreuse', shortcut: 'shift+alt+Space' } });
    expect(page.byId('color-name').textContent).toBe('Sand');
    expect([...document.querySelectorAll('input[name="color"]')].find((s) => s.checked).value).toBe('sand');
  });

  it('feeds the preview a speech-like level only while "color" is shown', async () => {
    let clock = 0;
    await open({ status: { typing: true, microphone: 'allowed', email: 'ana@example.com' }, clock: () => clock });
    await walkTo('account');
    await page.click('Continue');
    expect(page.setup.page).toBe('color');
    expect(page.bars.listening).toBe(true);
    clock = 1000;
    await advance(DEMO_INTERVAL_MS * 5);
    expect(page.bars.levels).toHaveLength(5);
    expect(page.bars.levels.at(-1)).toBe(demoLevel(1000));
    await page.click('Continue');
    expect(page.bars.listening).toBe(false);
    await advance(DEMO_INTERVAL_MS * 5);
    expect(page.bars.levels).toHaveLength(5);
  });

  it('keeps the preview still when the system asks for reduced motion', async () => {
    await open({ reducedMotion: true, status: { typing: true, microphone: 'allowed', email: 'ana@example.com' } });
    await walkTo('color');
    expect(page.bars.listening).toBe(false);
    await advance(DEMO_INTERVAL_MS * 5);
    expect(page.bars.levels).toHaveLength(0);
  });

  it.each([
    [0, 0.2 + 0.6 * Math.abs(Math.sin(0) * Math.sin(1))],
    [1000, 0.2 + 0.6 * Math.abs(Math.sin(1000 / 85) * Math.sin(1000 / 230 + 1))],
    [2150, 0.2 + 0.6 * Math.abs(Math.sin(2150 / 85) * Math.sin(2150 / 230 + 1))],
    [2151, 0],
    [2599, 0],
    [2600 + 1000, 0.2 + 0.6 * Math.abs(Math.sin(3600 / 85) * Math.sin(3600 / 230 + 1))],
  ])('demoLevel(%i) is %f', (t, level) => {
    expect(demoLevel(t)).toBeCloseTo(level, 12);
  });
});

describe('key caps', () => {
  it.each([
    [false, 'shift+alt+Space', ['Shift', 'Alt', 'Space'], 'Shift Alt Space', 'Shift+Alt+Space'],
    [true, 'shift+alt+Space', ['⇧', '⌥', 'Space'], 'shift option Space', '⇧⌥ Space'],
    [true, 'super+control+KeyD', ['⌃', '⌘', 'D'], 'control command D', '⌃⌘ D'],
    [false, 'F5', ['F5'], 'F5', 'F5'],
    [true, 'F5', ['F5'], 'F5', 'F5'],
  ])('mac %s, %s', (mac, shortcut, texts, label, short) => {
    const caps = shortcutCaps(shortcut, mac);
    expect(caps.caps.map((c) => c.text)).toEqual(texts);
    expect(caps.label).toBe(label);
    expect(caps.short).toBe(short);
  });

  it('fills both sets of caps, the try box and the done line from the shortcut', async () => {
    await open({ settings: { mode: 'native', color: 'sand', shortcut: 'control+shift+KeyK' } });
    for (const id of ['welcome-caps', 'try-caps']) {
      const caps = page.byId(id);
      expect(caps.getAttribute('aria-label')).toBe('Shift Ctrl K');
      expect([...caps.querySelectorAll('kbd')].map((k) => k.textContent)).toEqual(['Shift', 'Ctrl', 'K']);
    }
    expect(page.byId('try-box').placeholder).toBe('Click here and press Shift+Ctrl+K');
    expect(page.byId('try-box').getAttribute('aria-label')).toBe('Click here and press Shift+Ctrl+K');
    expect(page.byId('try-done-text').textContent).toBe("That's it. Press Shift+Ctrl+K in any app to dictate.");
  });

  it('shows the keys as the keyboard layout prints them and follows a change of layout', async () => {
    await open({
      settings: { mode: 'native', color: 'sand', shortcut: 'control+alt+KeyY' },
      keyLabels: { KeyY: 'Z' },
    });
    const shown = (id) => [...page.byId(id).querySelectorAll('kbd')].map((k) => k.textContent);
    expect(shown('welcome-caps')).toEqual(['Ctrl', 'Alt', 'Z']);
    expect(shown('try-caps')).toEqual(['Ctrl', 'Alt', 'Z']);
    expect(page.byId('welcome-caps').getAttribute('aria-label')).toBe('Ctrl Alt Z');
    expect(page.byId('try-box').placeholder).toBe('Click here and press Ctrl+Alt+Z');

    bridge.emit('key-labels', { KeyY: 'Y' });
    expect(shown('welcome-caps')).toEqual(['Ctrl', 'Alt', 'Y']);
    expect(page.byId('try-done-text').textContent).toBe("That's it. Press Ctrl+Alt+Y in any app to dictate.");
  });

  it('shows the symbols with their words on macOS and a wide space cap with only its word', async () => {
    await open({ mac: true });
    const caps = [...page.byId('welcome-caps').querySelectorAll('kbd')];
    expect(caps.map((k) => [k.querySelector('.cap-symbol')?.textContent ?? null, k.querySelector('.cap-word')?.textContent])).toEqual([
      ['⇧', 'shift'],
      ['⌥', 'option'],
      [null, 'space'],
    ]);
    expect(caps[2].classList.contains('cap-space')).toBe(true);
  });

  it('reads the settings again when the window gets the focus', async () => {
    await open();
    bridge.respond('get_settings', { mode: 'english', color: 'plum', shortcut: 'alt+KeyJ' });
    const statusCalls = bridge.callsOf('setup_status').length;
    window.dispatchEvent(new Event('focus'));
    await flush();
    expect(page.byId('welcome-caps').getAttribute('aria-label')).toBe('Alt J');
    expect(page.byId('color-name').textContent).toBe('Plum');
    expect(bridge.callsOf('setup_status')).toHaveLength(statusCalls + 1);
  });
});

describe('try', () => {
  async function onTry() {
    await open({ status: { typing: true, microphone: 'allowed', email: 'ana@example.com' } });
    await walkTo('try');
  }

  it('counts as done while the box holds more than blanks', async () => {
    await onTry();
    const box = page.byId('try-box');
    expect(box.getAttribute('spellcheck')).toBe('false');
    expect(page.byId('try-done').hidden).toBe(true);
    for (const [value, done] of [
      ['  \n', false],
      ['Hello there', true],
      ['', false],
    ]) {
      box.value = value;
      box.dispatchEvent(new Event('input'));
      expect(page.byId('try-done').hidden, JSON.stringify(value)).toBe(!done);
    }
  });

  it('shows the account strip when signed in, with "Add credits" and "Finish"', async () => {
    await onTry();
    expect(page.byId('try-account').hidden).toBe(false);
    expect(page.byId('try-account').querySelector('.account-email').textContent).toBe('ana@example.com');
    await page.click('Add credits');
    expect(bridge.callsOf('open_credit_packs')).toHaveLength(1);
    await page.click('Finish');
    expect(bridge.callsOf('finish_setup')).toHaveLength(1);
  });

  it.each([
    [true, SETTINGS_NOTE],
    [undefined, SETTINGS_NOTE],
    [false, SETTINGS_NOTE_NO_TRAY],
  ])('with tray_host %j the note says where the settings are: %j', async (trayHost, note) => {
    await open({ status: { typing: true, microphone: 'allowed', email: 'ana@example.com', tray_host: trayHost } });
    await walkTo('try');
    expect(page.byId('try-note').textContent).toBe(note);
  });

  it('follows a tray host that comes or goes while the guide is open', async () => {
    const status = { typing: true, microphone: 'allowed', email: 'ana@example.com' };
    await open({ status: { ...status, tray_host: false } });
    await walkTo('try');
    expect(page.byId('try-note').textContent).toBe(SETTINGS_NOTE_NO_TRAY);
    bridge.respond('setup_status', { ...status, tray_host: true });
    window.dispatchEvent(new Event('focus'));
    await flush();
    expect(page.byId('try-note').textContent).toBe(SETTINGS_NOTE);
  });
});
