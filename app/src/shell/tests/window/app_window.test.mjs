// The real application window under Xvfb, driven through WebKitGTK's WebDriver as a user's page would
// drive it: the embedded page and its bridge, requests the page may not make, a real session on
// velarin-signal with a real collaborator, and both ways of ending the application while hosting.
//   node --test app_window.test.mjs   (env: VELARIN_APP, VELARIN_SIGNAL, VELARIN_XCLIENT,
//                                      VELARIN_COLLABORATOR, VELARIN_OUT; under scripts/with-services)

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Driver } from '../../../../../tests/support/app/webdriver.mjs';
import {
  makeCerts, startForwarder, startProcess, startSignal, stopAll, waitUntil, workDir,
} from '../../../../../tests/support/app/services.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../../../../..');
const APP = process.env.VELARIN_APP;
const OUT = process.env.VELARIN_OUT ?? workDir('velarin-window-out-');
const ENDPOINT_PORT = 8443;  // the loopback application's built-in endpoint
const PAGE = 'velarin://ui/index.html';
let certs;
let signal;
let forwarder;
let sharedWindow;
let driverPort = 4444 + (process.pid % 1000);

before(async () => {
  for (const v of ['VELARIN_APP', 'VELARIN_SIGNAL', 'VELARIN_XCLIENT', 'VELARIN_COLLABORATOR'])
    assert.ok(process.env[v], `${v} must name the program`);
  mkdirSync(OUT, { recursive: true });
  certs = workDir('velarin-window-certs-');
  makeCerts(repo, certs);
  signal = await startSignal(process.env.VELARIN_SIGNAL, certs);
  forwarder = await startForwarder(ENDPOINT_PORT, signal.port);
  // A window manager turns the close button (here: a close request) into the window's delete event.
  startProcess('openbox', 'openbox', ['--sm-disable']);
  const xclient = startProcess('xclient', process.env.VELARIN_XCLIENT,
    ['--class', 'VelarinWindowTest', '--title', 'Shared window', '--size', '320x240', '--position', '600,40']);
  sharedWindow = Number((await xclient.waitFor(/^window /, 'window')).split(' ')[1]);
});

after(stopAll);

// One application per test: its own WebDriver, its own log directory. The driver starts it through a
// wrapper that keeps its exit status.
async function launch() {
  const state = workDir('velarin-window-state-');
  const env = { ...process.env, SSL_CERT_FILE: join(certs, 'ca.pem'), XDG_STATE_HOME: state,
    DBUS_SESSION_BUS_ADDRESS: 'disabled:', NO_AT_BRIDGE: '1' };
  const statusFile = join(state, 'exit-status');
  const wrapper = join(state, 'run-app');  // beside, not in place of, the application's own state directory
  writeFileSync(wrapper, `#!/bin/sh\n"${APP}" "$@"\necho $? > "${statusFile}"\n`);
  chmodSync(wrapper, 0o755);
  const exitStatus = () => (existsSync(statusFile) ? readFileSync(statusFile, 'utf8').trim() : '');
  const driver = await Driver.start(driverPort++, env);
  await driver.open(wrapper);
  await waitUntil(async () => (await driver.run('return document.readyState')).ok === 'complete', 'page load');
  const logFile = join(state, 'velarin-host/logs/velarin-host.log');
  const log = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');
  const pid = Number(execFileSync('pgrep', ['-n', '-f', `${APP} --automation`]).toString().trim());
  // The window of this very process, whatever other windows are up.
  const window = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--pid', String(pid), '--name',
    '^Velarin Host$']).toString().trim().split('\n')[0];
  const close = async () => {
    await driver.close();
    if (alive(pid)) process.kill(pid, 'SIGKILL');
  };
  return { driver, log, pid, window, close, exitStatus };
}

const REFUSED_TO_LEAVE = "[app_lib] [WARN] Refused to leave the application's page";
const HOST_LOG = '[app_lib::host]';
const REFUSED_COMMAND = "[app_lib] [WARN] Refused a command from a page that is not the application's";
const logLines = (text) => text.split('\n').map((l) => l.replace(/^\S+ /, ''));
const countLines = (text, line) => logLines(text).filter((l) => l === line).length;

