// The collaborator page in headless Chromium against the real velarin-signal over TLS, with a second
// page playing the host by hand: joining, negotiating, frames and sound, input at every picture size
// and in full screen, touch, window switching, volume and mute, and the link strip.
//   node page_session.mjs VELARIN_SIGNAL_BINARY
// Must run inside a loopback-only network namespace (scripts/with-services).

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { launchChromium, runChecks, until } from '../../../../tests/support/browser/harness.mjs';
import {
  step, startSignal, sessionPasswordHash, newHost, newCollaborator, join as joinWith, chunkPackets, audioPacket,
  sendFrame,
} from './support.mjs';

const signalBinary = process.argv[2];
assert.ok(signalBinary, 'usage: node page_session.mjs VELARIN_SIGNAL_BINARY');

const work = mkdtempSync(join(tmpdir(), 'velarin-page-'));
const cleanups = [() => rmSync(work, { recursive: true, force: true })];

const hookOf = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.velarinCollaborator)));
const inputsOf = async (host) => (await host.evaluate(() => window.hostLog.relays)).filter((p) => p.type === 'input');

// Where window pixel (wx, wy) of a fw×fh window is on screen when the picture fits the stage box: the
// picture is centred at the largest scale that fits.
async function fittedPoint(page, fw, fh, wx, wy) {
  // After a resize the picture follows one layout pass later.
  await until(page, ([w, h]) => {
    const box = document.getElementById('stage').getBoundingClientRect();
    const shown = document.getElementById('screen').getBoundingClientRect();
    return Math.abs(shown.width - w * Math.min(box.width / w, box.height / h)) < 0.5;
  }, [fw, fh], `the picture to fit ${fw}x${fh}`);
  const box = await page.locator('#stage').boundingBox();
  const scale = Math.min(box.width / fw, box.height / fh);
  return { x: box.x + (box.width - fw * scale) / 2 + wx * scale, y: box.y + (box.height - fh * scale) / 2 + wy * scale };
}

async function clickLandsAt(page, host, at, want, what) {
  const before = (await inputsOf(host)).length;
  await page.mouse.click(at.x, at.y);
  await until(host, (n) => window.hostLog.relays.filter((p) => p.type === 'input').length >= n + 2, before,
    `the click (${what})`);
  const down = (await inputsOf(host)).slice(before).find((p) => p.event.type === 'mouse_down').event;
  assert.ok(Math.abs(down.x - want.x) <= 1.5 && Math.abs(down.y - want.y) <= 1.5,
    `${what}: window pixel ${want.x},${want.y} arrived as ${down.x},${down.y}`);
}

