// What every page shares: the style sheet (fonts, colour tokens, base styles) and the helpers
// that the pages have in common.
import './shared.css';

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

// WebKitGTK's user agent never contains "Mac", so on Linux the pages take their non-Mac paths.
export function isMac() {
  return navigator.userAgent.includes('Mac');
}
