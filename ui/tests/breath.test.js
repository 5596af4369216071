import { describe, expect, it } from 'vitest';
import { BREATH_PERIOD_MS, BREATH_STEPS, Breath, breathAt, breathStyleText, easeInOut } from '../src/widget/breath.js';

// cubic-bezier(0.42, 0, 0.58, 1) read off a fine sweep of its parameter, independently of the
// module's bisection.
function sweptEaseInOut(x) {
  let best = { dx: Infinity, y: 0 };
  for (let i = 0; i <= 200_000; i++) {
    const t = i / 200_000;
    const bx = 3 * (1 - t) ** 2 * t * 0.42 + 3 * (1 - t) * t * t * 0.58 + t ** 3;
    const by = 3 * (1 - t) * t * t + t ** 3;
    if (Math.abs(bx - x) < best.dx) best = { dx: Math.abs(bx - x), y: by };
  }
  return best.y;
}

describe('easeInOut', () => {
  it.each([0.05, 0.25, 0.4, 0.5, 0.7, 0.9])('matches the CSS curve at %f', (x) => {
    expect(easeInOut(x)).toBeCloseTo(sweptEaseInOut(x), 4);
  });

  it('is pinned at its ends and symmetric about the middle', () => {
    expect(easeInOut(0)).toBe(0);
    expect(easeInOut(1)).toBe(1);
    expect(easeInOut(-3)).toBe(0);
    expect(easeInOut(4)).toBe(1);
    for (const x of [0.1, 0.3, 0.45]) expect(easeInOut(1 - x)).toBeCloseTo(1 - easeInOut(x), 6);
  });
});

describe('breathAt', () => {
  it.each([
    [0, { dot: 1, ring: 1, scale: 1 }],
    [BREATH_PERIOD_MS / 4, { dot: 0.625, ring: 0.5, scale: 0.775 }],
    [BREATH_PERIOD_MS / 2, { dot: 0.25, ring: 0, scale: 0.55 }],
    [BREATH_PERIOD_MS, { dot: 1, ring: 1, scale: 1 }],
    [10 * BREATH_PERIOD_MS + BREATH_PERIOD_MS / 2, { dot: 0.25, ring: 0, scale: 0.55 }],
  ])('at %i ms', (ms, expected) => {
    const at = breathAt(ms);
    for (const key of Object.keys(expected)) expect(at[key]).toBeCloseTo(expected[key], 6);
  });

  it('goes down and back up the same way, eased at both ends', () => {
    const samples = Array.from({ length: 31 }, (_, i) => breathAt((i * BREATH_PERIOD_MS) / 30).dot);
    for (let i = 1; i <= 15; i++) expect(samples[i]).toBeLessThan(samples[i - 1]);
    for (let i = 0; i <= 15; i++) expect(samples[30 - i]).toBeCloseTo(samples[i], 6);
    // Slow at the turns, fast between them.
    expect(samples[0] - samples[1]).toBeLessThan((samples[7] - samples[8]) / 3);
  });
});

function fakeDot() {
  const attributes = new Map();
  const dot = {
    writes: 0,
    getAttribute: (name) => attributes.get(name) ?? null,
    setAttribute: (name, value) => {
      dot.writes += 1;
      attributes.set(name, String(value));
    },
    removeAttribute: (name) => attributes.delete(name),
    attributes,
  };
  return dot;
}

// The breath the dot shows: the prepared step its attribute names; none when it has none.
function shown(dot) {
  const step = dot.getAttribute('data-breath');
  return step === null ? null : breathAt((Number(step) * BREATH_PERIOD_MS) / BREATH_STEPS);
}

// A timer and animation frames on one clock; frames fall on the display's 60 Hz ticks.
function fakeScheduler() {
  const frameMs = 1000 / 60;
  let clock = 0;
  let next = 1;
  const pending = new Map();
  const frames = [];
  const add = (at, callback) => {
    pending.set(next, { at, callback });
    return next++;
  };
  return {
    now: () => clock,
    setTimer: (callback, ms) => add(clock + ms, callback),
    clearTimer: (id) => pending.delete(id),
    requestFrame: (callback) => add((Math.floor(clock / frameMs + 1e-9) + 1) * frameMs, () => {
      frames.push(clock);
      callback(clock);
    }),
    cancelFrame: (id) => pending.delete(id),
    pending,
    frames,
    // Moves the clock on, running everything that falls due on the way, in order.
    advance(ms) {
      const end = clock + ms;
      for (;;) {
        const due = [...pending.entries()].filter(([, t]) => t.at <= end + 1e-9).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        pending.delete(due[0]);
        clock = due[1].at;
        due[1].callback();
      }
      clock = end;
    },
  };
}

