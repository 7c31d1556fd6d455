import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ERROR_SENTENCES, STATE_SENTENCES, errorSentence, kickedOutcome, levelName, admittedSentence, levelChangedSentence,
  reconnectingSentence, reconnectingStepSentence, triedSentence,
} from '../wording.mjs';

// Every code the server may put in "error".
const SERVER_CODES = ['session_not_found', 'session_full', 'session_expired', 'unauthorized', 'invalid_message',
  'invalid_input', 'internal_error', 'password_required', 'invalid_password', 'rate_limited', 'server_shutdown',
  'version_mismatch'];

test('every server error code has its own sentence that never shows the code', () => {
  const sentences = SERVER_CODES.map((code) => errorSentence(code, 'server text'));
  assert.equal(new Set(sentences).size, SERVER_CODES.length, 'distinct');
  assert.deepEqual(Object.keys(ERROR_SENTENCES).sort(), [...SERVER_CODES].sort());
  for (const [i, code] of SERVER_CODES.entries()) {
    assert.ok(!sentences[i].includes(code) && !sentences[i].includes('_'), `${code}: ${sentences[i]}`);
    assert.match(sentences[i], /^[A-Z].*\.$/, `${code} is one sentence`);
  }
});

test('an unknown code is said with the server text, or in general words', () => {
  const cases = [
    ['new_code', 'Try later', 'The server said: Try later'],
    ['new_code', '  ', 'The server reported a problem it did not explain. Try again.'],
    [undefined, undefined, 'The server reported a problem it did not explain. Try again.'],
    ['toString', null, 'The server reported a problem it did not explain. Try again.'],
  ];
  for (const [code, message, expected] of cases) assert.equal(errorSentence(code, message), expected, String(code));
});

test('a removal reason decides the final state', () => {
  const cases = [
    ['Host ended the session', 'ended', 'The host ended the session.'],
    ['Session expired', 'expired', 'The session has expired.'],
    ['Connection denied by host', 'refused', 'The host did not let you in.'],
    ['Too noisy', 'removed', 'The host removed you from the session: Too noisy.'],
    [null, 'removed', 'The host removed you from the session.'],
    ['', 'removed', 'The host removed you from the session.'],
  ];
  for (const [reason, state, sentence] of cases) assert.deepEqual(kickedOutcome(reason), { state, sentence }, String(reason));
});

test('levels read as the host names them; unknown levels are shown as written', () => {
  assert.deepEqual(['observe', 'mix_control', 'interact'].map(levelName), ['View Only', 'Mix Control', 'Full Control']);
  assert.equal(levelName('hidden'), 'hidden');
  assert.equal(levelName(null), 'No access yet');
  assert.match(admittedSentence('interact'), /^You're in with Full Control: /);
  assert.equal(admittedSentence('hidden'), 'You\'re in with access "hidden".');
  assert.equal(levelChangedSentence('mix_control'), 'The host changed your access to Mix Control.');
});

test('the page states each have a distinct sentence', () => {
  const sentences = Object.values(STATE_SENTENCES);
  assert.equal(new Set(sentences).size, sentences.length);
});

test('reconnecting says how long is left, or what the page is at', () => {
  const cases = [
    [reconnectingSentence(42), 'Reconnecting… 42 s left'],
    [reconnectingSentence(0), 'Reconnecting… 0 s left'],
    [reconnectingSentence(null), STATE_SENTENCES.reconnecting],
    [reconnectingSentence(1.5), STATE_SENTENCES.reconnecting],
    [reconnectingSentence(42, { offline: true }), 'Reconnecting… waiting for your network (42 s left)'],
    [reconnectingSentence(null, { offline: true }), 'Reconnecting… waiting for your network'],
    [reconnectingStepSentence('retry', { attempt: 2, tries: 5 }), 'Reconnecting… (try 2 of 5)'],
    [reconnectingStepSentence('asking'), 'Reconnecting… (asking the host to connect again)'],
    [reconnectingStepSentence('waiting'), 'Reconnecting… (waiting for the host to let you in again)'],
    [reconnectingStepSentence('negotiating'), 'Reconnecting… (let in again, connecting to the host)'],
    [reconnectingStepSentence('unknown'), STATE_SENTENCES.reconnecting],
    [triedSentence({ tries: 5, seconds: null }), 'Tried 5 times'],
    [triedSentence({ tries: 5, seconds: 60 }), 'Tried for 60 s'],
    [triedSentence({ tries: 5, seconds: 0 }), 'Tried 5 times'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});
