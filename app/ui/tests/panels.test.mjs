// The panels shown while hosting: connection requests and their line, collaborator cards and the
// driver, the active-windows list, the add-window dialog and the auto-refresh.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  sharedBrowser, win, calls, emit, fake, shown, waitShown, waitCalls, until, hostApps, waitConsole,
} from './page_fixture.mjs';

const open = sharedBrowser(before, after);

const windows = [win(1, 'Live', 'Arrangement'), win(2, 'Live', 'Mixer'), win(4, 'Logic', 'Tracks'), win(5, '', 'Loose')];

async function hosting(t, options = {}) {
  const page = await open(t, { windows, ...options });
  await hostApps(page, options.apps ?? ['Live']);
  return page;
}

const choose = (page, title) => page.locator('#request-popup .choice', { hasText: title }).click();
const popupName = (page) => shown(page, '#request-name');
const cards = (page) => page.locator('.client-card').evaluateAll((list) => list.map((card) => ({
  text: card.querySelector('.client-top').innerText.replace(/\n+/g, '|'),
  current: [...card.querySelectorAll('.client-buttons button.current')].map((b) => b.textContent),
  driverButton: (({ textContent, disabled }) => ({ textContent, disabled }))(card.querySelector('.client-buttons button:last-child')),
})));
const cardButton = (page, name, label) => page.locator('.client-card', { hasText: name }).getByRole('button', { name: label, exact: true });
const commands = async (page, names) => (await calls(page)).filter((c) => names.includes(c.name)).map((c) => [c.name, c.args]);

test('a connection request names the collaborator and the windows they will see', async (t) => {
  const page = await hosting(t, { apps: ['Live', 'Unknown App'] });
  await emit(page, 'client_connected', { id: 'c1', name: '' });
  await waitShown(page, '#request-popup', 'New Connection Request');
  assert.equal(await popupName(page), 'Remote User');
  assert.equal(await shown(page, '#request-popup .access'), 'Will have access to:\n•\nArrangement\n(Live)\n•\nMixer\n(Live)\n•\nLoose');
  assert.deepEqual(await page.locator('#request-popup .choice').allInnerTexts(), [
    'Full Control\nCan view, hear, and control your DAW', 'Mix Control\nCan adjust faders and transport only',
    'View Only\nCan see and hear but cannot control', 'Deny Access\nReject this connection']);
});

test('a window-mode selection that is no longer listed shows "No windows selected"', async (t) => {
  const page = await open(t, { windows });
  await page.getByRole('button', { name: 'Windows', exact: true }).click();
  await page.getByRole('checkbox', { name: 'Tracks', exact: true }).check();
  await page.click('#start-button');
  await waitShown(page, '#status-text', 'Hosting Active');
  await fake(page, 'answer', 'get_available_windows', [win(1, 'Live', 'Arrangement')]);
  await page.click('#add-window-button');
  await waitShown(page, '#add-list', 'Arrangement');
  await page.click('#add-cancel');
  await emit(page, 'client_connected', { id: 'c1', name: 'Ana' });
  await waitShown(page, '#request-popup', 'Ana');
  assert.equal(await shown(page, '#request-windows'), 'No windows selected');
});

test('the popup buttons grant a level or deny, and the first full control becomes the driver', async (t) => {
  const rows = [
    ['Full Control', [['grant_permission', { clientId: 'c1', permission: 'interact' }]],
      [{ text: 'A|Ana|Full Control|Driver', current: ['Full', 'Driver'], driverButton: { textContent: 'Driver', disabled: false } }]],
    ['Mix Control', [['grant_permission', { clientId: 'c1', permission: 'mix_control' }]],
      [{ text: 'A|Ana|Mix Control', current: ['Mix'], driverButton: { textContent: 'Make Driver', disabled: true } }]],
    ['View Only', [['grant_permission', { clientId: 'c1', permission: 'observe' }]],
      [{ text: 'A|Ana|View Only', current: ['View Only'], driverButton: { textContent: 'Make Driver', disabled: true } }]],
    ['Deny Access', [['deny_client', { clientId: 'c1' }]], []],
  ];
  for (const [button, sent, expected] of rows) {
    const page = await hosting(t);
    await emit(page, 'client_connected', { id: 'c1', name: 'ana' });
    await choose(page, button);
    assert.equal(await shown(page, '#request-popup'), null, button);
    assert.deepEqual(await commands(page, ['grant_permission', 'deny_client', 'set_driver']), sent, button);
    assert.deepEqual(await cards(page), expected.map((c) => ({ ...c, text: c.text.replace('Ana', 'ana') })), button);
    await page.dispose();
  }
});

