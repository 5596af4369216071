// The live level meter: a row of thin bars that follow the microphone level, each with a gentle
// motion of its own, settling to a row of dots when the level is gone. It also measures how
// smoothly it was animated while listening, for the frame statistics that the widget logs.
//
// Frames are drawn only while something on the canvas can move: bars resting in silence wait,
// also while listening, for a level that moves them. Every frame drawn costs the web process a
// repaint and the compositor a new picture of the window, on machines without a GPU a good part
// of a core at 60 frames a second; a dictation is mostly pauses.

const BAR_WIDTH = 1.75; // also the rest height and the smallest height
const BAR_RADIUS = BAR_WIDTH / 2;
const BAR_PITCH = 4;
const DEFAULT_COUNT = 15;
const MAX_HEIGHT = 22;
const ATTACK_MS = 35;
const RELEASE_MS = 140;
const GAIN = 1.45;
const OMEGA = 2 * Math.PI * 8;
const STIFFNESS = OMEGA * OMEGA;
const DAMPING = 1.1 * OMEGA;
const SUB_STEP_MS = 4;
const FRAME_CAP_MS = 64;
const FIRST_FRAME_MS = 1000 / 60;
const OPACITY = 0.92;
const WAVE_WEIGHTS = [0.5, 0.3, 0.2];
const MIN_INTERVALS = 10;
const SLOW_MS = 25;
const MAX_INTERVALS = 20_000;
// The envelope's limit for settled. A level at or below it drives no bar more than 0.03 px off
// its rest height (1.45 x 0.001 of the 20 px above rest), which no frame would show.
const REST_LEVEL = 0.001;

export class LevelBars {
  // random: a uniform source in [0, 1) for the waves; requestFrame and now stand in for the
  // page's animation frames and clock (tests drive them by hand).
  constructor(
    canvas,
    count = DEFAULT_COUNT,
    {
      random = Math.random,
      requestFrame = (callback) => globalThis.requestAnimationFrame(callback),
      now = () => performance.now(),
    } = {},
  ) {
    this.canvas = canvas;
    this.context = canvas.getContext?.('2d') ?? null;
    this.count = count;
    this.requestFrame = requestFrame;
    this.now = now;

    this.profile = new Float64Array(count);
    for (let i = 0; i < count; i++) {
      this.profile[i] = 0.35 + 0.65 * Math.sin((Math.PI * (i + 0.5)) / count);
    }
    // Three components per bar, drawn once, so each bar keeps its own motion for the page's life.
    this.frequencies = new Float64Array(count * WAVE_WEIGHTS.length);
    this.phases = new Float64Array(count * WAVE_WEIGHTS.length);
    for (let k = 0; k < this.frequencies.length; k++) {
      this.frequencies[k] = 1.6 + 2.4 * random();
      this.phases[k] = 2 * Math.PI * random();
    }

    this.heights = new Float64Array(count).fill(BAR_WIDTH);
    this.velocities = new Float64Array(count);
    this.goals = new Float64Array(count).fill(BAR_WIDTH);

    this.input = 0;
    this.envelope = 0;
    this.listening = false;

    this.framePending = false;
    this.lastFrame = null;
    this.onFrame = (time) => this.frame(time);

    this.ratio = 1;
    this.cssWidth = 0;
    this.cssHeight = 0;
    this.fill = '#fff';

    this.intervals = [];
    this.levelCount = 0;
    this.listeningSince = 0;
  }

  level(x) {
    // A stray non-number would turn the envelope into NaN and keep the animation running forever.
    const value = Number(x);
    this.input = Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
    if (this.listening) {
      this.levelCount += 1;
      if (this.input > REST_LEVEL) this.run();
    }
  }

  setListening(on) {
    if (on && !this.listening) {
      this.intervals = [];
      this.levelCount = 0;
      this.listeningSince = this.now();
    }
    this.listening = on;
    if (!on) this.input = 0;
    this.run();
  }

  reset() {
    this.heights.fill(BAR_WIDTH);
    this.velocities.fill(0);
    this.input = 0;
    this.envelope = 0;
    this.draw();
  }

  refresh() {
    this.ratio = globalThis.devicePixelRatio || 1;
    const size = layoutSize(this.canvas);
    this.cssWidth = size.width;
    this.cssHeight = size.height;
    // Assigning the backing size clears the canvas even when it does not change.
    const width = Math.round(this.cssWidth * this.ratio);
    const height = Math.round(this.cssHeight * this.ratio);
    if (this.canvas.width !== width) this.canvas.width = width;
    if (this.canvas.height !== height) this.canvas.height = height;
    const color = globalThis.getComputedStyle?.(this.canvas).color;
    if (color) this.fill = color;
    this.draw();
  }

  takeStats() {
    const intervals = this.intervals.sort((a, b) => a - b);
    const seconds = (this.now() - this.listeningSince) / 1000;
    this.intervals = [];
    const n = intervals.length;
    if (n < MIN_INTERVALS) return null;
    let sum = 0;
    let slow = 0;
    for (const interval of intervals) {
      sum += interval;
      if (interval > SLOW_MS) slow += 1;
    }
    return {
      frames: n,
      avgMs: sum / n,
      p95Ms: intervals[Math.floor(n * 0.95)],
      slow,
      levelHz: seconds > 0 ? this.levelCount / seconds : 0,
    };
  }

