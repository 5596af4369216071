// Loads the setup page's markup into the test document and mounts its controller over a fake
// bridge and a fake level-bar renderer.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { mountSetup } from '../../src/setup/controller.js';
import { installFakeBridge, removeFakeBridge } from './fake-bridge.js';
import { fakeBars, flush } from './widget-page.js';

const markup = readFileSync(resolve(import.meta.dirname, '../../setup.html'), 'utf8');
const body = /<body>([\s\S]*)<\/body>/.exec(markup)[1];

export const defaultSettings = {
  mode: 'native',
  placement: 'bottom',
  color: 'sand',
  position: null,
  shortcut: 'shift+alt+Space',
  setup_done: false,
};

// status: the answer of setup_status at load, or an Error to make it fail; usage likewise.
export async function loadSetup({
  settings = defaultSettings,
  status = { typing: true, microphone: 'allowed', email: null },
  usage = { free_seconds_per_day: 600, free_seconds_left_today: 420 },
  keyLabels = {},
  mac = false,
  reducedMotion = false,
  clock = () => 0,
} = {}) {
  document.body.innerHTML = body;
  const bridge = installFakeBridge({ label: 'setup' });
  // Commands whose answer no test waits for.
  for (const command of [
    'watch_permissions',
    'log_setup',
    'open_privacy_settings',
    'request_microphone',
    'cancel_sign_in',
    'open_credit_packs',
    'finish_setup',
    'sign_in_listening',
  ]) {
    bridge.respond(command, null);
  }
  bridge.respond('get_settings', settings);
  bridge.respond('key_labels', keyLabels);
  if (status instanceof Error) bridge.respondError('setup_status', status.message);
  else bridge.respond('setup_status', status);
  if (usage instanceof Error) bridge.respondError('dictation_usage', usage.message);
  else bridge.respond('dictation_usage', usage);

  const bars = fakeBars();
  const setup = mountSetup({ bars, mac, now: clock, reducedMotion: () => reducedMotion });
  await setup.ready;
  await flush();

  const byId = (id) => document.getElementById(id);
  return {
    bridge,
    bars,
    setup,
    byId,
    screen: (page) => byId(`screen-${page}`),
    // The shown screen's controls by their text, as a user finds them.
    button(text, page = setup.page) {
      const found = [...byId(`screen-${page}`).querySelectorAll('button')].filter(
        (b) => b.textContent.trim() === text && !isHidden(b),
      );
      if (found.length !== 1) throw new Error(`${found.length} buttons "${text}" on ${page}`);
      return found[0];
    },
    // As a press does: the button takes the focus, then it is clicked.
    async click(text, page) {
      const button = this.button(text, page);
      button.focus();
      button.click();
      await flush();
    },
    async unmount() {
      await setup.unmount();
      removeFakeBridge();
    },
  };
}

export function isHidden(node) {
  for (let at = node; at && at !== document.body; at = at.parentElement) if (at.hidden) return true;
  return false;
}

export { flush };
