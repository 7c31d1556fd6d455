import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  retryDelay, nextTryDelay, secondsLeft, shouldRejoin, rejoinAfterError, afterResumeError, MAX_TRIES, MAX_GRACE_TRIES,
} from '../recovery.mjs';

test('without a grace period, tries back off and stop after a bounded number', () => {
  const delays = [];
  for (let attempt = 1; retryDelay(attempt) !== null; attempt++) {
    assert.ok(attempt <= 100, 'the schedule ends');
    delays.push(retryDelay(attempt));
  }
  assert.equal(delays.length, MAX_TRIES);
  assert.deepEqual(delays, [500, 1000, 2000, 4000, 8000]);
  for (const bad of [0, -1, 1.5, NaN, '1']) assert.equal(retryDelay(bad), null, String(bad));
  for (const graceSecs of [0, undefined, null, -5, NaN]) {
    assert.equal(nextTryDelay({ attempt: 3, lostAt: 0, now: 0, graceSecs }), 2000, String(graceSecs));
    assert.equal(nextTryDelay({ attempt: MAX_TRIES + 1, lostAt: 0, now: 0, graceSecs }), null, String(graceSecs));
  }
});

// Plays the schedule through: each try at the time its delay says, as the page does.
function schedule(graceSecs, lostAt = 1_000_000) {
  const at = [];
  let now = lostAt;
  for (let attempt = 1; ; attempt++) {
    assert.ok(attempt <= 1000, 'the schedule ends');
    const delay = nextTryDelay({ attempt, lostAt, now, graceSecs });
    if (delay === null) return at;
    now += delay;
    at.push(now - lostAt);
  }
}

test('with a grace period, tries double to 8 s and span it, the last inside it', () => {
  const cases = [
    // grace (s), times of the tries after the loss (ms)
    [1, [500]],
    [1.5, [500, 1000]],
    [2, [500, 1500]],
    [10, [500, 1500, 3500, 7500, 9500]],
    [60, [500, 1500, 3500, 7500, 15500, 23500, 31500, 39500, 47500, 55500, 59500]],
  ];
  for (const [grace, times] of cases) assert.deepEqual(schedule(grace), times, `${grace} s`);
  // However long the grace, the tries are capped.
  const long = schedule(3600);
  assert.equal(long.length, MAX_GRACE_TRIES);
  assert.ok(long.every((t, i) => i === 0 || t - long[i - 1] <= 8000));
});

test('no try once the grace period is over, nor for nonsense', () => {
  const cases = [
    [{ attempt: 1, lostAt: 0, now: 60000, graceSecs: 60 }, null],
    [{ attempt: 1, lostAt: 0, now: 70000, graceSecs: 60 }, null],
    [{ attempt: 1, lostAt: 0, now: 59000, graceSecs: 60 }, 500],
    [{ attempt: 1, lostAt: 0, now: 59500, graceSecs: 60 }, null],
    [{ attempt: 0, lostAt: 0, now: 0, graceSecs: 60 }, null],
    [{ attempt: 2.5, lostAt: 0, now: 0, graceSecs: 60 }, null],
    [{ attempt: MAX_GRACE_TRIES + 1, lostAt: 0, now: 0, graceSecs: 60 }, null],
    [{ attempt: 1, lostAt: undefined, now: 0, graceSecs: 60 }, null],
  ];
  for (const [args, delay] of cases) assert.equal(nextTryDelay(args), delay, JSON.stringify(args));
});

test('the seconds left count down to zero and are whole', () => {
  const cases = [
    [{ lostAt: 0, now: 0, graceSecs: 60 }, 60],
    [{ lostAt: 0, now: 1, graceSecs: 60 }, 60],
    [{ lostAt: 0, now: 18000, graceSecs: 60 }, 42],
    [{ lostAt: 0, now: 59999, graceSecs: 60 }, 1],
    [{ lostAt: 0, now: 60000, graceSecs: 60 }, 0],
    [{ lostAt: 0, now: 90000, graceSecs: 60 }, 0],
    [{ lostAt: 0, now: 0, graceSecs: 0 }, null],
    [{ lostAt: null, now: 0, graceSecs: 60 }, null],
  ];
  for (const [args, left] of cases) assert.equal(secondsLeft(args), left, JSON.stringify(args));
});

test('only a link that dropped by itself is got back', () => {
  const cases = [
    ['peer_failed', true], ['channel_closed', true], ['socket_lost', true],
    ['refused', false], ['removed', false], ['ended', false], ['expired', false], ['left', false], [undefined, false],
  ];
  for (const [cause, rejoin] of cases) assert.equal(shouldRejoin(cause), rejoin, String(cause));
});

test('while joining again, only errors that may pass are tried again', () => {
  const cases = [
    ['session_full', true], ['internal_error', true], ['session_not_found', false], ['session_expired', false],
    ['invalid_password', false], ['password_required', false], ['rate_limited', true], ['server_shutdown', false],
  ];
  for (const [code, retry] of cases) assert.equal(rejoinAfterError(code), retry, code);
});

test('a refused resume joins afresh, a gone session is over, a busy server is asked again', () => {
  const cases = [
    ['unauthorized', 'join'], // a wrong, spent, refused or removed collaborator's token
    ['session_not_found', 'over'], ['session_expired', 'over'], ['server_shutdown', 'over'],
    ['internal_error', 'retry'], ['rate_limited', 'retry'],
    ['invalid_message', 'join'], // a server that does not know resume_session
    ['some_new_code', 'join'], [undefined, 'join'],
  ];
  for (const [code, next] of cases) assert.equal(afterResumeError(code), next, String(code));
});
