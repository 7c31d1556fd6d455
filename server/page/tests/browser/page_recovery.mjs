// When the collaborator page gets a lost link back, through the real velarin-signal with a host played by
// hand: a media link that drops while the session lives is asked afresh of the host (same client, no new
// admission), or, from a host that does not answer, joined again with the same code and password; a
// refusal, a removal and the end of the session are final; a server that is gone is tried for as long as
// it keeps the page's place (a bounded number of times, from a server that keeps none), then the page
// says the connection was lost.
//   node page_recovery.mjs VELARIN_SIGNAL_BINARY [SCREENSHOT_DIR]
// Must run inside a loopback-only network namespace (scripts/with-services).

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { launchChromium, runChecks, until } from '../../../../tests/support/browser/harness.mjs';
import {
  step, startSignal, shotDir, sessionPasswordHash, newHost, newCollaborator, joinAndStream, sendFrame,
} from './support.mjs';
import { MAX_TRIES, retryDelay, nextTryDelay } from '../../recovery.mjs';

const [signalBinary, shotsArg] = process.argv.slice(2);
assert.ok(signalBinary, 'usage: node page_recovery.mjs VELARIN_SIGNAL_BINARY [SCREENSHOT_DIR]');
const shots = shotDir(shotsArg);

const work = mkdtempSync(join(tmpdir(), 'velarin-page-recovery-'));
const cleanups = [() => rmSync(work, { recursive: true, force: true })];
const PASSWORD = 'second take';
const GRACE_SECS = 6; // short, so that the server gone is given up on soon
const hookOf = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.velarinCollaborator)));

// A collaborator page that counts the WebSockets it opens.
async function countedCollaborator(context, origin, errors) {
  const page = await newCollaborator(context, origin, errors);
  const counter = { sockets: 0 };
  page.on('websocket', () => { counter.sockets += 1; });
  return { page, counter };
}

// After a final decision the page opens no new connection for longer than its first retry would take.
async function staysDown(page, counter, state) {
  const before = counter.sockets;
  await page.waitForTimeout(retryDelay(1) * 3);
  assert.equal(counter.sockets, before, `${state}: no new connection`);
  const hook = await hookOf(page);
  assert.equal(hook.state, state);
  assert.equal(hook.attempt, 0, `${state}: no try scheduled`);
}

