// @vitest-environment node
// The built settings page in Debian's chromium, over the fake bridge: signed in and signed out,
// light and dark, and while the recorder waits. The screenshots are kept in
// test-artifacts/pages/ for people to look at; the test itself checks layout facts, the
// accessibility tree and the keyboard, never pixels.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { bridgeOf, startPages } from './support/browser-pages.js';

const artifacts = resolve(import.meta.dirname, '../../test-artifacts/pages');
// The settings window's size in logical points.
const WINDOW = { width: 480, height: 780 };

const settings = {
  mode: 'both',
  placement: 'bottom',
  color: 'violet',
  position: null,
  shortcut: 'shift+alt+Space',
  setup_done: true,
};

let pages;

beforeAll(async () => {
  mkdirSync(artifacts, { recursive: true });
  pages = await startPages({
    label: 'settings',
    viewport: WINDOW,
    answers: [
      ['get_settings', settings],
      ['shortcut_ok', true],
      ['record_shortcut', null],
      ['update_settings', settings],
      ['open_credit_packs', null],
      ['dictation_usage', { free_seconds_per_day: 1800, free_seconds_left_today: 1199 }],
    ],
  });
}, 120_000);

afterAll(async () => {
  await pages?.close();
});

async function openSettings(colorScheme, email) {
  const opened = await pages.open('settings.html', {
    colorScheme,
    before: `globalThis.__TERVO_IPC__.respond('account_email', ${JSON.stringify(email)});`,
  });
  await opened.page.waitForFunction(() => document.getElementById('version').textContent !== '');
  return opened;
}

async function shoot(page, name) {
  // The ring's arc animates for 0.6 s.
  await page.waitForTimeout(700);
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true });
}

const box = (page, selector) => page.locator(selector).first().boundingBox();

// Elements that stick out of the window's width, or out of the column they sit in.
function overflows(page) {
  return page.evaluate(() => {
    const found = [];
    const column = document.querySelector('main').getBoundingClientRect();
    if (document.documentElement.scrollWidth > window.innerWidth) found.push('the page scrolls sideways');
    for (const element of document.querySelectorAll('main *')) {
      const rect = element.getBoundingClientRect();
      if (rect.width === 0 && rect.height === 0) continue;
      if (rect.left < column.left - 0.5 || rect.right > column.right + 0.5) {
        found.push(`${element.tagName.toLowerCase()}#${element.id}.${element.className} ${rect.left}..${rect.right}`);
      }
    }
    return found;
  });
}

describe.each(['light', 'dark'])('settings page in %s appearance', (appearance) => {
  it('signed in: the address, the minutes and every section laid out in the column', async () => {
    const { page, problems } = await openSettings(appearance, 'ada.lovelace@analytical-engine.example');
    await page.waitForFunction(() => document.getElementById('usage-status').textContent.includes('min left'));
    await shoot(page, `settings-${appearance}-signed-in`);

    expect(await page.locator('#account-email').textContent()).toBe('ada.lovelace@analytical-engine.example');
    expect(await page.locator('#usage-status').textContent()).toBe('19 of 30 min left today');
    expect(await box(page, '#usage-ring')).toMatchObject({ width: 34, height: 34 });
    expect(await box(page, '#preview-pill')).toMatchObject({ width: 144, height: 44 });
    expect(await box(page, '.swatch')).toMatchObject({ width: 30, height: 30 });
    for (const id of ['#add-credits', '#sign-out', '#change-shortcut']) {
      expect((await box(page, id)).height).toBe(30);
    }
    // Twelve swatches in two rows of six.
    const tops = await page.locator('.swatch').evaluateAll((all) => all.map((s) => s.getBoundingClientRect().top));
    expect(new Set(tops).size).toBe(2);
    // The column is at most 480 px wide with 28 px sides; nothing sticks out of it.
    const column = await box(page, 'main');
    expect(column.width).toBeLessThanOrEqual(480);
    expect(await overflows(page)).toEqual([]);
    // Taller than the window, the page scrolls down to its footer.
    await page.locator('#version').scrollIntoViewIfNeeded();
    expect(await page.locator('#version').isVisible()).toBe(true);
    expect(await page.locator('#version').textContent()).toBe('Tervo Dictation 0.2.2');

    expect(problems).toEqual([]);
    await page.close();
  }, 60_000);

  it('signed out: the sign-in row and its buttons', async () => {
    const { page, problems } = await openSettings(appearance, null);
    await shoot(page, `settings-${appearance}-signed-out`);
    expect(await page.locator('#signed-out').isVisible()).toBe(true);
    expect(await page.locator('#signed-in').isVisible()).toBe(false);
    const signIn = await box(page, '#sign-in');
    const create = await box(page, '#create-account');
    expect(signIn.height).toBe(30);
    expect(Math.abs(signIn.y - create.y)).toBeLessThan(1);
    expect(await overflows(page)).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  }, 60_000);

  it('recording: the row waits for the new shortcut while the header keeps the old one', async () => {
    const { page, problems } = await openSettings(appearance, 'ada@example.com');
    await page.locator('#change-shortcut').click();
    await page.waitForFunction(() => document.getElementById('change-shortcut').textContent === 'Cancel');
    await shoot(page, `settings-${appearance}-recording`);
    expect(await page.locator('#shortcut-caps').textContent()).toBe('Press the new shortcut…');
    expect(await page.locator('#header-caps kbd').allTextContents()).toEqual(['Shift', 'Alt', 'Space']);
    expect(await overflows(page)).toEqual([]);

    // A refusal, as when another program holds the shortcut.
    const bridge = bridgeOf(page);
    await page.keyboard.press('Control+Alt+KeyJ');
    expect(await bridge.calls('set_shortcut')).toEqual([{ shortcut: 'control+alt+KeyJ' }]);
    await page.evaluate(() => globalThis.__TERVO_IPC__.fail('set_shortcut', 'taken'));
    await page.waitForFunction(() => document.getElementById('change-shortcut').textContent === 'Change');
    await shoot(page, `settings-${appearance}-taken`);
    expect(await page.locator('#shortcut-line').textContent()).toBe(
      'Your desktop or another app uses that shortcut. Try another.',
    );
    expect(problems).toEqual([]);
    await page.close();
  }, 60_000);
});

