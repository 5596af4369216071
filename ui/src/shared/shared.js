// What every page shares: the style sheet (fonts, colour tokens, base styles), the settings and
// command helpers over the shell interface, shortcut texts and key caps, and the widget palette.
import { invoke, listen } from '../shell/api.js';
import './shared.css';

export { invoke, listen };

// In swatch order; the first entry is the default and the fallback for an unknown id.
export const widgetPalette = [
  { id: 'sand', name: 'Sand', bg: '#ece4d6', fg: '#2a241b' },
  { id: 'graphite', name: 'Graphite', bg: '#111214', fg: '#f4f4f6' },
  { id: 'slate', name: 'Slate', bg: '#2d333d', fg: '#f2f4f7' },
  { id: 'yellow', name: 'Yellow', bg: '#f7c82e', fg: '#221c05' },
  { id: 'indigo', name: 'Indigo', bg: '#312e81', fg: '#eef0ff' },
  { id: 'violet', name: 'Violet', bg: '#6e56f7', fg: '#ffffff' },
  { id: 'plum', name: 'Plum', bg: '#4b1d52', fg: '#fbeefc' },
  { id: 'magenta', name: 'Magenta', bg: '#d6248f', fg: '#ffffff' },
  { id: 'ember', name: 'Ember', bg: '#b4401f', fg: '#fff4ee' },
  { id: 'neon', name: 'Neon green', bg: '#3df56b', fg: '#06200d' },
  { id: 'teal', name: 'Teal', bg: '#0f5e63', fg: '#e9f8f8' },
  { id: 'pearl', name: 'Pearl', bg: '#ffffff', fg: '#17181b' },
];

// The native side accepts ids that no palette entry has, so every lookup needs a fallback.
export function findColor(id) {
  return widgetPalette.find((color) => color.id === id) ?? widgetPalette[0];
}

export function applyColor(element, id) {
  const color = findColor(id);
  element.style.setProperty('--w-bg', color.bg);
  element.style.setProperty('--w-fg', color.fg);
}

// The sign-in page's address when start_sign_in failed because no browser could be opened
// ("browser_unavailable:" followed by the address); null for any other failure.
export function unopenedSignInAddress(error) {
  const prefix = 'browser_unavailable:';
  if (typeof error !== 'string' || !error.startsWith(prefix)) return null;
  const address = error.slice(prefix.length);
  return address.startsWith('https://') || address.startsWith('http://') ? address : null;
}

// WebKitGTK's user agent never contains "Mac", so on Linux the pages take their non-Mac paths.
export function isMac() {
  return navigator.userAgent.includes('Mac');
}

// In display order, which is also the order of the canonical shortcut text.
export const modifierCaps = [
  { word: 'shift', mac: '⇧', other: 'Shift' },
  { word: 'control', mac: '⌃', other: 'Ctrl' },
  { word: 'alt', mac: '⌥', other: 'Alt' },
  { word: 'super', mac: '⌘', other: 'Super' },
];

// Caps for key codes whose code name is not what the key shows; a pair is { mac, other }.
export const keyCapNames = {
  Space: 'Space',
  Minus: '-',
  Equal: '=',
  BracketLeft: '[',
  BracketRight: ']',
  Semicolon: ';',
  Quote: "'",
  Comma: ',',
  Period: '.',
  Slash: '/',
  Backslash: '\\',
  Backquote: '`',
  Enter: { mac: 'Return', other: 'Enter' },
  Tab: 'Tab',
  Backspace: { mac: 'Delete', other: 'Backspace' },
  ArrowUp: '↑',
  ArrowDown: '↓',
  ArrowLeft: '←',
  ArrowRight: '→',
};

// What the keyboard layout prints on the writing keys, by key code (answered by key_labels and
// sent again as "key-labels" when the layout changes): a key code names a place on the keyboard,
// which a German layout labels "Z" where a US one says "Y". Only short texts are taken.
export function keyLabelsFrom(value) {
  const labels = {};
  if (!value || typeof value !== 'object' || Array.isArray(value)) return labels;
  for (const [code, text] of Object.entries(value)) {
    if (/^[A-Za-z0-9]{1,32}$/.test(code) && typeof text === 'string' && text.length > 0 && text.length <= 4) {
      labels[code] = text;
    }
  }
  return labels;
}

// Follows what the keyboard layout prints on the keys: onChange gets the labels whenever the
// layout changes, and once `read` has asked for the current ones. Answers the event subscription
// (a promise of its unsubscribe function) and `read`, which a page calls once it has drawn what
// it shows first.
export function followKeyLabels(onChange) {
  let changed = false;
  const subscription = listen('key-labels', (value) => {
    changed = true;
    onChange(keyLabelsFrom(value));
  });
  async function read() {
    let value;
    try {
      value = await invoke('key_labels');
    } catch {
      return;
    }
    // A change announced meanwhile is newer than this answer.
    if (!changed) onChange(keyLabelsFrom(value));
  }
  return { subscription, read };
}

