// @vitest-environment node
// The built setup page in Debian's chromium, over the fake bridge, at the window's size: the
// guide walked from the welcome to "Finish", with screenshots of every screen in light and dark
// appearance. The screenshots are kept in test-artifacts/pages/ for people to look at; the test
// itself checks only layout facts, never pixels.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { bridgeOf, startPages } from './support/browser-pages.js';

const artifacts = resolve(import.meta.dirname, '../../test-artifacts/pages');
const WIDTH = 480;
const HEIGHT = 640;

let pages;

beforeAll(async () => {
  mkdirSync(artifacts, { recursive: true });
  // Answers for the commands nobody waits on.
  pages = await startPages({
    label: 'setup',
    viewport: { width: WIDTH, height: HEIGHT },
    answers: [
      ['get_settings', { mode: 'both', placement: 'bottom', color: 'sand', position: null,
        shortcut: 'shift+alt+Space', setup_done: false }],
      ['setup_status', { typing: true, microphone: 'allowed', email: null }],
      ['watch_permissions', null], ['log_setup', null], ['cancel_sign_in', null], ['finish_setup', null],
      ['dictation_usage', { free_seconds_per_day: 1800, free_seconds_left_today: 1200 }],
      ['open_credit_packs', null],
    ],
  });
}, 120_000);

afterAll(async () => {
  await pages?.close();
});

async function openSetup(colorScheme, height = HEIGHT, before = undefined) {
  // The test's own reading of the preview's pixels is no fault of the page.
  const opened = await pages.open('setup.html', { colorScheme, before, ignore: ['Canvas2D: Multiple readback'] });
  if (height !== HEIGHT) await opened.page.setViewportSize({ width: WIDTH, height });
  await opened.page.waitForFunction(() =>
    globalThis.__TERVO_IPC__.calls.some((call) => call.command === 'log_setup'),
  );
  return opened;
}

const emit = (page, event, payload = null) => bridgeOf(page).emit(event, payload);
const respond = (page, command, value) => bridgeOf(page).respond(command, value);
const calls = (page, command) => bridgeOf(page).calls(command);
const shownScreens = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.screen')].filter((s) => !s.hidden).map((s) => s.dataset.page));

// The shown screen's button with that text, as a user sees it.
const button = (page, text) => page.locator('.screen.current button:visible', { hasText: text }).first();

async function shoot(page, name) {
  // Screens fade and slide for 0.28 s and leave the layout after 0.3 s.
  await page.waitForTimeout(400);
  expect(await shownScreens(page)).toHaveLength(1);
  await page.screenshot({ path: join(artifacts, `${name}.png`) });
}

// Every visible element of the shown screen lies inside the window, and no text overflows the
// box that holds it.
function layoutProblems(page) {
  return page.evaluate(
    ([width, height]) => {
      const found = [];
      for (const el of document.querySelectorAll('.screen.current *')) {
        const box = el.getBoundingClientRect();
        if (box.width === 0 || box.height === 0 || el.closest('[hidden]')) continue;
        if (getComputedStyle(el).position === 'absolute' && getComputedStyle(el).opacity === '0') continue;
        if (el.matches('input[type="radio"], .visually-hidden, .mic-ring, .switch-ring')) continue;
        if (box.left < -0.5 || box.top < -0.5 || box.right > width + 0.5 || box.bottom > height + 0.5) {
          found.push(`${el.tagName}.${el.className} ${JSON.stringify(box)}`);
        }
        const text = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
        if (text && el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflow === 'visible') {
          found.push(`${el.tagName}.${el.className} overflows: ${el.scrollWidth} > ${el.clientWidth}`);
        }
      }
      return found;
    },
    [WIDTH, HEIGHT],
  );
}

// Runs in the page: whether the preview's tallest bar is at least that many CSS pixels high.
function paintedBarHeight(least) {
  const canvas = document.getElementById('preview-bars');
  const { width, height } = canvas;
  const pixels = canvas.getContext('2d').getImageData(0, 0, width, height).data;
  let tallest = 0;
  for (let x = 0; x < width; x++) {
    let painted = 0;
    for (let y = 0; y < height; y++) if (pixels[(y * width + x) * 4 + 3] > 0) painted += 1;
    tallest = Math.max(tallest, painted);
  }
  return tallest / (height / canvas.getBoundingClientRect().height) >= least;
}

