// A start and what the core says around it: a start the page gave up on is stopped when it succeeds
// after all, and a session's events that come before its start returns are kept for it, not lost.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  sharedBrowser, win, calls, emit, fake, shown, waitShown, waitCalls, until,
} from './page_fixture.mjs';

const open = sharedBrowser(before, after);

const windows = [win(1, 'Live', 'Arrangement'), win(4, 'Logic', 'Tracks')];
const TIMEOUT_TEXT = 'Connection timed out. Please check your internet connection and try again.';

async function startHeld(t, options = {}) {
  const page = await open(t, { windows, hold: ['start_hosting'], ...options });
  await page.getByRole('checkbox', { name: 'Live', exact: true }).check();
  await page.click('#start-button');
  await waitCalls(page, 'start_hosting', 1);
  return page;
}

test('a start that answers after the page gave up is stopped if it succeeded', async (t) => {
  for (const [outcome, stops] of [[{ value: { session_id: 'late' } }, 1], [{ error: 'Connection refused' }, 0]]) {
    const page = await startHeld(t, { clock: true });
    await page.clock.runFor(30000);
    await waitShown(page, '#error-box', TIMEOUT_TEXT);
    assert.equal((await calls(page, 'stop_hosting')).length, 0, 'nothing to stop yet');
    await fake(page, 'settle', 'start_hosting', outcome);
    if (stops) await waitCalls(page, 'stop_hosting', 1);
    await page.clock.runFor(1000);
    assert.equal((await calls(page, 'stop_hosting')).length, stops, JSON.stringify(outcome));
    assert.equal(await shown(page, '#status-text'), 'Ready to Host');
    assert.equal(await shown(page, '#error-box'), TIMEOUT_TEXT);
    await page.dispose();
  }
});

test('a session that ends before its start returns leaves the page idle with the reason', async (t) => {
  const page = await startHeld(t);
  await emit(page, 'session_ended', { reason: 'The connection to the signaling server was lost' });
  await fake(page, 'settle', 'start_hosting', { value: { session_id: 'short-lived' } });
  await waitShown(page, '#error-box', 'The connection to the signaling server was lost');
  await waitCalls(page, 'stop_hosting', 1);
  assert.equal(await shown(page, '#status-text'), 'Ready to Host');
  assert.equal(await shown(page, '#start-button'), 'Select at least one app');
});

test('a request that comes before the start returns is shown once hosting', async (t) => {
  const page = await startHeld(t);
  await emit(page, 'client_connected', { id: 'c1', name: 'Ana' });
  assert.equal(await shown(page, '#request-popup'), null, 'not while connecting');
  await fake(page, 'settle', 'start_hosting', { value: { session_id: 'sid' } });
  await waitShown(page, '#request-name', 'Ana');
  assert.equal(await shown(page, '#status-text'), 'Hosting Active');
});

test('an idle page told of an ended session shows why and leaves the core with none', async (t) => {
  // What a page reloaded after its process died hears of the session it had.
  const page = await open(t, { windows });
  await until(page, () => window.fakeBridge.listenerCount('session_ended') === 1, null, 'the page to listen');
  await emit(page, 'session_ended', { reason: 'Hosting stopped: the window stopped unexpectedly' });
  await waitShown(page, '#error-box', 'Hosting stopped');
  await waitCalls(page, 'stop_hosting', 1);
  assert.equal(await shown(page, '#status-text'), 'Ready to Host');
});
