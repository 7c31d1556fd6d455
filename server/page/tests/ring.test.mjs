import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ResamplingRing, MAX_CORRECTION } from '../ring.mjs';

const QUANTUM = 128;   // frames the audio thread asks for at a time
const HOST_RATE = 48000;
const BLOCK = 480;     // the host's 10 ms blocks
const TONE = 1000;
const AMPLITUDE = 0.5;

// Plays `seconds` of a 1 kHz stereo tone from a host whose clock runs `hostSpeed` times the listener's,
// its blocks arriving up to `jitter` seconds late, through a ring read at `outputRate`. Returns the
// left channel rendered, the ring, and the least and most depth seen once playing.
function simulate({ outputRate, seconds, hostSpeed = 1, jitter = 0.004, target = 0.03, keep = true }) {
  const ring = new ResamplingRing({ outputRate, channels: 2 });
  ring.setTarget(target);
  let seed = 12345;
  const random = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  const blockSeconds = BLOCK / (HOST_RATE * hostSpeed); // listener seconds per host block
  const quanta = Math.floor((seconds * outputRate) / QUANTUM);
  const rendered = keep ? new Float32Array(quanta * QUANTUM) : null;
  const left = new Float32Array(QUANTUM);
  const right = new Float32Array(QUANTUM);
  let sent = 0;
  let nextArrival = blockSeconds + random() * jitter;
  let low = Infinity;
  let high = -Infinity;
  for (let q = 0; q < quanta; q++) {
    const now = (q * QUANTUM) / outputRate;
    while (nextArrival <= now) {
      const samples = new Float32Array(BLOCK * 2);
      for (let i = 0; i < BLOCK; i++) {
        samples[2 * i] = samples[2 * i + 1] = AMPLITUDE * Math.sin((2 * Math.PI * TONE * (sent + i)) / HOST_RATE);
      }
      ring.push(samples, BLOCK, HOST_RATE, 2);
      sent += BLOCK;
      // Captured one block later; delivered after a random delay, in order.
      nextArrival = Math.max(nextArrival, (sent / BLOCK + 1) * blockSeconds + random() * jitter);
    }
    ring.render([left, right], QUANTUM);
    if (ring.started) {
      low = Math.min(low, ring.depth);
      high = Math.max(high, ring.depth);
    }
    if (rendered) rendered.set(left, q * QUANTUM);
  }
  return { rendered, ring, low, high };
}

test('a 1 kHz tone plays without a discontinuity at 44.1 and 48 kHz', () => {
  for (const outputRate of [44100, 48000]) {
    const { rendered, ring } = simulate({ outputRate, seconds: 10 });
    // The largest step a 1 kHz sine of this amplitude can take between two output samples, with room
    // for the reading speed's correction and the interpolation's error.
    const slope = 2 * Math.PI * TONE * AMPLITUDE / outputRate;
    const limit = slope * (1 + MAX_CORRECTION) + 0.002;
    const first = rendered.findIndex((s) => s !== 0);
    assert.ok(first >= 0 && first < outputRate * 0.1, `${outputRate}: sound starts at ${first}`);
    let worst = 0;
    for (let i = first + 1; i < rendered.length; i++) worst = Math.max(worst, Math.abs(rendered[i] - rendered[i - 1]));
    assert.ok(worst <= limit, `${outputRate}: a jump of ${worst} beyond the tone's own slope ${slope}`);
    // And it is the tone: its level is the sine's RMS.
    const tail = rendered.subarray(rendered.length - outputRate);
    const rms = Math.sqrt(tail.reduce((sum, s) => sum + s * s, 0) / tail.length);
    assert.ok(Math.abs(rms - AMPLITUDE / Math.SQRT2) < 0.005, `${outputRate}: RMS ${rms}`);
    assert.equal(ring.underruns, 0, `${outputRate}: underruns`);
    assert.equal(ring.skips, 0, `${outputRate}: skips`);
  }
});

