// How the link is doing, from what arrived lately, for the window on the stage: its frames per second,
// how late its frames arrive, whether anything was lost, the round trip, and how old the picture is.
// A window that is still sends a picture a second and nothing else; that is no struggle. The strip
// goes amber while frames or sound were lost, or frames came late, in the last few seconds.
//
// Lateness comes from the chunks' time stamps (the host's wall clock when each was sent): a frame's
// transit is local wall-clock arrival minus that stamp, and includes the unknown offset between the
// two clocks. The least transit of the last ten seconds stands for that offset plus the quickest
// delivery; a frame is late by how much its transit exceeds it.

const FPS_SPAN = 1000;     // ms of frames counted for the rate
const RECENT = 3000;       // ms during which a loss or a late frame keeps the strip amber
const OFFSET_SPAN = 10000; // ms of transits the clock offset is estimated from
export const LATE_LIMIT = 150; // ms later than the quickest delivery at which a frame counts as late

export function initialLinkStats() {
  return { frames: [], drops: [], underruns: [], late: [], lateness: [], transits: [] };
}

const keepRecent = (times, now, span = RECENT) => times.filter((t) => now - t <= span);

// kind: 'frame' (a complete frame of the shown window arrived), 'drop' (a frame was lost) or 'underrun'
// (sound ran dry).
export function noteEvent(state, kind, now) {
  const key = kind === 'frame' ? 'frames' : kind === 'drop' ? 'drops' : 'underruns';
  return { ...state, [key]: [...keepRecent(state[key], now), now] };
}

// The least transit (ms) seen lately, or null without any.
export function clockOffset(state) {
  return state.transits.length ? Math.min(...state.transits.map((t) => t.ms)) : null;
}

// A complete frame arrived at `now` (ms, monotonic) and `wallNow` (ms since the epoch), its last chunk
// stamped `sentAt` by the host (0: the host's clock could not tell). Every window's frames help the
// offset estimate; only the shown window's count for its rate and lateness.
export function noteFrame(state, now, wallNow, sentAt, shown) {
  let s = state;
  let lateness = null;
  if (sentAt > 0) {
    const transits = [...s.transits.filter((t) => now - t.at <= OFFSET_SPAN), { at: now, ms: wallNow - sentAt }];
    s = { ...s, transits };
    lateness = Math.max(0, wallNow - sentAt - clockOffset(s));
  }
  if (!shown) return s;
  s = noteEvent(s, 'frame', now);
  if (lateness === null) return s;
  s = { ...s, lateness: [...s.lateness.filter((l) => now - l.at <= RECENT), { at: now, ms: lateness }] };
  if (lateness > LATE_LIMIT) s = { ...s, late: [...keepRecent(s.late, now), now] };
  return s;
}

// How old a picture sent at `sentAt` is now, in ms, with the offset taken out; null when unknown.
export function pictureAge(state, wallNow, sentAt) {
  const offset = clockOffset(state);
  if (!(sentAt > 0) || offset === null) return null;
  return Math.max(0, wallNow - sentAt - offset);
}

// Mean absolute deviation of the gaps between frame arrivals, in ms (0 with fewer than three frames).
export function frameJitter(times) {
  if (times.length < 3) return 0;
  const gaps = times.slice(1).map((t, i) => t - times[i]);
  const mean = gaps.reduce((a, b) => a + b, 0) / gaps.length;
  return gaps.reduce((a, g) => a + Math.abs(g - mean), 0) / gaps.length;
}

export function summarize(state, now) {
  const frames = keepRecent(state.frames, now);
  const fps = frames.filter((t) => now - t < FPS_SPAN).length * (1000 / FPS_SPAN);
  // The spread of recent frames' lateness: how unevenly the link delivers, whatever the frame rate.
  const lateness = state.lateness.filter((l) => now - l.at <= RECENT).map((l) => l.ms);
  const jitterMs = lateness.length >= 2 ? Math.max(...lateness) - Math.min(...lateness) : 0;
  const dropsRecent = keepRecent(state.drops, now).length;
  const underrunsRecent = keepRecent(state.underruns, now).length;
  const lateRecent = keepRecent(state.late, now).length;
  return { fps, jitterMs, dropsRecent, underrunsRecent, lateRecent,
    strained: dropsRecent > 0 || underrunsRecent > 0 || lateRecent > 0 };
}
