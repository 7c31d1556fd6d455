// The desktop application's window, driven as a musician drives it (ticks, clicks, reads on screen), hosting
// a real session on velarin-signal for a collaborator in headless Chromium on the page that server serves:
// the request shows the collaborator's name, Full Control lets it in, frames reach it, its keys land in
// the shared window, Mix lowers it and Stop Hosting ends its session.
//   node --test host_app_session.test.mjs   (env: VELARIN_APP, VELARIN_SIGNAL, VELARIN_XCLIENT, VELARIN_OUT;
//                                            under scripts/with-services)

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, until } from '../support/browser/harness.mjs';
import { HostWindow } from '../support/app/host_window.mjs';
import { joinOnPage, seen } from '../support/app/page_collaborator.mjs';
import {
  makeCerts, startProcess, startSignal, startWindowManager, stopAll, workDir,
} from '../support/app/services.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const OUT = process.env.VELARIN_OUT ?? workDir('velarin-host-app-out-');
const ENDPOINT_PORT = 8443; // the loopback application's built-in endpoint
const TITLE = 'Night Drive — Mixer';
const WIDTH = 320;
const HEIGHT = 240;
const PASSWORD = "take 3 'loud'";
let certs;
let xclient;
let browser;

before(async () => {
  for (const v of ['VELARIN_APP', 'VELARIN_SIGNAL', 'VELARIN_XCLIENT']) {
    assert.ok(process.env[v], `${v} must name the program`);
  }
  mkdirSync(OUT, { recursive: true });
  certs = workDir('velarin-host-app-certs-');
  makeCerts(repo, certs);
  await startSignal(process.env.VELARIN_SIGNAL, certs, { port: ENDPOINT_PORT, pageDir: join(repo, 'server/page') });
  await startWindowManager();
  xclient = startProcess('xclient', process.env.VELARIN_XCLIENT,
    ['--class', 'VelarinSession', '--title', TITLE, '--size', `${WIDTH}x${HEIGHT}`, '--position', '600,40']);
  await xclient.waitFor(/^window /, 'window');
  browser = await launchChromium(workDir('velarin-host-app-profile-'));
});

after(async () => {
  await browser?.close();
  await stopAll();
});

test('hosting from the window: request, Full Control, frames and keys, Mix, Stop Hosting', async () => {
  const win = await HostWindow.open(process.env.VELARIN_APP, { ...process.env, SSL_CERT_FILE: join(certs, 'ca.pem') },
    4444 + (process.pid % 1000));
  try {
    await win.tickWindow(TITLE);
    assert.equal(await win.text('#start-button'), 'Start Hosting (1 window)');
    await win.setPassword(PASSWORD);
    const code = await win.startHosting();
    assert.match(code, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    assert.equal(await win.text('#status-text'), 'Hosting Active');
    assert.equal(await win.text('#active-list'), `${TITLE} VelarinSession`);

    // The collaborator opens the address the window tells it to open.
    const url = await win.text('#connect-url');
    assert.equal(url, `https://localhost:${ENDPOINT_PORT}/`);
    const page = await joinOnPage(browser, url, code, PASSWORD);
    const { clientId } = await seen(page);
    const name = `Remote ${clientId.slice(0, 8)}`;
    assert.equal(await win.requestName(), name);
    assert.equal(await win.text('#request-windows'), `• ${TITLE} (VelarinSession)`);
    await win.answer('Full Control');
    assert.deepEqual(await win.cards(), [{ name, level: 'Full Control', driver: true }]);

    // The window is still: a collaborator taking regions is sent its picture and then only what changes.
    await until(page, () => window.velarinCollaborator.permission === 'interact'
      && window.velarinCollaborator.framesShown >= 1, null, 'admission and frames', 30000);
    const streaming = await seen(page);
    assert.deepEqual([streaming.state, streaming.width, streaming.height, streaming.malformed],
      ['streaming', WIDTH, HEIGHT, 0]);
    // Keys go where the desktop's focus is, and the host's own window has it: click into the shared window first.
    await page.click('#screen');
    await xclient.waitFor(/^press 1 /, 'the click in the shared window');
    await page.keyboard.press('KeyQ');
    await xclient.waitFor(/^key_press q /, 'the key in the shared window');
    await win.shoot(join(OUT, 'host-app-full-control.png'));

    await win.pressOnCard(name, 'Mix');
    await until(page, () => window.velarinCollaborator.permission === 'mix_control', null, 'the lower level');
    assert.deepEqual(await win.cards(), [{ name, level: 'Mix Control', driver: false }]);

    await win.stopHosting();
    await until(page, () => window.velarinCollaborator.state === 'ended', null, 'the end of the session');
    assert.equal((await seen(page)).sentence, 'The host ended the session.');
    assert.equal(await win.text('#status-text'), 'Ready to Host');
    assert.deepEqual(page.errors, []);
  } finally {
    await win.close();
  }
});