test('a full control admitted while someone is listed does not become the driver', async (t) => {
  const page = await hosting(t);
  await emit(page, 'client_connected', { id: 'c1', name: 'Ana' });
  await choose(page, 'View Only');
  await emit(page, 'client_connected', { id: 'c2', name: 'Bo' });
  await choose(page, 'Full Control');
  assert.deepEqual((await cards(page)).map((c) => c.text), ['A|Ana|View Only', 'B|Bo|Full Control']);
  assert.deepEqual(await commands(page, ['set_driver']), []);
});

test('requests wait in line: answering shows the next, leaving drops one from the line', async (t) => {
  const page = await hosting(t);
  for (const [id, name] of [['c1', 'Ana'], ['c2', 'Bo'], ['c3', 'Cy'], ['c4', 'Di']]) {
    await emit(page, 'client_connected', { id, name });
  }
  assert.equal(await popupName(page), 'Ana');
  await emit(page, 'client_disconnected', { client_id: 'c3' }); // waiting in line
  await choose(page, 'Mix Control');
  assert.equal(await popupName(page), 'Bo');
  await emit(page, 'client_disconnected', { client_id: 'c2' }); // the one shown
  assert.equal(await popupName(page), 'Di');
  await choose(page, 'Deny Access');
  assert.equal(await shown(page, '#request-popup'), null);
  assert.deepEqual(await commands(page, ['grant_permission', 'deny_client']), [
    ['grant_permission', { clientId: 'c1', permission: 'mix_control' }], ['deny_client', { clientId: 'c4' }]]);

  // A double click answers one request, not the one behind it.
  await emit(page, 'client_connected', { id: 'c5', name: 'Ed' });
  await emit(page, 'client_connected', { id: 'c6', name: 'Flo' });
  await page.locator('#request-popup .choice', { hasText: 'View Only' }).dblclick();
  assert.equal(await popupName(page), 'Flo');
  assert.equal((await commands(page, ['grant_permission'])).length, 2);
});

test('driver rules on the cards', async (t) => {
  const page = await hosting(t);
  await emit(page, 'client_connected', { id: 'c1', name: 'Ana' });
  await choose(page, 'Full Control');
  await emit(page, 'client_connected', { id: 'c2', name: 'Bo' });
  await choose(page, 'Full Control');

  // Handing the badge over and taking it away are the only set_driver calls.
  await cardButton(page, 'Bo', 'Make Driver').click();
  assert.deepEqual((await cards(page)).map((c) => c.text), ['A|Ana|Full Control', 'B|Bo|Full Control|Driver']);
  await cardButton(page, 'Bo', 'Driver').click();
  assert.deepEqual((await cards(page)).map((c) => c.driverButton.textContent), ['Make Driver', 'Make Driver']);
  await cardButton(page, 'Ana', 'Make Driver').click();

  // Lowering the driver to Mix removes the badge and disables the button, without set_driver.
  await cardButton(page, 'Ana', 'Mix').click();
  assert.deepEqual((await cards(page))[0], { text: 'A|Ana|Mix Control', current: ['Mix'],
    driverButton: { textContent: 'Make Driver', disabled: true } });
  await cardButton(page, 'Ana', 'Make Driver').click({ force: true });

  // The driver leaving takes the badge along.
  await cardButton(page, 'Bo', 'Make Driver').click();
  await emit(page, 'client_disconnected', { client_id: 'c2' });
  assert.deepEqual((await cards(page)).map((c) => c.text), ['A|Ana|Mix Control']);
  await emit(page, 'client_disconnected', { client_id: 'c1' });
  assert.equal(await shown(page, '#client-list'), 'Waiting for collaborators...');

  assert.deepEqual(await commands(page, ['set_driver', 'change_permission']), [
    ['set_driver', { clientId: 'c2' }], ['set_driver', { clientId: null }], ['set_driver', { clientId: 'c1' }],
    ['change_permission', { clientId: 'c1', permission: 'mix_control' }], ['set_driver', { clientId: 'c2' }]]);
});

