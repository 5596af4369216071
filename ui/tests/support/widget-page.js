// Loads the widget's markup into the test document and mounts its controller over a fake
// bridge and a fake level-bar renderer.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { mountWidget } from '../../src/widget/controller.js';
import { installFakeBridge, removeFakeBridge } from './fake-bridge.js';

const markup = readFileSync(resolve(import.meta.dirname, '../../widget.html'), 'utf8');
const body = /<body>([\s\S]*)<\/body>/.exec(markup)[1];
const rootAttributes = [...markup.matchAll(/<html([^>]*)>/g)][0][1];

export function fakeBars() {
  return {
    listening: false,
    animating: false,
    levels: [],
    stats: null,
    resets: 0,
    refreshes: 0,
    level(x) {
      this.levels.push(x);
    },
    setListening(on) {
      this.listening = on;
    },
    isAnimating() {
      return this.animating;
    },
    reset() {
      this.resets += 1;
    },
    refresh() {
      this.refreshes += 1;
    },
    takeStats() {
      const stats = this.stats;
      this.stats = null;
      return stats;
    },
  };
}

// Lets every chain of already-settled promises run to its end.
export async function flush() {
  for (let i = 0; i < 50; i++) await Promise.resolve();
}

// `bars` replaces the fake level bars (a real LevelBars, for tests of its frames).
export async function loadWidget({ bars = fakeBars() } = {}) {
  const root = document.documentElement;
  for (const name of [...root.getAttributeNames()]) if (name !== 'lang') root.removeAttribute(name);
  for (const [, name, value] of rootAttributes.matchAll(/([\w-]+)="([^"]*)"/g)) {
    root.setAttribute(name, value);
  }
  document.body.innerHTML = body;

  const bridge = installFakeBridge();
  // Commands whose answer no test waits for.
  for (const [command, value] of [
    ['fit_widget', 'bottom'],
    ['hide_widget', null],
    ['stop_capture', null],
    ['cancel_capture', null],
    ['log_frames', null],
    ['save_widget_position', null],
    ['open_privacy_settings', null],
    ['open_credit_packs', null],
    // Linux with a sound settings program, the panes' stand-in there.
    ['privacy_panes', ['microphone']],
  ]) {
    bridge.respond(command, value);
  }
  const widget = mountWidget({ bars });
  await widget.ready;

  return {
    bridge,
    bars,
    widget,
    root,
    byId: (id) => document.getElementById(id),
    async unmount() {
      await widget.unmount();
      removeFakeBridge();
    },
  };
}
