// Pictures of the real application window, title bar included, in the states a musician meets: idle with
// the window list, hosting with the session code, a connection request, two collaborators with the
// driver badge, and the session riding out a lost signaling server. Run by scripts/screenshots (under scripts/with-services):
//   node scripts/screenshots.mjs BUILD_DIR OUT_DIR

import { mkdirSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { HostWindow } from '../tests/support/app/host_window.mjs';
import {
  makeCerts, startProcess, startSignal, startWindowManager, stopAll, waitUntil, workDir,
} from '../tests/support/app/services.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const [build, out] = process.argv.slice(2).map((p) => resolve(p));
const program = (path) => join(build, path);
const APP = program('app/src/shell/velarin-host-loopback');
const PORT = 8443; // the loopback application's built-in endpoint

// A small studio: a workstation with two windows and a plug-in host, clear of the middle of the screen
// where the application opens.
const WINDOWS = [
  ['Ardour', 'Night Drive — Editor', '720x480', '20,40'],
  ['Ardour', 'Night Drive — Mixer', '720x400', '20,600'],
  ['Carla', 'Carla — Rack', '400x300', '1460,60'],
];

async function main() {
  mkdirSync(out, { recursive: true });
  const certs = workDir('velarin-shots-certs-');
  makeCerts(repo, certs);
  const signal = await startSignal(program('server/velarin-signal'), certs, { port: PORT });
  await startWindowManager();
  for (const [cls, title, size, position] of WINDOWS) {
    const w = startProcess(title, program('tests/support/xclient/velarin-test-xclient'),
      ['--class', cls, '--title', title, '--size', size, '--position', position]);
    await w.waitFor(/^window /, 'window');
  }
  const win = await HostWindow.open(APP, { ...process.env, SSL_CERT_FILE: join(certs, 'ca.pem') }, 4700);
  let code;
  const collaborator = () => startProcess('collaborator',
    program('tests/support/collaborator/velarin-test-collaborator'), ['--server', `wss://localhost:${PORT}/ws`,
      '--ca', join(certs, 'ca.pem'), '--session', code, '--seconds', '60', '--ice', 'stun:127.0.0.1:3478']);
  const shot = async (name) => console.log(await win.shoot(join(out, `${name}.png`)));
  const scrollTo = (selector) => win.driver.run('document.querySelector(arguments[0]).scrollIntoView()', selector);
  try {
    await win.click(`//input[@type='checkbox'][@aria-label='Ardour']`, 'xpath', 'the Ardour tick box');
    await shot('window-1-idle');

    code = await win.startHosting();
    await scrollTo('main');
    await shot('window-2-hosting');

    const first = collaborator();
    await first.waitFor(/^joined session /, 'the first join');
    await win.requestName();
    await shot('window-3-request');
    await win.answer('Full Control');

    const second = collaborator();
    await second.waitFor(/^joined session /, 'the second join');
    await win.requestName();
    await win.answer('Mix Control');
    await scrollTo('#clients-panel');
    await shot('window-4-two-collaborators');

    // The server goes away without a word: the session goes on while the application tries to resume it.
    signal.child.kill('SIGKILL');
    await waitUntil(async () => (await win.text('#status-text')).startsWith('Reconnecting'),
      'the reconnecting state', 20000);
    await scrollTo('main');
    await shot('window-5-reconnecting');
    await win.stopHosting();
  } finally {
    await win.close();
  }
}

try {
  await main();
} finally {
  await stopAll();
}
