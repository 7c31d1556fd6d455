// A start and what the core says around it: a start the page gave up on is stopped when it succeeds
// after all.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, win, calls, fake, shown, waitShown, waitCalls } from './page_fixture.mjs';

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
