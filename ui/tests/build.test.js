// @vitest-environment node
// The pages run under a policy that allows no inline script and loads everything from the
// embedded asset table, so both the source pages and the build output are checked here.
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Window } from 'happy-dom';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const uiDir = resolve(import.meta.dirname, '..');
const pages = ['widget', 'setup', 'settings'];

function parse(html) {
  const window = new Window();
  window.document.write(html);
  return window.document;
}

// Anything the policy would refuse to run: script elements without a file, handler attributes
// and javascript: addresses.
function inlineScripts(document) {
  const found = [];
  for (const script of document.querySelectorAll('script')) {
    if (!script.getAttribute('src')) found.push(`<script> ${script.textContent.trim().slice(0, 40)}`);
  }
  for (const element of document.querySelectorAll('*')) {
    for (const attr of element.attributes) {
      if (attr.name.startsWith('on')) found.push(`${element.tagName} ${attr.name}`);
      if (/^\s*javascript:/i.test(attr.value)) found.push(`${element.tagName} ${attr.name}`);
    }
  }
  return found;
}

function filesUnder(dir, prefix = '') {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory()
      ? filesUnder(join(dir, entry.name), `${prefix}${entry.name}/`)
      : [`${prefix}${entry.name}`],
  );
}

describe('source pages', () => {
  it.each(pages)('%s.html has no inline script and loads its own module', (page) => {
    const document = parse(readFileSync(join(uiDir, `${page}.html`), 'utf8'));
    expect(inlineScripts(document)).toEqual([]);
    const sources = [...document.querySelectorAll('script')].map((s) => s.getAttribute('src'));
    expect(sources).toEqual([`/src/${page}/${page}.js`]);
    expect(document.title).toContain('Tervo Dictation');
  });

  it('widget.html has the markup the widget script and style sheet address', () => {
    const document = parse(readFileSync(join(uiDir, 'widget.html'), 'utf8'));
    const root = document.documentElement;
    expect(document.title).toBe('Tervo Dictation');
    expect(root.getAttribute('lang')).toBe('en');
    expect(root.dataset.state).toBe('idle');
    expect(root.dataset.anchor).toBe('bottom');
    expect(document.querySelectorAll('main')).toHaveLength(1);
    expect(document.querySelector('main').id).toBe('stack');
    for (const id of ['pill', 'close', 'wave', 'stop', 'result', 'result-label', 'action']) {
      expect(document.getElementById(id), id).not.toBeNull();
    }
    expect(document.getElementById('pill').hasAttribute('data-drag-region')).toBe(true);
    expect(document.getElementById('wave').tagName).toBe('CANVAS');
    expect(document.getElementById('stop').getAttribute('aria-label')).toBe('Stop dictation');
    expect(document.getElementById('close').getAttribute('aria-label')).toBe('Close');
    expect(document.getElementById('result-label').getAttribute('aria-live')).toBe('polite');
    expect(document.getElementById('action').hasAttribute('hidden')).toBe(true);
  });
});

describe('shared style sheet', () => {
  const css = readFileSync(join(uiDir, 'src/shared/shared.css'), 'utf8');
  const faces = [...css.matchAll(/@font-face\s*{([^}]*)}/g)].map((m) => m[1]);

  it.each([
    ['Geist', '@fontsource-variable/geist/files/geist-latin-wght-normal.woff2'],
    ['Geist Mono', '@fontsource-variable/geist-mono/files/geist-mono-latin-wght-normal.woff2'],
  ])('declares %s from the Latin variable font with blocking display', (family, file) => {
    const face = faces.find((f) => new RegExp(`font-family:\\s*['"]${family}['"]`).test(f));
    expect(face, `no @font-face for ${family}`).toBeDefined();
    expect(face).toMatch(/font-display:\s*block/);
    expect(face).toMatch(/font-weight:\s*100 900/);
    expect(face).toContain(file);
  });

  it('declares exactly the two families', () => {
    expect(faces).toHaveLength(2);
  });
});

describe('build output', () => {
  let outDir;
  let files;

  beforeAll(async () => {
    outDir = mkdtempSync(join(tmpdir(), 'tervo-pages-'));
    await build({
      root: uiDir,
      configFile: join(uiDir, 'vite.config.js'),
      logLevel: 'silent',
      build: { outDir, emptyOutDir: true },
    });
    files = filesUnder(outDir).sort();
  }, 60_000);

  afterAll(() => {
    if (outDir) rmSync(outDir, { recursive: true, force: true });
  });

  const read = (name) => readFileSync(join(outDir, name), 'utf8');

  it('emits the three pages at the root, no index page, and every other file as a hashed asset', () => {
    expect(files.filter((f) => !f.startsWith('assets/'))).toEqual([
      'settings.html',
      'setup.html',
      'widget.html',
    ]);
    for (const file of files.filter((f) => f.startsWith('assets/'))) {
      expect(file).toMatch(/^assets\/[\w.-]+-[\w-]{8}\.(js|css|png|webp|woff2)$/);
    }
  });

  it('ships both fonts, the hero picture and the app icon as files', () => {
    const names = files.map((f) => f.replace(/-[\w-]{8}(\.\w+)$/, '$1'));
    expect(names).toEqual(
      expect.arrayContaining([
        'assets/geist-latin-wght-normal.woff2',
        'assets/geist-mono-latin-wght-normal.woff2',
        'assets/tervo-hero.webp',
        'assets/app-icon.png',
      ]),
    );
    // Only the Latin subsets: the other subsets of the font packages must not sneak in.
    expect(files.filter((f) => f.endsWith('.woff2'))).toHaveLength(2);
  });

  it.each(pages)('%s.html runs no inline script and loads only files that were emitted', (page) => {
    const document = parse(read(`${page}.html`));
    expect(inlineScripts(document)).toEqual([]);
    const refs = [...document.querySelectorAll('script[src], link[href], img[src]')].map(
      (el) => el.getAttribute('src') ?? el.getAttribute('href'),
    );
    expect(refs.length).toBeGreaterThan(0);
    for (const ref of refs) {
      expect(ref).toMatch(/^\/assets\//);
      expect(files).toContain(ref.slice(1));
    }
    expect(refs.some((r) => /^\/assets\/shared-.*\.css$/.test(r))).toBe(true);
    expect(refs.some((r) => new RegExp(`^/assets/${page}-.*\\.js$`).test(r))).toBe(true);
  });

  it('emits the level bars as a module of their own that the widget page loads', () => {
    const bars = files.filter((f) => /^assets\/bars-[\w-]{8}\.js$/.test(f));
    expect(bars).toHaveLength(1);
    expect(read('widget.html')).toContain(`/${bars[0]}`);
    const widgetScript = files.find((f) => /^assets\/widget-.*\.js$/.test(f));
    expect(read(widgetScript)).not.toContain('takeStats(){');
  });

  it('inlines no asset as a data address', () => {
    for (const file of files.filter((f) => /\.(js|css|html)$/.test(f))) {
      expect(read(file), file).not.toMatch(/data:(font|image|application)/);
    }
  });

  it('keeps the widget page background transparent', () => {
    const widgetCss = files.find((f) => /^assets\/widget-.*\.css$/.test(f));
    expect(read(widgetCss)).toMatch(/html,body\{background:transparent\}/);
  });
});