function keyCap(key, mac, labels) {
  if (labels && Object.hasOwn(labels, key)) return labels[key];
  if (Object.hasOwn(keyCapNames, key)) {
    const cap = keyCapNames[key];
    return typeof cap === 'string' ? cap : mac ? cap.mac : cap.other;
  }
  const letter = /^Key([A-Z])$/.exec(key);
  if (letter) return letter[1];
  const digit = /^Digit([0-9])$/.exec(key);
  if (digit) return digit[1];
  return key;
}

// The other spellings of the modifier words that the native side reads (a settings file keeps
// the shortcut text as the user wrote it).
const modifierSynonyms = {
  ctrl: 'control',
  option: 'alt',
  cmd: 'super',
  command: 'super',
  cmdorctrl: 'super',
  cmdorcontrol: 'super',
  commandorctrl: 'super',
  commandorcontrol: 'super',
};

const otherCodeNames = ['Escape', 'NumpadEnter', 'Delete', 'Insert', 'Home', 'End', 'PageUp', 'PageDown'];

// A key name as the native side reads it, in any letter case or one of its short forms (a single
// letter or digit, "Esc", "Return", "NumN"), as its code name; anything else as written.
function codeName(key) {
  if (Object.hasOwn(keyCapNames, key)) return key;
  const lower = key.toLowerCase();
  const known = [...Object.keys(keyCapNames), ...otherCodeNames].find((name) => name.toLowerCase() === lower);
  if (known) return known;
  const letter = /^(?:key)?([a-z])$/i.exec(key);
  if (letter) return `Key${letter[1].toUpperCase()}`;
  const digit = /^(?:digit)?([0-9])$/i.exec(key);
  if (digit) return `Digit${digit[1]}`;
  const numpad = /^num(?:pad)?([0-9])$/i.exec(key);
  if (numpad) return `Numpad${numpad[1]}`;
  const fn = /^f([1-9][0-9]?)$/i.exec(key);
  if (fn && Number(fn[1]) <= 24) return `F${fn[1]}`;
  if (lower === 'esc') return 'Escape';
  if (lower === 'return') return 'Enter';
  return key;
}

// The caps of a shortcut text such as "shift+alt+Space", in any spelling the native side reads.
// The modifiers always come out in the display order, whatever order the text has; words that
// are no modifier are dropped. A key that the layout's labels name shows that label (see
// keyLabelsFrom).
export function formatShortcut(shortcut, mac = isMac(), labels = {}) {
  const pieces = String(shortcut).split('+').map((piece) => piece.trim());
  const key = codeName(pieces.pop() ?? '');
  const words = new Set(
    pieces
      .map((piece) => piece.toLowerCase())
      .map((word) => (Object.hasOwn(modifierSynonyms, word) ? modifierSynonyms[word] : word)),
  );
  const caps = modifierCaps
    .filter((modifier) => words.has(modifier.word))
    .map((modifier) => (mac ? modifier.mac : modifier.other));
  caps.push(keyCap(key, mac, labels));
  return caps;
}

// The shortcut text of a key press. It refuses nothing: the settings page decides which presses
// count, and the native side validates the text and accepts the modifiers in any order.
export function shortcutFromEvent(event) {
  const parts = [];
  if (event.ctrlKey) parts.push('control');
  if (event.altKey) parts.push('alt');
  if (event.shiftKey) parts.push('shift');
  if (event.metaKey) parts.push('super');
  parts.push(event.code);
  return parts.join('+');
}

export function getSettings() {
  return invoke('get_settings');
}

// The native side also announces the new settings to the widget ("settings-changed").
export function updateSettings(patch) {
  return invoke('update_settings', { patch });
}

const modifierKeys = new Set(['Shift', 'Control', 'Alt', 'Meta', 'AltGraph', 'CapsLock', 'OS', 'Super', 'Hyper']);

// WebKit moves the focus between radios on an arrow key without counting it as a focus from the
// keyboard (:focus-visible stays false), so the focus ring would vanish just as the keyboard
// moves it. The pages therefore mark the document as led by the keyboard ("data-keyboard" on the
// root) from a key press until the next press of a pointer, and their style sheets ring a
// focused radio under that mark as well. Answers the function that stops it.
export function markKeyboardUse(doc = document) {
  const root = doc.documentElement;
  const onKey = (event) => {
    if (!modifierKeys.has(event.key)) root.toggleAttribute('data-keyboard', true);
  };
  const onPointer = () => root.toggleAttribute('data-keyboard', false);
  doc.addEventListener('keydown', onKey, true);
  doc.addEventListener('pointerdown', onPointer, true);
  return () => {
    doc.removeEventListener('keydown', onKey, true);
    doc.removeEventListener('pointerdown', onPointer, true);
    root.toggleAttribute('data-keyboard', false);
  };
}
