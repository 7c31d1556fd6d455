// The desktop application when its X server dies mid-session: it logs one error line, lets the session
// say goodbye to the server (so the collaborator sees the session end), and exits with an error status,
// within a bounded time. The application, its shared window and its X server are the test's own.
//   node --test app_display_loss.test.mjs   (env: VELARIN_APP, VELARIN_SIGNAL, VELARIN_XCLIENT,
//                                             VELARIN_COLLABORATOR; under scripts/with-services)

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { HostWindow } from '../support/app/host_window.mjs';
import { makeCerts, startProcess, startSignal, stopAll, waitUntil, workDir } from '../support/app/services.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const ENDPOINT_PORT = 8443; // the loopback application's built-in endpoint
const TITLE = 'Fault Mixer';
const PASSWORD = 'no display';
let certs;
let xvfb;
let env;

// An X server of our own on a display it picks, so killing it disturbs nobody else.
async function startXServer() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let number = '';
  child.stdio[3].on('data', (d) => { number += d; });
  await waitUntil(() => number.includes('\n'), 'Xvfb to choose a display', 10000);
  return { child, display: `:${number.trim()}` };
}

before(async () => {
  for (const v of ['VELARIN_APP', 'VELARIN_SIGNAL', 'VELARIN_XCLIENT', 'VELARIN_COLLABORATOR']) {
    assert.ok(process.env[v], `${v} must name the program`);
  }
  certs = workDir('velarin-faults-certs-');
  makeCerts(repo, certs);
  await startSignal(process.env.VELARIN_SIGNAL, certs, { port: ENDPOINT_PORT });
  xvfb = await startXServer();
  env = { ...process.env, DISPLAY: xvfb.display, SSL_CERT_FILE: join(certs, 'ca.pem') };
  const xclient = startProcess('xclient', process.env.VELARIN_XCLIENT,
    ['--class', 'FaultMixer', '--title', TITLE, '--size', '320x240', '--position', '600,40'], { env });
  await xclient.waitFor(/^window /, 'window');
});

after(async () => {
  xvfb?.child.kill('SIGKILL');
  await stopAll();
});

test('the X server dies while hosting: one error line, the session ends for everyone, non-zero exit', async () => {
  // The driver starts the application; a wrapper keeps its exit status for us.
  const dir = workDir('velarin-faults-app-');
  const statusFile = join(dir, 'status');
  const wrapper = join(dir, 'velarin-host');
  writeFileSync(wrapper, `#!/bin/sh\n"${process.env.VELARIN_APP}" "$@"\necho $? > "${statusFile}"\n`);
  chmodSync(wrapper, 0o755);
  const win = await HostWindow.open(wrapper, env, 5444 + (process.pid % 1000));
  try {
    await win.tickWindow(TITLE);
    await win.setPassword(PASSWORD);
    const code = await win.startHosting();
    const collaborator = startProcess('collaborator', process.env.VELARIN_COLLABORATOR, ['--server',
      `wss://localhost:${ENDPOINT_PORT}/ws`, '--ca', join(certs, 'ca.pem'), '--session', code, '--password', PASSWORD,
      '--ice', 'stun:127.0.0.1:3478', '--seconds', '120', '--status-every', '0.25']);
    await win.requestName();
    await win.answer('Full Control');
    await collaborator.waitFor(/^status frames=([3-9]|\d\d+) /, 'frames', 30000);

    xvfb.child.kill('SIGKILL');
    await waitUntil(() => existsSync(statusFile) && readFileSync(statusFile, 'utf8').trim(),
      () => `the application did not exit; its log:\n${win.log()}`, 20000);
    const status = Number(readFileSync(statusFile, 'utf8').trim());
    assert.notEqual(status, 0, 'the exit status');

    const log = win.log();
    assert.deepEqual(log.split('\n').filter((l) => l.includes('[ERROR]')).map((l) => l.replace(/^\S+ /, '')),
      ['[app_lib] [ERROR] Lost the connection to the display - stopping host'], log);
    // The session's own stop ran (peers closed, the server told), and the collaborator heard the session end.
    assert.match(log, /\[app_lib\] \[INFO\] App exiting - stopping host gracefully\n.*\[app_lib\] \[INFO\] Host stopped successfully/);
    await collaborator.waitFor(/^notice: kicked Host ended the session/, 'the end of the session', 10000);
  } finally {
    await win.close();
  }
});
