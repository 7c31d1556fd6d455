// Plays the host's PCM blocks (float32 interleaved, at the rate and channel count each block states)
// through Web Audio, scheduled back to back with a small jitter buffer.

import { audioSamples } from './media.mjs';
import { initialJitter, scheduleBlock } from './jitter.mjs';

export class AudioPlayer {
  constructor() {
    this.context = null;
    this.jitter = initialJitter();
    this.played = 0;
    this.unplayable = 0;
  }

  get running() {
    return this.context?.state === 'running';
  }

  // Needs a user gesture in most browsers.
  async enable() {
    if (!this.context) this.context = new AudioContext({ latencyHint: 'interactive' });
    await this.context.resume();
  }

  async disable() {
    if (this.context) await this.context.suspend();
  }

  play(block) {
    if (!this.running) return;
    const samples = audioSamples(block);
    if (!samples) {
      this.unplayable += 1;
      return;
    }
    const { channels, frames, sampleRate } = block;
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
    const step = scheduleBlock(this.jitter, this.context.currentTime, frames / sampleRate);
    this.jitter = step.state;
    if (step.startAt === null) return;
    const source = this.context.createBufferSource();
    source.buffer = buffer;
    source.connect(this.context.destination);
    source.start(step.startAt);
    this.played += 1;
  }

  close() {
    this.context?.close().catch(() => {});
    this.context = null;
    this.jitter = initialJitter();
  }
}
