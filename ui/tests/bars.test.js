import { afterEach, describe, expect, it, vi } from 'vitest';
import { LevelBars } from '../src/bars/bars.js';

// A small seeded uniform source, so the waves are the same on every run.
function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function recordingContext() {
  const ops = [];
  return {
    ops,
    globalAlpha: 1,
    fillStyle: '#000',
    setTransform: (...args) => ops.push(['setTransform', ...args]),
    clearRect: (...args) => ops.push(['clearRect', ...args]),
    beginPath: () => ops.push(['beginPath']),
    roundRect: (...args) => ops.push(['roundRect', ...args]),
    fill() {
      ops.push(['fill', this.globalAlpha, this.fillStyle]);
    },
  };
}

// A canvas of a given CSS size, animation frames run by hand, and a clock the test sets.
function setup({ width = 63, height = 24, random = seeded(1) } = {}) {
  const canvas = document.createElement('canvas');
  canvas.style.color = 'rgb(42, 36, 27)';
  document.body.replaceChildren(canvas);
  const context = recordingContext();
  const size = { width, height };
  canvas.getContext = () => context;
  canvas.getBoundingClientRect = () => ({ width: size.width, height: size.height });
  const frames = [];
  const clock = { now: 0 };
  const bars = new LevelBars(canvas, 15, {
    random,
    requestFrame: (callback) => frames.push(callback),
    now: () => clock.now,
  });
  return {
    canvas,
    context,
    size,
    bars,
    clock,
    frames,
    // Runs the pending frame at time t; false when none was pending.
    frame(t) {
      clock.now = t;
      const callback = frames.shift();
      if (!callback) return false;
      callback(t);
      return true;
    },
    // Runs frames every `every` ms until none is pending or `limit` frames ran.
    runFor(from, count, every = 16) {
      let t = from;
      for (let i = 0; i < count && frames.length; i++) {
        t += every;
        this.frame(t);
      }
      return t;
    },
  };
}

const bars = (context) => context.ops.filter((op) => op[0] === 'roundRect');

afterEach(() => vi.unstubAllGlobals());

// The statistics cases keep a level before listening starts (such a call is not counted), so
// that the bars move and every frame draws.
describe('LevelBars statistics', () => {
  it('answers none under 10 intervals, and the largest interval as p95 at 10', () => {
    const t = setup();
    t.clock.now = 1_000;
    t.bars.level(0.3);
    t.bars.setListening(true);
    t.frame(1_000); // the first frame records nothing
    const intervals = [10, 40, 12, 16, 30, 17, 15, 16, 20];
    let now = 1_000;
    for (const interval of intervals) t.frame((now += interval));
    expect(t.bars.takeStats()).toBeNull();

    // takeStats emptied the list; the level count and the start time carry on.
    t.bars.level(0.3);
    t.bars.level(0.4);
    for (const interval of [...intervals, 50]) t.frame((now += interval));
    t.clock.now = 3_000;
    const stats = t.bars.takeStats();
    expect(stats.frames).toBe(10);
    expect(stats.p95Ms).toBe(50);
    expect(stats.avgMs).toBeCloseTo(22.6, 10);
    expect(stats.slow).toBe(3);
    expect(stats.levelHz).toBeCloseTo(1, 10);
    expect(t.bars.takeStats()).toBeNull();
  });

  it('takes p95 at floor(n x 0.95) of the sorted intervals', () => {
    const t = setup();
    t.bars.level(0.3);
    t.bars.setListening(true);
    let now = 0;
    t.frame(now);
    // 40 intervals 1..40 ms in a shuffled order: index 38 of the sorted list is 39 ms.
    const intervals = Array.from({ length: 40 }, (_, i) => ((i * 17) % 40) + 1);
    for (const interval of intervals) t.frame((now += interval));
    const stats = t.bars.takeStats();
    expect(stats.frames).toBe(40);
    expect(stats.p95Ms).toBe(39);
    expect(stats.slow).toBe(15);
  });

  it('records the uncapped interval, at most 20,000 of them, and counts level calls only while listening', () => {
    const t = setup();
    t.bars.level(0.5);
    t.bars.setListening(true);
    t.bars.level(0.5);
    t.frame(0);
    t.frame(500);
    let now = 500;
    for (let i = 0; i < 20_010; i++) t.frame((now += 16));
    t.clock.now = 2_000;
    const stats = t.bars.takeStats();
    expect(stats.frames).toBe(20_000);
    expect(stats.p95Ms).toBe(16);
    expect(stats.avgMs).toBeCloseTo((500 + 19_999 * 16) / 20_000, 10);
    expect(stats.levelHz).toBeCloseTo(0.5, 10);
  });

  it('starts the statistics afresh when listening turns on again', () => {
    const t = setup();
    t.bars.level(0.3);
    t.bars.setListening(true);
    t.runFor(0, 20);
    t.bars.setListening(false);
    t.bars.setListening(true);
    expect(t.bars.takeStats()).toBeNull();
  });
});

