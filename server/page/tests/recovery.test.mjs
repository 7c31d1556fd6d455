import { test } from 'node:test';
import assert from 'node:assert/strict';
import { retryDelay, shouldRejoin, rejoinAfterError, MAX_TRIES } from '../recovery.mjs';

test('tries back off and stop after a bounded number', () => {
  const delays = [];
  for (let attempt = 1; retryDelay(attempt) !== null; attempt++) {
    assert.ok(attempt <= 100, 'the schedule ends');
    delays.push(retryDelay(attempt));
  }
  assert.equal(delays.length, MAX_TRIES);
  assert.deepEqual(delays, [500, 1000, 2000, 4000, 8000]);
  for (const bad of [0, -1, 1.5, NaN, '1']) assert.equal(retryDelay(bad), null, String(bad));
});

test('only a link that dropped by itself is joined again', () => {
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