async function hit(page, selector) {
  return page.evaluate((s) => {
    const el = document.querySelector(s);
    const box = el.getBoundingClientRect();
    return document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2) === el;
  }, selector);
}

describe.each(['light', 'dark'])('setup page in %s appearance', (appearance) => {
  it('walks every screen and shows each one whole', async () => {
    const { page, problems } = await openSetup(appearance);
    const name = (s) => `setup-${appearance}-${s}`;

    // Welcome, once it has slid in.
    await shoot(page, name('1-welcome'));
    expect(await shownScreens(page)).toEqual(['welcome']);
    expect(await page.evaluate(() => document.activeElement.id)).toBe('welcome-title');
    const hero = await page.locator('#hero').boundingBox();
    expect([hero.x + hero.width / 2, hero.y, hero.width, hero.height].map(Math.round)).toEqual([240, 78, 236, 236]);
    expect(await page.locator('#welcome-caps kbd').allTextContents()).toEqual(['Shift', 'Alt', 'space']);
    expect(Math.round((await page.locator('#welcome-caps .cap-space').boundingBox()).width)).toBe(172);
    expect(await layoutProblems(page)).toEqual([]);

    // Typing: the back button lies above the drag strip and takes the click.
    await button(page, 'Continue').click();
    await shoot(page, name('2-typing'));
    expect(await hit(page, '#screen-typing .back')).toBe(true);
    expect(await page.locator('#screen-typing .progress-text').textContent()).toBe('Step 1 of 6');
    const action = await page.locator('#typing-continue').boundingBox();
    expect(action.height).toBe(36);
    expect(HEIGHT - (action.y + action.height)).toBe(28);
    expect(await page.locator('#typing-open').isVisible()).toBe(false);
    expect(await layoutProblems(page)).toEqual([]);

    // Microphone
    await button(page, 'Continue').click();
    await shoot(page, name('3-mic'));
    expect(await page.locator('#mic-art').boundingBox()).toMatchObject({ height: 196 });
    expect(await layoutProblems(page)).toEqual([]);

    // Output: the chosen card is the stored mode's, and choosing another stores it.
    await button(page, 'Continue').click();
    expect(await page.locator('input[name="mode"]:checked').getAttribute('value')).toBe('both');
    await shoot(page, name('4-output'));
    expect(await layoutProblems(page)).toEqual([]);
    await respond(page, 'update_settings', {
      mode: 'english',
      placement: 'bottom',
      color: 'sand',
      position: null,
      shortcut: 'shift+alt+Space',
      setup_done: false,
    });
    await page.locator('.mode', { hasText: 'English text, whatever' }).click();
    expect(await calls(page, 'update_settings')).toEqual([{ patch: { mode: 'english' } }]);

    // Account: the choice, then the wait for the browser.
    await button(page, 'Continue').click();
    await shoot(page, name('5-account'));
    expect(await layoutProblems(page)).toEqual([]);
    await button(page, 'Create a free account').click();
    await shoot(page, name('5-account-waiting'));
    expect(await layoutProblems(page)).toEqual([]);
    await emit(page, 'sign-in', 'rate_limited');
    await shoot(page, name('5-account-error'));
    await respond(page, 'setup_status', { typing: true, microphone: 'allowed', email: 'ana.lindqvist@example.com' });
    await emit(page, 'account-changed', 'signed-in');

    // Colour, right after the sign-in: the badge, the preview with its moving bars.
    await page.waitForFunction(() => document.getElementById('screen-color').classList.contains('current'));
    await page.waitForFunction(paintedBarHeight, 8, { timeout: 5_000 });
    await shoot(page, name('6-color'));
    expect(await page.locator('#color-badge').isVisible()).toBe(true);
    expect(await page.locator('#preview-pill').boundingBox()).toMatchObject({ width: 168, height: 50 });
    const swatch = await page.locator('.swatch').first().boundingBox();
    expect([swatch.width, swatch.height]).toEqual([34, 34]);
    expect(await layoutProblems(page)).toEqual([]);

    // Try: the caps, the box, the account strip with its minutes, the note beside "Finish".
    await button(page, 'Continue').click();
    await page.locator('#try-box').fill('I would like to reschedule my appointment.');
    await shoot(page, name('7-try'));
    expect(await page.locator('#try-done').isVisible()).toBe(true);
    expect(await page.locator('#try-minutes').textContent()).toBe('30 free minutes of dictation every day');
    expect(await page.locator('#try-box').boundingBox()).toMatchObject({ height: 132 });
    const strip = await page.locator('#try-account').boundingBox();
    expect(HEIGHT - (strip.y + strip.height)).toBe(82);
    expect(await layoutProblems(page)).toEqual([]);
    await button(page, 'Finish').click();
    expect(await calls(page, 'finish_setup')).toHaveLength(1);

    expect(problems).toEqual([]);
    await page.close();
  }, 60_000);
});