describe('LevelBars motion', () => {
  it('advances the first frame by 1000/60 ms and caps a long frame at 64 ms', () => {
    const t = setup();
    t.bars.setListening(true);
    t.bars.level(1);
    t.frame(5_000);
    const first = 1 - Math.exp(-(1000 / 60) / 35);
    expect(t.bars.envelope).toBeCloseTo(first, 12);
    t.frame(5_000 + 900);
    expect(t.bars.envelope).toBeCloseTo(first + (1 - first) * (1 - Math.exp(-64 / 35)), 12);
    // After a stall the spring is still bounded.
    for (const h of t.bars.heights) expect(h).toBeGreaterThanOrEqual(1.75);
    for (const h of t.bars.heights) expect(h).toBeLessThanOrEqual(22);
  });

  it('falls back under the release time constant when the level drops', () => {
    const t = setup();
    t.bars.setListening(true);
    t.bars.level(1);
    t.frame(0);
    const up = t.bars.envelope;
    t.bars.level(0);
    t.frame(16);
    expect(t.bars.envelope).toBeCloseTo(up * Math.exp(-16 / 140), 12);
  });

  it.each([
    [24, 22],
    [16, 16],
    [0, 22],
  ])('a canvas %i px high limits the bars to %i px', (height, top) => {
    const t = setup({ height });
    t.bars.refresh();
    t.bars.setListening(true);
    t.bars.level(1);
    let highest = 0;
    let now = 0;
    for (let i = 0; i < 400; i++) {
      t.frame((now += 16));
      highest = Math.max(highest, ...t.bars.heights);
    }
    expect(highest).toBeLessThanOrEqual(top);
    expect(highest).toBeGreaterThan(top * 0.9);
    expect(Math.min(...t.bars.heights)).toBeGreaterThanOrEqual(1.75);
  });

  it('with listening off, a level changes nothing and the bars stay at rest', () => {
    const t = setup();
    t.bars.level(1);
    expect(t.frames).toHaveLength(0); // level never starts the animation
    t.bars.setListening(false);
    t.runFor(0, 50);
    expect(t.frames).toHaveLength(0);
    expect([...t.bars.heights]).toEqual(Array(15).fill(1.75));
    expect(t.bars.envelope).toBe(0);
  });

  it('keeps animating while listening, then settles and stops once listening ends', () => {
    const t = setup();
    t.bars.setListening(true);
    t.bars.level(0.8);
    let now = t.runFor(0, 60);
    expect(t.frames).toHaveLength(1);
    expect(Math.max(...t.bars.heights)).toBeGreaterThan(5);
    t.bars.setListening(false);
    expect(t.frames).toHaveLength(1); // no second frame while one is pending
    let count = 0;
    while (t.frames.length && count < 1_000) {
      t.frame((now += 16));
      count += 1;
    }
    expect(t.frames).toHaveLength(0);
    expect(count).toBeLessThan(200);
    expect(t.bars.isSettled()).toBe(true);
    for (const h of t.bars.heights) expect(Math.abs(h - 1.75)).toBeLessThanOrEqual(0.01);
  });

  it('draws its waves from the given random source', () => {
    const a = setup({ random: seeded(7) });
    const b = setup({ random: seeded(7) });
    const c = setup({ random: () => 0 });
    for (const t of [a, b, c]) {
      t.bars.setListening(true);
      t.bars.level(0.7);
      t.runFor(0, 30);
    }
    expect([...a.bars.heights]).toEqual([...b.bars.heights]);
    expect([...a.bars.heights]).not.toEqual([...c.bars.heights]);
    for (const f of a.bars.frequencies) {
      expect(f).toBeGreaterThanOrEqual(1.6);
      expect(f).toBeLessThan(4);
    }
    expect([...c.bars.frequencies].every((f) => f === 1.6)).toBe(true);
  });
});

