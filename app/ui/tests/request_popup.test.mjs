// The connection-request popup beyond its texts: whose windows it names.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, win, emit, fake, shown, waitShown, waitCalls, hostApps } from './page_fixture.mjs';

const open = sharedBrowser(before, after);

const windows = [win(1, 'Live', 'Arrangement'), win(2, 'Live', 'Mixer'), win(4, 'Logic', 'Tracks')];

test('"Will have access to:" names the windows being captured, also as they change', async (t) => {
  const page = await open(t, { windows, clock: true });
  await hostApps(page, ['Live']);
  await page.locator('.active-row', { hasText: 'Arrangement' }).getByRole('button', { name: 'Remove' }).click();
  await waitCalls(page, 'remove_window', 1);
  await emit(page, 'client_connected', { id: 'c1', name: 'Ana' });
  assert.equal(await shown(page, '#request-windows'), '•\nMixer\n(Live)', 'a removed window is not listed');
  // A window of the chosen app opened later is captured by the auto-refresh, and listed at once.
  await fake(page, 'answer', 'get_available_windows', [...windows, win(3, 'Live', 'Browser')]);
  await page.clock.runFor(3000);
  await waitShown(page, '#request-windows', 'Browser');
  assert.equal(await shown(page, '#request-windows'), '•\nMixer\n(Live)\n•\nBrowser\n(Live)');
});