const t0 = Date.now();
const step = (text) => console.log(`-- ${((Date.now() - t0) / 1000).toFixed(1)} s: ${text}`);
const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };
const invoke = (driver, name, args) => driver.run('return velarin.invoke(...arguments)', name, args);

test('the page comes from the executable and every command answers through the bridge', async () => {
  const { driver, window, close } = await launch();
  try {
    assert.equal(await driver.url(), PAGE);
    assert.match(execFileSync('xwininfo', ['-id', window]).toString(), /Width: 400\s+Height: 500/);
    assert.deepEqual(await driver.run('return [typeof velarin.invoke, typeof velarin.listen, velarin.collaboratorsUrl]'),
      { ok: ['function', 'function', 'https://localhost:8443/'] });
    assert.deepEqual(await driver.run(`return JSON.stringify(await velarin.invoke('check_permissions'))`),
      { ok: '{"screen_recording":"granted","accessibility":"granted","all_granted":true}' });
    const windows = (await invoke(driver, 'get_available_windows')).ok;
    assert.ok(windows.some((w) => w.id === sharedWindow && w.title === 'Shared window' && w.width === 320),
      JSON.stringify(windows));
    const cases = [
      ['stop_hosting', undefined, { ok: null }],
      ['get_capture_windows', {}, { error: 'Not hosting' }],
      ['set_driver', { clientId: null }, { ok: null }],
      ['add_window', { windowId: -1 }, { error: 'Invalid argument windowId for add_window: expected an unsigned 64-bit integer' }],
      ['grant_permission', { clientId: 'x' }, { error: 'Invalid argument permission for grant_permission: missing' }],
      ['start_hosting', { params: { window_ids: [] } }, { error: 'No windows selected for sharing' }],
      ['launch_rockets', {}, { error: 'Unknown command: launch_rockets' }],
    ];
    for (const [name, args, want] of cases) {
      step(name);
      assert.deepEqual(await invoke(driver, name, args), want, name);
    }
    // The page rejected with plain strings, and the bridge cannot be replaced.
    assert.deepEqual(await driver.run(`try { await velarin.invoke('nope'); } catch (e) { return typeof e; }`),
      { ok: 'string' });
    assert.deepEqual(await driver.run(`window.velarin = null; return typeof window.velarin.invoke`), { ok: 'function' });
    execFileSync('import', ['-window', window, join(OUT, 'window-page.png')]);
  } finally {
    await close();
  }
});

test('the bridge answers junk with its reason and goes on', async () => {
  const { driver, log, close } = await launch();
  try {
    // Straight to the bridge's handler, past the page's own helper; from `arguments[1]` when given (the
    // same document under another address is not the application's page).
    const post = `if (arguments[1]) history.pushState(null, '', arguments[1]);
                  try { await window.webkit.messageHandlers.velarin.postMessage(arguments[0]); return 'answered'; }
                  catch (e) { return String(e?.message ?? e); }`;
    const ownPage = '';
    const elsewhere = '?elsewhere';
    const cases = [
      ['a number', 42, ownPage, 'Invalid command message: expected text'],
      ['an object', { command: 'check_permissions' }, ownPage, 'Invalid command message: expected text'],
      ['text that is not JSON', '{"command":', ownPage, 'Invalid command message: unreadable JSON'],
      ['JSON that is not an object', '["check_permissions"]', ownPage, 'Invalid command message: unreadable JSON'],
      ['no command name', '{"args":{}}', ownPage, 'Invalid command message: no command name'],
      ['a command name that is not text', '{"command":7}', ownPage, 'Invalid command message: no command name'],
      ["another page's message", '{"command":"check_permissions","args":null}', elsewhere,
        "Refused: not the application's page"],
    ];
    // Every row is tried, then the whole table compared: one fault shows in every row it touches.
    const expected = [];
    const seen = [];
    for (const [what, message, from, want] of cases) {
      step(what);
      const refusals = countLines(log(), REFUSED_COMMAND);
      const answer = await driver.run(post, message, from);
      await driver.run("history.replaceState(null, '', 'index.html');");
      // Only the other page's message is worth a warning; junk from the application's own page is its bug.
      const logged = from === elsewhere ? 1 : 0;
      await waitUntil(() => countLines(log(), REFUSED_COMMAND) >= refusals + logged, `${what}: the refusal logged`)
        .catch(() => {});
      expected.push({ what, answer: { ok: want }, refusals: logged });
      seen.push({ what, answer, refusals: countLines(log(), REFUSED_COMMAND) - refusals });
    }
    assert.deepEqual(seen, expected, log());
    // After all of it, the page is answered as before.
    assert.deepEqual(await driver.run(`return JSON.stringify(await velarin.invoke('check_permissions'))`),
      { ok: '{"screen_recording":"granted","accessibility":"granted","all_granted":true}' });
  } finally {
    await close();
  }
});

