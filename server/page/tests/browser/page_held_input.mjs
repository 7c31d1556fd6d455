// Nothing the collaborator page sends down stays held on the host: chorded buttons, focus lost with a key
// held, a hidden tab mid-drag, keys released under Command, a level taken away mid-drag, a pinch, and a
// rejoin. The page runs in headless Chromium against the real velarin-signal; a second page records
// what reaches the host.
//   node page_held_input.mjs VELARIN_SIGNAL_BINARY
// Must run inside a loopback-only network namespace (scripts/with-services).

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { launchChromium, runChecks, until } from '../../../../tests/support/browser/harness.mjs';
import { step, startSignal, newHost, newCollaborator, joinAndStream, sendFrame } from './support.mjs';

const signalBinary = process.argv[2];
assert.ok(signalBinary, 'usage: node page_held_input.mjs VELARIN_SIGNAL_BINARY');

const work = mkdtempSync(join(tmpdir(), 'velarin-page-held-'));
const cleanups = [() => rmSync(work, { recursive: true, force: true })];

const KEYS = new Map([[0x38, 'Shift'], [0x37, 'Command'], [0x00, 'A'], [0x01, 'S']]);
// Presses and releases as "down left", "up A"; moves left out.
const short = (e) => `${e.type.endsWith('down') ? 'down' : 'up'} ${e.button ?? KEYS.get(e.key_code) ?? e.key_code}`;

async function main() {
  const { origin } = await startSignal(signalBinary, work, cleanups);
  const context = await launchChromium(join(work, 'profile'));
  cleanups.unshift(() => context.close());
  const errors = [];
  const { page: host, sessionId } = await newHost(context, origin);
  const page = await newCollaborator(context, origin, errors);
  await joinAndStream(page, host, sessionId, 'interact');
  await page.setViewportSize({ width: 1000, height: 700 });
  await sendFrame(host, 1, 400, 300, 4242);
  await until(page, () => window.velarinCollaborator.framesShown >= 1, null, 'the picture');
  const box = await page.locator('#screen').boundingBox();
  const at = (fx, fy) => ({ x: box.x + box.width * fx, y: box.y + box.height * fy });
  await page.mouse.click(at(0.5, 0.5).x, at(0.5, 0.5).y); // focuses the picture

  const inputs = async () => (await host.evaluate(() => window.hostLog.relays))
    .filter((p) => p.type === 'input').map((p) => p.event);
  // Runs `act`, waits until the host has the `expected` presses and releases, and checks that nothing
  // else arrives: every down has its up, in order.
  async function sequence(what, act, expected) {
    step(what);
    const before = (await inputs()).length;
    await act();
    await until(host, ([n, want]) => window.hostLog.relays.filter((p) => p.type === 'input').slice(n)
      .filter((p) => p.event.type !== 'mouse_move').length >= want, [before, expected.length], what);
    await page.waitForTimeout(200); // time for anything extra to arrive
    const got = (await inputs()).slice(before);
    assert.deepEqual(got.filter((e) => e.type !== 'mouse_move').map(short), expected, what);
    return got;
  }

  const c = at(0.5, 0.5);
  await sequence('two buttons: L down, R down, L up, R up', async () => {
    await page.mouse.move(c.x, c.y);
    await page.mouse.down({ button: 'left' });
    await page.mouse.down({ button: 'right' });
    await page.mouse.up({ button: 'left' });
    await page.mouse.up({ button: 'right' });
  }, ['down left', 'down right', 'up left', 'up right']);

  await sequence('a key held when the window loses focus', async () => {
    await page.keyboard.down('Shift');
    await page.keyboard.down('KeyA');
    await until(host, () => window.hostLog.relays.filter((p) => p.type === 'input' && p.event.key_code === 0).length
      > 0, null, 'the key down');
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await page.keyboard.up('KeyA'); // released elsewhere: already let go of, nothing more is sent
    await page.keyboard.up('Shift');
  }, ['down Shift', 'down A', 'up A', 'up Shift']);

  await sequence('the tab hidden with a button held', async () => {
    await page.mouse.down();
    await until(host, () => window.hostLog.relays.at(-1)?.event?.type === 'mouse_down', null, 'the press');
    const other = await context.newPage();
    await other.bringToFront();
    const hidden = await page.evaluate(() => document.visibilityState);
    if (hidden !== 'hidden') { // a headless build that keeps every tab visible: the page hears it as it would
      await page.evaluate(() => {
        Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
        delete document.visibilityState;
      });
    }
    await other.close();
    await page.bringToFront();
    await page.mouse.up();
  }, ['down left', 'up left']);

  await sequence('Command held, S pressed, Command released', async () => {
    await page.locator('#screen').focus();
    await page.keyboard.down('Meta');
    await page.keyboard.down('KeyS');
    await page.keyboard.up('Meta');
    await page.keyboard.up('KeyS'); // a macOS browser would not report this one
  }, ['down Command', 'down S', 'up S', 'up Command']);

  await sequence('the level lowered mid-drag', async () => {
    await page.mouse.move(c.x, c.y);
    await page.mouse.down();
    await page.mouse.move(c.x + 40, c.y + 20, { steps: 3 });
    await host.evaluate(() => window.hostRelay({ permission: 'observe', type: 'PermissionChanged' }));
    await until(page, () => window.velarinCollaborator.permission === 'observe', null, 'the level change');
    await page.mouse.up();
  }, ['down left', 'up left']);
  await host.evaluate(() => window.hostRelay({ permission: 'interact', type: 'PermissionChanged' }));
  await until(page, () => window.velarinCollaborator.permission === 'interact', null, 'control again');

  const cdp = await context.newCDPSession(page);
  const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points });
  const a = at(0.4, 0.5);
  const b = at(0.6, 0.5);
  const pinch = await sequence('a pinch: only the first finger drives', async () => {
    await touch('touchStart', [{ x: a.x, y: a.y, id: 1 }]);
    await touch('touchStart', [{ x: a.x, y: a.y, id: 1 }, { x: b.x, y: b.y, id: 2 }]);
    for (let i = 1; i <= 5; i++) {
      await touch('touchMove', [{ x: a.x, y: a.y, id: 1 }, { x: b.x + i * 10, y: b.y + i * 5, id: 2 }]);
    }
    await touch('touchEnd', [{ x: a.x, y: a.y, id: 1 }]);
    await touch('touchEnd', []);
  }, ['down left', 'up left']);
  for (const e of pinch) {
    assert.ok(Math.abs(e.x - 160) <= 1.5 && Math.abs(e.y - 150) <= 1.5, `first finger only: ${JSON.stringify(e)}`);
  }

  await sequence('a key held when the link drops and the page joins again', async () => {
    await page.locator('#screen').focus();
    await page.keyboard.down('KeyA');
    await until(host, () => window.hostLog.relays.at(-1)?.event?.type === 'key_down', null, 'the key down');
    await host.evaluate(() => window.hostDropPeer());
    await until(page, () => window.velarinCollaborator.state === 'reconnecting', null, 'reconnecting');
    await page.keyboard.up('KeyA');
  }, ['down A', 'up A']);

  assert.deepEqual(errors, [], 'no page errors');
  console.log('ok: every key and button the page sent down was let go of');
}

await runChecks(main, cleanups);
