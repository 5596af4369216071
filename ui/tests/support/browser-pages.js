// The built pages in Debian's chromium (headless, through playwright-core), served the way the
// shell serves them, with the fake bridge installed before any page script runs.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { createFakeBridge } from './fake-bridge.js';
import { serveDirectory } from './static-server.js';

const uiDir = resolve(import.meta.dirname, '../..');

// `answers` are standing answers of the fake bridge, as [command, value] pairs.
export async function startPages({ label, answers = [], viewport }) {
  const outDir = mkdtempSync(join(tmpdir(), 'tervo-pages-browser-'));
  const userDataDir = mkdtempSync(join(tmpdir(), 'tervo-chromium-'));
  await build({
    root: uiDir,
    configFile: join(uiDir, 'vite.config.js'),
    logLevel: 'silent',
    build: { outDir, emptyOutDir: true },
  });
  const server = await serveDirectory(outDir);
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
    viewport,
    deviceScaleFactor: 2,
  });
  await context.addInitScript({
    content: `
globalThis.__TERVO_IPC__ = (${createFakeBridge.toString()})({ label: ${JSON.stringify(label)} });
for (const [command, value] of ${JSON.stringify(answers)}) globalThis.__TERVO_IPC__.respond(command, value);
`,
  });

  return {
    origin: server.origin,
    // Opens a page; `problems` collects refused scripts and styles (the security policy),
    // failed loads, page errors and requests that leave the server. `ignore` lists the starts of
    // console messages that the test itself causes.
    async open(path, { colorScheme = 'light', before, ignore = [] } = {}) {
      const page = await context.newPage();
      const problems = [];
      page.on('console', (message) => {
        const text = message.text();
        if (text.startsWith('Failed to load resource') || ignore.some((start) => text.startsWith(start))) return;
        if (message.type() === 'error' || message.type() === 'warning') problems.push(text);
      });
      page.on('response', (response) => {
        const url = new URL(response.url());
        if (response.status() >= 400 && url.pathname !== '/favicon.ico') {
          problems.push(`${response.status()} ${response.url()}`);
        }
      });
      page.on('pageerror', (error) => problems.push(String(error)));
      page.on('request', (request) => {
        if (!request.url().startsWith(server.origin)) problems.push(`request to ${request.url()}`);
      });
      if (before) await page.addInitScript({ content: before });
      await page.emulateMedia({ colorScheme });
      await page.goto(`${server.origin}/${path}`);
      await page.evaluate(() => document.fonts.ready);
      return { page, problems };
    },
    async close() {
      await context?.close();
      await server?.close();
      for (const dir of [outDir, userDataDir]) rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The fake bridge inside a page.
export function bridgeOf(page) {
  return {
    emit: (event, payload = null) => page.evaluate(([e, p]) => globalThis.__TERVO_IPC__.emit(e, p), [event, payload]),
    answer: (command, value = null) =>
      page.evaluate(([c, v]) => globalThis.__TERVO_IPC__.answer(c, v), [command, value]),
    respond: (command, value) => page.evaluate(([c, v]) => globalThis.__TERVO_IPC__.respond(c, v), [command, value]),
    calls: (command) =>
      page.evaluate(
        (c) =>
          globalThis.__TERVO_IPC__
            .log()
            .filter((x) => x.command === c)
            .map((x) => x.args),
        command,
      ),
  };
}
