import { test } from 'node:test';
import assert from 'node:assert/strict';
import { initialLinkStats, noteFrame, noteEvent, summarize, pictureAge, clockOffset, LATE_LIMIT } from '../linkstats.mjs';

// Feeds frames: each { at (ms, local), window, delay (ms of delivery) }; the host's clock is `skew` ms
// ahead of the local one. Samples the summary every 250 ms.
function feed(frames, { skew = 0, shown = 'A' } = {}) {
  let state = initialLinkStats();
  const samples = [];
  let next = 0;
  for (const f of frames) {
    while (next <= f.at) {
      samples.push(summarize(state, next));
      next += 250;
    }
    const wallNow = 1.7e12 + f.at;
    const sentAt = wallNow - f.delay + skew;
    state = noteFrame(state, f.at, wallNow, sentAt, f.window === shown);
  }
  return { state, samples };
}
const every = (ms, from, to, window, delay = () => 3) =>
  Array.from({ length: Math.floor((to - from) / ms) }, (_, i) => ({ at: from + i * ms, window, delay: delay(i) }));
const byTime = (...lists) => lists.flat().sort((a, b) => a.at - b.at);

test('an idle window on a perfect link is never amber, whatever the clocks say', () => {
  for (const skew of [0, 5000, -86400000]) {
    const { state, samples } = feed(every(1000, 0, 20000, 'A', (i) => 2 + (i % 3)), { skew });
    assert.ok(samples.every((s) => !s.strained), `skew ${skew}: never amber`);
    const last = summarize(state, 19000);
    assert.equal(last.fps, 1, `skew ${skew}: one picture a second`);
    assert.ok(last.jitterMs <= 2, `skew ${skew}: jitter ${last.jitterMs}`);
  }
});

test('two windows show the shown one\'s rate', () => {
  const frames = byTime(every(1000 / 30, 0, 5000, 'A'), every(1000 / 30, 10, 5000, 'B'), every(1000 / 10, 5, 5000, 'C'));
  for (const [shown, rate] of [['A', 30], ['B', 30], ['C', 10]]) {
    const r = summarize(feed(frames, { shown }).state, 4990);
    assert.ok(Math.abs(r.fps - rate) <= 1, `${shown}: ${r.fps} fps`);
    assert.equal(r.strained, false, shown);
  }
});

test('frames that come late, or not at all, turn the strip amber for a while', () => {
  const late = (i) => (i >= 100 && i < 105 ? 3 + LATE_LIMIT + 100 : 3);
  const frames = every(1000 / 30, 0, 8000, 'A', late);
  const at = (t) => summarize(feed(frames.filter((f) => f.at <= t)).state, t);
  assert.equal(at(100 * 33.34 - 10).strained, false, 'before the late frames');
  assert.ok(at(105 * 33.34).strained && at(105 * 33.34).lateRecent === 5, 'late frames');
  assert.ok(at(105 * 33.34).jitterMs >= 250, `jitter ${at(105 * 33.34).jitterMs}`);
  assert.equal(at(105 * 33.34 + 3100).strained, false, 'three seconds on');
  // A late frame of another window says nothing about the shown one.
  const other = feed(byTime(every(100, 0, 3000, 'A'), [{ at: 1500, window: 'B', delay: 900 }]));
  assert.equal(summarize(other.state, 1600).strained, false);
  const dropped = noteEvent(feed(every(100, 0, 3000, 'A')).state, 'drop', 3000);
  assert.equal(summarize(dropped, 3000).strained, true, 'a lost frame');
});

test('the picture\'s age has the clocks\' offset taken out', () => {
  const wall = 1.7e12;
  for (const skew of [0, 3000, -3000]) {
    let s = initialLinkStats();
    s = noteFrame(s, 0, wall, wall - 4 + skew, true);
    s = noteFrame(s, 100, wall + 100, wall + 100 - 20 + skew, true);
    assert.equal(clockOffset(s), 4 - skew, `skew ${skew}`);
    assert.equal(pictureAge(s, wall + 600, wall + 100 + skew), 496, `skew ${skew}: age`);
  }
  assert.equal(pictureAge(initialLinkStats(), wall, wall), null, 'no transit yet');
  assert.equal(pictureAge(noteFrame(initialLinkStats(), 0, wall, 0, true), wall, 0), null, 'a host clock before 1970');
});
