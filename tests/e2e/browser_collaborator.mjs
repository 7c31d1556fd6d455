// Headless Chromium as a collaborator of the real host: the collaborator page, served by velarin-signal,
// joins a password-protected session of velarin-demo-host sharing a test X client window; Chromium's own
// WebRTC answers the host's offer relayed through velarin-signal, the page shows the window's frames, and
// a click and a key typed on the page land in the shared window. Its data channel closed, the page asks
// the host for a fresh link and the window's frames come back, with no new connection request at the host. The session view's screenshot is saved under the build tree.
//   node browser_collaborator.mjs SIGNAL_BINARY DEMO_HOST_BINARY XCLIENT_BINARY [SCREENSHOT_DIR]
// Needs X, PulseAudio and a loopback-only network namespace (scripts/with-services).

import { mkdirSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { launchChromium, openPage, runChecks, until } from '../support/browser/harness.mjs';
import { makeCerts, startProcess, startSignal, stopAll, workDir } from '../support/app/services.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../..');
const [signalBinary, hostBinary, xclientBinary, shotsArg] = process.argv.slice(2);
assert.ok(signalBinary && hostBinary && xclientBinary,
  'usage: node browser_collaborator.mjs SIGNAL_BINARY DEMO_HOST_BINARY XCLIENT_BINARY [SCREENSHOT_DIR]');
const shots = shotsArg ?? join(process.env.VELARIN_BUILD_DIR ?? join(repo, 'build'), 'collaborator-shots');

const WIDTH = 320;
const HEIGHT = 240;
const PASSWORD = 'late night take 3';
const work = workDir('velarin-browser-e2e-');
const cleanups = [stopAll];
const step = (text) => console.log(`-- ${text}`);

// The colour the test X client draws at (x, y).
const pattern = (x, y) => [x & 0xff, y & 0xff, 0x40 + (x >> 8) + (y >> 8) * 16];

