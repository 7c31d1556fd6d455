// The page before hosting: waiting for the bridge, the permission prompts, the window list and the
// two selection modes, and names full of markup characters.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  sharedBrowser, win, GRANTED, calls, fake, shown, waitShown, waitCalls, startButton, until, waitConsole,
} from './page_fixture.mjs';

const open = sharedBrowser(before, after);

const windows = [win(1, 'Live', 'Arrangement'), win(2, 'Live', 'Mixer'), win(3, 'Live', 'Browser'),
  win(4, 'Logic', 'Tracks', 1920, 1080)];

test('start-up waits up to ten checks for the bridge', async (t) => {
  // The bridge appears 500 ms in: the permission check and the list still happen, once.
  let page = await open(t, { windows, bridge: 'late', lateMs: 500, clock: true, ready: false });
  await page.clock.runFor(1100);
  await waitShown(page, '#window-list', 'Selection mode:');
  assert.equal((await calls(page, 'check_permissions')).length, 1);
  assert.equal(await shown(page, '#connect-url'), 'https://signal.velarin.test/');

  // 1.5 s is past the tenth check: no permission check, the list says the bridge is missing, and the
  // bridge showing up later changes nothing by itself.
  page = await open(t, { windows, bridge: 'late', lateMs: 1500, clock: true, ready: false });
  await page.clock.runFor(1050);
  await waitShown(page, '#window-list', 'bridge unavailable');
  await page.clock.runFor(2000);
  assert.deepEqual(await calls(page), []);
  assert.match(await shown(page, '#window-list'), /bridge unavailable/);
  await waitConsole(page, 'Desktop bridge unavailable: skipping the permission check');
  await waitConsole(page, 'Desktop bridge unavailable: cannot list windows');
  assert.equal(page.consoleErrors.length, 2, page.consoleErrors.join('\n'));
  assert.deepEqual(await startButton(page), { text: 'Start Hosting', disabled: false, shown: true });
});

test('without the bridge, starting names it and the keys that are there', async (t) => {
  const page = await open(t, { windows });
  await page.getByRole('checkbox', { name: 'Logic', exact: true }).click();
  await page.evaluate(() => { window.velarin = { listen() {}, collaboratorsUrl: '' }; });
  await page.click('#start-button');
  const text = await shown(page, '#error-box');
  assert.match(text, /window\.velarin\.invoke is missing/);
  assert.match(text, /listen, collaboratorsUrl/);
  assert.equal((await startButton(page)).text, 'Start Hosting (1 app, 1 window)');
});

test('the permission check shows the prompt for what is missing', async (t) => {
  const rows = [
    [{ screen_recording: 'granted', accessibility: 'granted', all_granted: true }, null],
    [{ screen_recording: 'denied', accessibility: 'granted', all_granted: false }, 'Screen Recording permission needed'],
    [{ screen_recording: 'granted', accessibility: 'unavailable', all_granted: false }, 'Accessibility permission needed'],
    [{ screen_recording: 'denied', accessibility: 'denied', all_granted: false },
      'Screen Recording and Accessibility permissions needed'],
  ];
  for (const [granted, title] of rows) {
    const page = await open(t, { windows, granted });
    const box = await shown(page, '#error-box');
    if (title === null) {
      assert.equal(box, null);
    } else {
      assert.equal(await page.locator('#error-box strong').innerText(), title);
      assert.equal(box, `${title}\nVelarin needs these permissions to share your screen and enable remote control.\nGrant Permissions`);
    }
    // The window list is drawn whatever the permissions are.
    assert.match(await shown(page, '#window-list'), /Live/);
  }
});

