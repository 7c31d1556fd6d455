// The real window at the edges of its life: the page's web process ending while a session is hosted
// (through WebKit's terminate call, and killed outright), and termination signals once the loop has
// ended.
//   node --test app_lifecycle.test.mjs   (env: VELARIN_APP, VELARIN_SIGNAL, VELARIN_XCLIENT, VELARIN_OUT;
//                                          under scripts/with-services)

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { HostWindow } from '../../../../../tests/support/app/host_window.mjs';
import {
  makeCerts, startForwarder, startProcess, startSignal, startWindowManager, stopAll, waitUntil, workDir,
} from '../../../../../tests/support/app/services.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../../../../..');
const APP = process.env.VELARIN_APP;
const OUT = process.env.VELARIN_OUT ?? workDir('velarin-lifecycle-out-');
const ENDPOINT_PORT = 8443;  // the loopback application's built-in endpoint
let certs;
let signal;
let forwarder;
let driverPort = 5444 + (process.pid % 1000);

before(async () => {
  for (const v of ['VELARIN_APP', 'VELARIN_SIGNAL', 'VELARIN_XCLIENT'])
    assert.ok(process.env[v], `${v} must name the program`);
  mkdirSync(OUT, { recursive: true });
  certs = workDir('velarin-lifecycle-certs-');
  makeCerts(repo, certs);
  signal = await startSignal(process.env.VELARIN_SIGNAL, certs);
  forwarder = await startForwarder(ENDPOINT_PORT, signal.port);
  await startWindowManager();
  const xclient = startProcess('xclient', process.env.VELARIN_XCLIENT,
    ['--class', 'VelarinLifecycleTest', '--title', 'Shared window', '--size', '320x240', '--position', '600,40']);
  await xclient.waitFor(/^window /, 'window');
});

after(stopAll);

const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };
const env = () => ({ ...process.env, SSL_CERT_FILE: join(certs, 'ca.pem'), DBUS_SESSION_BUS_ADDRESS: 'disabled:',
  NO_AT_BRIDGE: '1' });
const logLines = (win) => win.log().split('\n').map((l) => l.replace(/^\S+ /, ''));

// The page's web process among the application's descendants.
function webProcessOf(pid) {
  const table = execFileSync('ps', ['-eo', 'pid=,ppid=,args=']).toString().trim().split('\n')
    .map((l) => l.trim().split(/\s+/)).map(([p, pp, ...args]) => ({ pid: Number(p), ppid: Number(pp), args: args.join(' ') }));
  const family = new Set([pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of table) if (family.has(p.ppid) && !family.has(p.pid)) { family.add(p.pid); grew = true; }
  }
  const web = table.filter((p) => family.has(p.pid) && /WebKitWebProcess/.test(p.args) && !/bwrap/.test(p.args));
  assert.equal(web.length, 1, JSON.stringify(web));
  return web[0].pid;
}

// WebKit's driver drops its session when the page's process ends, so the new page is read off the screen:
// the share of the window drawn in the error box's red (its tinted panel, border and text).
function redShare(windowId) {
  const rgb = execFileSync('import', ['-window', windowId, '-depth', '8', 'rgb:-'], { maxBuffer: 64 << 20, timeout: 20000 });
  let red = 0;
  for (let i = 0; i + 2 < rgb.length; i += 3) {
    if (rgb[i] > 40 && rgb[i] > rgb[i + 1] + 25 && rgb[i] > rgb[i + 2] + 25) red++;
  }
  return red / (rgb.length / 3);
}

test('the page\'s process ending while hosting stops the session, and the reloaded page says why', async () => {
  const endings = [
    ['terminated by WebKit\'s call', (win) => process.kill(win.pid, 'SIGUSR1')],
    ['killed', (win) => process.kill(webProcessOf(win.pid), 'SIGKILL')],
  ];
  for (const [how, end] of endings) {
    const win = await HostWindow.open(APP, env(), driverPort++);
    try {
      await win.tickWindow('Shared window');
      const code = await win.startHosting();
      assert.match(code, /^[0-9a-f-]{36}$/, how);
      const windowId = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--pid', String(win.pid),
        '--name', '^Velarin Host$'], { timeout: 10000 }).toString().trim().split('\n')[0];
      end(win);
      await signal.waitFor(new RegExp(`Session ${code} ended`), `the server to see ${how} end the session`);
      const lines = logLines(win);
      const stopping = lines.indexOf("[app_lib] [INFO] The page's process ended - stopping host gracefully");
      assert.ok(stopping >= 0, win.log());
      assert.equal(lines[stopping + 1], '[app_lib] [INFO] Host stopped successfully', how);
      // The reloaded page is idle (no red stop button): its red is the error box with the reason.
      await waitUntil(() => redShare(windowId) > 0.02, () => `${how}: the reloaded page to show the error box`,
        20000, 500);
      execFileSync('import', ['-window', windowId, join(OUT, `page-process-${how.split(' ')[0]}.png`)]);
    } finally {
      await win.close();
    }
  }
});

test('once the loop has ended a further termination signal ends the process at once', async () => {
  const win = await HostWindow.open(APP, env(), driverPort++);
  try {
    forwarder.delayMs = 20000;  // the start stays connecting, and the exit waits for it
    const before = forwarder.connections;
    await win.tickWindow('Shared window');
    await win.click('#start-button', undefined, 'Start Hosting');
    await waitUntil(() => forwarder.connections > before, 'the start to connect');
    process.kill(win.pid, 'SIGTERM');
    await new Promise((r) => setTimeout(r, 1000));
    assert.ok(alive(win.pid), 'the first signal asks for the exit, which waits for the start');
    const second = Date.now();
    process.kill(win.pid, 'SIGTERM');
    await waitUntil(() => !alive(win.pid), 'the process to end at the second signal', 5000);
    assert.ok(Date.now() - second < 3000, `ended ${Date.now() - second} ms after the second signal`);
  } finally {
    forwarder.delayMs = 0;
    await win.close();
  }
});