describe('typing screen', () => {
  it("plays the switch animation on the application's row alone while typing is not allowed", async () => {
    const { page, problems } = await openSetup(
      'light',
      HEIGHT,
      `globalThis.__TERVO_IPC__.respond('setup_status', { typing: false, microphone: 'allowed', email: null });`,
    );
    await button(page, 'Continue').click();
    await page.waitForFunction(() => document.getElementById('typing-pane').classList.contains('animating'));
    const playing = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('#typing-pane .switch')].map((s) => ({
          blank: s.classList.contains('switch-blank'),
          animations: s.getAnimations({ subtree: true }).map((a) => a.animationName),
        })),
      );
    expect(await playing()).toEqual([
      { blank: true, animations: [] },
      { blank: false, animations: expect.arrayContaining(['switch-fill', 'switch-knob', 'switch-ring']) },
      { blank: true, animations: [] },
    ]);
    // Once typing is allowed nothing plays and the application's switch stays on.
    await respond(page, 'setup_status', { typing: true, microphone: 'allowed', email: null });
    await emit(page, 'permissions');
    await page.waitForFunction(() => !document.getElementById('typing-pane').classList.contains('animating'));
    expect((await playing()).flatMap((s) => s.animations)).toEqual([]);
    expect(await page.locator('#typing-switch').getAttribute('class')).toContain('on');
    expect(problems).toEqual([]);
    await page.close();
  }, 30_000);
});

describe('keyboard', () => {
  it('walks the guide with Tab, arrows, Space and Enter alone', async () => {
    const { page, problems } = await openSetup('light');
    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        return el.getAttribute('aria-label') ?? el.textContent.trim();
      });

    await page.keyboard.press('Tab');
    expect(await focused()).toBe('Continue');
    await page.keyboard.press('Enter');
    expect(await focused()).toBe('Turn on Tervo Dictation');
    // The welcome has left the tab order: from the title, Tab reaches this screen's action and
    // Shift+Tab its back button.
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement.id)).toBe('typing-continue');
    await page.keyboard.press('Shift+Tab');
    expect(await focused()).toBe('‹ Back');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Space');
    expect(await focused()).toBe('Allow the microphone');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    expect(await focused()).toBe('How should your words appear?');

    // The mode radios: one tab stop, arrows choose.
    await respond(page, 'update_settings', { mode: 'english', color: 'sand', shortcut: 'shift+alt+Space' });
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement.value)).toBe('both');
    await page.keyboard.press('ArrowDown');
    expect(await calls(page, 'update_settings')).toEqual([{ patch: { mode: 'english' } }]);
    await page.keyboard.press('Tab');
    expect(await focused()).toBe('Continue');
    await page.keyboard.press('Enter');
    expect(await focused()).toBe('Create your free account');
    await page.keyboard.press('Tab');
    expect(await focused()).toBe('Create a free account');
    await page.keyboard.press('Enter');
    expect(await focused()).toBe('Finish in your browser');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    expect(await focused()).toBe('Cancel');
    await page.keyboard.press('Enter');
    expect(await focused()).toBe('Create a free account');
    expect(problems).toEqual([]);
    await page.close();
  }, 60_000);
});

