// Pictures of the page at the window's size (400 × 500), for a person to look at after a design change:
//   scripts/with-services node app/ui/tests/screenshots.mjs OUT_DIR
// idle with a list, the app list expanded, hosting with the code, the connection request, two
// collaborators with the driver badge, the permission prompt and the add-window dialog.

import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startBrowser, openPage, win, hostApps, emit, waitShown } from './page_fixture.mjs';

const out = process.argv[2];
if (!out) {
  console.error('usage: node screenshots.mjs OUT_DIR');
  process.exit(2);
}
mkdirSync(out, { recursive: true });

const windows = [
  win(11, 'Ableton Live 12 Suite', 'Arrangement — Night Drive'),
  win(12, 'Ableton Live 12 Suite', 'Mixer'),
  win(13, 'Ableton Live 12 Suite', 'Plug-in: Compressor'),
  win(21, 'Logic Pro', 'Tracks — Untitled 3', 1920, 1080),
  win(31, 'A very long application name that keeps going and going', 'An equally long window title that will not fit'),
  win(41, '<b>Studio & "Co"</b>', 'שלום עולם — mix 🎚️'),
];

const browser = await startBrowser();
const shot = async (page, name) => {
  await page.waitForTimeout(400); // let transitions settle: these are pictures, not checks
  await page.screenshot({ path: join(out, `${name}.png`) });
  console.log(join(out, `${name}.png`));
};
try {
  let page = await openPage(browser, { windows });
  await shot(page, '1-idle-list');
  await page.getByRole('checkbox', { name: 'Ableton Live 12 Suite', exact: true }).check();
  await page.getByRole('button', { name: 'Show windows of Ableton Live 12 Suite' }).click();
  await page.getByRole('checkbox', { name: 'Mixer', exact: true }).click();
  await page.getByRole('button', { name: 'Show windows of Ableton Live 12 Suite' }).click();
  await page.evaluate(() => document.getElementById('window-list').scrollIntoView());
  await shot(page, '2-idle-app-expanded');

  await page.click('#start-button');
  await waitShown(page, '#status-text', 'Hosting Active');
  await page.evaluate(() => window.scrollTo(0, 0));
  await shot(page, '3-hosting-code');

  await emit(page, 'client_connected', { id: 'c1', name: 'Alice' });
  await shot(page, '4-connection-request');
  await page.getByRole('button', { name: /Full Control/ }).click();
  await emit(page, 'client_connected', { id: 'c2', name: 'Бора with a very long display name indeed' });
  await page.getByRole('button', { name: /Mix Control/ }).click();
  await page.evaluate(() => document.getElementById('clients-panel').scrollIntoView());
  await shot(page, '5-two-collaborators-driver');

  await page.click('#add-window-button');
  await waitShown(page, '#add-list', 'Logic Pro');
  await shot(page, '6-add-window-dialog');
  await page.close();

  page = await openPage(browser, {
    windows,
    granted: { screen_recording: 'denied', accessibility: 'denied', all_granted: false },
  });
  await shot(page, '7-permission-prompt');
  await page.close();

  page = await openPage(browser, { windows: [], bridge: 'absent' });
  await page.click('#start-button');
  await shot(page, '8-no-bridge');
} finally {
  await browser.close();
}
