// Plays the host's PCM blocks (float32 or 16-bit interleaved, read by media.mjs, at the rate and channel count each block states)
// through Web Audio: an audio worklet holding one resampling ring (ring.mjs) → volume → level meter →
// speakers. The ring's target depth follows the measured arrival jitter (jitter.mjs): low latency
// first, the odd underrun on a bad link second.

import { audioSamples } from './media.mjs';
import { initialJitter, noteArrival } from './jitter.mjs';

const PROCESSOR = 'velarin-ring-player';

export class AudioPlayer {
  constructor() {
    this.context = null;
    this.node = null;
    this.gain = null;
    this.meter = null;
    this.starting = null;
    this.jitter = initialJitter();
    this.sentTarget = null;
    this.volume = 1;
    this.muted = false;
    this.played = 0;
    this.unplayable = 0;
    this.report = { depth: 0, underruns: 0, skips: 0, correction: 0 };
  }

  get running() {
    return this.context?.state === 'running' && this.node !== null;
  }

  // Browsers start sound only from a user gesture: call this from a click.
  enable() {
    if (!this.starting) this.starting = this.start();
    return this.starting.then(() => this.context?.resume());
  }

  async start() {
    const context = new AudioContext({ latencyHint: 'interactive' });
    this.context = context;
    this.gain = context.createGain();
    this.meter = context.createAnalyser();
    this.meter.fftSize = 2048;
    this.gain.connect(this.meter).connect(context.destination);
    this.applyGain();
    try {
      await context.audioWorklet.addModule(new URL('./audio-worklet.mjs', import.meta.url));
    } catch (error) {
      this.starting = null; // a later click may try again
      throw error;
    }
    if (this.context !== context) return; // closed meanwhile
    this.node = new AudioWorkletNode(context, PROCESSOR, { numberOfInputs: 0, numberOfOutputs: 1,
      outputChannelCount: [2] });
    this.node.port.onmessage = (event) => { this.report = event.data; };
    this.node.connect(this.gain);
    this.sentTarget = null;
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
    return this.running ? Math.round(this.report.depth * 1000) : 0;
  }

  get targetMs() {
    return Math.round(this.jitter.lead * 1000);
  }

  get underruns() {
    return this.report.underruns;
  }

  // Times the ring skipped a burst, and how far the reading speed is nudged now (a fraction).
  get skips() {
    return this.report.skips;
  }

  get correction() {
    return this.report.correction;
  }

  get corrected() {
    return this.report.corrected ?? 0;
  }

  // arrival: local seconds when the block came in. Arrivals are measured even while sound is off, so
  // the ring is already sized when it is turned on.
  play(block, arrival) {
    const { channels, frames, sampleRate } = block;
    const duration = sampleRate > 0 ? frames / sampleRate : 0;
    if (duration > 0) this.jitter = noteArrival(this.jitter, arrival, block.firstSample / sampleRate, duration);
    if (!this.running) return;
    const samples = audioSamples(block);
    if (!samples || !(sampleRate >= 3000 && sampleRate <= 768000) || channels > 32) {
      this.unplayable += 1; // no PCM we can read, or a rate or channel count no device plays
      return;
    }
    if (this.sentTarget !== this.jitter.lead) {
      this.sentTarget = this.jitter.lead;
      this.node.port.postMessage({ kind: 'target', seconds: this.jitter.lead });
    }
    this.node.port.postMessage({ kind: 'block', samples, frames, rate: sampleRate, channels }, [samples.buffer]);
    this.played += 1;
  }

  // A new link starts a new stream: its timing says nothing about the last one.
  restartStream() {
    this.jitter = initialJitter();
    this.node?.port.postMessage({ kind: 'restart' });
  }

  close() {
    this.context?.close().catch(() => {});
    this.context = null;
    this.node = null;
    this.gain = null;
    this.meter = null;
    this.starting = null;
    this.jitter = initialJitter();
    this.report = { depth: 0, underruns: 0, skips: 0, correction: 0 };
  }
}
