// What the media link delivered, for a summary over a stretch of the session: bytes received per second
// and how old each picture was when it was drawn. The age is the page's wall clock at drawing minus the
// host's stamp on the update's first chunk, with no clock offset taken out: true only where the two
// clocks agree (host and page on one machine, as in the demo). The strip's own figure
// (linkstats.pictureAge) takes the offset out and so works across machines, but hides a steady delay.

// The age of a picture stamped `sentAt` (ms since the epoch, 0: unknown) drawn at `wallNow`; null
// when unknown.
export function ageWhenDrawn(wallNow, sentAt) {
  return sentAt > 0 ? Math.max(0, wallNow - sentAt) : null;
}

// The value below which a share `p` (0..1) of `values` lies: the nearest rank; null for none.
export function percentile(values, p) {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const rank = Math.ceil(p * sorted.length);
  return sorted[Math.min(sorted.length - 1, Math.max(0, rank - 1))];
}

export class DeliveryTally {
  // `limit`: how many recent ages are kept; a longer stretch reports on its last `limit` pictures.
  constructor(limit = 4096) {
    this.limit = limit;
    this.bytes = 0;
    this.drawn = 0;
    this.ages = []; // ring: the age of picture n is at n % limit
  }

  received(byteCount) {
    this.bytes += byteCount;
  }

  // A picture was drawn `ageMs` after its host stamp (null: unknown, counted without an age).
  pictureDrawn(ageMs) {
    this.ages[this.drawn % this.limit] = ageMs ?? undefined;
    this.drawn += 1;
  }

  // Where a stretch starts; `now` in ms (monotonic).
  mark(now) {
    return { at: now, bytes: this.bytes, drawn: this.drawn };
  }

  // From `mark` to `now`: bytes per second, pictures drawn and their age p50 / p95 in ms (null
  // without any known age).
  since(mark, now) {
    const seconds = (now - mark.at) / 1000;
    const first = Math.max(mark.drawn, this.drawn - this.limit);
    const ages = [];
    for (let n = first; n < this.drawn; n++) {
      const age = this.ages[n % this.limit];
      if (age !== undefined) ages.push(age);
    }
    return {
      seconds,
      bytesPerSecond: seconds > 0 ? (this.bytes - mark.bytes) / seconds : 0,
      pictures: this.drawn - mark.drawn,
      ageP50: percentile(ages, 0.5),
      ageP95: percentile(ages, 0.95),
    };
  }
}