test('granting permissions: requesting, the follow-up, checking again, success and failure', async (t) => {
  const missing = { screen_recording: 'granted', accessibility: 'denied', all_granted: false };
  const page = await open(t, { windows, granted: missing, hold: ['request_permissions'] });
  await page.getByRole('button', { name: 'Grant Permissions' }).click();
  assert.equal(await shown(page, '#error-box'), 'Requesting permissions...');
  await waitCalls(page, 'request_permissions', 1);
  await fake(page, 'settle', 'request_permissions', { value: missing });
  await waitShown(page, '#error-box', 'Check Again');
  assert.equal(await shown(page, '#error-box'),
    "Please enable Accessibility on this X11 desktop\nAccessibility: turn on the X server's XTEST extension\nCheck Again");

  await fake(page, 'answer', 'check_permissions', { screen_recording: 'granted', accessibility: 'granted', all_granted: true });
  await page.getByRole('button', { name: 'Check Again' }).click();
  await until(page, () => document.getElementById('error-box').hidden, null, 'the box to close');
  assert.equal((await calls(page, 'check_permissions')).length, 2);

  // A request that ends with everything granted closes the box and lists the windows again.
  const second = await open(t, { windows, granted: missing, answers: { request_permissions: GRANTED } });
  await second.getByRole('button', { name: 'Grant Permissions' }).click();
  await until(second, () => document.getElementById('error-box').hidden, null, 'the box to close');
  await waitCalls(second, 'get_available_windows', 2);

  const failing = await open(t, { windows, granted: missing, failures: { request_permissions: 'no prompt <here>' } });
  await failing.getByRole('button', { name: 'Grant Permissions' }).click();
  await waitShown(failing, '#error-box', 'Failed to request permissions: no prompt <here>');
  await waitConsole(failing, 'Failed to request permissions:');
});

test('an empty or failed window list leaves the start button as it is', async (t) => {
  const rows = [
    [{ windows: [] }, 'No capturable windows found', null],
    [{ failures: { get_available_windows: 'Failed to enumerate windows: no display' } },
      'Error: Failed to enumerate windows: no display', 'Failed to get windows:'],
  ];
  for (const [options, line, console] of rows) {
    const page = await open(t, options);
    assert.equal(await shown(page, '#window-list'), line);
    assert.deepEqual(await startButton(page), { text: 'Start Hosting', disabled: false, shown: true });
    await page.click('#start-button');
    assert.equal(await shown(page, '#error-box'), 'Please select at least one app to share');
    assert.deepEqual(await calls(page, 'start_hosting'), []);
    if (console) await waitConsole(page, console);
  }
});

test('app mode: ticking apps, excluding windows, expanding groups', async (t) => {
  const page = await open(t, { windows });
  assert.deepEqual(await startButton(page), { text: 'Select at least one app', disabled: true, shown: true });
  const live = page.getByRole('checkbox', { name: 'Live', exact: true });
  const expand = page.getByRole('button', { name: 'Show windows of Live' });
  const row = (title) => page.getByRole('checkbox', { name: title, exact: true });

  // Groups come collapsed; their windows cannot be ticked until the app is.
  assert.equal(await row('Mixer').isVisible(), false);
  await expand.click();
  assert.equal(await row('Mixer').isVisible(), true);
  assert.equal(await row('Mixer').isDisabled(), true);
  assert.equal(await expand.getAttribute('aria-expanded'), 'true');

  await live.click();
  assert.equal((await startButton(page)).text, 'Start Hosting (1 app, 3 windows)');
  assert.equal(await row('Mixer').isVisible(), false, 'every change redraws the list collapsed');

  for (const [title, text] of [['Arrangement', 'Start Hosting (1 app, 2 windows)'], ['Mixer', 'Start Hosting (1 app, 1 window)']]) {
    await expand.click();
    await row(title).click();
    assert.equal((await startButton(page)).text, text);
  }
  await expand.click();
  assert.equal(await page.locator('.group', { hasText: 'Live' }).locator('.row-sub').innerText(), '3 windows (2 excluded)');
  assert.deepEqual(await page.locator('.win-row.excluded').evaluateAll((rows) => rows.map((r) => [r.innerText.split('\n')[0],
    getComputedStyle(r).opacity])), [['Arrangement', '0.5'], ['Mixer', '0.5']]);
  await row('Browser').click();
  assert.deepEqual(await startButton(page), { text: 'Select at least one app', disabled: true, shown: true });

  // Unticking the app keeps its exclusions; ticking it again clears them.
  await live.click();
  assert.equal(await live.isChecked(), false);
  assert.equal(await page.locator('.group', { hasText: 'Live' }).locator('.row-sub').innerText(), '3 windows (3 excluded)');
  await live.click();
  assert.equal((await startButton(page)).text, 'Start Hosting (1 app, 3 windows)');
  await page.getByRole('checkbox', { name: 'Logic', exact: true }).click();
  await page.click('#start-button');
  await waitCalls(page, 'start_hosting', 1);
  assert.deepEqual((await calls(page, 'start_hosting'))[0].args, { params: { window_ids: [1, 2, 3, 4] } });
});

