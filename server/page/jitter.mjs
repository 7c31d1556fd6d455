// When to play each audio block. Blocks are queued back to back on the audio clock, ahead of now by as
// much as the measured arrival jitter needs and no more: latency matters more to a musician than the
// odd underrun on a bad link. The jitter is the spread of (arrival time − block media time) over the
// last couple of seconds; a steady link keeps a few tens of milliseconds queued.

export const MIN_LEAD = 0.02;  // seconds: never less than this queued after a (re)start
export const MAX_LEAD = 0.3;   // a link worse than this is not hidden by buffering
const MARGIN = 0.01;           // scheduling slack on top of the spread (render quanta, timers)
const STARVED = 0.005;         // a block due sooner than this cannot be scheduled in time
const WINDOW = 200;            // arrivals remembered (two seconds of 10 ms blocks)

export function initialJitter() {
  return { nextTime: 0, started: false, underruns: 0, skipped: 0, transits: [], lastMedia: null, lead: MIN_LEAD };
}

// The lead the measured transits call for, given one block's duration.
export function targetLead(transits, duration) {
  if (transits.length < 2) return Math.min(Math.max(MIN_LEAD, duration + MARGIN), MAX_LEAD);
  const spread = Math.max(...transits) - Math.min(...transits);
  return Math.min(Math.max(MIN_LEAD, spread + duration + MARGIN), MAX_LEAD);
}

// A block arrived at `arrival` (local seconds) carrying media time `media` (first sample / rate).
// A media time that goes back means the host restarted its capture: the old transits no longer apply.
export function noteArrival(state, arrival, media, duration) {
  const restarted = state.lastMedia !== null && media < state.lastMedia;
  const kept = restarted ? [] : state.transits.slice(-(WINDOW - 1));
  const transits = [...kept, arrival - media];
  return { ...state, transits, lastMedia: media, lead: targetLead(transits, duration) };
}

// now: the audio clock in seconds; duration: the block's length in seconds.
// Returns { state, startAt } with startAt null when the block is skipped to bring latency back.
export function scheduleBlock(state, now, duration) {
  let { nextTime, started, underruns, skipped } = state;
  if (nextTime < now + STARVED) {
    if (started) underruns += 1;
    nextTime = now + state.lead;
    started = true;
  } else if (nextTime - now > state.lead + Math.max(2 * duration, 0.04)) {
    return { state: { ...state, skipped: skipped + 1 }, startAt: null };
  }
  return { state: { ...state, nextTime: nextTime + duration, started, underruns, skipped }, startAt: nextTime };
}

// Seconds of sound queued ahead of the audio clock.
export const bufferedAhead = (state, now) => Math.max(0, state.nextTime - now);
