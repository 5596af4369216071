import { describe, expect, it } from 'vitest';
import { applyColor, findColor, widgetPalette } from '../src/shared/shared.js';

describe('widget colours', () => {
  it.each([['unknown'], [''], [undefined], ['SAND']])('falls back to sand for %j', (id) => {
    expect(findColor(id).id).toBe('sand');
  });

  it('finds a palette entry by id', () => {
    expect(findColor('neon')).toEqual({ id: 'neon', name: 'Neon green', bg: '#3df56b', fg: '#06200d' });
  });

  it('keeps the swatch order, sand first and pearl last', () => {
    expect(widgetPalette.map((c) => c.id)).toEqual([
      'sand', 'graphite', 'slate', 'yellow', 'indigo', 'violet',
      'plum', 'magenta', 'ember', 'neon', 'teal', 'pearl',
    ]);
  });

  it.each([
    ['teal', '#0f5e63', '#e9f8f8'],
    ['no-such-colour', '#ece4d6', '#2a241b'],
  ])('applyColor(%j) sets the pill variables', (id, bg, fg) => {
    const element = document.createElement('div');
    applyColor(element, id);
    expect(element.style.getPropertyValue('--w-bg')).toBe(bg);
    expect(element.style.getPropertyValue('--w-fg')).toBe(fg);
  });
});