test('failed collaborator commands go to the console and leave the view as changed', async (t) => {
  const failures = { grant_permission: 'channel closed', change_permission: 'channel closed', set_driver: 'x',
    deny_client: 'channel closed' };
  const page = await hosting(t, { failures });
  await emit(page, 'client_connected', { id: 'c1', name: 'Ana' });
  await choose(page, 'View Only');
  await cardButton(page, 'Ana', 'Full').click();
  await cardButton(page, 'Ana', 'Make Driver').click();
  await emit(page, 'client_connected', { id: 'c2', name: 'Bo' });
  await choose(page, 'Deny Access');
  assert.deepEqual((await cards(page)).map((c) => c.text), ['A|Ana|Full Control|Driver']);
  await until(page, () => true, null, 'console');
  for (const prefix of ['Grant permission error:', 'Change permission error:', 'Set driver error:', 'Deny error:']) {
    await waitConsole(page, prefix);
  }
});

test('names with markup characters in the popup and on the cards', async (t) => {
  const name = '<img src=x onerror="window.injected=1"> & "Zoë" \'🎧\'';
  const long = 'W'.repeat(300);
  const page = await hosting(t);
  await emit(page, 'client_connected', { id: '"><b>', name });
  assert.equal(await popupName(page), name);
  await choose(page, 'Full Control');
  await emit(page, 'client_connected', { id: 'c2', name: long });
  await choose(page, 'Mix Control');
  await emit(page, 'client_connected', { id: 'c3', name: '🎹 keys' });
  await choose(page, 'View Only');
  const texts = (await cards(page)).map((c) => c.text);
  assert.deepEqual(texts, [`<|${name}|Full Control|Driver`, `W|${long}|Mix Control`, '🎹|🎹 keys|View Only']);
  await cardButton(page, name, 'Mix').click();
  assert.deepEqual((await commands(page, ['change_permission']))[0], ['change_permission', { clientId: '"><b>', permission: 'mix_control' }]);
  assert.equal(await page.evaluate(() => window.injected), undefined);
  assert.equal(await page.locator('#client-list img').count(), 0);
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 400);
});

test('the active list offers Remove only while more than one window is captured', async (t) => {
  const page = await hosting(t, { apps: ['Live', 'Logic'] });
  const rows = () => page.locator('#active-list .active-row').allInnerTexts();
  assert.deepEqual(await rows(), ['Arrangement\nLive\nRemove', 'Mixer\nLive\nRemove', 'Tracks\nLogic\nRemove']);

  // false from the core changes nothing; a failure only reaches the console.
  await fake(page, 'answer', 'remove_window', false);
  await page.locator('.active-row', { hasText: 'Mixer' }).getByRole('button', { name: 'Remove' }).click();
  await fake(page, 'fail', 'remove_window', 'Not hosting');
  await page.locator('.active-row', { hasText: 'Mixer' }).getByRole('button', { name: 'Remove' }).click();
  await waitCalls(page, 'remove_window', 2);
  assert.equal((await rows()).length, 3);
  await fake(page, 'answer', 'remove_window', true);
  for (const title of ['Mixer', 'Arrangement']) {
    await page.locator('.active-row', { hasText: title }).getByRole('button', { name: 'Remove' }).click();
    await until(page, (t) => !document.getElementById('active-list').innerText.includes(t), title, `${title} to go`);
  }
  assert.deepEqual(await rows(), ['Tracks\nLogic']);
  assert.deepEqual((await calls(page, 'remove_window')).map((c) => c.args.windowId), [2, 2, 2, 1]);
  await waitConsole(page, 'Failed to remove window:');
});

test('the add-window dialog lists what is not captured and adds the chosen window', async (t) => {
  const page = await hosting(t, { apps: ['Logic'] });
  await fake(page, 'answer', 'get_available_windows', [...windows, win(9, 'Bitwig', '<i>New</i> & "project"', 800, 600)]);
  await page.click('#add-window-button');
  await waitShown(page, '#add-list', 'Bitwig');
  assert.equal(await shown(page, '#add-dialog h2'), 'Add Window to Capture');
  assert.deepEqual(await page.locator('#add-list .dialog-row').allInnerTexts(), [
    'Arrangement\nLive\n1280×800', 'Mixer\nLive\n1280×800', 'Loose\nUnknown App\n1280×800', '<i>New</i> & "project"\nBitwig\n800×600']);

  await page.locator('.dialog-row', { hasText: 'project' }).click();
  await until(page, () => document.getElementById('add-dialog').hidden, null, 'the dialog to close');
  assert.deepEqual(await page.locator('#active-list .row-title').allInnerTexts(), ['Tracks', '<i>New</i> & "project"']);

  // false and a failure close the dialog without adding; Cancel just closes it.
  for (const outcome of [['answer', false], ['fail', 'Not hosting']]) {
    await fake(page, ...outcome.slice(0, 1), 'add_window', outcome[1]);
    await page.click('#add-window-button');
    await waitShown(page, '#add-list', 'Mixer');
    await page.locator('.dialog-row', { hasText: 'Mixer' }).click();
    await until(page, () => document.getElementById('add-dialog').hidden, null, 'the dialog to close');
  }
  await page.click('#add-window-button');
  await waitShown(page, '#add-list', 'Mixer');
  await page.click('#add-cancel');
  assert.equal(await shown(page, '#add-dialog'), null);
  assert.deepEqual((await calls(page, 'add_window')).map((c) => c.args), [{ windowId: 9 }, { windowId: 2 }, { windowId: 2 }]);
  assert.deepEqual(await page.locator('#active-list .row-title').allInnerTexts(), ['Tracks', '<i>New</i> & "project"']);
  await waitConsole(page, 'Failed to add window:');

  // With everything captured the dialog says so.
  await fake(page, 'answer', 'get_available_windows', [win(4, 'Logic', 'Tracks')]);
  await page.click('#add-window-button');
  await waitShown(page, '#add-list', 'All available windows are already being captured');
});