describe('keyboard and accessibility', () => {
  it('names every control by its visible text and shows only what is shown', async () => {
    const { page } = await openSettings('light', null);
    const tree = await page.locator('main').ariaSnapshot();
    for (const line of [
      'heading "Tervo Dictation" [level=1]',
      'heading "Account" [level=2]',
      'group "Not signed in"',
      'button "Sign in"',
      'button "Create a free account"',
      'button "Change"',
      'radiogroup "Output"',
      'radio "Native"',
      'radio "Native + English" [checked]',
      'radio "English"',
      'radiogroup "Widget color"',
      'radio "Violet" [checked]',
      'radio "Neon green"',
      'radiogroup "Widget position"',
      'radio "Bottom" [checked]',
      'radio "Top"',
    ]) {
      expect(tree).toContain(line);
    }
    // The signed-in row, the "moved" hint and the macOS accessibility row are not shown.
    for (const absent of ['Sign out', 'Add credits', 'Put it back', 'Accessibility', 'Open Settings']) {
      expect(tree).not.toContain(absent);
    }
    await page.close();
  }, 60_000);

  it('everything is reached with Tab and works with the keyboard', async () => {
    const { page } = await openSettings('light', null);
    const bridge = bridgeOf(page);
    // The name as assistive technology computes it for these controls.
    const focused = () =>
      page.evaluate(() => {
        const element = document.activeElement;
        const labelledBy = element.getAttribute('aria-labelledby');
        if (labelledBy) return document.getElementById(labelledBy).textContent.trim();
        return element.getAttribute('aria-label') ?? element.labels?.[0]?.textContent.trim() ?? element.textContent;
      });
    const order = [];
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab');
      order.push(await focused());
    }
    // One stop per radio group: its checked option.
    expect(order).toEqual(['Sign in', 'Create a free account', 'Change', 'Native + English', 'Violet', 'Bottom']);

    // Arrows choose within a group.
    await page.keyboard.press('ArrowRight');
    expect(await bridge.calls('update_settings')).toEqual([{ patch: { placement: 'top' } }]);

    // The recorder starts from the keyboard and takes the next press.
    await page.locator('#change-shortcut').focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('change-shortcut').textContent === 'Cancel');
    await page.keyboard.press('Control+Alt+KeyK');
    expect(await bridge.calls('set_shortcut')).toEqual([{ shortcut: 'control+alt+KeyK' }]);
    await page.close();
  }, 60_000);
});

describe('a desktop without a browser', () => {
  it('shows the sign-in address whole under the sign-in line, ready to copy', async () => {
    const { page, problems } = await openSettings('light', null);
    const address =
      'https://api.tervo.io/dictation/sign-in?challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM' +
      '&state=c2lnbi1pbi1zdGF0ZS0x';
    await page.evaluate(
      (a) => globalThis.__TERVO_IPC__.respondError('start_sign_in', `browser_unavailable:${a}`),
      address,
    );
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    const field = page.getByRole('textbox', {
      name: 'Couldn’t open a browser. Open this address in your browser to sign in:',
    });
    await field.waitFor({ state: 'visible' });
    await shoot(page, 'settings-light-no-browser');
    expect(await field.inputValue()).toBe(address);
    // It lies inside its row, and the row's buttons stay where they were.
    const row = await page.locator('#signed-out').boundingBox();
    const box = await field.boundingBox();
    expect(box.x).toBeGreaterThanOrEqual(row.x);
    expect(box.x + box.width).toBeLessThanOrEqual(row.x + row.width);
    await field.focus();
    expect(await field.evaluate((f) => f.value.slice(f.selectionStart, f.selectionEnd))).toBe(address);
    expect(problems).toEqual([]);
    await page.close();
  }, 60_000);
});
