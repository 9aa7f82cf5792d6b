// Shared set-up of the page tests: the page's four files served on 127.0.0.1 under the window's
// content security policy, Debian's chromium through playwright-core, the fake bridge installed
// before main.js runs, and a fake clock for the page's timers.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { installFakeBridge } from './fake-bridge.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.resolve(here, '../../ui');
export const screenshotDir = path.join(here, 'screenshots');

// The window's own policy, read from where the program defines it, so the page is tested under
// exactly the rules it meets in the window.
export const CSP = (() => {
  const header = fs.readFileSync(path.resolve(here, '../../src/app/builtin.h'), 'utf8');
  const definition = header.match(/CONTENT_SECURITY_POLICY\s*=([\s\S]*?")\s*;/);
  assert.ok(definition, 'src/app/builtin.h defines CONTENT_SECURITY_POLICY');
  return [...definition[1].matchAll(/"([^"]*)"/g)].map((part) => part[1]).join('').trim();
})();

const FILES = {
  '/index.html': 'text/html; charset=utf-8',
  '/styles.css': 'text/css; charset=utf-8',
  '/main.js': 'text/javascript; charset=utf-8',
  '/cindral-icon.png': 'image/png',
};

// Serves only the page's own files, as the shell does.
export function startServer() {
  const server = http.createServer((request, response) => {
    const pathname = new URL(request.url, 'http://127.0.0.1').pathname;
    const key = pathname === '/' ? '/index.html' : pathname;
    if (key === '/favicon.ico') {
      // The browser asks for this on its own; the page never does.
      response.writeHead(204).end();
      return;
    }
    if (!Object.hasOwn(FILES, key)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      'Content-Type': FILES[key],
      'Content-Security-Policy': CSP,
      'Cache-Control': 'no-store',
    });
    response.end(fs.readFileSync(path.join(uiDir, key.slice(1))));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, url: `http://127.0.0.1:${server.address().port}/index.html` }));
  });
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CINDRAL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // Keep the browser off the test's session bus: it has no use for the desktop portals.
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: 'disabled:' },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// One browser and one server per test file.
export async function suite() {
  const [browser, { server, url }] = await Promise.all([launchBrowser(), startServer()]);
  return {
    browser,
    url,
    async close() {
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// Starts a browser for the test file and returns withPage(options, body): opens the page, runs
// the body, then checks that no script error and no security policy violation happened.
export function usePages() {
  let env;
  before(async () => {
    env = await suite();
  });
  after(async () => {
    await env.close();
  });
  return async function withPage(options, body) {
    const p = await openPage(env, options);
    try {
      await body(p);
      assert.deepEqual(await p.violations(), [], 'no content security policy violation');
      assert.deepEqual(p.problems, [], 'no script error');
    } finally {
      await p.close();
    }
  };
}

// Opens the page with the fake bridge. `responders` maps a command to its answers (see
// fake-bridge.mjs); app_snapshot answers `snapshot` unless a responder is given for it.
export async function openPage(env, { snapshot = connectedSnapshot(), responders = {}, viewport, clock = true } = {}) {
  const context = await env.browser.newContext({ viewport: viewport || { width: 1120, height: 760 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  if (clock) {
    // Installed clocks flow on their own; pause it so only tick() moves the page's time.
    // The installed clock runs until paused: start a minute early so a slow machine never
    // passes the pause time first.
    await page.clock.install({ time: new Date('2026-03-02T09:59:01Z') });
    await page.clock.pauseAt(new Date('2026-03-02T10:00:01Z'));
  }
  const all = { app_snapshot: [{ result: snapshot }], ...responders };
  await page.addInitScript(installFakeBridge, { responders: all });
  await page.goto(env.url);
  const fake = {
    page,
    problems,
    calls: (command) => page.evaluate((c) => (c ? window.__fake.callsOf(c) : window.__fake.calls), command),
    count: async (command) => (await fake.calls(command)).length,
    respond: (command, ...answers) => page.evaluate(([c, a]) => window.__fake.respond(c, ...a), [command, answers]),
    emit: (event, payload = null) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]),
    settle: (command, answer) => page.evaluate(([c, a]) => window.__fake.settle(c, a), [command, answer]),
    heldCount: (command) => page.evaluate((c) => window.__fake.heldCount(c), command),
    violations: () => page.evaluate(() => window.__fake.violations),
    text: (selector) => page.locator(selector).textContent(),
    // For texts that follow real browser work (the clipboard), not only the fake bridge: polls
    // until the text is `expected` or a few seconds have passed, and returns the last text.
    textOnceSettled: async (selector, expected) => {
      let text = await page.locator(selector).textContent();
      for (let i = 0; i < 500 && text !== expected; i += 1) {
        await new Promise((r) => setTimeout(r, 10));
        text = await page.locator(selector).textContent();
      }
      return text;
    },
    visible: (selector) => page.locator(selector).isVisible(),
    // Lets the page's timers run `ms` forward, then lets its promise chains finish.
    tick: async (ms) => {
      await page.clock.runFor(ms);
      await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
    },
    // Answers the confirmation dialog ('accept', 'cancel' or 'escape') and waits until the page
    // has handled its close event, which the browser fires as a task of its own.
    answer: async (how) => {
      const closes = () => page.evaluate(() => window.__fake.dialogCloses);
      const before = await closes();
      if (how === 'escape') await page.keyboard.press('Escape');
      else await page.click(`#confirm-${how}`);
      for (let i = 0; i < 500 && (await closes()) === before; i += 1) await new Promise((r) => setTimeout(r, 5));
      await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
    },
    close: () => context.close(),
    screenshot: async (name) => {
      fs.mkdirSync(screenshotDir, { recursive: true });
      await page.screenshot({ path: path.join(screenshotDir, `${name}.png`), fullPage: true });
    },
  };
  return fake;
}

export function connectedSnapshot(overrides = {}) {
  return {
    connected: true,
    deviceName: 'Studio workstation',
    platform: 'linux',
    appVersion: '0.3.0',
    serverUrl: 'https://cindral.example',
    autoSync: true,
    syncAllFonts: false,
    launchAtLogin: true,
    syncing: false,
    syncPaused: false,
    connectionNotice: null,
    lastSyncAt: '2026-03-02T09:41:00Z',
    lastError: null,
    syncFailures: 0,
    retryAt: null,
    recentErrors: [],
    pendingWrites: [],
    changeFeedAvailable: true,
    remoteFontCount: 4,
    localFontCount: 6,
    managedFontCount: 2,
    managedFonts: [],
    entitlements: { tier: 'velnor', maxFonts: 10, maxDesktopDevices: 3, maxFontFileBytes: 10485760, storageMB: 512 },
    adapters: [],
    localFonts: [],
    pendingPairing: null,
    syncGraphics: true,
    graphicsFolder: '/home/maker/Cindral',
    remoteGraphicCount: 12,
    skippedGraphicCount: 0,
    removedGraphicCount: 0,
    syncProjects: true,
    projectsFolder: '/home/maker/Cindral Projects',
    savedProjectCount: 3,
    ...overrides,
  };
}

export function disconnectedSnapshot(overrides = {}) {
  return connectedSnapshot({ connected: false, lastSyncAt: null, remoteFontCount: 0, ...overrides });
}