test('auto-refresh every 3 seconds follows the chosen apps in app mode only', async (t) => {
  const page = await open(t, { windows, clock: true });
  await hostApps(page, ['Live']);
  const listed = () => page.locator('#active-list .row-title').allInnerTexts();
  const refreshes = async () => (await calls(page, 'get_available_windows')).length;

  // A new Live window and a new Logic window appear, Mixer and Loose close.
  await fake(page, 'answer', 'get_available_windows', [win(1, 'Live', 'Arrangement'), win(4, 'Logic', 'Tracks'),
    win(6, 'Live', 'Piano Roll'), win(7, 'Logic', 'Mixer 2')]);
  await page.clock.runFor(2999);
  assert.equal(await refreshes(), 1);
  await page.clock.runFor(1);
  await waitCalls(page, 'remove_window', 2);
  await until(page, () => document.getElementById('active-list').innerText.includes('Piano Roll'), null, 'the new window');
  assert.deepEqual(await listed(), ['Arrangement', 'Piano Roll']);
  assert.deepEqual(await commands(page, ['add_window', 'remove_window']), [
    ['add_window', { windowId: 6 }], ['remove_window', { windowId: 2 }], ['remove_window', { windowId: 5 }]]);

  // A window of another app that closes is reported gone too, captured or not; a failed pass changes nothing.
  await fake(page, 'answer', 'get_available_windows', [win(1, 'Live', 'Arrangement'), win(6, 'Live', 'Piano Roll')]);
  await page.clock.runFor(3000);
  await waitCalls(page, 'remove_window', 4);
  await fake(page, 'fail', 'get_available_windows', 'Failed to enumerate windows: gone');
  await page.clock.runFor(3000);
  await until(page, () => window.fakeBridge.calls.filter((c) => c.name === 'get_available_windows').length === 4, null, 'pass 3');
  assert.deepEqual(await listed(), ['Arrangement', 'Piano Roll']);
  assert.deepEqual((await calls(page, 'remove_window')).map((c) => c.args.windowId), [2, 5, 4, 7]);
  await waitConsole(page, 'Auto-refresh error:');

  // A window the dialog listed first still joins its chosen app on the next pass.
  await fake(page, 'answer', 'get_available_windows', [win(1, 'Live', 'Arrangement'), win(6, 'Live', 'Piano Roll'),
    win(8, 'Live', 'Device View')]);
  await page.click('#add-window-button');
  await waitShown(page, '#add-list', 'Device View');
  await page.click('#add-cancel');
  await page.clock.runFor(3000);
  await until(page, () => document.getElementById('active-list').innerText.includes('Device View'), null, 'the dialog-seen window');

  // After stopping, the timer is gone.
  await page.click('#stop-button');
  await waitShown(page, '#status-text', 'Ready to Host');
  const before = await refreshes();
  await page.clock.runFor(9000);
  assert.equal(await refreshes(), before);
});

test('window mode has no auto-refresh', async (t) => {
  const page = await open(t, { windows, clock: true });
  await page.getByRole('button', { name: 'Windows', exact: true }).click();
  await page.getByRole('checkbox', { name: 'Mixer', exact: true }).check();
  await page.click('#start-button');
  await waitShown(page, '#status-text', 'Hosting Active');
  await page.clock.runFor(9000);
  assert.equal((await calls(page, 'get_available_windows')).length, 1);
  assert.deepEqual(await page.locator('#active-list .row-title').allInnerTexts(), ['Mixer']);
});
