// Starting and stopping: what start_hosting is sent, a failed start, the 30 s timeout, the hosting view,
// stopping (also when the core's stop fails), copying the code, a session that rides out a lost server
// connection, and a session that ends on its own.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  sharedBrowser, win, SESSION_ID, calls, emit, fake, shown, waitShown, waitCalls, startButton, until, hostApps, waitConsole,
} from './page_fixture.mjs';

const open = sharedBrowser(before, after);

const windows = [win(1, 'Live', 'Arrangement'), win(2, 'Live', 'Mixer'), win(4, 'Logic', 'Tracks')];
const TIMEOUT_TEXT = 'Connection timed out. Please check your internet connection and try again.';

// What the user sees of the page's two states.
const view = (page) => page.evaluate(() => {
  const on = (id) => document.getElementById(id).checkVisibility();
  return {
    status: document.getElementById('status-text').textContent,
    sub: document.getElementById('status-sub').textContent,
    hostingIndicator: document.getElementById('indicator').classList.contains('hosting'),
    reconnecting: document.getElementById('indicator').classList.contains('reconnecting'),
    panels: ['selection-panel', 'password-panel', 'code-panel', 'active-panel', 'clients-panel', 'start-button', 'stop-button']
      .filter(on),
  };
});

const IDLE = {
  status: 'Ready to Host', sub: 'Click below to start sharing your DAW', hostingIndicator: false, reconnecting: false,
  panels: ['selection-panel', 'password-panel', 'start-button'],
};
const HOSTING = {
  status: 'Hosting Active', sub: 'Share the code below with your collaborator', hostingIndicator: true, reconnecting: false,
  panels: ['code-panel', 'active-panel', 'clients-panel', 'stop-button'],
};

test('start_hosting gets the selection and the password only when one is typed', async (t) => {
  for (const [password, params] of [['', { window_ids: [1, 2] }], ['s3cret "&<', { window_ids: [1, 2], password: 's3cret "&<' }]]) {
    const page = await open(t, { windows });
    await page.fill('#password', password);
    await hostApps(page, ['Live']);
    assert.deepEqual((await calls(page, 'start_hosting')).map((c) => c.args), [{ params }]);
  }
});

test('hosting shows the code, the captured windows and an empty clients panel', async (t) => {
  const page = await open(t, { windows });
  await hostApps(page, ['Live']);
  assert.deepEqual(await view(page), HOSTING);
  assert.equal(await shown(page, '#code-panel'), `SESSION CODE\n${SESSION_ID}\nClick to copy`);
  assert.deepEqual(await page.locator('#active-list .row-title').allInnerTexts(), ['Arrangement', 'Mixer']);
  assert.equal(await shown(page, '#client-list'), 'Waiting for collaborators...');
  assert.equal(await shown(page, '#error-box'), null);
  const listening = await page.evaluate(() => ['client_connected', 'client_disconnected', 'session_ended']
    .map((e) => window.fakeBridge.listenerCount(e)));
  assert.deepEqual(listening, [1, 1, 1]);
});

test('a failed start shows the core error, restores the button and empties the password', async (t) => {
  const page = await open(t, { windows, hold: ['start_hosting'] });
  await page.getByRole('checkbox', { name: 'Live', exact: true }).click();
  await page.fill('#password', 'pw');
  await page.click('#start-button');
  assert.deepEqual(await startButton(page), { text: 'Connecting...', disabled: true, shown: true });
  // Ticking while connecting must not bring the button back.
  await page.getByRole('checkbox', { name: 'Logic', exact: true }).click();
  assert.deepEqual(await startButton(page), { text: 'Connecting...', disabled: true, shown: true });

  await fake(page, 'settle', 'start_hosting', { error: 'Failed to connect: Connection refused (os error 111)' });
  await waitShown(page, '#error-box', 'Connection refused');
  assert.equal(await shown(page, '#error-box'), 'Failed to connect: Connection refused (os error 111)');
  assert.deepEqual(await startButton(page), { text: 'Start Hosting (2 apps, 3 windows)', disabled: false, shown: true });
  assert.equal(await page.inputValue('#password'), '');
  assert.deepEqual(await view(page), IDLE);
  await waitConsole(page, 'Start hosting error:');
});