describe('Breath', () => {
  it('steps the dot twenty times a second from the top of a breath, straight from the timer while nothing else draws, and clears it on stop', () => {
    const dot = fakeDot();
    const timers = fakeScheduler();
    const breath = new Breath(dot, timers);

    breath.start();
    expect(shown(dot)).toMatchObject({ dot: 1, ring: 1, scale: 1 });
    timers.advance(BREATH_PERIOD_MS / 2);
    expect(shown(dot).dot).toBeCloseTo(0.25, 2);
    expect(shown(dot).scale).toBeCloseTo(0.55, 2);
    timers.advance(BREATH_PERIOD_MS / 2 - 1);
    expect(BREATH_STEPS).toBe(30);
    expect(dot.writes).toBe(30); // 1.5 s at 20 steps a second, the first at the start
    // No step asked for an animation frame of its own.
    expect(timers.frames).toHaveLength(0);
    expect(timers.pending.size).toBe(1);
    // A second breath goes through the same steps again.
    timers.advance(BREATH_PERIOD_MS / 2 + 1);
    expect(shown(dot).dot).toBeCloseTo(0.25, 2);

    breath.stop();
    expect(breath.running).toBe(false);
    expect(timers.pending.size).toBe(0);
    expect(shown(dot)).toBeNull();
  });

  it('puts its steps into the animation frames while the page draws them, on the frame each is due in', () => {
    const dot = fakeDot();
    const timers = fakeScheduler();
    let barsMoving = true;
    const breath = new Breath(dot, { ...timers, framesRunning: () => barsMoving });

    breath.start();
    timers.advance(BREATH_PERIOD_MS - 1);
    expect(dot.writes).toBe(30);
    // Every step after the first is drawn in an animation frame, every third display frame.
    expect(timers.frames).toHaveLength(29);
    timers.frames.forEach((at, i) => expect(at).toBeCloseTo(((i + 1) * 1000) / 20, 6));

    // The bars come to rest: the next steps leave the frames, the breath goes on at its pace.
    barsMoving = false;
    timers.advance(BREATH_PERIOD_MS / 2 + 1);
    expect(timers.frames).toHaveLength(30); // the step already waiting for its frame
    expect(dot.writes).toBe(46); // that step, then one every 50 ms from 1,550 to 2,250 ms
    expect(shown(dot).dot).toBeCloseTo(0.25, 2);
    breath.stop();
  });

  it('stops while it waits for a frame, and goes on undisturbed when started again', () => {
    const dot = fakeDot();
    const timers = fakeScheduler();
    let barsMoving = true;
    const breath = new Breath(dot, { ...timers, framesRunning: () => barsMoving });
    breath.start();
    timers.advance(45); // the timer has ended; the step waits for its frame
    expect(timers.frames).toHaveLength(0);
    expect(timers.pending.size).toBe(1);
    breath.stop();
    expect(timers.pending.size).toBe(0);
    expect(breath.running).toBe(false);
    barsMoving = false;
    breath.start();
    timers.advance(BREATH_PERIOD_MS / 2);
    breath.start();
    expect(shown(dot).dot).toBeCloseTo(0.25, 2);
    expect(timers.pending.size).toBe(1);
    breath.stop();
    breath.start();
    expect(shown(dot)).toMatchObject({ dot: 1, ring: 1, scale: 1 });
  });

  it("prepares one rule for the dot and one for its ring per step, once per page, for the listening widget only", () => {
    const first = document.createElement('span');
    const second = document.createElement('span');
    new Breath(first, fakeScheduler());
    new Breath(second, fakeScheduler());
    const sheets = document.querySelectorAll('style#breath-steps');
    expect(sheets).toHaveLength(1);
    const rules = [...sheets[0].sheet.cssRules].map((rule) => rule.selectorText);
    expect(rules).toHaveLength(2 * BREATH_STEPS);
    expect(rules.every((selector) => selector.startsWith("[data-state='listening'] .dot[data-breath="))).toBe(true);
    expect(new Set(rules).size).toBe(rules.length);
    // The half-way step as its rule gives it.
    const half = Math.round(BREATH_STEPS / 2);
    const text = breathStyleText();
    const expected = breathAt((half * BREATH_PERIOD_MS) / BREATH_STEPS);
    expect(text).toContain(`.dot[data-breath='${half}'] { opacity: ${expected.dot.toFixed(3)}; }`);
    document.getElementById('breath-steps').remove();
  });
});
