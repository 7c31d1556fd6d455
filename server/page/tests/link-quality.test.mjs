import { test } from 'node:test';
import assert from 'node:assert/strict';
import { initialJitter, noteArrival, scheduleBlock, targetLead, bufferedAhead, MIN_LEAD, MAX_LEAD } from '../jitter.mjs';
import { initialLinkStats, noteEvent, summarize, frameJitter } from '../linkstats.mjs';

const BLOCK = 0.01; // 10 ms blocks

// Feeds blocks whose arrival is late by lateness(i) seconds; returns the state.
function arrivals(count, lateness, start = initialJitter()) {
  let s = start;
  for (let i = 0; i < count; i++) s = noteArrival(s, 100 + i * BLOCK + lateness(i), i * BLOCK, BLOCK);
  return s;
}

test('the buffer holds what the measured arrival jitter needs', () => {
  const steady = arrivals(300, () => 0.002);
  assert.ok(steady.lead >= MIN_LEAD && steady.lead < 0.03, `steady link: ${steady.lead}`);
  const jittery = arrivals(300, (i) => (i % 7 === 0 ? 0.04 : 0));
  assert.ok(jittery.lead >= 0.04 + BLOCK && jittery.lead < 0.07, `40 ms spikes: ${jittery.lead}`);
  assert.equal(arrivals(300, (i) => (i % 2) * 2).lead, MAX_LEAD, 'a hopeless link is not hidden');
  // Spikes older than the window no longer count.
  const calm = arrivals(300, () => 0, jittery);
  assert.ok(calm.lead < 0.03, `after calm: ${calm.lead}`);
  assert.equal(targetLead([], BLOCK), MIN_LEAD);
});

test('a capture restart forgets the old timing', () => {
  const before = arrivals(50, (i) => (i % 5 === 0 ? 0.1 : 0));
  const after = noteArrival(before, 200, 0, BLOCK);
  assert.equal(after.transits.length, 1);
  assert.equal(after.lead, targetLead([], BLOCK));
});

test('blocks are queued back to back, underruns counted after the start, bursts trimmed', () => {
  let s = { ...initialJitter(), lead: 0.03 };
  let r = scheduleBlock(s, 1.0, BLOCK);
  assert.equal(r.startAt, 1.03);
  assert.equal(r.state.underruns, 0, 'the first start is no underrun');
  r = scheduleBlock(r.state, 1.001, BLOCK);
  assert.ok(Math.abs(r.startAt - 1.04) < 1e-9, 'back to back');
  assert.ok(Math.abs(bufferedAhead(r.state, 1.001) - 0.049) < 1e-9);
  r = scheduleBlock(r.state, 5.0, BLOCK); // a stall: the queue ran dry
  assert.equal(r.startAt, 5.03);
  assert.equal(r.state.underruns, 1);
  s = r.state;
  let skipped = 0;
  for (let i = 0; i < 100; i++) {
    const step = scheduleBlock(s, 5.0, BLOCK);
    s = step.state;
    if (step.startAt === null) skipped += 1;
  }
  assert.ok(bufferedAhead(s, 5.0) <= 0.03 + 0.04 + BLOCK + 1e-9, `burst trimmed to ${bufferedAhead(s, 5.0)}`);
  assert.equal(s.skipped, skipped);
  assert.ok(skipped > 0);
});

test('the link strip reads rate, jitter and losses from recent events', () => {
  let s = initialLinkStats();
  for (let i = 0; i <= 60; i++) s = noteEvent(s, 'frame', 10000 + i * 33.3);
  let now = 10000 + 60 * 33.3;
  let r = summarize(s, now);
  assert.ok(r.fps >= 29 && r.fps <= 31, `fps ${r.fps}`);
  assert.ok(r.jitterMs < 1, `even arrivals: ${r.jitterMs}`);
  assert.equal(r.strained, false);

  s = noteEvent(s, 'drop', now);
  assert.equal(summarize(s, now).strained, true, 'a dropped frame');
  assert.equal(summarize(s, now + 3500).strained, false, 'the loss is behind us');
  assert.equal(summarize(noteEvent(s, 'underrun', now + 3500), now + 3500).underrunsRecent, 1);

  // Gaps 100, 0, 100 around their mean of 66.7 ms deviate by 33.3, 66.7 and 33.3.
  assert.ok(Math.abs(frameJitter([0, 100, 100, 200]) - 400 / 9) < 1e-9);
  // Frames that come unevenly because the window changes unevenly are no struggle.
  const uneven = [0, 5, 200, 205, 400, 405].reduce((st, t) => noteEvent(st, 'frame', t), initialLinkStats());
  r = summarize(uneven, 405);
  assert.equal(r.strained, false, 'bunched frames of an unevenly changing window');
});
