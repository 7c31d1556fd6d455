// The collaborator page's link strip and driver badge tell the truth, in headless Chromium against the
// real velarin-signal with a host played by hand: an idle window on a perfect link is never amber; two
// windows show the shown one's rate; lost and late frames turn the strip amber; the round trip comes
// from the media link; the driver badge goes when the host names someone else. Screenshots of the strip
// (idle window, struggling link) land in the build tree.
//   node page_link_strip.mjs VELARIN_SIGNAL_BINARY [SCREENSHOT_DIR]
// Must run inside a loopback-only network namespace (scripts/with-services).

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { launchChromium, runChecks, until } from '../../../../tests/support/browser/harness.mjs';
import { step, startSignal, shotDir, newHost, newCollaborator, joinAndStream, chunkPackets } from './support.mjs';
import { DRIVER_SENTENCE, NOT_DRIVER_SENTENCE } from '../../wording.mjs';

const [signalBinary, shotsArg] = process.argv.slice(2);
assert.ok(signalBinary, 'usage: node page_link_strip.mjs VELARIN_SIGNAL_BINARY [SCREENSHOT_DIR]');
const shots = shotDir(shotsArg);

const work = mkdtempSync(join(tmpdir(), 'velarin-page-strip-'));
const cleanups = [() => rmSync(work, { recursive: true, force: true })];

// Runs in the host page: sends a window's one-chunk frames at `fps`, each stamped as it is sent (or
// `lateBy` ms earlier), until stopped.
function hostStreams() {
  let sequence = 1000;
  const packet = (jpeg, windowId, width, height, sentAt) => {
    const m = new Uint8Array(37 + jpeg.length);
    const v = new DataView(m.buffer);
    m[0] = 1;
    v.setUint32(1, sequence++);
    v.setUint16(5, 1);
    v.setUint16(7, 0);
    v.setUint32(9, width);
    v.setUint32(13, height);
    v.setUint32(17, jpeg.length);
    v.setBigUint64(21, BigInt(windowId));
    v.setBigUint64(29, BigInt(sentAt));
    m.set(jpeg, 37);
    return Array.from(m);
  };
  const timers = new Map();
  window.hostStream = (windowId, jpeg, fps, width, height) => {
    clearInterval(timers.get(windowId));
    if (fps > 0) {
      timers.set(windowId, setInterval(() => window.hostSend([packet(jpeg, windowId, width, height, Date.now())]),
        1000 / fps));
    }
  };
  window.hostLateFrames = (windowId, jpeg, width, height, count, lateBy) => {
    for (let i = 0; i < count; i++) window.hostSend([packet(jpeg, windowId, width, height, Date.now() - lateBy)]);
  };
}

async function main() {
  const { origin } = await startSignal(signalBinary, work, cleanups);
  const context = await launchChromium(join(work, 'profile'));
  cleanups.unshift(() => context.close());
  const errors = [];
  const { page: host, sessionId } = await newHost(context, origin);
  const page = await newCollaborator(context, origin, errors);
  await page.setViewportSize({ width: 1100, height: 700 });
  await joinAndStream(page, host, sessionId, 'interact');
  await host.evaluate(hostStreams);
  const small = await host.evaluate(() => window.hostJpeg(320, 200, 40, 4));
  assert.ok(small.length <= 8192, `one chunk per frame (${small.length} bytes)`);
  const strip = page.locator('#stats');
  const hook = () => page.evaluate(() => JSON.parse(JSON.stringify(window.velarinCollaborator)));

  step('an idle window (a picture a second) on a perfect link is never amber');
  await host.evaluate(([j]) => window.hostStream(1, j, 1, 320, 200), [small]);
  await until(page, () => window.velarinCollaborator.framesShown >= 2, null, 'the idle window');
  for (let i = 0; i < 16; i++) {
    await page.waitForTimeout(250);
    assert.equal(await strip.getAttribute('class'), 'stats', `idle, sample ${i}: ${await strip.textContent()}`);
  }
  const idle = await strip.textContent();
  assert.match(idle, /^1 fps · jitter \d+ ms · round trip \d+ ms · picture [01]\.\d s old · audio buffer \d+ ms · dropped 0 · underruns 0$/);
  assert.ok((await hook()).roundTripMs < 100, 'the loopback round trip');
  await page.screenshot({ path: join(shots, 'link-strip-idle.png') });

  step('two windows at 30 fps: the strip shows the shown one\'s rate');
  await host.evaluate(([j]) => { window.hostStream(1, j, 30, 320, 200); window.hostStream(2, j, 30, 320, 200); }, [small]);
  await until(page, () => window.velarinCollaborator.windowIds.length === 2, null, 'the second window');
  await page.waitForTimeout(1500);
  let fps = (await hook()).linkFps;
  assert.ok(fps >= 15 && fps <= 34, `the shown window's rate, not both: ${fps}`);
  await page.click('#window-tabs button[data-window-id="2"]');
  await page.waitForTimeout(1200);
  fps = (await hook()).linkFps;
  assert.ok(fps >= 15 && fps <= 34, `after the switch: ${fps}`);
  await host.evaluate(() => { window.hostStream(1, null, 0); window.hostStream(2, null, 0); });

  step('late frames and lost frames turn the strip amber');
  await host.evaluate(([j]) => window.hostLateFrames(2, j, 320, 200, 3, 600), [small]);
  await until(page, () => window.velarinCollaborator.linkLateRecent > 0 && window.velarinCollaborator.linkStrained,
    null, 'amber for late frames');
  const big = await host.evaluate(() => window.hostJpeg(640, 480));
  await host.evaluate((arrays) => window.hostSend(arrays), chunkPackets(5, big, 640, 480, 2).slice(1)); // no first chunk
  await until(page, () => window.velarinCollaborator.framesDropped >= 1, null, 'the lost frame');
  await until(page, () => /dropped [1-9]/.test(document.getElementById('stats').textContent), null, 'the strip');
  assert.match(await strip.textContent(), /^Link struggling · /);
  await page.screenshot({ path: join(shots, 'link-strip-struggling.png') });

  step('the driver badge follows the driver');
  await host.evaluate(() => window.hostRelay({ is_driver: true, type: 'DriverStatus' }));
  await until(page, () => !document.getElementById('driver').hidden, null, 'the badge');
  assert.equal(await page.textContent('#live'), DRIVER_SENTENCE);
  await host.evaluate(() => window.hostRelay({ is_driver: false, type: 'DriverStatus' }));
  await until(page, () => document.getElementById('driver').hidden, null, 'the badge to go');
  assert.equal(await page.textContent('#live'), NOT_DRIVER_SENTENCE);
  assert.equal((await hook()).isDriver, false);

  assert.deepEqual(errors, [], 'no page errors');
  console.log('ok: the link strip and the driver badge tell the truth');
}

await runChecks(main, cleanups);
