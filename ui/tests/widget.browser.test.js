// @vitest-environment node
// The built widget page in Debian's chromium, over the fake bridge: a whole dictation from the
// shortcut to the hidden window, with screenshots of each state in light and dark appearance.
// The screenshots are kept in test-artifacts/pages/ for people to look at; the test itself checks
// only layout facts, never pixels.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { bridgeOf, startPages } from './support/browser-pages.js';

const artifacts = resolve(import.meta.dirname, '../../test-artifacts/pages');

let pages;

beforeAll(async () => {
  mkdirSync(artifacts, { recursive: true });
  // Answers for the commands nobody waits on.
  pages = await startPages({
    label: 'widget',
    viewport: { width: 320, height: 110 },
    answers: [
      ['fit_widget', 'bottom'], ['hide_widget', null], ['cancel_capture', null], ['log_frames', null],
      ['type_text', null], ['paste_text', null], ['press_enter', null], ['open_credit_packs', null],
      ['open_privacy_settings', null], ['save_widget_position', null],
    ],
  });
}, 120_000);

afterAll(async () => {
  await pages?.close();
});

const openWidget = (colorScheme) => pages.open('widget.html', { colorScheme });

const emit = (page, event, payload = null) => bridgeOf(page).emit(event, payload);
const answer = (page, command, value = null) => bridgeOf(page).answer(command, value);
const respond = (page, command, value) => bridgeOf(page).respond(command, value);
const calls = (page, command) => bridgeOf(page).calls(command);
const state = (page) => page.evaluate(() => document.documentElement.dataset.state);
const live = (page, fields) => emit(page, 'live', { id: 7, ...fields });

async function box(page, selector) {
  return page.locator(selector).boundingBox();
}

async function shoot(page, name) {
  // Transitions and the entrance animation run at most 0.4 s.
  await page.waitForTimeout(450);
  await page.locator('#stack').screenshot({ path: join(artifacts, `${name}.png`), omitBackground: true });
}

// The tallest run of painted pixels in the level-bar canvas, in CSS pixels.
function paintedBarHeight(page) {
  return page.evaluate(() => {
    const canvas = document.getElementById('wave');
    const { width, height } = canvas;
    const pixels = canvas.getContext('2d').getImageData(0, 0, width, height).data;
    let tallest = 0;
    for (let x = 0; x < width; x++) {
      let painted = 0;
      for (let y = 0; y < height; y++) if (pixels[(y * width + x) * 4 + 3] > 0) painted += 1;
      tallest = Math.max(tallest, painted);
    }
    return tallest / (height / canvas.getBoundingClientRect().height);
  });
}

