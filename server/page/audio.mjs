// Plays the host's PCM blocks (float32 interleaved, at the rate and channel count each block states)
// through Web Audio: sources → volume → level meter → speakers, scheduled back to back with a jitter
// buffer sized from the measured arrival jitter.

import { audioSamples } from './media.mjs';
import { initialJitter, noteArrival, scheduleBlock, bufferedAhead } from './jitter.mjs';

export class AudioPlayer {
  constructor() {
    this.context = null;
    this.gain = null;
    this.meter = null;
    this.jitter = initialJitter();
    this.volume = 1;
    this.muted = false;
    this.played = 0;
    this.unplayable = 0;
  }

  get running() {
    return this.context?.state === 'running';
  }

  // Browsers start sound only from a user gesture: call this from a click.
  async enable() {
    if (!this.context) {
      this.context = new AudioContext({ latencyHint: 'interactive' });
      this.gain = this.context.createGain();
      this.meter = this.context.createAnalyser();
      this.meter.fftSize = 2048;
      this.gain.connect(this.meter).connect(this.context.destination);
      this.applyGain();
    }
    await this.context.resume();
  }

  setVolume(volume) {
    this.volume = Math.min(Math.max(Number(volume) || 0, 0), 1);
    this.applyGain();
  }

  setMuted(muted) {
    this.muted = Boolean(muted);
    this.applyGain();
  }

  applyGain() {
    if (!this.gain) return;
    this.gain.gain.setTargetAtTime(this.muted ? 0 : this.volume, this.context.currentTime, 0.01);
  }

  // RMS of what leaves the volume stage right now (0 when nothing plays).
  outputLevel() {
    if (!this.meter) return 0;
    const samples = new Float32Array(this.meter.fftSize);
    this.meter.getFloatTimeDomainData(samples);
    return Math.sqrt(samples.reduce((sum, s) => sum + s * s, 0) / samples.length);
  }

  get bufferMs() {
    return this.context ? Math.round(bufferedAhead(this.jitter, this.context.currentTime) * 1000) : 0;
  }

  get targetMs() {
    return Math.round(this.jitter.lead * 1000);
  }

  get underruns() {
    return this.jitter.underruns;
  }

  // arrival: local seconds when the block came in. Arrivals are measured even while sound is off, so
  // the buffer is already sized when it is turned on.
  play(block, arrival) {
    const { channels, frames, sampleRate } = block;
    const duration = sampleRate > 0 ? frames / sampleRate : 0;
    if (duration > 0) this.jitter = noteArrival(this.jitter, arrival, block.firstSample / sampleRate, duration);
    if (!this.running) return;
    const samples = audioSamples(block);
    if (!samples) {
      this.unplayable += 1;
      return;
    }
    let buffer;
    try {
      buffer = this.context.createBuffer(channels, frames, sampleRate);
    } catch {
      this.unplayable += 1; // a rate or channel count Web Audio cannot take
      return;
    }
    for (let c = 0; c < channels; c++) {
      const out = buffer.getChannelData(c);
      for (let i = 0; i < frames; i++) out[i] = samples[i * channels + c];
    }
    const step = scheduleBlock(this.jitter, this.context.currentTime, duration);
    this.jitter = step.state;
    if (step.startAt === null) return;
    const source = this.context.createBufferSource();
    source.buffer = buffer;
    source.connect(this.gain);
    source.start(step.startAt);
    this.played += 1;
  }

  // A new link starts a new stream: its timing says nothing about the last one.
  restartStream() {
    this.jitter = initialJitter();
  }

  close() {
    this.context?.close().catch(() => {});
    this.context = null;
    this.gain = null;
    this.meter = null;
    this.jitter = initialJitter();
  }
}