test('the page reaches nothing but itself', async () => {
  const received = [];
  const web = createServer((req, res) => { received.push(req.url); res.end('hello'); });
  await new Promise((r) => web.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${web.address().port}/`;
  const { driver, log, close } = await launch();
  try {
    assert.deepEqual(await driver.run(`try { await fetch(arguments[0]); return 'fetched'; } catch { return 'refused'; }`,
      url), { ok: 'refused' });
    assert.deepEqual(await driver.run(`try { await fetch('velarin://ui/other.html'); return 'fetched'; }
                                       catch { return 'refused'; }`), { ok: 'refused' });
    await driver.run(`const img = new Image(); img.src = arguments[0];
                      await new Promise((r) => { img.onload = img.onerror = r; setTimeout(r, 1000); });`, url);
    assert.deepEqual(await driver.run('return window.open(arguments[0]) === null', url), { ok: true });
    const refusalsBefore = countLines(log(), REFUSED_TO_LEAVE);
    await driver.run('setTimeout(() => { location.href = arguments[0]; }, 0);', url);
    // The refusal is the application's decision on that very navigation, taken before any request for it
    // could go out: once it is logged, whatever the page was going to send has been sent or never will be.
    await waitUntil(() => countLines(log(), REFUSED_TO_LEAVE) > refusalsBefore, 'the navigation to be refused');
    assert.equal(await driver.url(), PAGE);
    assert.deepEqual(received, [], 'no request left the page');
  } finally {
    await close();
    web.close();
  }
});

test('hosting a real session: the page hears of a collaborator; closing the window ends the session', async () => {
  const { driver, log, pid, window, close } = await launch();
  try {
    await driver.run(`window.heard = [];
      for (const n of ['client_connected', 'client_disconnected', 'session_ended'])
        await velarin.listen(n, (e) => window.heard.push(e));`);
    const started = await invoke(driver, 'start_hosting', { params: { window_ids: [sharedWindow], password: 'take 3' } });
    const code = started.ok?.session_id;
    assert.match(code ?? '', /^[0-9a-f-]{36}$/, JSON.stringify(started));
    assert.deepEqual(await invoke(driver, 'start_hosting', { params: { window_ids: [sharedWindow] } }),
      { error: 'Already hosting' });
    assert.deepEqual(await invoke(driver, 'get_capture_windows'), { ok: [sharedWindow] });

    const collaborator = startProcess('collaborator', process.env.VELARIN_COLLABORATOR, ['--server',
      `wss://localhost:${signal.port}/ws`, '--ca', join(certs, 'ca.pem'), '--session', code, '--password', 'take 3',
      '--seconds', '60', '--ice', 'stun:127.0.0.1:3478']);
    const joined = (await collaborator.waitFor(/^joined session /, 'join')).split(' ').pop();
    const heard = await waitUntil(async () => {
      const events = (await driver.run('return window.heard')).ok;
      return events.length ? events : null;
    }, 'client_connected on the page');
    assert.deepEqual(heard, [{ event: 'client_connected', payload: { id: joined, name: `Remote ${joined.slice(0, 8)}` } }]);
    assert.deepEqual(await invoke(driver, 'grant_permission', { clientId: joined, permission: 'interact' }), { ok: null });
    await collaborator.waitFor(/^notice: .*PermissionGranted/, 'the grant');

    step('closing the window');
    execFileSync('wmctrl', ['-i', '-c', window]);
    await waitUntil(() => !alive(pid), () => `the application to exit; its log:\n${log()}`, 20000);
    await collaborator.waitExit(20000);
    assert.ok(collaborator.lines.includes('kicked: Host ended the session'), collaborator.lines.join('\n'));
    const lines = log().split('\n').map((l) => l.replace(/^\S+ /, ''));
    const closing = lines.indexOf('[app_lib] [INFO] Window closing - stopping host gracefully');
    assert.ok(closing >= 0, log());
    // The shell's next line is the stop's end; the session's own lines may come in between.
    const next = lines.slice(closing + 1).find((l) => l.startsWith('[app_lib] '));
    assert.equal(next, '[app_lib] [INFO] Host stopped successfully');
    assert.ok(!lines.includes('[app_lib] [INFO] App exiting - stopping host gracefully'), 'the exit found no session');
  } finally {
    await close();
  }
});