test('window mode keeps the order of ticking, and switching modes keeps both selections', async (t) => {
  const page = await open(t, { windows });
  await page.getByRole('checkbox', { name: 'Logic', exact: true }).click();
  await page.getByRole('button', { name: 'Windows', exact: true }).click();
  assert.deepEqual(await startButton(page), { text: 'Select at least one window', disabled: true, shown: true });
  assert.equal(await page.locator('.win-row', { hasText: 'Tracks' }).innerText(), 'Tracks\nLogic\n1920×1080');

  for (const title of ['Tracks', 'Arrangement', 'Mixer']) await page.getByRole('checkbox', { name: title, exact: true }).check();
  await page.getByRole('checkbox', { name: 'Arrangement', exact: true }).uncheck();
  assert.equal((await startButton(page)).text, 'Start Hosting (2 windows)');

  await page.getByRole('button', { name: 'Apps', exact: true }).click();
  assert.equal(await page.getByRole('checkbox', { name: 'Logic', exact: true }).isChecked(), true);
  assert.equal((await startButton(page)).text, 'Start Hosting (1 app, 1 window)');
  await page.getByRole('button', { name: 'Windows', exact: true }).click();
  assert.equal(await page.getByRole('checkbox', { name: 'Mixer', exact: true }).isChecked(), true);
  await page.click('#start-button');
  await waitCalls(page, 'start_hosting', 1);
  assert.deepEqual((await calls(page, 'start_hosting'))[0].args.params.window_ids, [4, 2]);
});

test('names with markup characters are shown as written and every control works on them', async (t) => {
  const app = '<img src=x onerror="window.injected=1">&amp; "Q" \'s';
  const title = '</label><b>bold</b> & <script>window.injected=2</script>';
  const rtl = 'שלום עולם 🎛️ mix';
  const long = 'L'.repeat(400);
  const page = await open(t, { windows: [win(7, app, title), win(8, app, rtl), win(9, long, long)] });

  const group = page.locator('.group', { hasText: app });
  assert.equal(await group.locator('.row-title').first().innerText(), app);
  await page.getByRole('checkbox', { name: app, exact: true }).click();
  await page.getByRole('button', { name: `Show windows of ${app}` }).click();
  assert.deepEqual(await group.locator('.group-windows .row-title').allInnerTexts(), [title, rtl]);
  await page.getByRole('checkbox', { name: rtl, exact: true }).click();
  assert.equal((await startButton(page)).text, 'Start Hosting (1 app, 1 window)');
  assert.equal(await page.evaluate(() => window.injected), undefined);
  assert.equal(await page.locator('#window-list img, #window-list b, #window-list script').count(), 0);

  // A very long name is cut with an ellipsis, not widened past the window.
  const widths = await page.evaluate(() => ({ page: document.documentElement.scrollWidth,
    cut: [...document.querySelectorAll('#window-list .row-title')].some((e) => e.scrollWidth > e.clientWidth
      && getComputedStyle(e).textOverflow === 'ellipsis') }));
  assert.deepEqual(widths, { page: 400, cut: true });

  await page.click('#start-button');
  await waitCalls(page, 'start_hosting', 1);
  assert.deepEqual((await calls(page, 'start_hosting'))[0].args.params.window_ids, [7]);
});