describe('LevelBars drawing', () => {
  it('fills one path of rounded bars, centred on a whole device pixel, at opacity 0.92', () => {
    vi.stubGlobal('devicePixelRatio', 2);
    const t = setup({ width: 63, height: 24 });
    t.bars.refresh();
    expect(t.canvas.width).toBe(126);
    expect(t.canvas.height).toBe(48);
    const ops = t.context.ops;
    expect(ops[0]).toEqual(['setTransform', 2, 0, 0, 2, 0, 0]);
    expect(ops[1]).toEqual(['clearRect', 0, 0, 63, 24]);
    expect(ops.filter((op) => op[0] === 'beginPath')).toHaveLength(1);
    expect(ops.filter((op) => op[0] === 'fill')).toEqual([['fill', 0.92, 'rgb(42, 36, 27)']]);
    // (63 - 57.75) / 2 = 2.625 px, rounded to the device pixel at 2.5 px.
    expect(bars(t.context)).toEqual(
      Array.from({ length: 15 }, (_, i) => ['roundRect', 2.5 + 4 * i, 12 - 0.875, 1.75, 1.75, 0.875]),
    );
  });

  it('draws bars of their heights centred on the middle line', () => {
    const t = setup({ width: 80, height: 24 });
    t.bars.refresh();
    t.bars.setListening(true);
    t.bars.level(1);
    t.runFor(0, 20);
    const last = bars(t.context).slice(-15);
    last.forEach(([, , y, , h], i) => {
      expect(h).toBe(t.bars.heights[i]);
      expect(y + h / 2).toBeCloseTo(12, 12);
    });
  });

  it('draws nothing without a size, and at once when refresh finds one', () => {
    const t = setup({ width: 0, height: 24 });
    t.bars.refresh();
    t.bars.reset();
    t.bars.setListening(true);
    t.runFor(0, 5);
    expect(t.context.ops).toEqual([]);
    t.size.width = 63;
    t.bars.refresh();
    expect(bars(t.context)).toHaveLength(15);
  });

  it('assigns the backing size only when it changes, since that clears the canvas', () => {
    const t = setup();
    t.bars.refresh();
    let assignments = 0;
    const canvas = t.canvas;
    const width = canvas.width;
    Object.defineProperty(canvas, 'width', {
      get: () => width,
      set: () => {
        assignments += 1;
      },
    });
    t.bars.refresh();
    expect(assignments).toBe(0);
  });

  it('reset puts every bar back to rest and draws once', () => {
    const t = setup();
    t.bars.refresh();
    t.bars.setListening(true);
    t.bars.level(1);
    t.runFor(0, 20);
    t.context.ops.length = 0;
    t.bars.reset();
    expect([...t.bars.heights]).toEqual(Array(15).fill(1.75));
    expect(t.bars.envelope).toBe(0);
    expect(bars(t.context).every(([, , , , h]) => h === 1.75)).toBe(true);
    expect(t.context.ops.filter((op) => op[0] === 'fill')).toHaveLength(1);
  });
});

