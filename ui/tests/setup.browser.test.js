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

async function openSetup(colorScheme) {
  // The test's own reading of the preview's pixels is no fault of the page.
  const opened = await pages.open('setup.html', { colorScheme, ignore: ['Canvas2D: Multiple readback'] });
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