test('a start that takes 30 seconds times out, and its late success is ignored', async (t) => {
  const page = await open(t, { windows, hold: ['start_hosting'], clock: true });
  await page.getByRole('checkbox', { name: 'Logic', exact: true }).click();
  await page.click('#start-button');
  await waitCalls(page, 'start_hosting', 1);
  await page.clock.runFor(29999);
  assert.equal((await startButton(page)).text, 'Connecting...');
  await page.clock.runFor(1);
  await waitShown(page, '#error-box', TIMEOUT_TEXT);
  assert.deepEqual(await startButton(page), { text: 'Start Hosting (1 app, 1 window)', disabled: false, shown: true });

  await fake(page, 'settle', 'start_hosting', { value: { session_id: SESSION_ID } });
  await page.clock.runFor(10000);
  assert.deepEqual(await view(page), IDLE);
  assert.equal(await shown(page, '#error-box'), TIMEOUT_TEXT);
});

test('stopping returns to idle with everything cleared, also when stop_hosting fails', async (t) => {
  for (const failure of [null, 'stop went wrong']) {
    const page = await open(t, { windows, failures: failure ? { stop_hosting: failure } : {} });
    await page.getByRole('checkbox', { name: 'Logic', exact: true }).click();
    await page.fill('#password', 'pw');
    await hostApps(page, ['Live']);
    await emit(page, 'client_connected', { id: 'c1', name: 'Ana' });
    await page.getByRole('button', { name: /View Only/ }).click();

    await page.click('#stop-button');
    await waitCalls(page, 'get_available_windows', 2);
    await waitShown(page, '#window-list', 'Selection mode:');
    assert.equal((await calls(page, 'stop_hosting')).length, 1);
    assert.deepEqual(await view(page), IDLE);
    assert.deepEqual(await startButton(page), { text: 'Select at least one app', disabled: true, shown: true });
    assert.equal(await page.inputValue('#password'), '');
    assert.equal(await page.getByRole('checkbox', { name: 'Live', exact: true }).isChecked(), false);
    assert.equal(await shown(page, '#request-popup'), null);
    if (failure) await waitConsole(page, 'Stop error:');

    // The next session starts clean: no old collaborators, one listener each, one popup per request.
    await hostApps(page, ['Logic']);
    assert.equal(await shown(page, '#client-list'), 'Waiting for collaborators...');
    assert.deepEqual(await page.locator('#active-list .row-title').allInnerTexts(), ['Tracks']);
    assert.equal(await page.evaluate(() => window.fakeBridge.listenerCount('client_connected')), 1);
    assert.equal(page.consoleErrors.some((l) => l.startsWith('Stop error:')), failure !== null);
    await emit(page, 'client_connected', { id: 'c3', name: 'Cy' });
    await waitShown(page, '#request-popup', 'Cy');
  }
});

test('clicking the code copies it and shows the toast for two seconds', async (t) => {
  const page = await open(t, { windows, clock: true });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await hostApps(page, ['Live']);
  await page.click('#session-code');
  await until(page, () => document.getElementById('toast').classList.contains('show'), null, 'the toast');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), SESSION_ID);
  const toast = await page.evaluate(() => {
    const style = getComputedStyle(document.getElementById('toast'));
    return { text: document.getElementById('toast').textContent, transition: style.transition };
  });
  assert.equal(toast.text, 'Copied to clipboard!');
  assert.match(toast.transition, /opacity 0\.3s/);
  await page.clock.runFor(1999);
  assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('show')), true);
  await page.clock.runFor(1);
  assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('show')), false);
});

