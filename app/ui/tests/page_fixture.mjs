// The host control page in headless Chromium with a scripted desktop bridge: every invocation is
// recorded, each command answers with a chosen value or error text (or waits until the test settles
// it), and the test emits the core's events.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { launchChromium, until } from '../../../tests/support/browser/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const pageUrl = pathToFileURL(resolve(here, '../index.html')).href;

const CLOCK_START = Date.UTC(2026, 0, 5, 9, 0, 0);
export const SESSION_ID = '0f8e5c1a-7b2d-4c3e-9a41-5d6f7e8a9b0c';
export const GRANTED = { screen_recording: 'granted', accessibility: 'granted', all_granted: true };

// A window record as get_available_windows returns it.
export const win = (id, app_name, title, width = 1280, height = 800) => ({ id, title, app_name, width, height });

// Runs inside the page before its own script.
function installFakeBridge(config) {
  const answers = {
    check_permissions: config.granted,
    request_permissions: config.granted,
    get_available_windows: [],
    start_hosting: { session_id: config.sessionId },
    stop_hosting: null,
    get_capture_windows: [],
    add_window: true,
    remove_window: true,
    change_permission: null,
    grant_permission: null,
    deny_client: null,
    set_driver: null,
    ...config.answers,
  };
  const failures = { ...config.failures };
  const holding = new Set(config.hold ?? []);
  const held = new Map();
  const listeners = new Map();
  const calls = [];

  const bridge = {
    collaboratorsUrl: 'https://signal.velarin.test/',
    invoke(name, args) {
      calls.push({ name, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      if (holding.has(name)) {
        return new Promise((resolve, reject) => {
          if (!held.has(name)) held.set(name, []);
          held.get(name).push({ resolve, reject });
        });
      }
      if (Object.hasOwn(failures, name)) return Promise.reject(failures[name]);
      return Promise.resolve(structuredClone(answers[name] ?? null));
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
  };

  window.fakeBridge = {
    calls,
    answer(name, value) { answers[name] = value; delete failures[name]; },
    fail(name, text) { failures[name] = text; },
    hold(name) { holding.add(name); },
    settle(name, outcome) {
      const waiting = held.get(name)?.shift();
      if (!waiting) throw new Error(`no ${name} call is waiting`);
      if ('error' in outcome) waiting.reject(outcome.error);
      else waiting.resolve(outcome.value);
    },
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload });
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
  };

  if (config.bridge === 'absent') return;
  if (config.bridge === 'late') setTimeout(() => { window.velarin = bridge; }, config.lateMs);
  else window.velarin = bridge;
}

export async function startBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'velarin-host-page-'));
  const context = await launchChromium(profile);
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the page at the window's size and waits until start-up has drawn the window list (or its
// replacement line). Options: windows, granted (check_permissions result), answers, failures, hold,
// bridge ('present' | 'absent' | 'late'), lateMs, clock (true: a paused fake clock), ready (false: do not
// wait for start-up).
// The fake clock governs a whole browser context, so a page with a clock gets a browser of its own.
// page.dispose() closes the page and that browser.
export async function openPage(browser, options = {}) {
  const own = options.clock ? await startBrowser() : null;
  const page = await (own ?? browser).context.newPage();
  page.dispose = async () => {
    await page.close();
    await own?.close();
  };
  await page.setViewportSize({ width: 400, height: 500 });
  page.consoleErrors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') page.consoleErrors.push(message.text());
  });
  // A paused clock: page timers (start-up delay, bridge checks, start timeout, auto-refresh, toast) fire
  // only when the test runs the clock forward.
  if (options.clock) {
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(CLOCK_START + 60000); // the installed clock already runs: pause ahead of it
  }
  const config = {
    granted: options.granted ?? GRANTED,
    sessionId: SESSION_ID,
    answers: { get_available_windows: options.windows ?? [], ...options.answers },
    failures: options.failures ?? {},
    hold: options.hold ?? [],
    bridge: options.bridge ?? 'present',
    lateMs: options.lateMs ?? 0,
  };
  await page.addInitScript(installFakeBridge, config);
  await page.goto(pageUrl);
  if (options.ready !== false) {
    if (options.clock) await page.clock.runFor(100);
    await until(page, () => !document.getElementById('window-list').textContent.includes('Loading available windows'),
      null, 'the start-up to draw the window list');
  }
  return page;
}

export const calls = (page, name) =>
  page.evaluate((n) => window.fakeBridge.calls.filter((c) => n === undefined || c.name === n), name);

export const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.fakeBridge.emit(e, p), [event, payload]);

export const fake = (page, method, ...args) =>
  page.evaluate(([m, a]) => window.fakeBridge[m](...a), [method, args]);

// The rendered text of an element (what the user reads), or null when it is not displayed.
export const shown = (page, selector) => page.evaluate((s) => {
  const e = document.querySelector(s);
  return e && e.checkVisibility() ? e.innerText.replace(/\n+/g, '\n').trim() : null;
}, selector);

export const waitShown = (page, selector, text, timeout) => until(page, ([s, t]) => {
  const e = document.querySelector(s);
  return e !== null && e.checkVisibility() && e.innerText.includes(t);
}, [selector, text], `"${text}" in ${selector}`, timeout);

export const waitCalls = (page, name, count) => until(page, ([n, c]) =>
  window.fakeBridge.calls.filter((x) => x.name === n).length >= c, [name, count], `${count} ${name} call(s)`);

// Console lines reach the test asynchronously: wait (bounded) for one starting with `prefix`.
export async function waitConsole(page, prefix) {
  for (let i = 0; i < 100; i += 1) {
    if (page.consoleErrors.some((line) => line.startsWith(prefix))) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`no console line starting with "${prefix}"; got: ${page.consoleErrors.join(' / ')}`);
}

export const startButton = (page) => page.evaluate(() => {
  const b = document.getElementById('start-button');
  return { text: b.textContent, disabled: b.disabled, shown: b.checkVisibility() };
});

// Ticks an application in app mode and hosts it; resolves once the hosting view is up.
export async function hostApps(page, apps) {
  for (const app of apps) await page.getByRole('checkbox', { name: app, exact: true }).check();
  await page.click('#start-button');
  await waitShown(page, '#status-text', 'Hosting Active');
}

export { until };

// One browser for a whole test file; `open(t, options)` gives a page that goes away with its test.
export function sharedBrowser(before, after) {
  let browser;
  before(async () => { browser = await startBrowser(); });
  after(() => browser?.close());
  return async (t, options) => {
    const page = await openPage(browser, options);
    t.after(() => page.dispose());
    return page;
  };
}