async function main() {
  const signal = await startSignal(signalBinary, work, cleanups, ['--resume-grace-secs', String(GRACE_SECS)]);
  const { origin } = signal;
  const context = await launchChromium(join(work, 'profile'));
  cleanups.unshift(() => context.close());
  const errors = [];

  step('a dropped media link: the page says so and asks the host for a fresh one, the same client');
  {
    const { page: h, sessionId: id } = await newHost(context, origin, { passwordHash: sessionPasswordHash(PASSWORD) });
    const { page: p, counter } = await countedCollaborator(context, origin, errors);
    await joinAndStream(p, h, id, 'mix_control', PASSWORD);
    const client = (await hookOf(p)).clientId;
    const sockets = counter.sockets;
    await h.evaluate(() => window.hostDropPeer());
    await until(p, () => window.velarinCollaborator.state === 'reconnecting', null, 'reconnecting');
    assert.match(await p.textContent('#session-note'), /^Reconnecting…/);
    await until(h, () => window.hostLog.offerRequests === 1, null, 'the request for a fresh link');
    await until(p, () => window.velarinCollaborator.state === 'streaming', null, 'streaming again', 20000);
    await until(h, () => window.hostLog.channelOpen, null, "the host's new channel");
    const shown = (await hookOf(p)).framesShown;
    await sendFrame(h, 9, 320, 200, 5);
    await until(p, (n) => window.velarinCollaborator.framesShown > n, shown, 'frames on the fresh link');
    const hook = await hookOf(p);
    assert.equal(hook.clientId, client, 'the same client');
    assert.equal(hook.permission, 'mix_control', 'at the level it had');
    assert.equal(hook.rejoins, 1);
    assert.equal(counter.sockets, sockets, 'no new connection to the server');
    const log = await h.evaluate(() => window.hostLog);
    assert.equal(log.joins, 1, 'not joined again');
    assert.ok(!log.messages.includes('peer_left'), `${log.messages}`);
    await p.close();
    await h.close();
  }

  step('a host that does not answer: the page joins again with the same code and password');
  const { page: host, sessionId } = await newHost(context, origin,
    { passwordHash: sessionPasswordHash(PASSWORD), ignoreOfferRequests: true });
  const { page } = await countedCollaborator(context, origin, errors);
  await joinAndStream(page, host, sessionId, 'interact', PASSWORD);
  await page.evaluate(() => { window.velarinCollaborator.timing.offerRequestLimitMs = 1500; });
  const firstClient = (await hookOf(page)).clientId;
  await host.evaluate(() => window.hostDropPeer());
  await until(page, () => window.velarinCollaborator.state === 'reconnecting', null, 'reconnecting');
  assert.match(await page.textContent('#session-note'), /^Reconnecting…/);
  await until(host, () => window.hostLog.offerRequests === 1, null, 'the unanswered request');
  await until(host, () => window.hostLog.joins === 2, null, 'the second join');
  const messages = await host.evaluate(() => window.hostLog.messages);
  assert.ok(messages.lastIndexOf('peer_left') < messages.lastIndexOf('peer_joined'), `left before joining: ${messages}`);
  assert.notEqual(await host.evaluate(() => window.hostLog.peerId), firstClient);
  await until(page, () => /waiting for the host/.test(document.getElementById('live').textContent), null,
    'the page waiting for the host again');
  await host.evaluate(() => window.hostAdmit('interact'));
  await until(page, () => window.velarinCollaborator.state === 'streaming', null, 'streaming again', 20000);
  await until(host, () => window.hostLog.channelOpen, null, "the host's new channel");
  const shownBefore = (await hookOf(page)).framesShown;
  await sendFrame(host, 9, 320, 200, 5);
  await until(page, (n) => window.velarinCollaborator.framesShown > n, shownBefore, 'frames after the rejoin');
  assert.equal((await hookOf(page)).rejoins, 1);

  step('a refusal is final');
  {
    const { page: h, sessionId: id } = await newHost(context, origin);
    const { page: p, counter } = await countedCollaborator(context, origin, errors);
    await p.fill('#session-code', id);
    await p.click('#join-button');
    await until(h, () => window.hostLog.peerId, null, 'peer_joined');
    await h.evaluate(() => {
      window.hostRelay({ type: 'PermissionDenied' });
      window.hostKick('Connection denied by host');
    });
    await until(p, () => window.velarinCollaborator.state === 'refused', null, 'the refusal');
    await staysDown(p, counter, 'refused');
    assert.equal(await h.evaluate(() => window.hostLog.joins), 1);
  }

  step('a removal is final');
  {
    const { page: h, sessionId: id } = await newHost(context, origin);
    const { page: p, counter } = await countedCollaborator(context, origin, errors);
    await joinAndStream(p, h, id);
    await h.evaluate(() => window.hostKick('Removed by host'));
    await until(p, () => window.velarinCollaborator.state === 'removed', null, 'the removal');
    await staysDown(p, counter, 'removed');
  }

  step('the end of the session is final, even when the media link goes first');
  {
    const { page: h, sessionId: id } = await newHost(context, origin);
    const { page: p, counter } = await countedCollaborator(context, origin, errors);
    await joinAndStream(p, h, id);
    const before = counter.sockets;
    await h.evaluate(() => {
      window.hostDropPeer();
      window.hostEnd();
    });
    await until(p, () => window.velarinCollaborator.state === 'ended', null, 'the end');
    await staysDown(p, counter, 'ended');
    assert.equal(counter.sockets, before, 'no join was tried in between');
  }

  step('the server gone: tried while it would keep the place, the media going on meanwhile, then lost');
  {
    const { page: p, counter } = await countedCollaborator(context, origin, errors);
    const { page: h, sessionId: id } = await newHost(context, origin);
    await joinAndStream(p, h, id);
    await p.setViewportSize({ width: 1280, height: 800 });
    await h.evaluate(() => window.hostTone(0.2));
    const before = counter.sockets;
    signal.child.kill('SIGKILL');
    await until(p, () => window.velarinCollaborator.serverDown, null, 'the lost server connection');
    const audio = (await hookOf(p)).audioBlocks;
    await p.waitForTimeout(2000);
    const meanwhile = await hookOf(p);
    assert.equal(meanwhile.state, 'streaming', 'the media link outlives the server connection');
    assert.ok(meanwhile.audioBlocks > audio + 50, `sound meanwhile: ${audio} → ${meanwhile.audioBlocks}`);
    let tries = 0;
    for (let now = 0; ; tries++) {
      const delay = nextTryDelay({ attempt: tries + 1, lostAt: 0, now, graceSecs: GRACE_SECS });
      if (delay === null) break;
      now += delay;
    }
    await until(p, () => window.velarinCollaborator.state === 'lost', null, 'giving up', GRACE_SECS * 1000 + 10000);
    assert.equal(counter.sockets - before, tries, 'one connection per try');
    assert.match(await p.textContent('#join-error'),
      /^The connection to the host was lost\. Tried for \d+ s; join again when the host is back\.$/);
    await p.screenshot({ path: join(shots, 'connection-lost.png') });
    await staysDown(p, counter, 'lost');
    assert.equal((await hookOf(p)).channelOpen, false, 'the media link closed');
  }

  step('a server that keeps no places gone: a bounded number of joins, then the connection is lost');
  {
    const keepsNone = await startSignal(signalBinary, mkdtempSync(join(work, 'keeps-none-')), cleanups,
      ['--resume-grace-secs', '0']);
    const { page: p, counter } = await countedCollaborator(context, keepsNone.origin, errors);
    const { page: h, sessionId: id } = await newHost(context, keepsNone.origin);
    await joinAndStream(p, h, id);
    const before = counter.sockets;
    keepsNone.child.kill('SIGKILL');
    await until(p, () => window.velarinCollaborator.state === 'reconnecting', null, 'reconnecting');
    let total = 0;
    for (let a = 1; retryDelay(a) !== null; a++) total += retryDelay(a);
    await until(p, () => window.velarinCollaborator.state === 'lost', null, 'giving up', total + 15000);
    assert.equal(counter.sockets - before, MAX_TRIES, 'one connection per try');
    assert.equal(await p.textContent('#join-error'),
      `The connection to the host was lost. Tried ${MAX_TRIES} times; join again when the host is back.`);
    await staysDown(p, counter, 'lost');
  }
  assert.deepEqual(errors, [], 'no page errors');
  console.log('ok: the page joined again after a dropped link and only then');
}

await runChecks(main, cleanups);
