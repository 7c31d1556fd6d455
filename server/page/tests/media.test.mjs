import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parsePacket, initialReassembly, pushChunk, audioSamples } from '../media.mjs';
import { chunkMessage, jpegBytes, frameMessages, audioMessage } from './fixtures.mjs';

test('a video chunk header is read big-endian', () => {
  const m = chunkMessage({ count: 3, index: 2, jpegSize: 20000 }, new Uint8Array(3616).fill(9));
  assert.deepEqual([...m.subarray(9, 13)], [0, 0, 7, 0x80]);
  // A message that is a view into a larger buffer reads the same.
  const padded = new Uint8Array(m.length + 5);
  padded.set(m, 5);
  for (const data of [m, m.buffer, padded.subarray(5)]) {
    const p = parsePacket(data);
    assert.equal(p.kind, 'video');
    assert.equal(p.sequence, 7);
    assert.equal(p.count, 3);
    assert.equal(p.index, 2);
    assert.equal(p.width, 1920);
    assert.equal(p.height, 1080);
    assert.equal(p.jpegSize, 20000);
    assert.equal(p.windowId, String(0x1122334455667788n));
    assert.equal(p.timestamp, 1700000000123);
    assert.equal(p.payload.length, 3616);
  }
});

test('an audio block header is read big-endian', () => {
  const m = audioMessage(123456789, 480, 48000, 2, 3840, 3840);
  assert.equal(m.length, 3863);
  assert.deepEqual([...m.subarray(19, 23)], [0, 0, 0x0f, 0]);
  const p = parsePacket(m);
  assert.deepEqual({ ...p, payload: p.payload.length },
    { kind: 'audio', firstSample: 123456789, frames: 480, sampleRate: 48000, channels: 2, format: 'float32',
      payload: 3840 });
  const narrow = parsePacket(audioMessage(7, 480, 48000, 2, 1920, 1920, null, 4));
  assert.deepEqual({ ...narrow, payload: narrow.payload.length },
    { kind: 'audio', firstSample: 7, frames: 480, sampleRate: 48000, channels: 2, format: 'pcm16', payload: 1920 });
});

test('every message is classified, malformed ones with their reason', () => {
  const chunk = (count, index, jpegSize, n) => chunkMessage({ count, index, jpegSize }, new Uint8Array(n));
  const cases = [
    ['one chunk of exactly 8192 bytes', chunk(1, 0, 8192, 8192), 'video'],
    ['second chunk of 8193 bytes carries one byte', chunk(2, 1, 8193, 1), 'video'],
    ['empty message', new Uint8Array(0), 'empty message'],
    ['text instead of bytes', 'hello', 'not binary'],
    ['unknown type byte', new Uint8Array([3, 0, 0]), 'unknown packet type'],
    ['type byte 5', new Uint8Array([5, 0, 0]), 'unknown packet type'],
    ['16-bit audio header cut short', audioMessage(0, 1, 48000, 2, 4, 4, null, 4).subarray(0, 22), 'audio packet shorter than its header'],
    ['16-bit audio declares more than it carries', audioMessage(0, 480, 48000, 2, 1920, 1919, null, 4), 'audio payload length does not match message'],
    ['video header cut short', chunk(1, 0, 10, 10).subarray(0, 36), 'video chunk shorter than its header'],
    ['chunk count zero', chunk(0, 0, 10, 10), 'chunk count is zero'],
    ['chunk index equal to count', chunk(2, 2, 10000, 1808), 'chunk index not below chunk count'],
    ['JPEG size zero', chunk(1, 0, 0, 0), 'JPEG size is zero'],
    ['count disagrees with JPEG size', chunk(3, 0, 8192, 8192), 'chunk count does not match JPEG size'],
    ['first chunk short', chunk(2, 0, 8193, 8191), 'chunk payload length does not match JPEG size'],
    ['last chunk too long', chunk(2, 1, 8193, 2), 'chunk payload length does not match JPEG size'],
    ['audio header cut short', audioMessage(0, 1, 48000, 2, 8, 8).subarray(0, 22), 'audio packet shorter than its header'],
    ['audio declares more than it carries', audioMessage(0, 480, 48000, 2, 3840, 3839), 'audio payload length does not match message'],
    ['audio declares less than it carries', audioMessage(0, 480, 48000, 2, 3840, 3841), 'audio payload length does not match message'],
  ];
  for (const [name, message, expected] of cases) {
    const p = parsePacket(message);
    assert.equal(p.kind === 'malformed' ? p.reason : p.kind, expected, name);
  }
});