async function main() {
  makeCerts(repo, work);
  const { port } = await startSignal(signalBinary, work, { pageDir: join(repo, 'server/page') });
  const origin = `https://localhost:${port}`;

  step('a window to share and a host sharing it with a password');
  const xclient = startProcess('velarin-test-xclient', xclientBinary,
    ['--class', 'VelarinBrowserE2e', '--title', 'Shared window', '--size', `${WIDTH}x${HEIGHT}`, '--position', '40,30']);
  await xclient.waitFor(/^window /, 'window');
  const host = startProcess('velarin-demo-host', hostBinary, ['--endpoint', `wss://localhost:${port}/ws`,
    '--ca', join(work, 'ca.pem'), '--window-class', 'VelarinBrowserE2e', '--password', PASSWORD,
    '--grant', 'interact', '--ice', 'stun:127.0.0.1:3478', '--seconds', '120']);
  const code = (await host.waitFor(/^Session code: /, 'session code', 30000)).split(' ').pop();

  const context = await launchChromium(join(work, 'profile'));

  cleanups.unshift(() => context.close());
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));

  step('the page joins with the password and is admitted with full control');
  await openPage(page, `${origin}/`);
  await until(page, () => window.velarinCollaborator?.state === 'idle', null, 'the page to start');
  // Lets Chromium gather loopback candidates.
  await page.evaluate(() => navigator.mediaDevices.getUserMedia({ audio: true }).then(() => true));
  await page.fill('#session-code', code);
  await page.fill('#session-password', PASSWORD);
  await page.click('#join-button');
  await until(page, () => window.velarinCollaborator.permission === 'interact', null, 'admission');

  step("Chromium answers the host's offer and the window's frames are shown");
  // The window is still: a collaborator taking regions is sent its picture and then only what changes.
  await until(page, () => window.velarinCollaborator.channelOpen && window.velarinCollaborator.framesShown >= 1,
    null, 'frames of the shared window', 30000);
  const hook = await page.evaluate(() => ({ ...window.velarinCollaborator }));
  assert.equal(hook.lastFrameWidth, WIDTH);
  assert.equal(hook.lastFrameHeight, HEIGHT);
  assert.equal(hook.malformed, 0);
  await host.waitFor(/Received SDP answer from /, 'answer from the page');
  // The canvas holds the frame at its own size: sample the pattern away from the edges.
  const samples = [[16, 16], [100, 40], [200, 120], [300, 220], [64, 200]];
  for (const [x, y] of samples) {
    const got = await page.evaluate(([px, py]) => window.velarinCollaborator.pixelAt(px, py), [x, y]);
    const want = pattern(x, y);
    for (let c = 0; c < 3; c++) {
      assert.ok(Math.abs(got[c] - want[c]) <= 24, `pixel ${x},${y} shows ${got.slice(0, 3)}, drawn ${want}`);
    }
  }

  step('a click and a key on the page land in the shared window');
  const box = await page.locator('#screen').boundingBox();
  await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.25);
  const press = await xclient.waitFor(/^press 1 /, 'button press in the window');
  const [px, py] = press.split(' ').slice(2, 4).map(Number);
  assert.ok(Math.abs(px - WIDTH / 4) <= 2 && Math.abs(py - HEIGHT / 4) <= 2, `click landed at ${px},${py}`);
  await xclient.waitFor(/^release 1 /, 'button release in the window');
  await page.keyboard.press('KeyA');
  await xclient.waitFor(/^key_press a /, 'key press in the window');
  await xclient.waitFor(/^key_release a /, 'key release in the window');

  step('the session view, as a musician sees it');
  await page.setViewportSize({ width: 1280, height: 800 });
  await until(page, () => window.velarinCollaborator.linkStrained === false, null, 'a calm link strip');
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, 'session-view.png') });

  step('the data channel closed: the page says so, asks for a fresh link and the frames come back');
  // Counted before the loss: the new link's first frame may be on show by the time the page says it
  // streams again, and the window keeps still, so nothing else would follow it.
  const before = await page.evaluate(() => ({ ...window.velarinCollaborator }));
  const lostAt = Date.now();
  await page.evaluate(() => window.velarinCollaborator.closeChannel());
  await until(page, () => window.velarinCollaborator.state === 'reconnecting', null, 'reconnecting');
  await until(page, () => window.velarinCollaborator.state === 'streaming', null, 'streaming again', 5000);
  console.log(`   streaming again after ${Date.now() - lostAt} ms`);
  await until(page, (n) => window.velarinCollaborator.framesShown >= n + 1, before.framesShown,
    'the picture after the rejoin', 8000);
  const back = await page.evaluate(() => ({ ...window.velarinCollaborator }));
  assert.ok(back.framesComplete > before.framesComplete, 'a whole frame first on the new link, as for a newcomer');
  assert.equal(back.passesRefused, before.passesRefused, 'no pass before it');
  // Live again, not only caught up: what is drawn now reaches the page.
  xclient.child.stdin.write('rect 120 100 48 32 ff0000\n');
  await xclient.waitFor(/^drew$/, 'the drawing');
  await until(page, () => {
    const [r, g, b] = window.velarinCollaborator.pixelAt(144, 116);
    return r > 200 && g < 60 && b < 60;
  }, null, 'the drawing after the rejoin', 30000);
  const after = await page.evaluate(() => ({ ...window.velarinCollaborator }));
  assert.equal(after.rejoins, 1);
  assert.equal(after.offerRequests, 1);
  assert.equal(after.clientId, before.clientId, 'the same client');
  assert.equal(after.permission, 'interact', 'at the level it had');
  assert.equal(host.lines.filter((l) => /Peer joined \(pending approval\)/.test(l)).length, 1, 'joined once');
  assert.equal(host.lines.filter((l) => /Received SDP answer from /.test(l)).length, 2, 'answered twice');

  assert.deepEqual(errors, [], 'no page errors');
  console.log('ok: Chromium joined the host through velarin-signal, showed its window, typed into it and came back');
}

await runChecks(main, cleanups);