async function main() {
  const { origin } = await startSignal(signalBinary, work, cleanups);
  const context = await launchChromium(join(work, 'profile'));
  cleanups.unshift(() => context.close());
  const errors = [];

  step('the host registers a password-protected session');
  const { page: host, sessionId } = await newHost(context, origin, { passwordHash: sessionPasswordHash('open sesame') });

  step('the page loads from velarin-signal with no outside requests');
  const requests = [];
  context.on('request', (r) => requests.push(r.url()));
  const page = await newCollaborator(context, origin, errors);
  assert.ok(requests.every((u) => u.startsWith(origin)), `outside request: ${requests}`);

  step('a malformed code and a wrong password are refused in words');
  await joinWith(page, 'not-a-code');
  assert.match(await page.textContent('#join-error'), /^That is not a session code\./);
  await joinWith(page, sessionId.toUpperCase(), 'wrong');
  await until(page, () => window.velarinCollaborator.state === 'failed', null, 'the wrong-password error');
  assert.equal(await page.textContent('#join-error'), 'That password is not right. Check it with the host and try again.');
  assert.equal(await page.textContent('#live'), await page.textContent('#join-error'), 'said to screen readers too');

  step('the right password joins; the host is told');
  await joinWith(page, sessionId.toUpperCase(), 'open sesame');
  await until(page, () => window.velarinCollaborator.state === 'waiting', null, 'the join');
  await until(host, () => window.hostLog.peerId, null, 'peer_joined');
  assert.equal(await host.evaluate(() => window.hostLog.peerId), (await hookOf(page)).clientId);
  assert.equal(await page.textContent('#state-line'), 'Waiting for the host to let you in…');

  step('admission: level and driver shown; a wrongly spelled payload is ignored');
  await host.evaluate(() => {
    window.hostRelay({ permission: 'interact', type: 'PermissionGranted' });
    window.hostRelay({ is_driver: true, type: 'DriverStatus' });
    window.hostRelay({ sdp: 'x', type: 'offer' });
  });
  await until(page, () => window.velarinCollaborator.isDriver, null, 'the driver notice');
  assert.equal((await hookOf(page)).unknownRelays, 1);

  step('offer, answer and trickled candidates open the channel');
  await host.evaluate(() => window.hostOffer());
  await until(page, () => window.velarinCollaborator.state === 'streaming', null, 'the channel to open', 20000);
  assert.equal(await page.textContent('#level'), 'Full Control');
  assert.equal(await page.isVisible('#driver'), true);
  assert.match(await page.textContent('#live'), /^You're in with Full Control: .* You are the driver\.$/);
  const relays = await host.evaluate(() => window.hostLog.relays);
  assert.equal(relays[0].type, 'Answer');
  assert.deepEqual(Object.keys(relays[0]), ['accepts', 'sdp', 'type']);
  const candidates = relays.filter((p) => p.type === 'IceCandidate');
  assert.ok(candidates.length > 0, 'the page trickled candidates');
  for (const c of candidates) assert.deepEqual(Object.keys(c), ['candidate', 'sdp_mid', 'sdp_mline_index', 'type']);

  step('frames are put together and shown; audio counted; garbage skipped; the strip turns amber on a loss');
  const jpeg = await host.evaluate(() => window.hostJpeg(400, 300));
  assert.ok(jpeg.length > 8192, `test image spans chunks (${jpeg.length} bytes)`);
  const f1 = chunkPackets(1, jpeg, 400, 300, 4242);
  const f2 = chunkPackets(2, jpeg, 400, 300, 4242);
  await host.evaluate((arrays) => window.hostSend(arrays),
    [f2[0], f1[0], audioPacket(0, 480), [7, 7, 7], ...f1.slice(1), audioPacket(480, 480)]);
  await until(page, () => window.velarinCollaborator.framesShown >= 1 && window.velarinCollaborator.audioBlocks >= 2,
    null, 'the frame to be shown');
  let hook = await hookOf(page);
  assert.equal(hook.framesComplete, 1);
  assert.equal(hook.framesDropped, 1);
  assert.equal(hook.malformed, 1);
  assert.equal(hook.lastFrameWidth, 400);
  assert.equal(hook.lastFrameHeight, 300);
  assert.equal(hook.windowId, '4242');
  assert.equal(hook.lastFirstSample, 480);
  assert.equal(hook.audioPlayed, 2, 'both blocks scheduled on the audio clock');
  assert.equal(hook.audioUnplayable, 0);
  const [r, g, b] = await page.evaluate(() => window.velarinCollaborator.pixelAt(20, 20));
  assert.ok(r > 200 && g < 60 && b < 60, `red corner shows as ${r},${g},${b}`);
  await until(page, () => document.getElementById('stats').classList.contains('strained'), null, 'the amber strip');
  assert.match(await page.textContent('#stats'),
    /^Link struggling · \d+ fps · jitter \d+ ms · round trip (\d+ ms|–) · picture (\d+\.\d s|–) old · audio buffer \d+ ms · dropped 1 · underruns \d+$/);

  step('input in window pixels at three picture sizes and in full screen, keys as host key codes');
  await page.setViewportSize({ width: 1280, height: 800 });
  await clickLandsAt(page, host, await fittedPoint(page, 400, 300, 100, 150), { x: 100, y: 150 }, 'fit, enlarged');
  await page.keyboard.press('KeyA');
  await page.keyboard.press('Shift+Digit1');
  await until(host, () => window.hostLog.relays.filter((p) => p.type === 'input' && p.event.type === 'key_up').length >= 3,
    null, 'key payloads');
  const inputs = await inputsOf(host);
  for (const p of inputs) assert.deepEqual(Object.keys(p), ['event', 'type']);
  const keys = inputs.filter((p) => p.event.type.startsWith('key_')).map((p) => p.event);
  assert.deepEqual(keys.find((e) => e.type === 'key_down' && e.key_code === 0)?.modifiers,
    { shift: false, control: false, alt: false, command: false });
  assert.ok(keys.some((e) => e.type === 'key_down' && e.key_code === 18 && e.modifiers.shift), 'Shift+1');

  await sendFrame(host, 3, 1600, 1000, 4242);
  await until(page, () => window.velarinCollaborator.lastFrameWidth === 1600 && window.velarinCollaborator.framesShown >= 2,
    null, 'the large frame');
  await page.setViewportSize({ width: 768, height: 1024 });
  await clickLandsAt(page, host, await fittedPoint(page, 1600, 1000, 1200, 250), { x: 1200, y: 250 }, 'fit, reduced');

  await page.setViewportSize({ width: 1280, height: 800 });
  await page.click('#actual-button');
  await until(page, () => document.getElementById('screen').getBoundingClientRect().width === 1600, null, '1:1');
  await page.evaluate(() => document.getElementById('stage').scrollTo(300, 200));
  const stageBox = await page.locator('#stage').boundingBox();
  await clickLandsAt(page, host, { x: stageBox.x + 700 - 300, y: stageBox.y + 450 - 200 }, { x: 700, y: 450 },
    '1:1, scrolled');
  await page.click('#fit-button');

  await page.click('#fullscreen-button');
  await until(page, () => window.velarinCollaborator.stageState().fullscreen, null, 'full screen');
  // The state is the document's at once; the button is redrawn when its change event has run.
  await until(page, () => document.getElementById('fullscreen-button').textContent === 'Exit full screen', null,
    'the button offering the way back');
  if (await page.evaluate(() => typeof navigator.keyboard?.lock === 'function')) {
    await until(page, () => window.velarinCollaborator.stageState().keyboardLocked, null, 'the keyboard lock');
    assert.equal(await page.isVisible('#fullscreen-hint'), true, 'the way out is shown');
  }
  await clickLandsAt(page, host, await fittedPoint(page, 1600, 1000, 400, 900), { x: 400, y: 900 }, 'full screen');
  await page.click('#fullscreen-button');
  await until(page, () => !window.velarinCollaborator.stageState().fullscreen, null, 'leaving full screen');

  step('a tap is a click and a drag moves, where the level allows input');
  const cdp = await context.newCDPSession(page);
  const from = await fittedPoint(page, 1600, 1000, 800, 500);
  const to = await fittedPoint(page, 1600, 1000, 800, 300);
  const before = (await inputsOf(host)).length;
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: from.x, y: from.y }] });
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: to.x, y: to.y }] });
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await until(host, (n) => window.hostLog.relays.filter((p) => p.type === 'input').length >= n + 3, before, 'the touch');
  const touched = (await inputsOf(host)).slice(before).map((p) => p.event);
  assert.deepEqual(touched.map((e) => e.type), ['mouse_down', 'mouse_move', 'mouse_up']);
  assert.ok(Math.abs(touched[0].x - 800) <= 1.5 && Math.abs(touched[0].y - 500) <= 1.5, `touch down ${touched[0].x},${touched[0].y}`);
  assert.ok(Math.abs(touched[2].y - 300) <= 1.5, `drag ended at ${touched[2].x},${touched[2].y}`);
  assert.equal(touched[0].button, 'left');

  step('a second window: one click switches');
  await sendFrame(host, 4, 200, 150, 77, 120);
  await until(page, () => window.velarinCollaborator.windowIds.length === 2, null, 'the second window');
  assert.equal(await page.locator('#window-tabs button').count(), 2);
  await page.click('#window-tabs button[data-window-id="77"]');
  await until(page, () => window.velarinCollaborator.lastFrameWidth === 200, null, 'the switch');
  assert.equal((await hookOf(page)).windowId, '77');
  assert.equal(await page.getAttribute('#window-tabs button[data-window-id="77"]', 'aria-pressed'), 'true');
  await page.click('#window-tabs button[data-window-id="4242"]');
  await until(page, () => window.velarinCollaborator.lastFrameWidth === 1600, null, 'the switch back');

  step('volume and mute act on what leaves the audio graph');
  assert.equal((await page.evaluate(() => window.velarinCollaborator.audioState())).running, true,
    'the Join click started sound');
  await host.evaluate(() => window.hostTone(0.2)); // RMS 0.141
  await until(page, () => window.velarinCollaborator.outputLevel() > 0.12, null, 'the tone at full volume');
  await page.locator('#volume').fill('50');
  await until(page, () => { const l = window.velarinCollaborator.outputLevel(); return l > 0.06 && l < 0.08; }, null,
    'the tone at half volume');
  await page.click('#mute-button');
  await until(page, () => window.velarinCollaborator.outputLevel() < 0.002, null, 'silence when muted');
  assert.equal(await page.getAttribute('#mute-button', 'aria-pressed'), 'true');
  await page.click('#mute-button');
  await until(page, () => window.velarinCollaborator.outputLevel() > 0.06, null, 'sound after unmuting');
  const sound = await page.evaluate(() => window.velarinCollaborator.audioState());
  assert.ok(sound.bufferMs > 0 && sound.targetMs >= 20, `buffer ${sound.bufferMs} ms of ${sound.targetMs} ms`);
  await host.evaluate(() => window.hostTone(0));

  step('view only: nothing reaches the host, and the change is said');
  await host.evaluate(() => window.hostRelay({ permission: 'observe', type: 'PermissionChanged' }));
  await until(page, () => window.velarinCollaborator.permission === 'observe', null, 'the level change');
  assert.equal(await page.textContent('#live'), 'The host changed your access to View Only.');
  assert.equal(await page.textContent('#level'), 'View Only');
  const heardBefore = (await inputsOf(host)).length;
  const box = await page.locator('#screen').boundingBox();
  await page.mouse.click(box.x + 10, box.y + 10);
  await page.keyboard.press('KeyB');
  // The sentinel: back at Full Control, one key press. The host hears the page's input in the order it
  // was sent, so whatever the click and the B had sent is in before it.
  await host.evaluate(() => window.hostRelay({ permission: 'interact', type: 'PermissionChanged' }));
  await until(page, () => window.velarinCollaborator.permission === 'interact', null, 'Full Control again');
  await page.keyboard.press('KeyC');
  await until(host, (n) => window.hostLog.relays.filter((p) => p.type === 'input').slice(n)
    .some((p) => p.event.type === 'key_up'), heardBefore, 'the sentinel key');
  assert.deepEqual((await inputsOf(host)).slice(heardBefore).map((p) => p.event.type), ['key_down', 'key_up'],
    'only the sentinel reached the host');

  step('refusal ends the session on the page, in words');
  await host.evaluate(() => {
    window.hostRelay({ type: 'PermissionDenied' });
    window.hostKick('Connection denied by host');
  });
  await until(page, () => window.velarinCollaborator.state === 'refused', null, 'the refusal');
  assert.equal(await page.textContent('#join-error'), 'The host did not let you in.');
  hook = await hookOf(page);
  assert.equal(hook.channelOpen, false);
  assert.deepEqual(errors, [], 'no page errors');
  console.log('ok: collaborator page joined, streamed, sized, switched, played and controlled through velarin-signal');
}

await runChecks(main, cleanups);