  isSettled() {
    if (this.envelope > REST_LEVEL) return false;
    for (let i = 0; i < this.count; i++) {
      if (Math.abs(this.heights[i] - BAR_WIDTH) > 0.01 || Math.abs(this.velocities[i]) > 0.05) {
        return false;
      }
    }
    return true;
  }

  // Whether the bars are drawing animation frames: one is asked for and not yet drawn.
  isAnimating() {
    return this.framePending;
  }

  // Whether a next frame could show anything new: the bars are still moving, or they are listening
  // to a level that moves them. Otherwise the next frame would draw the same row of dots.
  wantsFrame() {
    return !this.isSettled() || (this.listening && this.input > REST_LEVEL);
  }

  run() {
    if (this.framePending) return;
    // A frame after a pause would otherwise count the whole pause as one interval: the
    // statistics measure the spacing of frames drawn one after another, not the rests between.
    this.lastFrame = null;
    this.framePending = true;
    this.requestFrame(this.onFrame);
  }

  frame(now) {
    this.framePending = false;
    let dt = FIRST_FRAME_MS;
    if (this.lastFrame !== null) {
      const interval = now - this.lastFrame;
      dt = Math.min(interval, FRAME_CAP_MS);
      if (this.listening && this.intervals.length < MAX_INTERVALS) this.intervals.push(interval);
    }
    this.lastFrame = now;
    this.update(now, dt);
    this.draw();
    if (this.wantsFrame()) {
      this.framePending = true;
      this.requestFrame(this.onFrame);
    }
  }

  topHeight() {
    return this.cssHeight === 0 ? MAX_HEIGHT : Math.min(MAX_HEIGHT, this.cssHeight);
  }

  update(now, dt) {
    const a = this.listening ? this.input : 0;
    const tau = a > this.envelope ? ATTACK_MS : RELEASE_MS;
    this.envelope += (a - this.envelope) * (1 - Math.exp(-dt / tau));

    const drive = Math.min(1, this.envelope * GAIN);
    const t = now / 1000;
    const top = this.topHeight();
    const waves = WAVE_WEIGHTS.length;
    for (let i = 0; i < this.count; i++) {
      let r = 0;
      for (let w = 0; w < waves; w++) {
        const k = i * waves + w;
        r += WAVE_WEIGHTS[w] * (0.5 + 0.5 * Math.sin(2 * Math.PI * this.frequencies[k] * t + this.phases[k]));
      }
      this.goals[i] = BAR_WIDTH + (top - BAR_WIDTH) * drive * this.profile[i] * (0.25 + 0.75 * r);
    }

    // Small sub-steps keep the stiff spring stable even after a long frame.
    const steps = Math.max(1, Math.ceil(dt / SUB_STEP_MS));
    const h = dt / steps / 1000;
    for (let step = 0; step < steps; step++) {
      for (let i = 0; i < this.count; i++) {
        let velocity = this.velocities[i];
        let height = this.heights[i];
        velocity += (STIFFNESS * (this.goals[i] - height) - DAMPING * velocity) * h;
        height += velocity * h;
        if (height < BAR_WIDTH) {
          height = BAR_WIDTH;
          if (velocity < 0) velocity = 0;
        }
        if (height > top) {
          height = top;
          if (velocity > 0) velocity = 0;
        }
        this.velocities[i] = velocity;
        this.heights[i] = height;
      }
    }
  }

  draw() {
    const context = this.context;
    if (!context || this.cssWidth === 0 || this.cssHeight === 0) return;
    const ratio = this.ratio;
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.clearRect(0, 0, this.cssWidth, this.cssHeight);
    context.globalAlpha = OPACITY;
    context.fillStyle = this.fill;
    context.beginPath();
    const row = (this.count - 1) * BAR_PITCH + BAR_WIDTH;
    // A whole device pixel for the row's edge keeps every bar equally sharp.
    const left = Math.round(((this.cssWidth - row) / 2) * ratio) / ratio;
    const middle = this.cssHeight / 2;
    for (let i = 0; i < this.count; i++) {
      const height = this.heights[i];
      roundedBar(context, left + i * BAR_PITCH, middle - height / 2, BAR_WIDTH, height, BAR_RADIUS);
    }
    context.fill();
  }
}

// The laid-out size, unaffected by transforms: the widget's entrance animation scales the canvas
// just when it is refreshed, and a backing store sized from that scaled box would stay stretched
// (and blurred) for the whole dictation; the widget's stack may still be scaling back from its
// exit animation when the window is fitted. The bounding box serves where no layout is known.
export function layoutSize(element) {
  const style = globalThis.getComputedStyle?.(element);
  const width = parseFloat(style?.width);
  const height = parseFloat(style?.height);
  if (Number.isFinite(width) && Number.isFinite(height)) return { width, height };
  const box = element.getBoundingClientRect();
  return { width: box.width, height: box.height };
}

function roundedBar(context, x, y, width, height, radius) {
  if (typeof context.roundRect === 'function') {
    context.roundRect(x, y, width, height, radius);
    return;
  }
  // Engines without roundRect: the same capsule from two arcs.
  const r = Math.min(radius, width / 2, height / 2);
  context.moveTo(x + width, y + r);
  context.arc(x + width - r, y + r, r, 0, Math.PI, true);
  context.lineTo(x, y + height - r);
  context.arc(x + r, y + height - r, r, Math.PI, 0, true);
  context.closePath();
}