describe.each([
  ['light', 'sand'],
  ['dark', 'graphite'],
])('widget page in %s appearance', (appearance, color) => {
  it('runs a whole dictation and shows every state', async () => {
    const { page, problems } = await openWidget(appearance);
    const name = (s) => `widget-${appearance}-${s}`;
    await respond(page, 'get_settings', { mode: 'both', color, shortcut: 'shift+alt+Space' });

    expect(await state(page)).toBe('idle');
    await shoot(page, name('idle'));
    expect(await box(page, '#pill')).toMatchObject({ width: 144, height: 44 });

    // Listening, with the level moving the bars.
    await emit(page, 'dictation-toggle');
    await page.waitForFunction(() => document.documentElement.dataset.state === 'listening');
    expect(await calls(page, 'start_capture')).toEqual([{ output: 'both' }]);
    await answer(page, 'start_capture', 7);
    await page.evaluate(() => {
      let phase = 0;
      globalThis.levelFeed = setInterval(() => {
        phase += 1;
        globalThis.__TERVO_IPC__.emit('mic-level', 0.55 + 0.35 * Math.abs(Math.sin(phase / 5)));
      }, 16);
    });
    await live(page, { type: 'display', display: 'original', text: 'Hallo\nWelt' });
    await live(page, { type: 'display', display: 'english', text: 'Hello\nworld' });
    await page.waitForTimeout(300);
    await shoot(page, name('listening'));
    expect(await paintedBarHeight(page)).toBeGreaterThan(6);
    // The bars were sized while the pill's entrance animation scaled them; the backing store
    // still matches the laid-out canvas at the device's pixel ratio, so nothing is stretched.
    const backing = await page.evaluate(() => {
      const canvas = document.getElementById('wave');
      return [canvas.width, canvas.height];
    });
    expect(backing).toEqual([126, 48]);
    expect(await box(page, '#pill')).toMatchObject({ width: 144, height: 44 });
    expect(await page.locator('#action').isVisible()).toBe(false);
    expect(await calls(page, 'type_text')).toEqual([{ erase: 0, text: 'Hallo Welt' }]);
    // The dot breathes: the page's steps reach the style sheet, the dot down towards 0.25 and
    // its ring shrinking towards 0.55 at half a breath.
    await page.waitForFunction(
      () => {
        const dot = document.querySelector('.dot');
        const ring = new DOMMatrix(getComputedStyle(dot, '::after').transform);
        return Number(getComputedStyle(dot).opacity) < 0.5 && ring.a < 0.8;
      },
      null,
      { timeout: 3000 },
    );

    // Finishing: the stop is on its way.
    await page.evaluate(() => clearInterval(globalThis.levelFeed));
    await emit(page, 'dictation-toggle');
    expect(await state(page)).toBe('finishing');
    expect(await page.evaluate(() => getComputedStyle(document.querySelector('.dot')).opacity)).toBe('0.35');
    await shoot(page, name('finishing'));
    expect(await box(page, '#pill')).toMatchObject({ width: 144, height: 44 });

    // Done: the service completed, the English text is pasted below the typed one.
    await answer(page, 'stop_capture');
    await live(page, { type: 'result', coverage: 'original', untranslated: null });
    await live(page, { type: 'ended', completed: true, reason: 'unknown' });
    await page.waitForFunction(() => document.documentElement.dataset.state === 'done');
    expect(await calls(page, 'paste_text')).toEqual([{ text: '\n\nHello\nworld' }]);
    expect(await page.locator('#result-label').textContent()).toBe('Done');
    expect(await page.locator('#action').isVisible()).toBe(false);
    await shoot(page, name('done'));
    const done = await box(page, '#pill');
    const result = await box(page, '#result');
    expect(done.height).toBe(44);
    expect(done.width).toBeLessThan(144);
    expect(Math.abs(done.width - result.width)).toBeLessThan(1);
    expect((await calls(page, 'log_frames')).length).toBe(1);

    // The result hides itself; the window was fitted back after the pill shrank, and once
    // hidden it takes the size the next dictation starts with, the one it had at load.
    await page.waitForFunction(() => document.documentElement.dataset.state === 'idle', null, { timeout: 4_000 });
    expect(await calls(page, 'hide_widget')).toHaveLength(1);
    const fits = await calls(page, 'fit_widget');
    expect(fits[0]).toEqual({ width: 176, height: 76 });
    expect(fits.at(-2).width).toBeLessThan(176);
    expect(fits.at(-1)).toEqual({ width: 176, height: 76 });

    // An error with an action: the service ran out of credits.
    await emit(page, 'dictation-toggle');
    await page.waitForFunction(() => document.documentElement.dataset.state === 'listening');
    await answer(page, 'start_capture', 8);
    await emit(page, 'live', { id: 8, type: 'ended', completed: false, reason: 'credits_exhausted' });
    await answer(page, 'stop_capture');
    await page.waitForFunction(() => document.documentElement.dataset.state === 'error');
    await emit(page, 'widget-hover', true);
    expect(await page.locator('#result-label').textContent()).toBe('Out of credits');
    const chip = page.locator('#action');
    expect(await chip.isVisible()).toBe(true);
    expect(await chip.textContent()).toBe('Buy credits');
    await shoot(page, name('error'));
    const pill = await box(page, '#pill');
    const chipBox = await chip.boundingBox();
    expect(pill.height).toBe(44);
    expect(pill.width).toBeGreaterThan(144);
    expect(chipBox.height).toBe(28);
    expect(chipBox.x + chipBox.width).toBeLessThanOrEqual(pill.x + pill.width);
    expect(await page.locator('#close').isVisible()).toBe(true);
    await chip.click();
    expect(await calls(page, 'open_credit_packs')).toHaveLength(1);

    expect(problems).toEqual([]);
    await page.close();
  }, 60_000);
});