// A window lower than the guide's 640 points: 530 is what a 1920 x 1080 screen at scale 2
// leaves it, 420 a window held lower still.
describe.each([530, 420])('in a window %i points high', (height) => {
  // Once the shown screen has come to rest.
  const settled = (page) =>
    page.waitForFunction(() => {
      const shown = [...document.querySelectorAll('.screen')].filter((s) => !s.hidden);
      return shown.length === 1 && shown[0].classList.contains('current') && shown[0].getAnimations().length === 0;
    });

  // What of the shown screen is out of reach: its top bar ("‹ Back" and the step) and its action
  // row must lie inside the window and take the pointer, the page itself must not scroll (the
  // screen does, between the two), and the screen's content must not lie under either bar.
  const outOfReach = (page) =>
    page.evaluate(() => {
      const found = [];
      const height = innerHeight;
      const screen = document.querySelector('.screen.current');
      const inside = (rect) => rect.top >= -0.5 && rect.bottom <= height + 0.5 && rect.left >= -0.5 && rect.right <= innerWidth + 0.5;
      const takesPointer = (el) => {
        const rect = el.getBoundingClientRect();
        const hit = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2);
        return hit !== null && el.contains(hit);
      };
      const name = (el) => `${el.tagName.toLowerCase()}.${el.className} "${el.textContent.trim().slice(0, 24)}"`;
      if (document.scrollingElement.scrollHeight > height + 1) found.push('the page itself scrolls');
      const fixed = [...screen.querySelectorAll('.back, .progress-text, .actions button, .welcome-continue')].filter(
        (el) => el.getClientRects().length > 0,
      );
      if (screen.dataset.page !== 'welcome' && fixed.length < 3) found.push('no top bar or action row');
      for (const el of fixed) {
        if (!inside(el.getBoundingClientRect())) found.push(`${name(el)} lies outside the window`);
        else if (el.matches('button') && !takesPointer(el)) found.push(`${name(el)} does not take the pointer`);
      }
      const bar = screen.querySelector('.topbar')?.getBoundingClientRect();
      const actions = screen.querySelector('.actions:not([hidden])')?.getBoundingClientRect();
      for (const el of screen.querySelectorAll('.title, .lede, .pane, .status, .mic-art, .mode, .account-panel:not([hidden]), .stage, .swatches, .try-box, .strip:not([hidden])')) {
        const rect = el.getBoundingClientRect();
        if (bar && rect.top < bar.bottom - 0.5 && rect.bottom > bar.top + 0.5 && screen.scrollTop === 0) {
          found.push(`${name(el)} lies under the top bar`);
        }
        if (rect.bottom > screen.scrollHeight - screen.scrollTop + screen.getBoundingClientRect().top + 0.5) {
          found.push(`${name(el)} lies beyond the end of the screen`);
        }
      }
      if (screen.dataset.page === 'welcome') {
        const caps = screen.querySelector('.caps-large').getBoundingClientRect();
        for (const el of screen.querySelectorAll('.hero, .wordmark, .welcome-continue')) {
          const rect = el.getBoundingClientRect();
          if (!inside(rect)) found.push(`${name(el)} lies outside the window`);
          if (el.matches('.hero') ? rect.bottom > caps.top : rect.top < caps.bottom) found.push(`${name(el)} overlaps the caps`);
        }
      }
      // The content's end can be scrolled to, and then lies above the action row.
      if (actions) {
        const last = [...screen.children].filter((el) => !el.matches('.topbar, .actions') && el.getClientRects().length > 0).at(-1);
        const end = last.getBoundingClientRect().bottom - (screen.scrollHeight - screen.clientHeight - screen.scrollTop);
        if (end > actions.top + 0.5) found.push(`${name(last)} ends under the action row (${end} > ${actions.top})`);
      }
      return found;
    });

  // The shown screen as the mouse wheel scrolls it.
  async function wheel(page, deltaY) {
    const before = await page.evaluate(() => document.querySelector('.screen.current').scrollTop);
    await page.mouse.move(WIDTH / 2, height / 2);
    await page.mouse.wheel(0, deltaY);
    await page.waitForFunction(
      ([b, d]) => Math.sign(document.querySelector('.screen.current').scrollTop - b) === Math.sign(d),
      [before, deltaY],
    );
  }

  it("keeps every screen's top bar and action row in reach, and scrolls the rest by the wheel", async () => {
    const { page, problems } = await openSetup('light', height);
    await respond(page, 'setup_status', { typing: true, microphone: 'allowed', email: 'ana.lindqvist@example.com' });
    await emit(page, 'permissions');
    const scrolled = [];
    for (const screen of ['welcome', 'typing', 'mic', 'output', 'account', 'color', 'try']) {
      await settled(page);
      expect(await page.evaluate(() => document.querySelector('.screen.current').dataset.page)).toBe(screen);
      expect(await outOfReach(page), screen).toEqual([]);
      const overflow = await page.evaluate(() => {
        const s = document.querySelector('.screen.current');
        return s.scrollHeight - s.clientHeight;
      });
      if (overflow > 1) {
        scrolled.push(screen);
        await wheel(page, 2000);
        expect(await outOfReach(page), `${screen} scrolled to its end`).toEqual([]);
        await page.screenshot({ path: join(artifacts, `setup-${height}-${screen}-end.png`) });
        await wheel(page, -2000);
        expect(await page.evaluate(() => document.querySelector('.screen.current').scrollTop)).toBe(0);
      } else {
        await page.screenshot({ path: join(artifacts, `setup-${height}-${screen}.png`) });
      }
      if (screen === 'try') break;
      // The mouse reaches "Continue" where it is.
      await page.locator('.screen.current .actions button, .screen.current .welcome-continue').last().click({ trial: false });
    }
    // The tallest screen does not fit at this height: the test has seen it scroll.
    expect(scrolled).toContain('output');
    expect(problems).toEqual([]);
    await page.close();
  }, 60_000);

  it('never lets Tab hide "‹ Back", the step or the focused control', async () => {
    const { page, problems } = await openSetup('light', height);
    await respond(page, 'update_settings', { mode: 'english', color: 'teal', shortcut: 'shift+alt+Space' });
    // Where the focused control lies, as the user sees it: inside the window, clear of the top
    // bar and the action row unless it belongs to them, and the bar still in place.
    const focusProblems = () =>
      page.evaluate(() => {
        const found = [];
        const screen = document.querySelector('.screen.current');
        const focused = document.activeElement;
        const shown = focused.closest('label') ?? focused;
        const rect = shown.getBoundingClientRect();
        const bar = screen.querySelector('.topbar')?.getBoundingClientRect();
        const actions = screen.querySelector('.actions:not([hidden])')?.getBoundingClientRect();
        const label = `${focused.tagName.toLowerCase()} "${(focused.getAttribute('aria-label') ?? focused.textContent).trim().slice(0, 24)}"`;
        if (!screen.contains(focused)) found.push(`the focus is outside the shown screen: ${label}`);
        if (rect.top < -0.5 || rect.bottom > innerHeight + 0.5) found.push(`${label} lies outside the window`);
        if (bar && !focused.closest('.topbar') && rect.top < bar.bottom - 0.5) found.push(`${label} lies under the top bar`);
        if (actions && !focused.closest('.actions') && rect.bottom > actions.top + 0.5) {
          found.push(`${label} lies under the action row`);
        }
        if (bar && (bar.top < -0.5 || screen.querySelector('.progress-text').getBoundingClientRect().top < -0.5)) {
          found.push('the top bar has left the window');
        }
        if (document.scrollingElement.scrollTop !== 0) found.push('the page itself has scrolled');
        return found;
      });
    // Through every control of the screen to its last, and back to its first.
    const tabThrough = async (screen) => {
      await page.waitForFunction((s) => document.querySelector('.screen.current')?.dataset.page === s, screen);
      const [after, all] = await page.evaluate(() => {
        const controls = [
          ...document.querySelector('.screen.current').querySelectorAll('button, textarea, input:checked'),
        ].filter((el) => !el.disabled && el.getClientRects().length > 0);
        const from = document.activeElement;
        const following = controls.filter((el) => from.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING);
        return [following.length, controls.length];
      });
      for (const [key, count] of [['Tab', after], ['Shift+Tab', all - 1]]) {
        for (let i = 0; i < count; i++) {
          await page.keyboard.press(key);
          expect(await focusProblems(), `${key} ${i + 1} on ${screen}`).toEqual([]);
        }
      }
    };
    const press = async (text) => {
      await page.locator('.screen.current button:visible', { hasText: text }).last().focus();
      await page.keyboard.press('Enter');
    };

    await tabThrough('welcome');
    await press('Continue');
    await tabThrough('typing');
    await press('Continue');
    await tabThrough('mic');
    await press('Continue');
    await page.keyboard.press('Tab');
    await page.keyboard.press('ArrowDown');
    expect(await focusProblems()).toEqual([]);
    await tabThrough('output');
    await press('Continue');
    await tabThrough('account');
    await press('Create a free account');
    await tabThrough('account');
    await respond(page, 'setup_status', { typing: true, microphone: 'allowed', email: 'ana.lindqvist@example.com' });
    await emit(page, 'account-changed', 'signed-in');
    await tabThrough('color');
    await press('Continue');
    await tabThrough('try');
    expect(problems).toEqual([]);
    await page.close();
  }, 90_000);
});

