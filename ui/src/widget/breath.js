// The recording dot's breathing while the widget listens: the dot fades to 0.25 and back every
// 1.5 s, and its ring fades out and shrinks to 0.55 at half time, both eased in and out.
//
// It is stepped by the page's script twenty times a second rather than run as a CSS animation. A
// CSS animation makes the engine compose and hand over a new picture of the window at the
// display's full rate for as long as the widget listens, pauses included, which on a machine
// without a GPU cost about ten points of a core; this dot moves less than a pixel between two
// of these steps.
//
// Each step is a rendering update of the page, and the engine's cost of one hardly depends on
// what changed, so the rate of the steps is what a pause costs (docs/performance.md). While the
// level bars move, a step waits for an animation frame, so that it is drawn in the bars' frame
// rather than in one of its own. While they rest, it is applied straight from the timer:
// waiting for a frame there would keep the engine's display-refresh ticks running between the
// steps, which cost as much as thirty steps a second.
//
// A step picks one of the breath's 30 prepared steps, style rules made once per page, by the
// dot's data-breath attribute. Writing the values into the dot's style instead (three custom
// properties per step) left the web process about 160 KB more memory for every second the
// widget listened, which it never gave back (docs/performance.md).

export const BREATH_PERIOD_MS = 1500;
const STEPS_PER_SECOND = 20;
// The prepared steps of one breath.
export const BREATH_STEPS = (BREATH_PERIOD_MS / 1000) * STEPS_PER_SECOND;
const STEP_MS = BREATH_PERIOD_MS / BREATH_STEPS;
const STYLE_ID = 'breath-steps';
const DISPLAY_FRAME_MS = 1000 / 60;

const DOT_LOW = 0.25;
const RING_LOW_SCALE = 0.55;

// CSS's ease-in-out, cubic-bezier(0.42, 0, 0.58, 1): the curve's y at the x given.
export function easeInOut(x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  const x1 = 0.42;
  const x2 = 0.58;
  const coordinate = (t, p1, p2) => 3 * (1 - t) * (1 - t) * t * p1 + 3 * (1 - t) * t * t * p2 + t * t * t;
  // x(t) rises monotonically on [0, 1]: bisection finds t to well below a thousandth.
  let low = 0;
  let high = 1;
  let t = x;
  for (let i = 0; i < 24; i++) {
    const at = coordinate(t, x1, x2);
    if (Math.abs(at - x) < 1e-7) break;
    if (at < x) low = t;
    else high = t;
    t = (low + high) / 2;
  }
  return coordinate(t, 0, 1);
}

// The dot's opacity, the ring's opacity and the ring's scale at `elapsed` ms into the breathing.
export function breathAt(elapsed) {
  const phase = (((elapsed % BREATH_PERIOD_MS) + BREATH_PERIOD_MS) % BREATH_PERIOD_MS) / BREATH_PERIOD_MS;
  // Each half is its own keyframe interval, eased on its own, as the CSS keyframes would be.
  const outward = phase < 0.5;
  const eased = easeInOut(outward ? phase * 2 : phase * 2 - 1);
  const toward = outward ? eased : 1 - eased; // 0 at rest, 1 at half time
  return {
    dot: 1 - (1 - DOT_LOW) * toward,
    ring: 1 - toward,
    scale: 1 - (1 - RING_LOW_SCALE) * toward,
  };
}

// The style rules of the prepared steps: step k is the breath at k / BREATH_STEPS of its period.
export function breathStyleText() {
  let css = '';
  for (let k = 0; k < BREATH_STEPS; k++) {
    const { dot, ring, scale } = breathAt(k * STEP_MS);
    const dotOf = `[data-state='listening'] .dot[data-breath='${k}']`;
    css += `${dotOf} { opacity: ${dot.toFixed(3)}; }\n`;
    css += `${dotOf}::after { opacity: ${ring.toFixed(3)}; transform: scale(${scale.toFixed(3)}); }\n`;
  }
  return css;
}

// Puts the prepared steps into the dot's document, once.
function installSteps(doc) {
  if (!doc || doc.getElementById(STYLE_ID)) return;
  const style = doc.createElement('style');
  style.id = STYLE_ID;
  style.textContent = breathStyleText();
  (doc.head ?? doc.documentElement).append(style);
}

export class Breath {
  // dot: the recording dot, whose ::after is the ring. framesRunning tells whether the page is
  // drawing animation frames anyway (the level bars moving). The timer, the animation frames and
  // the clock stand in for the page's own (tests drive them by hand).
  constructor(
    dot,
    {
      framesRunning = () => false,
      setTimer = (callback, ms) => globalThis.setTimeout(callback, ms),
      clearTimer = (id) => globalThis.clearTimeout(id),
      requestFrame = (callback) => globalThis.requestAnimationFrame(callback),
      cancelFrame = (id) => globalThis.cancelAnimationFrame(id),
      now = () => performance.now(),
    } = {},
  ) {
    this.dot = dot;
    installSteps(dot?.ownerDocument);
    this.framesRunning = framesRunning;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.requestFrame = requestFrame;
    this.cancelFrame = cancelFrame;
    this.now = now;
    this.timer = null;
    this.frame = null;
    this.startedAt = 0;
  }

  get running() {
    return this.timer !== null || this.frame !== null;
  }

  // Starts from the top of a breath; a running breath goes on undisturbed.
  start() {
    if (this.running) return;
    this.startedAt = this.now();
    this.step();
  }

  stop() {
    if (this.timer !== null) this.clearTimer(this.timer);
    if (this.frame !== null) this.cancelFrame(this.frame);
    this.timer = null;
    this.frame = null;
    this.dot?.removeAttribute?.('data-breath');
  }

  step() {
    const step = String(Math.round((this.now() - this.startedAt) / STEP_MS) % BREATH_STEPS);
    // An unchanged attribute would still make the engine match the dot's style again.
    if (this.dot && this.dot.getAttribute?.('data-breath') !== step) this.dot.setAttribute('data-breath', step);
    // A step that will wait for a frame has its timer end half a display frame early, so that
    // it falls on the frame it is due in rather than the one after.
    const waitMs = this.framesRunning() ? STEP_MS - DISPLAY_FRAME_MS / 2 : STEP_MS;
    this.timer = this.setTimer(() => {
      this.timer = null;
      if (!this.framesRunning()) {
        this.step();
        return;
      }
      this.frame = this.requestFrame(() => {
        this.frame = null;
        this.step();
      });
    }, waitMs);
  }
}