// Frame N has one chunk (N % 3 == 0), three (N % 3 == 1) or two (N % 3 == 2).
const sizeOf = (sequence) => [5000, 20000, 9000][sequence % 3];
const chunkOf = (sequence, index) => frameMessages(sequence, jpegBytes(sizeOf(sequence), sequence))[index];
const audio = (first) => audioMessage(first, 480, 48000, 2, 3840, 3840);
const garbage = () => new Uint8Array([1, 2, 3]);

test('frames are put back together by the receiving rules', () => {
  const cases = [
    ['chunks in order', [chunkOf(1, 0), chunkOf(1, 1), chunkOf(1, 2)], [1], 0],
    ['one-chunk frames one by one', [chunkOf(3, 0), chunkOf(6, 0), chunkOf(9, 0)], [3, 6, 9], 0],
    ['audio between chunks', [chunkOf(1, 0), audio(0), chunkOf(1, 1), audio(480), chunkOf(1, 2)], [1], 0],
    ['new sequence mid-frame', [chunkOf(1, 0), chunkOf(1, 1), chunkOf(4, 0), chunkOf(4, 1), chunkOf(4, 2)], [4], 1],
    ['missing middle chunk', [chunkOf(1, 0), chunkOf(1, 2), chunkOf(3, 0)], [3], 1],
    ['first seen mid-way', [chunkOf(1, 1), chunkOf(1, 2), chunkOf(3, 0)], [3], 1],
    ['repeated chunk', [chunkOf(1, 0), chunkOf(1, 0), chunkOf(1, 1), chunkOf(1, 2)], [], 1],
    ['incomplete at the end is not yet dropped', [chunkOf(3, 0), chunkOf(1, 0)], [3], 0],
    ['malformed message skipped', [chunkOf(1, 0), garbage(), chunkOf(1, 1), chunkOf(1, 2)], [1], 0],
    ['two broken frames in a row', [chunkOf(1, 1), chunkOf(4, 0), chunkOf(7, 0), chunkOf(7, 1), chunkOf(7, 2)], [7], 2],
  ];
  for (const [name, messages, completed, dropped] of cases) {
    let state = initialReassembly();
    const seen = [];
    for (const message of messages) {
      const packet = parsePacket(message);
      if (packet.kind !== 'video') continue;
      const step = pushChunk(state, packet);
      state = step.state;
      if (step.frame) {
        seen.push(step.frame.sequence);
        assert.deepEqual(step.frame.jpeg, jpegBytes(sizeOf(step.frame.sequence), step.frame.sequence), name);
        assert.equal(step.frame.width, 640, name);
        assert.equal(step.frame.height, 480, name);
        assert.equal(step.frame.windowId, '42', name);
      }
    }
    assert.deepEqual(seen, completed, name);
    assert.equal(state.complete, completed.length, name);
    assert.equal(state.dropped, dropped, name);
  }
});

test('a header that changes within a frame drops it', () => {
  const jpeg = jpegBytes(9000);
  let { state } = pushChunk(initialReassembly(), parsePacket(frameMessages(9, jpeg, 42)[0]));
  const step = pushChunk(state, parsePacket(frameMessages(9, jpeg, 43)[1]));
  assert.equal(step.frame, null);
  assert.equal(step.state.dropped, 1);
});

test('audio samples are float32 little-endian, and only when the payload holds them all', () => {
  const fill = (v) => { v.setFloat32(0, 0.5, true); v.setFloat32(4, -0.25, true); };
  assert.deepEqual([...audioSamples(parsePacket(audioMessage(0, 1, 48000, 2, 8, 8, fill)))], [0.5, -0.25]);
  assert.equal(audioSamples(parsePacket(audioMessage(0, 2, 48000, 2, 8, 8))), null); // 16-bit payload, say
  assert.equal(audioSamples(parsePacket(audioMessage(0, 1, 48000, 0, 8, 8))), null);
});

test('16-bit samples are little-endian int16 of full scale 32767, and only when the payload holds them all', () => {
  const fill = (v) => { v.setInt16(0, 32767, true); v.setInt16(2, -16384, true); v.setInt16(4, 0, true); v.setInt16(6, -32768, true); };
  const block = parsePacket(audioMessage(0, 2, 48000, 2, 8, 8, fill, 4));
  const samples = audioSamples(block);
  assert.ok(samples instanceof Float32Array);
  assert.deepEqual([...samples], [1, Math.fround(-16384 / 32767), 0, Math.fround(-32768 / 32767)]);
  assert.equal(audioSamples(parsePacket(audioMessage(0, 1, 48000, 2, 8, 8, null, 4))), null); // float32's length
  assert.equal(audioSamples(parsePacket(audioMessage(0, 4, 48000, 2, 8, 8, null, 4))), null); // too few
});
