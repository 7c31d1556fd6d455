import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parsePacket, initialReassembly, pushChunk, MAX_JPEG_SIZE, CHUNK_PAYLOAD_SIZE } from '../media.mjs';
import { takesWindow, MAX_WINDOWS } from '../windows.mjs';
import { chunkMessage, frameMessages, jpegBytes } from './fixtures.mjs';

// A first chunk claiming a JPEG of `size` bytes, with the count that size needs (clamped to 16 bits).
const claiming = (size, sequence = 7) => chunkMessage(
  { sequence, jpegSize: size, count: Math.min(Math.ceil(size / CHUNK_PAYLOAD_SIZE), 65535) },
  new Uint8Array(Math.min(size, CHUNK_PAYLOAD_SIZE)));

test('a host that claims more than any picture is refused before a byte is kept', () => {
  const cases = [
    ['exactly the limit', claiming(MAX_JPEG_SIZE), 'video'],
    ['one byte beyond the limit', claiming(MAX_JPEG_SIZE + 1), 'JPEG size beyond the limit'],
    ['the most a count of 65535 can carry', claiming(65535 * CHUNK_PAYLOAD_SIZE), 'JPEG size beyond the limit'],
    ['the largest 32-bit size', claiming(0xffffffff), 'JPEG size beyond the limit'],
    ['65535 chunks for a small picture', chunkMessage({ jpegSize: 100, count: 65535 }, new Uint8Array(100)),
      'chunk count does not match JPEG size'],
  ];
  for (const [name, message, expected] of cases) {
    const p = parsePacket(message);
    assert.equal(p.kind === 'malformed' ? p.reason : p.kind, expected, name);
  }
});

test('a frame at the size limit is put together whole, chunk by chunk in place', () => {
  const jpeg = jpegBytes(MAX_JPEG_SIZE, 3);
  const messages = frameMessages(5, jpeg);
  assert.equal(messages.length, MAX_JPEG_SIZE / CHUNK_PAYLOAD_SIZE);
  let state = initialReassembly();
  let frame = null;
  for (const message of messages) {
    const step = pushChunk(state, parsePacket(message));
    state = step.state;
    frame = step.frame ?? frame;
  }
  assert.equal(frame.jpeg.length, MAX_JPEG_SIZE);
  assert.ok(frame.jpeg.every((b, i) => b === jpeg[i]), 'every byte where it belongs');
  assert.equal(state.complete, 1);
  assert.equal(state.parts.length, 0, 'nothing kept once the frame is out');
});

test('a stream that never finishes its frames keeps at most one of them', () => {
  let state = initialReassembly();
  for (let sequence = 0; sequence < 2000; sequence++) {
    state = pushChunk(state, parsePacket(claiming(MAX_JPEG_SIZE, sequence))).state;
  }
  assert.equal(state.parts.length, 1);
  assert.equal(state.dropped, 1999);
});

test('windows beyond the limit are not taken; the ones already seen always are', () => {
  const ids = Array.from({ length: MAX_WINDOWS }, (_, i) => String(i));
  const cases = [
    ['a window already seen, at the limit', ids, '3', true],
    ['a new window at the limit', ids, 'new', false],
    ['a new window below the limit', ids.slice(1), 'new', true],
    ['the first window', [], '0', true],
  ];
  for (const [name, seen, id, taken] of cases) assert.equal(takesWindow(seen, id), taken, name);
});
