// The audio thread's side of the player: the host's blocks go into one resampling ring read out at
// the context's own rate (see ring.mjs). The main thread sends blocks and the target depth; this side
// reports the depth and its counters a few times a second.

import { ResamplingRing } from './ring.mjs';

const REPORT_SECONDS = 0.1;

class RingPlayer extends AudioWorkletProcessor {
  constructor() {
    super();
    this.ring = new ResamplingRing({ outputRate: sampleRate, channels: 2 });
    this.sinceReport = 0;
    this.port.onmessage = (event) => this.take(event.data);
  }

  take(message) {
    if (message.kind === 'block') {
      this.ring.push(message.samples, message.frames, message.rate, message.channels);
    } else if (message.kind === 'target') {
      this.ring.setTarget(message.seconds);
    } else if (message.kind === 'restart') {
      this.ring.reset(0);
    }
  }

  process(inputs, outputs) {
    const out = outputs[0];
    const frames = out[0].length;
    this.ring.render(out, frames);
    this.sinceReport += frames;
    if (this.sinceReport >= REPORT_SECONDS * sampleRate) {
      this.sinceReport = 0;
      const { depth, underruns, skips, correction, corrected } = this.ring;
      this.port.postMessage({ depth, underruns, skips, correction, corrected });
    }
    return true;
  }
}

registerProcessor('velarin-ring-player', RingPlayer);
