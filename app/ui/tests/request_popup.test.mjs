// The connection-request popup beyond its texts: whose windows it names, and buttons that take only a
// deliberate press once a request has been on screen for a moment.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, win, calls, emit, fake, shown, waitShown, waitCalls, hostApps } from './page_fixture.mjs';

const open = sharedBrowser(before, after);

const windows = [win(1, 'Live', 'Arrangement'), win(2, 'Live', 'Mixer'), win(4, 'Logic', 'Tracks')];
const choice = (page, title) => page.locator('#request-popup .choice', { hasText: title });
const disabled = (page) => page.locator('#request-popup .choice').evaluateAll((list) => list.map((b) => b.disabled));
const answers = async (page) => (await calls(page)).filter((c) => ['grant_permission', 'deny_client'].includes(c.name))
  .map((c) => c.args.clientId);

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

test('a request takes a press only once it has been shown for 600 ms, and only a press begun after', async (t) => {
  const page = await open(t, { windows, clock: true });
  await hostApps(page, ['Live']);
  await emit(page, 'client_connected', { id: 'c1', name: 'Ana' });
  await emit(page, 'client_connected', { id: 'c2', name: 'Bo' });
  await emit(page, 'client_connected', { id: 'c3', name: 'Cy' });
  assert.deepEqual(await disabled(page), [true, true, true, true], 'shown, not yet armed');
  await choice(page, 'View Only').click({ force: true });
  await page.clock.runFor(599);
  assert.deepEqual(await disabled(page), [true, true, true, true]);
  await page.clock.runFor(1);
  assert.deepEqual(await disabled(page), [false, false, false, false]);
  assert.deepEqual(await answers(page), [], 'the early click answered nothing');

  // Answering Ana brings Bo up under the cursor: the click that follows lands on disarmed buttons.
  await choice(page, 'View Only').click();
  await waitShown(page, '#request-name', 'Bo');
  await choice(page, 'Full Control').click({ force: true });
  assert.deepEqual(await answers(page), ['c1']);

  // A press begun for Bo and released once the popup shows Cy (Bo left meanwhile) does not admit Cy.
  await page.clock.runFor(600);
  const box = await choice(page, 'Full Control').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await emit(page, 'client_disconnected', { client_id: 'c2' });
  await waitShown(page, '#request-name', 'Cy');
  await page.clock.runFor(600);
  await page.mouse.up();
  assert.deepEqual(await answers(page), ['c1']);
  assert.equal(await shown(page, '#request-name'), 'Cy');

  // A fresh press answers.
  await choice(page, 'Deny Access').click();
  await waitCalls(page, 'deny_client', 1);
  assert.deepEqual(await answers(page), ['c1', 'c3']);
  assert.equal(await shown(page, '#request-popup'), null);
});
