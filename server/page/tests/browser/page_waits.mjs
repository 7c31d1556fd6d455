// The collaborator page never waits forever, through the real velarin-signal with a host played by hand:
// let in but never offered a link, the page says so, joins again once, then stops with a clear message;
// a busy answer ("rate_limited") while joining again is tried again within the page's bounds.
//   node page_waits.mjs VELARIN_SIGNAL_BINARY [SCREENSHOT_DIR]
// Must run inside a loopback-only network namespace (scripts/with-services).

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { launchChromium, runChecks, until } from '../../../../tests/support/browser/harness.mjs';
import {
  step, startSignal, shotDir, sessionPasswordHash, newHost, newCollaborator, join as joinWith, joinAndStream,
} from './support.mjs';
import { STATE_SENTENCES, NO_OFFER_RETRY_SENTENCE } from '../../wording.mjs';

const [signalBinary, shotsArg] = process.argv.slice(2);
assert.ok(signalBinary, 'usage: node page_waits.mjs VELARIN_SIGNAL_BINARY [SCREENSHOT_DIR]');
const shots = shotDir(shotsArg);

const work = mkdtempSync(join(tmpdir(), 'velarin-page-waits-'));
const cleanups = [() => rmSync(work, { recursive: true, force: true })];
const PASSWORD = 'room tone';
const FAILED_JOINS = 2;
const FAILED_JOIN_WINDOW_S = 3;
const hookOf = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.velarinCollaborator)));

async function main() {
  const { origin } = await startSignal(signalBinary, work, cleanups,
    ['--max-failed-joins', String(FAILED_JOINS), '--failed-join-window', String(FAILED_JOIN_WINDOW_S)]);
  const context = await launchChromium(join(work, 'profile'));
  cleanups.unshift(() => context.close());
  const errors = [];

  step('let in, but no offer comes: the page says so and joins again once');
  const { page: host, sessionId } = await newHost(context, origin);
  const page = await newCollaborator(context, origin, errors);
  let sockets = 0;
  page.on('websocket', () => { sockets += 1; });
  await page.evaluate(() => { window.velarinCollaborator.timing.offerLimitMs = 1500; });
  await joinWith(page, sessionId);
  await until(host, () => window.hostLog.peerId, null, 'peer_joined');
  await host.evaluate(() => window.hostRelay({ permission: 'interact', type: 'PermissionGranted' }));
  await until(page, () => window.velarinCollaborator.state === 'negotiating', null, 'let in');
  await until(page, () => window.velarinCollaborator.state === 'reconnecting', null, 'the wait to end');
  assert.ok((await page.textContent('#session-note')).startsWith(`${NO_OFFER_RETRY_SENTENCE} Reconnecting…`),
    await page.textContent('#session-note'));
  await until(host, () => window.hostLog.joins === 2, null, 'the second join');

  step('let in again, and again no offer: the page stops and says why');
  await host.evaluate(() => window.hostRelay({ permission: 'interact', type: 'PermissionGranted' }));
  await until(page, () => window.velarinCollaborator.state === 'no_offer', null, 'the final word', 10000);
  assert.equal(await page.textContent('#join-error'), STATE_SENTENCES.no_offer);
  assert.equal(await page.textContent('#live'), STATE_SENTENCES.no_offer);
  await page.screenshot({ path: join(shots, 'no-offer.png') });
  const socketsAtEnd = sockets;
  await page.waitForTimeout(2500);
  assert.equal(sockets, socketsAtEnd, 'no further join');
  assert.equal(await host.evaluate(() => window.hostLog.joins), 2);

  step('an offer that comes in time: the page streams and the wait is over');
  // This host does not answer a request for a fresh link, so the page joins again after a dropped link.
  const { page: host2, sessionId: session2 } = await newHost(context, origin,
    { passwordHash: sessionPasswordHash(PASSWORD), ignoreOfferRequests: true });
  await joinAndStream(page, host2, session2, 'interact', PASSWORD);
  await page.waitForTimeout(2000); // longer than the shortened offer limit
  assert.equal((await hookOf(page)).state, 'streaming');

  step('a busy server while joining again is tried again, not taken for a final answer');
  const other = await newCollaborator(context, origin, errors);
  for (let i = 0; i < FAILED_JOINS + 1; i++) {
    await joinWith(other, session2, 'wrong');
    await until(other, () => window.velarinCollaborator.state === 'failed', null, 'a refused join');
  }
  assert.equal(await other.evaluate(() => window.velarinCollaborator.errorCode), 'rate_limited');
  await page.evaluate(() => { window.velarinCollaborator.timing.offerRequestLimitMs = 1000; });
  await host2.evaluate(() => window.hostDropPeer());
  await until(page, () => window.velarinCollaborator.notices.some((n) => n.startsWith('error rate_limited')), null,
    'a join answered rate_limited', 10000);
  assert.equal((await hookOf(page)).state, 'reconnecting', 'still trying');
  // The window passes; a later try gets in and the host lets the page in again.
  await until(host2, () => window.hostLog.joins === 2, null, 'the join that gets through', 20000);
  await host2.evaluate(() => window.hostAdmit('interact'));
  await until(page, () => window.velarinCollaborator.state === 'streaming', null, 'streaming again', 20000);
  assert.equal((await hookOf(page)).errorCode, null);

  assert.deepEqual(errors, [], 'no page errors');
  console.log('ok: the page never waits forever and takes a busy server for a passing state');
}

await runChecks(main, cleanups);
