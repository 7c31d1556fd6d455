// What the page computes without the DOM: the current selection and the start button, the app groups,
// the auto-refresh's new and gone windows, the permission prompts' lines and the names it shows.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, openPage, win } from './page_fixture.mjs';

let browser;
let page;
before(async () => {
  browser = await startBrowser();
  page = await openPage(browser);
});
after(() => browser?.close());

// Calls window.velarinPage[fn] with sets rebuilt from arrays (sets do not cross the page boundary).
const selectionCall = (fn, s) => page.evaluate(([name, a]) => window.velarinPage[name]({
  mode: a.mode,
  available: a.available,
  selectedApps: new Set(a.apps ?? []),
  excluded: new Set(a.excluded ?? []),
  selectedWindows: new Set(a.windows ?? []),
}), [fn, s]);

const live = [win(1, 'Live', 'Arrangement'), win(2, 'Live', 'Mixer'), win(3, 'Live', 'Browser'),
  win(4, 'Logic', 'Tracks'), win(5, '', 'Nameless app')];

test('the start button follows the current selection', async () => {
  const rows = [
    ['nothing ticked, app mode', { mode: 'app' }, true, 'Select at least one app'],
    ['nothing ticked, window mode', { mode: 'window' }, true, 'Select at least one window'],
    ['one app with three windows', { mode: 'app', apps: ['Live'] }, false, 'Start Hosting (1 app, 3 windows)'],
    ['two of them excluded', { mode: 'app', apps: ['Live'], excluded: [1, 3] }, false, 'Start Hosting (1 app, 1 window)'],
    ['all three excluded', { mode: 'app', apps: ['Live'], excluded: [1, 2, 3] }, true, 'Select at least one app'],
    ['two apps', { mode: 'app', apps: ['Live', 'Logic'] }, false, 'Start Hosting (2 apps, 4 windows)'],
    ['the unnamed app groups as Unknown App', { mode: 'app', apps: ['Unknown App'] }, false, 'Start Hosting (1 app, 1 window)'],
    ['a selected app with no window left', { mode: 'app', apps: ['Gone'] }, true, 'Select at least one app'],
    ['one window', { mode: 'window', windows: [4] }, false, 'Start Hosting (1 window)'],
    ['two windows, app choices ignored', { mode: 'window', windows: [4, 2], apps: ['Live'] }, false, 'Start Hosting (2 windows)'],
  ];
  for (const [name, selection, disabled, text] of rows) {
    const state = await selectionCall('startButtonState', { available: live, ...selection });
    assert.deepEqual(state, { disabled, text }, name);
  }
});

test('the current selection keeps ticking order in window mode and list order in app mode', async () => {
  assert.deepEqual(await selectionCall('currentSelection', { mode: 'window', available: live, windows: [5, 1, 3] }), [5, 1, 3]);
  assert.deepEqual(await selectionCall('currentSelection', { mode: 'app', available: live, apps: ['Logic', 'Live'], excluded: [2] }),
    [1, 3, 4]);
  // The popup lists the captured windows that are still available, in capture order.
  const access = await page.evaluate((available) => window.velarinPage.accessWindows({ available, captured: [4, 99, 1] }), live);
  assert.deepEqual(access.map((w) => w.id), [4, 1]);
});

test('apps are grouped by name in plain string order with their count lines', async () => {
  const windows = [win(1, 'alpha', 'a'), win(2, 'Zeta', 'z'), win(3, 'Émile', 'e'), win(4, 'Zeta', 'z2'),
    win(5, 'Ableton', 'b'), win(6, '', 'u')];
  const groups = await page.evaluate((w) => window.velarinPage.groupWindows(w, new Set([4])), windows);
  assert.deepEqual(groups.map((g) => [g.name, g.windows.map((x) => x.id), g.excludedCount]), [
    ['Ableton', [5], 0], ['Unknown App', [6], 0], ['Zeta', [2, 4], 1], ['alpha', [1], 0], ['Émile', [3], 0],
  ]);
  const lines = await page.evaluate(() => [[1, 0], [3, 0], [3, 2], [1, 1]].map(([n, x]) => window.velarinPage.countLine(n, x)));
  assert.deepEqual(lines, ['1 window', '3 windows', '3 windows (2 excluded)', '1 window (1 excluded)']);
});