// Bars resting in silence draw nothing, also while listening; wherever they move, every frame
// draws as before.
describe('LevelBars at rest', () => {
  const fills = (context) => context.ops.filter((op) => op[0] === 'fill').length;

  it('draws the resting row once while listening in silence, then waits for a level that moves it', () => {
    const t = setup();
    t.bars.refresh();
    t.bars.setListening(true);
    expect(t.frame(0)).toBe(true);
    expect(t.frames).toHaveLength(0); // nothing could move: no next frame
    t.context.ops.length = 0;
    // The microphone goes on sending silence and the floor's faint levels.
    for (const x of [0, 0.0005, 0, 0.001, 0]) t.bars.level(x);
    expect(t.frames).toHaveLength(0);
    expect(t.context.ops).toEqual([]);

    t.bars.level(0.4);
    t.bars.level(0.5); // one frame, however many levels come before it
    expect(t.frames).toHaveLength(1);
    t.frame(3_000);
    // The first frame after the rest steps 1000/60 ms, not the three seconds of rest.
    expect(t.bars.envelope).toBeCloseTo(0.5 * (1 - Math.exp(-(1000 / 60) / 35)), 12);
    expect(fills(t.context)).toBe(1);
    expect(t.frames).toHaveLength(1);
  });

  it('draws every frame while the level holds, since the bars keep their own motion', () => {
    const t = setup();
    t.bars.refresh();
    t.bars.level(0.5);
    t.bars.setListening(true);
    let now = t.runFor(0, 30);
    t.context.ops.length = 0;
    let previous = [...t.bars.heights];
    for (let i = 0; i < 100; i++) {
      expect(t.frame((now += 16))).toBe(true);
      expect(t.bars.heights).not.toEqual(Float64Array.from(previous));
      previous = [...t.bars.heights];
    }
    expect(fills(t.context)).toBe(100);
  });

  it('draws every frame of the decay after the level drops, and rests once it has settled', () => {
    const t = setup();
    t.bars.refresh();
    t.bars.setListening(true);
    t.bars.level(0.8);
    let now = t.runFor(0, 30);
    t.context.ops.length = 0;
    let drawn = 0;
    // The level drops to silence, still listening, with a level every frame as the microphone sends.
    while (t.frames.length && drawn < 1_000) {
      t.bars.level(0);
      t.frame((now += 16));
      drawn += 1;
    }
    expect(drawn).toBeGreaterThan(10); // the fall is animated, not cut short
    expect(drawn).toBeLessThan(200);
    expect(fills(t.context)).toBe(drawn);
    expect(t.bars.listening).toBe(true);
    expect(t.bars.isSettled()).toBe(true);
    const last = bars(t.context).slice(-15);
    for (const [, , , , h] of last) expect(Math.abs(h - 1.75)).toBeLessThanOrEqual(0.01);
  });

  it('counts only frames drawn one after another: a rest is no interval', () => {
    const t = setup();
    t.bars.setListening(true);
    t.bars.level(0.6);
    let now = t.runFor(0, 40);
    // Silence until the bars rest, then two seconds of rest, then speech again.
    for (let i = 0; i < 200 && t.frames.length; i++) {
      t.bars.level(0);
      t.frame((now += 16));
    }
    expect(t.frames).toHaveLength(0);
    const moving = t.bars.intervals.length;
    now += 2_000;
    t.bars.level(0.6);
    t.frame(now);
    t.runFor(now, 20);
    t.clock.now = now + 20 * 16;
    const stats = t.bars.takeStats();
    expect(stats.frames).toBe(moving + 20);
    expect(stats.p95Ms).toBe(16);
    expect(stats.slow).toBe(0);
  });

  it('follows speech and pauses on the page clock: frames while it moves, none at rest', () => {
    vi.useFakeTimers({
      toFake: ['setInterval', 'clearInterval', 'requestAnimationFrame', 'cancelAnimationFrame', 'performance'],
    });
    try {
      const canvas = document.createElement('canvas');
      canvas.style.width = '63px';
      canvas.style.height = '24px';
      document.body.replaceChildren(canvas);
      const context = recordingContext();
      canvas.getContext = () => context;
      const meter = new LevelBars(canvas, 15, { random: seeded(3) });
      meter.refresh();
      // A level every 20 ms, as the microphone sends: speech, a pause of four seconds, speech.
      const start = performance.now();
      const timer = setInterval(() => {
        const t = performance.now() - start;
        meter.level(t < 1_000 || t >= 5_000 ? 0.3 + 0.3 * Math.abs(Math.sin(t / 90)) : 0);
      }, 20);
      meter.setListening(true);
      const drawnDuring = (ms) => {
        const before = fills(context);
        vi.advanceTimersByTime(ms);
        return fills(context) - before;
      };
      const speech = drawnDuring(1_000);
      const fall = drawnDuring(1_500); // the release takes about a second
      const rest = drawnDuring(2_500);
      const again = drawnDuring(1_000);
      clearInterval(timer);
      expect(speech).toBeGreaterThanOrEqual(55); // every animation frame, about 60 a second
      expect(fall).toBeGreaterThan(10);
      expect(rest).toBe(0);
      expect(again).toBeGreaterThanOrEqual(55);
      const stats = meter.takeStats();
      expect(stats.slow).toBe(0);
      expect(stats.levelHz).toBeCloseTo(50, 0);
    } finally {
      vi.useRealTimers();
    }
  });
});