test('a session that ends on its own returns the page to idle with the reason, and its unanswered request holds up nothing', async (t) => {
  const page = await open(t, { windows });
  await hostApps(page, ['Live']);
  // Ana's request is still waiting for an answer when the session ends.
  await emit(page, 'client_connected', { id: 'c1', name: 'Ana' });
  await waitShown(page, '#request-popup', 'Ana');
  await emit(page, 'session_ended', { reason: 'Signaling connection lost' });
  await waitShown(page, '#error-box', 'Signaling connection lost');
  assert.equal((await calls(page, 'stop_hosting')).length, 1);
  assert.deepEqual(await view(page), IDLE);
  assert.equal(await shown(page, '#request-popup'), null);
  // The end of a session is listened for all the page's life.
  const listening = await page.evaluate(() => ['client_connected', 'client_disconnected', 'session_ended']
    .map((e) => window.fakeBridge.listenerCount(e)));
  assert.deepEqual(listening, [0, 0, 1]);
  await waitShown(page, '#window-list', 'Selection mode:');
  assert.equal(await shown(page, '#error-box'), 'Signaling connection lost');

  // Hosting again: the request left unanswered does not hold up the new session's first one.
  await hostApps(page, ['Live']);
  await emit(page, 'client_connected', { id: 'c2', name: 'Ben' });
  await waitShown(page, '#request-popup', 'Ben');
  assert.equal(await shown(page, '#request-name'), 'Ben');
});

test('a lost server connection shows reconnecting in the hosting view with the time left, until resumed', async (t) => {
  const page = await open(t, { windows, clock: true });
  await hostApps(page, ['Live']);
  await emit(page, 'client_connected', { id: 'c1', name: 'Ana' });
  await waitShown(page, '#request-popup', 'Ana');
  const reconnecting = (left) => ({
    ...HOSTING, status: 'Reconnecting to the server\u2026', sub: `Collaborators keep streaming meanwhile \u00b7 ${left} s left`,
    reconnecting: true,
  });
  await emit(page, 'server_reconnecting', { seconds_left: 42 });
  assert.deepEqual(await view(page), reconnecting(42));
  // Counted down on the page between the core's reports, never below nothing; a new report sets it again.
  await page.clock.runFor(2000);
  assert.deepEqual(await view(page), reconnecting(40));
  await emit(page, 'server_reconnecting', { seconds_left: 30 });
  assert.deepEqual(await view(page), reconnecting(30));
  await page.clock.runFor(60000);
  assert.deepEqual(await view(page), reconnecting(0));
  // The session itself is untouched: the request can still be answered.
  assert.equal(await shown(page, '#request-name'), 'Ana');
  assert.equal(await shown(page, '#code-panel'), `SESSION CODE\n${SESSION_ID}\nClick to copy`);

  await emit(page, 'server_reconnected', {});
  assert.deepEqual(await view(page), HOSTING);
  await page.clock.runFor(5000);
  assert.deepEqual(await view(page), HOSTING, 'no countdown left running');
  const listening = await page.evaluate(() => ['server_reconnecting', 'server_reconnected']
    .map((e) => window.fakeBridge.listenerCount(e)));
  assert.deepEqual(listening, [1, 1]);
});

test('a session that ends while reconnecting returns to idle with the reason; a stray report while idle changes nothing', async (t) => {
  const page = await open(t, { windows });
  await hostApps(page, ['Live']);
  await emit(page, 'server_reconnecting', { seconds_left: 5 });
  await waitShown(page, '#status-text', 'Reconnecting');
  await emit(page, 'session_ended', { reason: 'The session ended because the signaling server restarted' });
  await waitShown(page, '#error-box', 'restarted');
  assert.deepEqual(await view(page), IDLE);
  await emit(page, 'server_reconnecting', { seconds_left: 5 });
  await emit(page, 'server_reconnected', {});
  assert.deepEqual(await view(page), IDLE);
});
