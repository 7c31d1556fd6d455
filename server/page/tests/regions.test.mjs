import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseRegion, initialRegionPass, pushRegionChunk, passApplies } from '../regions.mjs';

// A region chunk as the host writes it (README, "Region chunk").
function regionMessage(h, payload) {
  const m = new Uint8Array(61 + payload.length);
  const v = new DataView(m.buffer);
  m[0] = 3;
  v.setUint32(1, h.sequence ?? 40);
  v.setUint16(5, h.count ?? 1);
  v.setUint16(7, h.index ?? 0);
  v.setUint32(9, h.windowWidth ?? 1920);
  v.setUint32(13, h.windowHeight ?? 1080);
  v.setUint32(17, h.jpegSize ?? payload.length);
  v.setBigUint64(21, 0x1122334455667788n);
  v.setBigUint64(29, 1700000000123n);
  v.setUint32(37, h.baseSequence ?? 39);
  v.setUint16(41, h.regionIndex ?? 0);
  v.setUint16(43, h.regionCount ?? 1);
  v.setUint32(45, h.x ?? 64);
  v.setUint32(49, h.y ?? 128);
  v.setUint32(53, h.width ?? 64);
  v.setUint32(57, h.height ?? 64);
  m.set(payload, 61);
  return m;
}

// A region's JPEG cut as the host cuts it.
function regionMessages(h, size, fill) {
  const count = Math.ceil(size / 8192);
  const out = [];
  for (let index = 0; index < count; index++) {
    const n = Math.min(8192, size - index * 8192);
    out.push(regionMessage({ ...h, count, index, jpegSize: size }, new Uint8Array(n).fill(fill)));
  }
  return out;
}

test('a region chunk is read big-endian and placed in its window', () => {
  const p = parseRegion(regionMessage({ x: 0x40, y: 0x180, width: 0x80, height: 0x100 }, new Uint8Array(10)));
  assert.equal(p.kind, 'region');
  assert.deepEqual(
    [p.sequence, p.baseSequence, p.regionIndex, p.regionCount, p.x, p.y, p.width, p.height, p.windowWidth, p.windowHeight],
    [40, 39, 0, 1, 64, 384, 128, 256, 1920, 1080]);
  assert.equal(p.windowId, String(0x1122334455667788n));
  assert.equal(p.payload.length, 10);
});

test('malformed region chunks are described, never thrown', () => {
  const body = new Uint8Array(10);
  const cases = [
    ['not a region chunk', new Uint8Array([1, 2, 3]), 'not a region chunk'],
    ['shorter than its header', regionMessage({}, body).subarray(0, 60), 'region chunk shorter than its header'],
    ['chunk count disagrees with the size', regionMessage({ count: 2 }, body), 'chunk count does not match JPEG size'],
    ['payload shorter than stated', regionMessage({ jpegSize: 11 }, body), 'chunk payload length does not match JPEG size'],
    ['no regions', regionMessage({ regionCount: 0 }, body), 'region count is zero'],
    ['index past the count', regionMessage({ regionIndex: 1, regionCount: 1 }, body), 'region index not below region count'],
    ['an empty region', regionMessage({ width: 0 }, body), 'region is empty'],
    ['reaching past the right edge', regionMessage({ x: 1900, width: 64 }, body), 'region reaches outside the window'],
    ['reaching past the bottom', regionMessage({ y: 1070, height: 64 }, body), 'region reaches outside the window'],
  ];
  for (const [what, message, reason] of cases) {
    assert.deepEqual(parseRegion(message), { kind: 'malformed', reason }, what);
  }
});

function feed(messages, state = initialRegionPass()) {
  const passes = [];
  for (const m of messages) {
    const chunk = parseRegion(m);
    assert.equal(chunk.kind, 'region');
    const r = pushRegionChunk(state, chunk);
    state = r.state;
    if (r.pass) passes.push(r.pass);
  }
  return { state, passes };
}

test('a pass is whole once the last chunk of its last region came, its regions in order', () => {
  const first = regionMessages({ regionIndex: 0, regionCount: 2, x: 0, y: 0 }, 20000, 1);
  const second = regionMessages({ regionIndex: 1, regionCount: 2, x: 128, y: 64, width: 192 }, 100, 2);
  const { state, passes } = feed([...first, ...second]);
  assert.equal(passes.length, 1);
  const pass = passes[0];
  assert.deepEqual([pass.sequence, pass.baseSequence, pass.windowWidth, pass.windowHeight], [40, 39, 1920, 1080]);
  assert.deepEqual(pass.regions.map((r) => [r.x, r.y, r.width, r.height, r.jpeg.length, r.jpeg[0]]),
    [[0, 0, 64, 64, 20000, 1], [128, 64, 192, 64, 100, 2]]);
  assert.equal(state.complete, 1);
  assert.equal(state.dropped, 0);
});

test('a pass missing anything is lost whole, and the next one still comes through', () => {
  const region = (i, fill, extra = {}) => regionMessages({ regionIndex: i, regionCount: 2, ...extra }, 9000, fill);
  const next = [...region(0, 5, { sequence: 41, baseSequence: 40 }), ...region(1, 6, { sequence: 41, baseSequence: 40 })];
  const cases = [
    ['a region missing', [...region(0, 1).slice(0, 2)]],
    ['a chunk missing', [region(0, 1)[0], ...region(1, 2)]],
    ['regions out of order', [...region(1, 2), ...region(0, 1)]],
    ['a chunk repeated', [region(0, 1)[0], region(0, 1)[0]]],
    ['the base changes within the pass', [...region(0, 1), ...region(1, 2, { baseSequence: 12 })]],
    ['a region changes within its chunks', [region(0, 1)[0], region(0, 1, { x: 128 })[1]]],
  ];
  for (const [what, messages] of cases) {
    const { state, passes } = feed([...messages, ...next]);
    assert.equal(passes.length, 1, what);
    assert.equal(passes[0].sequence, 41, what);
    assert.equal(state.dropped, 1, what);
  }
});

test('a pass applies only onto the picture it was made for', () => {
  const pass = { baseSequence: 39, windowWidth: 1920, windowHeight: 1080 };
  assert.equal(passApplies({ sequence: 39, width: 1920, height: 1080 }, pass), true);
  assert.equal(passApplies({ sequence: 38, width: 1920, height: 1080 }, pass), false);
  assert.equal(passApplies({ sequence: 39, width: 1280, height: 720 }, pass), false);
  assert.equal(passApplies(null, pass), false);
});
