// The host's sound, played at the listener's own rate: blocks go into a ring at the rate they were
// captured at, and one continuous resampler reads them out at the output rate, so block edges never
// show. The host's clock and the listener's never agree exactly; rather than dropping or repeating
// blocks when the ring slowly fills or empties, the reading speed is nudged by a fraction of a percent
// towards the target depth. Only a ring that runs dry (an underrun: silence until it is refilled) or
// overfills far beyond its target (a burst after a stall: skipped back to the target) is corrected in
// whole steps, and both are counted. Pure: used inside the audio worklet and by tests.

export const MAX_CORRECTION = 0.005; // the most the reading speed is changed: 0.5 % (under 9 cents)
const CORRECTION_PER_SECOND = 0.5;  // speed change per second of depth off target
const SMOOTHING_SECONDS = 1;        // the depth is followed through this low-pass, not block by block
const SKIP_MARGIN = 0.06;           // seconds beyond the target before a burst is skipped
const CAPACITY = 1 << 16;           // frames kept per channel (over a second at 48 kHz)

export class ResamplingRing {
  constructor({ outputRate, channels = 2 }) {
    this.outputRate = outputRate;
    this.channels = channels;
    this.data = Array.from({ length: channels }, () => new Float32Array(CAPACITY));
    this.reset(0);
    this.target = 0.02; // seconds of input kept queued
    this.underruns = 0;
    this.skips = 0;
    this.corrected = 0; // render calls whose reading speed was nudged off the plain rate ratio
  }

  // A new stream (or one at another rate) starts empty.
  reset(inputRate) {
    this.inputRate = inputRate;
    this.written = 0;      // input frames written, ever
    this.read = 0;         // the reading position, in input frames (fractional)
    this.playing = false;  // false until the ring first holds the target depth
    this.smoothed = null;  // the low-passed depth, in seconds
    this.correction = 0;
    this.started = false;
  }

  setTarget(seconds) {
    this.target = Math.max(0, seconds);
  }

  // Seconds of input queued ahead of the reading position.
  get depth() {
    return this.inputRate > 0 ? (this.written - this.read) / this.inputRate : 0;
  }

  // One block: `samples` interleaved, `frames` × `channels`, captured at `rate`.
  push(samples, frames, rate, channels) {
    if (!(rate > 0) || !(frames > 0) || !(channels > 0)) return;
    if (rate !== this.inputRate) this.reset(rate);
    if (this.written - Math.floor(this.read) + frames > CAPACITY - 4) {
      // Far more than any target: keep the newest and say so.
      this.read = this.written + frames - Math.round(this.target * rate);
      this.skips += 1;
    }
    for (let c = 0; c < this.channels; c++) {
      const from = Math.min(c, channels - 1);
      const ring = this.data[c];
      for (let i = 0; i < frames; i++) ring[(this.written + i) & (CAPACITY - 1)] = samples[i * channels + from];
    }
    this.written += frames;
  }

  sampleAt(c, index) {
    return this.data[c][index & (CAPACITY - 1)];
  }

  // Fills `outputs` (one Float32Array per channel, `frames` long) at the output rate.
  render(outputs, frames) {
    const rate = this.inputRate;
    if (!(rate > 0)) {
      for (const out of outputs) out.fill(0, 0, frames);
      return;
    }
    this.steer(frames);
    if (!this.playing) {
      if (this.depth >= this.target) this.playing = true;
      else {
        for (const out of outputs) out.fill(0, 0, frames);
        return;
      }
    }
    const step = (rate / this.outputRate) * (1 + this.correction);
    // Four input frames around the reading position are needed: one behind, two ahead.
    const needed = Math.floor(this.read + step * frames) + 2;
    if (needed > this.written) {
      // Ran dry: what is left is played out, then silence until the target depth is back.
      this.underruns += this.started ? 1 : 0;
      this.playing = false;
      this.smoothed = null;
    }
    let read = this.read;
    for (let i = 0; i < frames; i++) {
      if (Math.floor(read) + 2 >= this.written) {
        for (const out of outputs) out.fill(0, i, frames);
        read = Math.max(read, this.written - 2);
        break;
      }
      const base = Math.floor(read);
      const t = read - base;
      for (let c = 0; c < outputs.length; c++) {
        const ch = Math.min(c, this.channels - 1);
        outputs[c][i] = hermite(this.sampleAt(ch, base - 1), this.sampleAt(ch, base), this.sampleAt(ch, base + 1),
          this.sampleAt(ch, base + 2), t);
      }
      read += step;
    }
    this.read = read;
    this.started = true;
  }

  // Sets the reading speed from the low-passed depth; skips a burst far beyond the target.
  steer(frames) {
    const depth = this.depth;
    const dt = frames / this.outputRate;
    if (this.playing && depth > this.target + SKIP_MARGIN + 0.5 * dt) {
      this.read = this.written - this.target * this.inputRate;
      this.skips += 1;
      this.smoothed = this.target;
      this.correction = 0;
      return;
    }
    const alpha = 1 - Math.exp(-dt / SMOOTHING_SECONDS);
    this.smoothed = this.smoothed === null ? depth : this.smoothed + alpha * (depth - this.smoothed);
    const wanted = (this.smoothed - this.target) * CORRECTION_PER_SECOND;
    this.correction = Math.min(Math.max(wanted, -MAX_CORRECTION), MAX_CORRECTION);
    if (Math.abs(this.correction) >= 1e-4) this.corrected += 1;
  }
}

// Cubic Hermite (Catmull-Rom) interpolation between y0 and y1 at t in [0, 1).
function hermite(ym1, y0, y1, y2, t) {
  const c1 = 0.5 * (y1 - ym1);
  const c2 = ym1 - 2.5 * y0 + 2 * y1 - 0.5 * y2;
  const c3 = 0.5 * (y2 - ym1) + 1.5 * (y0 - y1);
  return ((c3 * t + c2) * t + c1) * t + y0;
}