test('a host clock 0.1 % fast or slow keeps the depth in bounds for 60 s without a skip', () => {
  const target = 0.03;
  for (const hostSpeed of [1.001, 0.999]) {
    for (const outputRate of [44100, 48000]) {
      const name = `host x${hostSpeed} at ${outputRate}`;
      const { ring, low, high } = simulate({ outputRate, seconds: 60, hostSpeed, target, keep: false });
      assert.equal(ring.underruns, 0, `${name}: underruns`);
      assert.equal(ring.skips, 0, `${name}: skips`);
      assert.ok(low > 0.005 && high < target + 0.03, `${name}: depth between ${low} and ${high}`);
      // The correction settled near the clocks' difference, well inside its limit.
      assert.ok(Math.abs(Math.abs(ring.correction) - 0.001) < 0.0005, `${name}: correction ${ring.correction}`);
      assert.ok(ring.corrected > 0, `${name}: corrections counted`);
    }
  }
});

test('a ring that runs dry counts an underrun and refills to its target before it plays again', () => {
  const ring = new ResamplingRing({ outputRate: 48000, channels: 2 });
  ring.setTarget(0.02);
  const out = [new Float32Array(QUANTUM), new Float32Array(QUANTUM)];
  const block = new Float32Array(BLOCK * 2).fill(0.25);
  ring.push(block, BLOCK, HOST_RATE, 2);
  ring.render(out, QUANTUM);
  assert.ok(out[0].every((s) => s === 0), 'below the target: silence, not yet playing');
  ring.push(block, BLOCK, HOST_RATE, 2);
  for (let i = 0; i < 20; i++) ring.render(out, QUANTUM);
  assert.equal(ring.underruns, 1);
  assert.equal(ring.playing, false);
  ring.push(block, BLOCK, HOST_RATE, 2);
  ring.render(out, QUANTUM);
  assert.ok(out[0].every((s) => s === 0), 'refilling');
  ring.push(block, BLOCK, HOST_RATE, 2);
  ring.render(out, QUANTUM);
  assert.ok(Math.abs(out[0][QUANTUM - 1] - 0.25) < 1e-6, 'playing again');
});

test('a burst far beyond the target is skipped back to it, once', () => {
  const ring = new ResamplingRing({ outputRate: 48000, channels: 1 });
  ring.setTarget(0.02);
  const out = [new Float32Array(QUANTUM)];
  const block = new Float32Array(BLOCK).fill(0.1);
  for (let i = 0; i < 3; i++) ring.push(block, BLOCK, HOST_RATE, 1);
  ring.render(out, QUANTUM);
  for (let i = 0; i < 20; i++) ring.push(block, BLOCK, HOST_RATE, 1); // 200 ms at once after a stall
  ring.render(out, QUANTUM);
  assert.equal(ring.skips, 1);
  assert.ok(Math.abs(ring.depth - 0.02) < 0.005, `depth ${ring.depth}`);
  ring.render(out, QUANTUM);
  assert.equal(ring.skips, 1);
});

test('a stream at another rate or channel count starts afresh and is mapped to the output', () => {
  const ring = new ResamplingRing({ outputRate: 48000, channels: 2 });
  ring.setTarget(0);
  const mono = new Float32Array(441).fill(0.5);
  ring.push(new Float32Array(960).fill(0.1), 480, 48000, 2);
  ring.push(mono, 441, 44100, 1);
  assert.equal(ring.inputRate, 44100);
  assert.equal(ring.written, 441);
  const out = [new Float32Array(QUANTUM), new Float32Array(QUANTUM)];
  ring.render(out, QUANTUM);
  assert.ok(Math.abs(out[0][10] - 0.5) < 1e-6 && Math.abs(out[1][10] - 0.5) < 1e-6, 'mono on both sides');
  for (const [rate, frames, channels] of [[0, 10, 1], [48000, 0, 1], [48000, 10, 0], [NaN, 10, 1]]) {
    ring.push(new Float32Array(10), frames, rate, channels);
    assert.equal(ring.inputRate, 44100, `ignored: ${rate} ${frames} ${channels}`);
  }
});
