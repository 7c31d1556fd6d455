import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DeliveryTally, ageWhenDrawn, percentile } from '../delivery.mjs';

test('percentiles by nearest rank', () => {
  const cases = [
    [[], 0.5, null],
    [[7], 0.95, 7],
    [[40, 10, 30, 20], 0.5, 20],
    [[40, 10, 30, 20], 0.95, 40],
    [Array.from({ length: 100 }, (_, i) => 100 - i), 0.95, 95],
    [Array.from({ length: 100 }, (_, i) => i + 1), 0, 1],
  ];
  for (const [values, p, expected] of cases) assert.equal(percentile(values, p), expected, `${values.length} values, ${p}`);
});

test('a picture\'s age: unknown without a stamp, never below zero', () => {
  assert.equal(ageWhenDrawn(1_000_050, 1_000_000), 50);
  assert.equal(ageWhenDrawn(1_000_050, 0), null);
  assert.equal(ageWhenDrawn(1_000_000, 1_000_003), 0, 'a stamp a little ahead of this clock');
});

test('a stretch counts only what came after its mark', () => {
  const tally = new DeliveryTally();
  tally.received(5000);
  tally.pictureDrawn(900);
  const mark = tally.mark(1000);
  tally.received(1000);
  tally.received(3000);
  for (const age of [10, 30, 20, null, 40]) tally.pictureDrawn(age);
  const s = tally.since(mark, 3000);
  assert.equal(s.bytesPerSecond, 2000);
  assert.equal(s.pictures, 5, 'a picture without a known age is still a picture drawn');
  assert.equal(s.ageP50, 20);
  assert.equal(s.ageP95, 40, 'the age drawn before the mark is not in it');
  assert.deepEqual(tally.since(tally.mark(3000), 3000),
    { seconds: 0, bytesPerSecond: 0, pictures: 0, ageP50: null, ageP95: null });
});

test('a stretch longer than the ring reports on its latest pictures', () => {
  const tally = new DeliveryTally(4);
  const mark = tally.mark(0);
  for (const age of [1000, 1000, 1000, 1, 2, 3, 4]) tally.pictureDrawn(age);
  const s = tally.since(mark, 1000);
  assert.equal(s.pictures, 7);
  assert.equal(s.ageP95, 4, 'the overwritten ages are gone');
  assert.equal(tally.ages.length, 4);
});
