// A day of dictation in one page: the widget's page lives as long as the application, so
// whatever a dictation leaves behind (a listener, a timer, a call of the bridge that is never
// answered, a frame record) piles up with every one. Many dictations, ended in every way a
// dictation ends, must leave the page holding no more than one did.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LevelBars } from '../src/bars/bars.js';
import { flush, loadWidget } from './support/widget-page.js';

let page;
let bridge;
let bars;
let listeners;

// Every listener added to any event target, less those removed: what the page holds on to.
// The document's nodes share one prototype for it; the test's window has methods of its own.
function countListeners() {
  const active = new Map();
  const key = (target, type, listener, options) => {
    const capture = typeof options === 'boolean' ? options : Boolean(options?.capture);
    let byTarget = active.get(target);
    if (!byTarget) active.set(target, (byTarget = new Map()));
    return [byTarget, `${type}\u0000${capture}`, listener];
  };
  const watch = (owner, fixedTarget) => {
    const add = owner.addEventListener;
    const remove = owner.removeEventListener;
    vi.spyOn(owner, 'addEventListener').mockImplementation(function (type, listener, options) {
      const [byTarget, name] = key(fixedTarget ?? this, type, listener, options);
      if (!byTarget.has(name)) byTarget.set(name, new Set());
      byTarget.get(name).add(listener);
      return add.call(this, type, listener, options);
    });
    vi.spyOn(owner, 'removeEventListener').mockImplementation(function (type, listener, options) {
      const [byTarget, name] = key(fixedTarget ?? this, type, listener, options);
      byTarget.get(name)?.delete(listener);
      return remove.call(this, type, listener, options);
    });
  };
  watch(Object.getPrototypeOf(Node.prototype));
  if (Object.hasOwn(window, 'addEventListener')) watch(window, window);
  return () => {
    let n = 0;
    for (const byTarget of active.values()) for (const set of byTarget.values()) n += set.size;
    return n;
  };
}

beforeEach(async () => {
  vi.useFakeTimers({
    toFake: [
      'setTimeout',
      'clearTimeout',
      'setInterval',
      'clearInterval',
      'requestAnimationFrame',
      'cancelAnimationFrame',
      'Date',
      'performance',
    ],
  });
  listeners = countListeners();
  const canvas = document.createElement('canvas');
  bars = new LevelBars(canvas);
  page = await loadWidget({ bars });
  bridge = page.bridge;
  for (const [command, value] of [
    ['get_settings', { mode: 'both', color: 'sand', shortcut: 'shift+alt+Space' }],
    ['type_text', null],
    ['paste_text', null],
    ['press_enter', null],
  ]) {
    bridge.respond(command, value);
  }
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
let session = 100;

// Listening (two seconds unless said): levels at the microphone's pace, the bars moving, the dot
// breathing, the live text growing.
async function speak(id, seconds = 2) {
  for (let i = 0; i < 45 * seconds; i++) {
    bridge.emit('mic-level', i % 30 < 20 ? 0.3 + 0.5 * Math.abs(Math.sin(i)) : 0);
    if (i % 30 === 0) {
      bridge.emit('live', { id, type: 'heard' });
      bridge.emit('live', { id, type: 'display', display: 'original', text: `word ${i}` });
      bridge.emit('live', { id, type: 'display', display: 'english', text: `word ${i}` });
    }
    await advance(22);
  }
}

async function start() {
  session += 1;
  bridge.emit('dictation-toggle');
  await flush();
  expect(state()).toBe('listening');
  bridge.answer('start_capture', session);
  await flush();
  return session;
}

// One dictation, ended the way `ending` says, back to the hidden idle page.
async function dictate(ending, seconds = 2) {
  const id = await start();
  await speak(id, seconds);
  switch (ending) {
    case 'done':
      bridge.emit('dictation-toggle');
      await flush();
      bridge.emit('live', { id, type: 'result', coverage: 'original' });
      bridge.emit('live', { id, type: 'ended', completed: true });
      break;
    case 'send':
      bridge.emit('dictation-send');
      await flush();
      bridge.emit('live', { id, type: 'ended', completed: true });
      break;
    case 'no answer':
      // The service never says it ended: the wait gives up.
      bridge.emit('dictation-stop');
      await advance(14_000);
      break;
    case 'service':
      bridge.emit('live', { id, type: 'ended', completed: false, reason: 'credits_exhausted' });
      break;
    case 'silent':
      bridge.emit('mic-silent');
      break;
    case 'close':
      page.byId('close').click();
      break;
    default:
      throw new Error(ending);
  }
  // The longest result stays 10 s; the exit takes 200 ms more.
  await advance(10_500);
  await advance(1_000);
  expect(state()).toBe('idle');
}

// What the page holds between dictations.
function held() {
  return {
    listeners: listeners(),
    timers: vi.getTimerCount(),
    unanswered: bridge.calls.filter((call) => !call.answered).map((call) => call.command),
    frameRecords: bars.intervals.length,
    framePending: bars.framePending,
  };
}

describe('a day of dictation', () => {
  it('leaves the page holding no more after many dictations than after one', async () => {
    const endings = ['done', 'send', 'no answer', 'service', 'silent', 'close'];
    await dictate('done');
    const afterOne = held();
    // One interval (the no-speech check) and nothing pending: the page is at rest.
    expect(afterOne).toMatchObject({ timers: 1, unanswered: [], frameRecords: 0, framePending: false });
    // The page's own listeners (its buttons, the pill, the window's resize) are counted.
    expect(afterOne.listeners).toBeGreaterThanOrEqual(6);

    for (let round = 0; round < 4; round++) {
      for (const ending of endings) await dictate(ending);
    }
    expect(held()).toEqual(afterOne);
    // Every dictation logged its frames, so the statistics were taken each time.
    expect(bridge.callsOf('log_frames').length).toBeGreaterThanOrEqual(24);
  });

  // Styles written at every step cost WebKit's web process memory it never gave back (about
  // 160 KB for every second that the dot's breathing wrote three custom properties into its
  // style); a dictation may set a few styles when it starts and ends, never some per frame.
  it('writes no more styles in a long dictation than in a short one', async () => {
    const writes = [];
    const observer = new MutationObserver((records) => {
      for (const record of records) writes.push(record.target);
    });
    observer.observe(document, { subtree: true, attributes: true, attributeFilter: ['style'] });
    const stylesWritten = async (seconds) => {
      await dictate('done', seconds);
      await flush();
      observer.takeRecords().forEach((record) => writes.push(record.target));
      return writes.splice(0).length;
    };
    await stylesWritten(1);
    const short = await stylesWritten(1);
    const long = await stylesWritten(8);
    observer.disconnect();
    expect(short).toBeGreaterThan(0); // the pill's reset and the colour are written, so it counts
    expect(long).toBe(short);
  });
});
