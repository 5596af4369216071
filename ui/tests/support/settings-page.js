// Loads the settings page's markup into the test document and mounts its controller over a
// fake bridge.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { mountSettings } from '../../src/settings/controller.js';
import { installFakeBridge, removeFakeBridge } from './fake-bridge.js';
import { flush } from './widget-page.js';

const markup = readFileSync(resolve(import.meta.dirname, '../../settings.html'), 'utf8');
const body = /<body>([\s\S]*)<\/body>/.exec(markup)[1];

export const defaultSettings = {
  mode: 'native',
  placement: 'bottom',
  color: 'sand',
  position: null,
  shortcut: 'shift+alt+Space',
  setup_done: true,
};

// `answers` are standing answers given before the page mounts; a command mapped to undefined
// is left for the test to answer. `prepare` gets the bridge before the page mounts.
export async function loadSettings(answers = {}, prepare = () => {}) {
  document.body.innerHTML = body;
  const bridge = installFakeBridge({ label: 'settings' });
  const standing = {
    get_settings: defaultSettings,
    shortcut_ok: true,
    account_email: null,
    record_shortcut: null,
    key_labels: {},
    open_credit_packs: null,
    open_privacy_settings: null,
    sign_in_listening: null,
    ...answers,
  };
  for (const [command, value] of Object.entries(standing)) {
    if (value !== undefined) bridge.respond(command, value);
  }
  prepare(bridge);
  const page = mountSettings();
  await page.ready;
  await flush();

  const byId = (id) => document.getElementById(id);
  return {
    bridge,
    page,
    byId,
    text: (id) => byId(id).textContent.trim(),
    // The visible caps of a caps container, in order.
    caps: (id) => [...byId(id).querySelectorAll('kbd')].map((kbd) => kbd.textContent),
    async unmount() {
      await page.unmount();
      removeFakeBridge();
    },
  };
}

// A key press as the browser dispatches it: down, then up, on the focused element.
export function press(target, init) {
  const view = target.ownerDocument.defaultView;
  const down = new view.KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(down);
  const up = new view.KeyboardEvent('keyup', { bubbles: true, cancelable: true, ...init, repeat: false });
  target.dispatchEvent(up);
  return down;
}

export { flush };