// The alpha of the stack's pixels as the browser paints them on nothing, row by row.
async function stackAlpha(page) {
  const png = (await page.locator('#stack').screenshot({ omitBackground: true })).toString('base64');
  return page.evaluate(async (data) => {
    const image = new Image();
    image.src = `data:image/png;base64,${data}`;
    await image.decode();
    const canvas = new OffscreenCanvas(image.width, image.height);
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const pixels = context.getImageData(0, 0, image.width, image.height).data;
    const alpha = [];
    for (let y = 0; y < image.height; y++) {
      alpha.push(Array.from({ length: image.width }, (_, x) => pixels[(y * image.width + x) * 4 + 3]));
    }
    return alpha;
  }, png);
}

describe('widget page on a screen without compositing', () => {
  it('paints nothing outside the pill and nothing that fades', async () => {
    const { page, problems } = await openWidget('light');
    await respond(page, 'get_settings', { mode: 'native', color: 'sand', shortcut: 'shift+alt+Space' });
    // The shell marks the root when the window is cut to the pill's outline.
    await page.evaluate(() => document.documentElement.setAttribute('data-shaped', ''));

    // An error result under the pointer: the close button would show at the pill's corner.
    await emit(page, 'dictation-toggle');
    await page.waitForFunction(() => document.documentElement.dataset.state === 'listening');
    await answer(page, 'start_capture', 7);
    await live(page, { type: 'ended', completed: false, reason: 'credits_exhausted' });
    await answer(page, 'stop_capture');
    await page.waitForFunction(() => document.documentElement.dataset.state === 'error');
    await emit(page, 'widget-hover', true);
    expect(await page.locator('#close').isVisible()).toBe(false);

    // The pill took its new width at once, and the window was fitted to exactly that.
    const pill = await box(page, '#pill');
    const stack = await box(page, '#stack');
    const fits = await calls(page, 'fit_widget');
    expect(fits.at(-1)).toEqual({ width: Math.ceil(pill.width + 32), height: 76 });

    // Every pixel outside the pill's rounded outline is untouched, but for the outline's own
    // anti-aliasing. The screenshot starts at the whole CSS pixel at or before the stack.
    const alpha = await stackAlpha(page);
    const scale = 2;
    const left = (pill.x - Math.floor(stack.x)) * scale;
    const top = (pill.y - Math.floor(stack.y)) * scale;
    const width = pill.width * scale;
    const height = pill.height * scale;
    const radius = height / 2;
    const outside = (x, y) => {
      const cx = x + 0.5;
      const cy = y + 0.5;
      if (cx < left - 1 || cx > left + width + 1 || cy < top - 1 || cy > top + height + 1) return true;
      const nearest = Math.min(Math.max(cx, left + radius), left + width - radius);
      return Math.hypot(cx - nearest, cy - (top + radius)) > radius + 1;
    };
    let painted = 0;
    alpha.forEach((row, y) => row.forEach((a, x) => (painted += outside(x, y) && a > 0 ? 1 : 0)));
    expect(painted).toBe(0);
    expect(alpha[Math.round(top + radius)][Math.round(left + width / 2)]).toBe(255);

    // Leaving keeps the pill whole until the window hides.
    await emit(page, 'widget-hover', false);
    await page.waitForFunction(() => document.documentElement.hasAttribute('data-leaving'), null, { timeout: 4_000 });
    expect(await page.evaluate(() => getComputedStyle(document.getElementById('stack')).opacity)).toBe('1');
    await page.waitForFunction(() => document.documentElement.dataset.state === 'idle');

    // Without the mark the shadow reaches past the pill.
    await page.evaluate(() => document.documentElement.removeAttribute('data-shaped'));
    await emit(page, 'dictation-toggle');
    await page.waitForFunction(() => document.documentElement.dataset.state === 'listening');
    await page.waitForTimeout(450);
    const shadowed = await stackAlpha(page);
    const below = shadowed[Math.round((top + height) + 3 * scale)];
    expect(Math.max(...below)).toBeGreaterThan(0);

    expect(problems).toEqual([]);
    await page.close();
  }, 60_000);
});
