// The picture of each shared window as the host's whole frames and passes of changed regions leave it.
// A pass is drawn only onto the picture it was made for, so each window's updates are applied in the
// order they came, one at a time; a whole frame waiting makes everything queued before it moot (the
// newest picture wins, never a backlog). Decoding and canvases are passed in, so the rules run anywhere.

import { passApplies } from './regions.mjs';

// An update is a whole frame { kind: 'whole', windowId, sequence, width, height, jpeg } or a pass
// { kind: 'pass', windowId, sequence, baseSequence, windowWidth, windowHeight, regions }.
// How many updates at the head of `queue` a whole frame behind them makes moot.
export function mootCount(queue) {
  for (let i = queue.length - 1; i > 0; i--) if (queue[i].kind === 'whole') return i;
  return 0;
}

export class WindowPictures {
  // decode(jpeg) -> Promise of an image with width, height and close(); makeCanvas(width, height) -> a
  // canvas; onApplied(windowId, update) after an update is on the window's picture.
  constructor({ decode, makeCanvas, onApplied }) {
    Object.assign(this, { decode, makeCanvas, onApplied });
    this.windows = new Map();
    this.generation = 0;
    this.applied = 0;
    this.skipped = 0; // made moot by a newer whole frame before their turn
    this.refused = 0; // passes that did not fit the picture held
    this.decodeErrors = 0;
  }

  // { canvas, sequence, width, height, sentAt } of the window (sentAt: the host's time stamp of its
  // newest update), or null before its first whole frame.
  picture(windowId) {
    return this.windows.get(windowId)?.picture ?? null;
  }

  take(update) {
    let w = this.windows.get(update.windowId);
    if (!w) {
      w = { picture: null, queue: [], busy: false };
      this.windows.set(update.windowId, w);
    }
    w.queue.push(update);
    if (!w.busy) this.run(update.windowId, w);
  }

  // A new media link numbers its frames afresh: the pictures stay on show, but no pass applies to
  // them until a whole frame has come on the new link.
  newLink() {
    this.generation += 1;
    for (const w of this.windows.values()) {
      w.queue = [];
      if (w.picture) w.picture.sequence = null;
    }
  }

  // A new session shows new windows.
  forget() {
    this.generation += 1;
    this.windows.clear();
  }

  async run(windowId, w) {
    const generation = this.generation;
    w.busy = true;
    try {
      while (w.queue.length > 0 && this.generation === generation) {
        const moot = mootCount(w.queue);
        this.skipped += moot;
        w.queue.splice(0, moot);
        const update = w.queue.shift();
        if (await this.apply(w, update, generation)) {
          this.applied += 1;
          this.onApplied(windowId, update);
        }
      }
    } finally {
      w.busy = false;
      // A new link came while this run waited on the old one's decode: its updates, taken meanwhile,
      // found the window busy and started nothing.
      if (this.generation !== generation && w.queue.length > 0 && this.windows.get(windowId) === w) {
        this.run(windowId, w);
      }
    }
  }

  async apply(w, update, generation) {
    if (update.kind === 'whole') {
      let image;
      try {
        image = await this.decode(update.jpeg);
      } catch {
        this.decodeErrors += 1;
        return false;
      }
      if (this.generation !== generation) {
        image.close?.();
        return false;
      }
      let canvas = w.picture?.canvas;
      if (!canvas) canvas = this.makeCanvas(image.width, image.height);
      if (canvas.width !== image.width || canvas.height !== image.height) {
        canvas.width = image.width;
        canvas.height = image.height;
      }
      canvas.getContext('2d').drawImage(image, 0, 0);
      image.close?.();
      w.picture = { canvas, sequence: update.sequence, width: update.width, height: update.height,
        sentAt: update.firstSentAt };
      return true;
    }
    if (!passApplies(w.picture, update)) {
      this.refused += 1;
      return false;
    }
    // Every region decoded before any is drawn: half a pass on the picture would be a picture the host
    // never had.
    const decoded = await Promise.allSettled(update.regions.map((r) => this.decode(r.jpeg)));
    const images = decoded.filter((d) => d.status === 'fulfilled').map((d) => d.value);
    if (images.length !== update.regions.length || this.generation !== generation) {
      if (images.length !== update.regions.length) {
        this.decodeErrors += 1;
        // The host believes this pass is drawn; nothing more fits until its next whole frame.
        w.picture.sequence = null;
      }
      for (const image of images) image.close?.();
      return false;
    }
    const context = w.picture.canvas.getContext('2d');
    update.regions.forEach((r, i) => {
      context.drawImage(images[i], r.x, r.y, r.width, r.height);
      images[i].close?.();
    });
    w.picture.sequence = update.sequence;
    w.picture.sentAt = update.firstSentAt;
    return true;
  }
}