test('quitting while a start is connecting waits for it, then stops the new session', async () => {
  // Either way the window goes with the start's reply still owed: the reply is dropped, not sent to a page
  // that is gone, and the application ends with status 0.
  const endings = [
    ['a termination signal', (app) => process.kill(app.pid, 'SIGTERM'), '[app_lib] [INFO] App exiting - stopping host gracefully'],
    ['closing the window', (app) => execFileSync('wmctrl', ['-i', '-c', app.window]),
      '[app_lib] [INFO] Window closing - stopping host gracefully'],
  ];
  for (const [how, end, stopLine] of endings) {
    step(how);
    const app = await launch();
    const { driver, log, pid, close, exitStatus } = app;
    try {
      forwarder.delayMs = 3000;
      const connectionsBefore = forwarder.connections;
      const serverLinesBefore = signal.lines.length;
      await driver.run(`window.settled = 'pending';
        velarin.invoke('start_hosting', { params: { window_ids: [arguments[0]] } })
          .then(() => { window.settled = 'resolved'; }, () => { window.settled = 'rejected'; });`, sharedWindow);
      await waitUntil(() => forwarder.connections > connectionsBefore, `${how}: the start to connect`);
      assert.deepEqual(await driver.run('return window.settled'), { ok: 'pending' }, how);
      end(app);
      await waitUntil(() => !alive(pid), `${how}: the application to exit`, 25000);
      assert.equal(await waitUntil(exitStatus, `${how}: the exit status`, 5000), '0', `${how}: the exit status`);

      // In this order: the start registers and gets its media, then the stop ends the session it made.
      const lines = logLines(log());
      const registered = lines.findIndex((l) => l.startsWith(`${HOST_LOG} [INFO] Successfully registered with session ID: `));
      // The start's last line: the input's origin, once its media are assembled.
      const startEnded = lines.findIndex((l) => l.startsWith(`${HOST_LOG} [INFO] Input injector window origin set to `)
        || l.startsWith(`${HOST_LOG} [WARN] Failed to get window bounds for input origin: `));
      const stopping = lines.indexOf(stopLine);
      assert.ok(registered >= 0 && startEnded > registered, `${how}:\n${log()}`);
      assert.ok(stopping > startEnded, `${how}: the session stopped only after the start had ended:\n${log()}`);
      assert.equal(lines[stopping + 1], '[app_lib] [INFO] Host stopped successfully', how);
      assert.equal(lines.filter((l) => l.endsWith(' - stopping host gracefully')).length, 1, `${how}: one stop\n${log()}`);
      const session = lines[registered].split(' ').pop();
      await waitUntil(() => signal.lines.slice(serverLinesBefore).some((l) => l.includes(`Session ${session} ended`)),
        () => `${how}: the server to see session ${session} end:\n${signal.lines.slice(serverLinesBefore).join('\n')}`);
    } finally {
      forwarder.delayMs = 0;
      await close();
    }
  }
});
