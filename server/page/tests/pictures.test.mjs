import { test } from 'node:test';
import assert from 'node:assert/strict';
import { WindowPictures, mootCount } from '../pictures.mjs';

// A JPEG stands for an image of the size it names; a first byte of 0xff cannot be decoded. Decoding
// finishes on a later turn, as the browser's does, so updates taken together queue behind the first.
const jpeg = (width, height, bad = false) => ({ width, height, bad });
const decode = (j) => new Promise((resolve, reject) => setImmediate(() =>
  (j.bad ? reject(new Error('bad JPEG')) : resolve({ width: j.width, height: j.height, close() {} }))));

function fixture() {
  const draws = [];
  const applied = [];
  const makeCanvas = (width, height) => ({
    width, height, getContext: () => ({ drawImage: (image, x, y, w, h) => draws.push([x, y, w ?? image.width, h ?? image.height]) }),
  });
  const pictures = new WindowPictures({ decode, makeCanvas, onApplied: (id, u) => applied.push(`${id}:${u.sequence}`) });
  return { pictures, draws, applied };
}

const whole = (sequence, windowId = '7', width = 640, height = 360) =>
  ({ kind: 'whole', windowId, sequence, width, height, jpeg: jpeg(width, height) });
const pass = (sequence, baseSequence, regions, windowId = '7') => ({
  kind: 'pass', windowId, sequence, baseSequence, windowWidth: 640, windowHeight: 360,
  regions: regions.map(([x, y, w, h, bad]) => ({ x, y, width: w, height: h, jpeg: jpeg(w, h, bad) })),
});
// Enough turns for every queued decode to finish, however slow the machine (decodes take one turn each).
const settle = async () => {
  for (let i = 0; i < 50; i++) await new Promise((resolve) => setImmediate(resolve));
};

test('a whole frame waiting makes the updates queued before it moot', () => {
  const k = (kinds) => mootCount(kinds.map((kind) => ({ kind })));
  assert.equal(k([]), 0);
  assert.equal(k(['pass', 'pass']), 0);
  assert.equal(k(['whole', 'pass']), 0);
  assert.equal(k(['pass', 'whole', 'pass']), 1);
  assert.equal(k(['whole', 'pass', 'whole', 'pass', 'pass']), 2);
});

test('passes are drawn onto the picture they were made for, in order, the newest whole frame winning', async () => {
  const { pictures, draws, applied } = fixture();
  pictures.take(whole(1));
  pictures.take(pass(2, 1, [[0, 0, 64, 64]])); // moot: a whole frame follows
  pictures.take(whole(3));
  pictures.take(pass(4, 3, [[64, 0, 64, 64], [128, 64, 64, 128]]));
  pictures.take(pass(6, 5, [[0, 0, 64, 64]])); // made for a picture this page never held
  await settle();
  assert.deepEqual(applied, ['7:1', '7:3', '7:4']);
  assert.deepEqual(draws, [[0, 0, 640, 360], [0, 0, 640, 360], [64, 0, 64, 64], [128, 64, 64, 128]]);
  assert.deepEqual([pictures.skipped, pictures.refused], [1, 1]);
  assert.equal(pictures.picture('7').sequence, 4);
  assert.equal(pictures.picture('8'), null);
});

test('a pass with a region that cannot be decoded draws nothing, and nothing fits until a whole frame', async () => {
  const { pictures, draws, applied } = fixture();
  pictures.take(whole(1));
  await settle();
  pictures.take(pass(2, 1, [[0, 0, 64, 64], [64, 0, 64, 64, true]]));
  await settle();
  pictures.take(pass(3, 2, [[0, 0, 64, 64]]));
  await settle();
  assert.deepEqual([draws.length, pictures.decodeErrors, pictures.refused], [1, 1, 1]);
  pictures.take(whole(4));
  pictures.take(pass(5, 4, [[0, 0, 64, 64]]));
  await settle();
  assert.deepEqual(applied, ['7:1', '7:4', '7:5']);
});

test('a new link keeps the pictures on show but lets no pass onto them before its first whole frame', async () => {
  const { pictures, applied } = fixture();
  pictures.take(whole(9));
  pictures.take(whole(9, '8'));
  await settle();
  pictures.newLink();
  pictures.take(pass(10, 9, [[0, 0, 64, 64]]));
  await settle();
  assert.equal(pictures.refused, 1);
  assert.equal(pictures.picture('8').width, 640);
  pictures.take(whole(0));
  pictures.take(pass(1, 0, [[0, 0, 64, 64]]));
  await settle();
  assert.deepEqual(applied, ['7:9', '8:9', '7:0', '7:1']);
  pictures.forget();
  assert.equal(pictures.picture('7'), null);
});

test("a new link's first whole frame is drawn though it came while the old link's frame was decoding", async () => {
  const { pictures, applied } = fixture();
  pictures.take(whole(9));
  pictures.newLink(); // frame 9 still decoding
  pictures.take(whole(0));
  await settle();
  assert.deepEqual(applied, ['7:0']);
  assert.equal(pictures.picture('7').sequence, 0);
});