test('auto-refresh finds new windows of chosen apps and gone windows', async () => {
  const rows = [
    ['a new window of a chosen app', [win(1, 'Live', 'a')], [win(1, 'Live', 'a'), win(2, 'Live', 'b')], ['Live'], [], [2], []],
    ['a new window of another app', [win(1, 'Live', 'a')], [win(1, 'Live', 'a'), win(2, 'Logic', 'b')], ['Live'], [], [], []],
    ['an excluded id coming back', [win(1, 'Live', 'a')], [win(1, 'Live', 'a'), win(2, 'Live', 'b')], ['Live'], [2], [], []],
    ['a window closed', [win(1, 'Live', 'a'), win(2, 'Logic', 'b')], [win(1, 'Live', 'a')], ['Live'], [], [], [2]],
    ['a window of an unnamed app', [], [win(7, '', 'x')], ['Unknown App'], [], [7], []],
    ['everything replaced', [win(1, 'Live', 'a')], [win(3, 'Live', 'c')], ['Live'], [], [3], [1]],
  ];
  for (const [name, previous, next, apps, excluded, added, gone] of rows) {
    const diff = await page.evaluate(([p, n, a, x]) => window.velarinPage.refreshDiff(p, n, new Set(a), new Set(x)),
      [previous, next, apps, excluded]);
    assert.deepEqual({ added: diff.added.map((w) => w.id), gone: diff.gone }, { added, gone }, name);
  }
});

test('permission prompts name exactly the missing permissions, and the X11 steps for each', async () => {
  const SCREEN_STEP = 'Screen Recording: run Velarin in an X11 (Xorg) session whose display it can read, with the Composite extension';
  const INPUT_STEP = 'Accessibility: turn on the X server\'s XTEST extension';
  const rows = [
    [{ screen_recording: 'denied', accessibility: 'granted' }, 'Screen Recording permission needed',
      'Please enable Screen Recording on this X11 desktop', SCREEN_STEP],
    [{ screen_recording: 'granted', accessibility: 'unavailable' }, 'Accessibility permission needed',
      'Please enable Accessibility on this X11 desktop', INPUT_STEP],
    [{ screen_recording: 'unavailable', accessibility: 'denied' }, 'Screen Recording and Accessibility permissions needed',
      'Please enable Screen Recording and Accessibility on this X11 desktop', `${SCREEN_STEP}\n${INPUT_STEP}`],
  ];
  for (const [status, first, followTitle, followPath] of rows) {
    const [prompt, follow] = await page.evaluate((s) => [window.velarinPage.permissionPrompt(s),
      window.velarinPage.permissionFollowUp(s)], { ...status, all_granted: false });
    assert.deepEqual(prompt, { title: first, button: 'Grant Permissions',
      text: 'Velarin needs these permissions to share your screen and enable remote control.' });
    assert.deepEqual(follow, { title: followTitle, text: followPath, button: 'Check Again' });
  }
});

test('levels, names and avatar letters as shown', async () => {
  const shown = await page.evaluate(() => {
    const p = window.velarinPage;
    return {
      levels: ['observe', 'mix_control', 'interact', 'hidden', 'constructor'].map(p.levelName),
      names: ['', 'Ana', '<b>x</b>'].map(p.displayName),
      letters: ['', 'bob', 'émile', '🎹 keys', 'שלום', '<b>'].map(p.avatarLetter),
    };
  });
  assert.deepEqual(shown.levels, ['View Only', 'Mix Control', 'Full Control', 'hidden', 'constructor']);
  assert.deepEqual(shown.names, ['Remote User', 'Ana', '<b>x</b>']);
  assert.deepEqual(shown.letters, ['R', 'B', 'É', '🎹', 'ש', '<']);
});
