// How the link is doing, from what arrived lately: frames per second, how unevenly frames arrive,
// and whether anything was lost. The strip goes amber while frames or sound were lost in the last few
// seconds or frames arrive too unevenly to look smooth.

const FPS_SPAN = 1000;     // ms of frames counted for the rate
const RECENT = 3000;       // ms during which a loss keeps the strip amber
export const JITTER_LIMIT = 50; // ms of frame arrival jitter beyond which motion stutters visibly

export function initialLinkStats() {
  return { frames: [], drops: [], underruns: [] };
}

const keepRecent = (times, now) => times.filter((t) => now - t <= RECENT);

// kind: 'frame' (a complete frame arrived), 'drop' (a frame was lost) or 'underrun' (sound ran dry).
export function noteEvent(state, kind, now) {
  const key = kind === 'frame' ? 'frames' : kind === 'drop' ? 'drops' : 'underruns';
  return { ...state, [key]: [...keepRecent(state[key], now), now] };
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
  const jitterMs = frameJitter(frames);
  const dropsRecent = keepRecent(state.drops, now).length;
  const underrunsRecent = keepRecent(state.underruns, now).length;
  return { fps, jitterMs, dropsRecent, underrunsRecent,
    strained: dropsRecent > 0 || underrunsRecent > 0 || jitterMs > JITTER_LIMIT };
}
