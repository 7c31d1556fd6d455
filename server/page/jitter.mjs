// When to play each audio block: blocks are queued back to back on the audio clock, a little ahead of
// now so network jitter does not starve playback. After a starve the queue restarts at the target
// lead; when it runs too far ahead (a burst after a stall), blocks are skipped to get latency back.

export const TARGET_LEAD = 0.08; // seconds queued ahead after a (re)start
export const MAX_LEAD = 0.4;     // beyond this, blocks are dropped

export function initialJitter() {
  return { nextTime: 0, restarts: 0, skipped: 0 };
}

// now: the audio clock in seconds; duration: the block's length in seconds.
// Returns { state, startAt } with startAt null when the block is to be skipped.
export function scheduleBlock(state, now, duration) {
  let { nextTime, restarts, skipped } = state;
  if (nextTime < now + 0.005) {
    nextTime = now + TARGET_LEAD;
    restarts += 1;
  } else if (nextTime - now > MAX_LEAD) {
    return { state: { nextTime, restarts, skipped: skipped + 1 }, startAt: null };
  }
  return { state: { nextTime: nextTime + duration, restarts, skipped }, startAt: nextTime };
}
