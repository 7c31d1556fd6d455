// Changed regions, acknowledgements and the direct input channel, in headless Chromium against the real
// velarin-signal with a host played by hand: the answer asks for regions and acks; a pass of regions is
// drawn onto the whole frame it was made for and nowhere else; a pass made for another picture changes
// nothing; every update drawn is acknowledged on the "input" channel; input goes on that channel, not
// through the server. A screenshot of the composed picture lands in the build tree.
//   node page_regions.mjs VELARIN_SIGNAL_BINARY [SCREENSHOT_DIR]
// Must run inside a loopback-only network namespace (scripts/with-services).

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { launchChromium, runChecks, until } from '../../../../tests/support/browser/harness.mjs';
import { step, startSignal, shotDir, newHost, newCollaborator, joinAndStream, chunkPackets } from './support.mjs';

const [signalBinary, shotsArg] = process.argv.slice(2);
assert.ok(signalBinary, 'usage: node page_regions.mjs VELARIN_SIGNAL_BINARY [SCREENSHOT_DIR]');
const shots = shotDir(shotsArg);

const work = mkdtempSync(join(tmpdir(), 'velarin-page-regions-'));
const cleanups = [() => rmSync(work, { recursive: true, force: true })];

const WINDOW = 5;
const [W, H] = [640, 360];

// Runs in the host page: JPEGs of one colour, and passes of regions cut into chunks as the host cuts them.
function hostRegions() {
  window.hostSolidJpeg = async (width, height, colour) => {
    const canvas = new OffscreenCanvas(width, height);
    const g = canvas.getContext('2d');
    g.fillStyle = colour;
    g.fillRect(0, 0, width, height);
    const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.95 });
    return Array.from(new Uint8Array(await blob.arrayBuffer()));
  };
  // regions: [{ x, y, width, height, colour }]
  window.hostPass = async (sequence, baseSequence, windowId, windowWidth, windowHeight, regions) => {
    const out = [];
    for (const [regionIndex, r] of regions.entries()) {
      const jpeg = await window.hostSolidJpeg(r.width, r.height, r.colour);
      const count = Math.ceil(jpeg.length / 8192);
      for (let index = 0; index < count; index++) {
        const slice = jpeg.slice(index * 8192, (index + 1) * 8192);
        const m = new Uint8Array(61 + slice.length);
        const v = new DataView(m.buffer);
        m[0] = 3;
        v.setUint32(1, sequence);
        v.setUint16(5, count);
        v.setUint16(7, index);
        v.setUint32(9, windowWidth);
        v.setUint32(13, windowHeight);
        v.setUint32(17, jpeg.length);
        v.setBigUint64(21, BigInt(windowId));
        v.setBigUint64(29, BigInt(Date.now()));
        v.setUint32(37, baseSequence);
        v.setUint16(41, regionIndex);
        v.setUint16(43, regions.length);
        v.setUint32(45, r.x);
        v.setUint32(49, r.y);
        v.setUint32(53, r.width);
        v.setUint32(57, r.height);
        m.set(slice, 61);
        out.push(Array.from(m));
      }
    }
    window.hostSend(out);
  };
}

const near = (pixel, rgb) => rgb.every((c, i) => Math.abs(pixel[i] - c) <= 12);

async function main() {
  const { origin } = await startSignal(signalBinary, work, cleanups);
  const context = await launchChromium(join(work, 'profile'));
  cleanups.unshift(() => context.close());
  const errors = [];
  const { page: host, sessionId } = await newHost(context, origin);
  const page = await newCollaborator(context, origin, errors);
  await page.setViewportSize({ width: 1000, height: 700 });
  await joinAndStream(page, host, sessionId, 'interact', '', true);
  await host.evaluate(hostRegions);
  const acks = () => host.evaluate(() => window.hostLog.inputMessages.filter((m) => m.includes('"Ack"')));
  const pixel = (x, y) => page.evaluate(([px, py]) => window.velarinCollaborator.pixelAt(px, py), [x, y]);

  step('the answer asks for regions and acknowledgements');
  const answer = (await host.evaluate(() => window.hostLog.relays)).find((p) => p.type === 'Answer');
  assert.deepEqual(answer.accepts, ['regions', 'acks', 'pcm16']);

  step('a whole frame is drawn and acknowledged on the input channel');
  const grey = await host.evaluate(([w, h]) => window.hostSolidJpeg(w, h, '#808080'), [W, H]);
  await host.evaluate((arrays) => window.hostSend(arrays), chunkPackets(1, grey, W, H, WINDOW));
  await until(page, () => window.velarinCollaborator.updatesApplied >= 1, null, 'the whole frame');
  await until(host, () => window.hostLog.inputMessages.length >= 1, null, 'the first acknowledgement');
  assert.deepEqual(await acks(), ['{"sequence":1,"type":"Ack"}']);
  assert.ok(near(await pixel(100, 100), [128, 128, 128]), `grey: ${await pixel(100, 100)}`);

  step('a pass of two regions lands where it says, and nowhere else');
  await host.evaluate((args) => window.hostPass(...args), [2, 1, WINDOW, W, H, [
    { x: 64, y: 64, width: 64, height: 64, colour: '#ff0000' },
    { x: 256, y: 128, width: 128, height: 64, colour: '#0000ff' },
  ]]);
  await until(page, () => window.velarinCollaborator.updatesApplied >= 2, null, 'the pass');
  const looks = [[96, 96, [255, 0, 0]], [320, 160, [0, 0, 255]], [20, 20, [128, 128, 128]],
    [200, 96, [128, 128, 128]], [600, 300, [128, 128, 128]]];
  for (const [x, y, rgb] of looks) assert.ok(near(await pixel(x, y), rgb), `(${x}, ${y}): ${await pixel(x, y)}`);
  await until(host, () => window.hostLog.inputMessages.length >= 2, null, 'the second acknowledgement');
  await page.screenshot({ path: join(shots, 'regions-composed.png') });

  step('a pass made for a picture this page does not hold changes nothing and is not acknowledged');
  await host.evaluate((args) => window.hostPass(...args), [3, 1, WINDOW, W, H, [
    { x: 0, y: 0, width: 64, height: 64, colour: '#00ff00' }]]);
  await until(page, () => window.velarinCollaborator.passesRefused >= 1, null, 'the refusal');
  assert.ok(near(await pixel(20, 20), [128, 128, 128]), `untouched: ${await pixel(20, 20)}`);
  assert.deepEqual(await acks(), ['{"sequence":1,"type":"Ack"}', '{"sequence":2,"type":"Ack"}']);

  step('input goes on the direct channel, not through the server');
  const relayedBefore = await host.evaluate(() => window.hostLog.relays.filter((p) => p.type === 'input').length);
  const box = await page.locator('#screen').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await until(host, () => window.hostLog.inputMessages.some((m) => m.includes('"mouse_down"')), null, 'the press');
  const direct = (await host.evaluate(() => window.hostLog.inputMessages))
    .filter((m) => !m.includes('"Ack"')).map((m) => JSON.parse(m));
  assert.ok(direct.every((m) => m.type === 'input' && typeof m.event?.type === 'string'), JSON.stringify(direct));
  assert.equal(await host.evaluate(() => window.hostLog.relays.filter((p) => p.type === 'input').length), relayedBefore);

  assert.deepEqual(errors, [], 'no page errors');
  console.log('ok: regions drawn where they belong, acknowledged, input on the direct channel');
}

await runChecks(main, cleanups);