describe('a desktop without a browser or a tray', () => {
  it('shows the sign-in address whole, ready to copy, and where the settings are', async () => {
    const { page, problems } = await openSetup('light');
    const address =
      'https://api.tervo.io/dictation/sign-in?challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM' +
      '&state=c2lnbi1pbi1zdGF0ZS0x&signup=1';
    await page.evaluate(
      (a) => globalThis.__TERVO_IPC__.respondError('start_sign_in', `browser_unavailable:${a}`),
      address,
    );
    await respond(page, 'setup_status', { typing: true, microphone: 'allowed', email: null, tray_host: false });
    await emit(page, 'permissions');
    for (let i = 0; i < 4; i++) await button(page, 'Continue').click();
    await button(page, 'Create a free account').click();
    await page.locator('#waiting-address').waitFor({ state: 'visible' });
    await shoot(page, 'setup-light-5-account-no-browser');
    expect(await layoutProblems(page)).toEqual([]);
    // No spinner: nothing is on its way.
    expect(await page.locator('#account-waiting .spinner').isVisible()).toBe(false);
    // Tab reaches the address, whose focus selects all of it; a copy takes the whole address.
    await page.locator('#waiting-address').focus();
    const selected = await page.evaluate(() => {
      const field = document.activeElement;
      return field.value.slice(field.selectionStart, field.selectionEnd);
    });
    expect(selected).toBe(address);
    expect(await page.locator('#waiting-address').boundingBox()).toMatchObject({ width: 360 });

    // The done screen, once signed in: the note says how to come back to the settings.
    await respond(page, 'setup_status', {
      typing: true,
      microphone: 'allowed',
      email: 'ana@example.com',
      tray_host: false,
    });
    await emit(page, 'account-changed', 'signed-in');
    await page.waitForFunction(() => document.getElementById('screen-color').classList.contains('current'));
    await button(page, 'Continue').click();
    await shoot(page, 'setup-light-7-try-no-tray');
    expect(await page.locator('#try-note').textContent()).toBe(
      'To change the shortcut, output and color later, open Tervo Dictation again from your applications menu.',
    );
    expect(await layoutProblems(page)).toEqual([]);
    const note = await page.locator('#try-note').boundingBox();
    const finish = await page.locator('#try-finish').boundingBox();
    expect(note.x + note.width).toBeLessThanOrEqual(finish.x);
    expect(problems).toEqual([]);
    await page.close();
  }, 60_000);
});
