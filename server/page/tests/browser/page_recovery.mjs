// When the collaborator page joins again, through the real velarin-signal with a host played by hand:
// a media link that drops while the session lives comes back with the same code and password; a
// refusal, a removal and the end of the session are final; a server that is gone is tried a bounded
// number of times, then the page says the connection was lost.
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
import { MAX_TRIES, retryDelay } from '../../recovery.mjs';

const [signalBinary, shotsArg] = process.argv.slice(2);
assert.ok(signalBinary, 'usage: node page_recovery.mjs VELARIN_SIGNAL_BINARY [SCREENSHOT_DIR]');
const shots = shotDir(shotsArg);

const work = mkdtempSync(join(tmpdir(), 'velarin-page-recovery-'));
const cleanups = [() => rmSync(work, { recursive: true, force: true })];
const PASSWORD = 'second take';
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
  const signal = await startSignal(signalBinary, work, cleanups);
  const { origin } = signal;
  const context = await launchChromium(join(work, 'profile'));
  cleanups.unshift(() => context.close());
  const errors = [];

  step('a dropped media link: the page says so and joins again with the same code and password');
  const { page: host, sessionId } = await newHost(context, origin, { passwordHash: sessionPasswordHash(PASSWORD) });
  const { page } = await countedCollaborator(context, origin, errors);
  await joinAndStream(page, host, sessionId, 'interact', PASSWORD);
  const firstClient = (await hookOf(page)).clientId;
  await host.evaluate(() => window.hostDropPeer());
  await until(page, () => window.velarinCollaborator.state === 'reconnecting', null, 'reconnecting');
  assert.match(await page.textContent('#session-note'), /^Reconnecting…/);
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

  step('the server gone: a bounded number of tries, then the connection is lost');
  {
    const { page: p, counter } = await countedCollaborator(context, origin, errors);
    const { page: h, sessionId: id } = await newHost(context, origin);
    await joinAndStream(p, h, id);
    await p.setViewportSize({ width: 1280, height: 800 });
    const before = counter.sockets;
    signal.child.kill('SIGKILL');
    await until(p, () => window.velarinCollaborator.state === 'reconnecting', null, 'reconnecting');
    let total = 0;
    for (let a = 1; retryDelay(a) !== null; a++) total += retryDelay(a);
    await until(p, () => window.velarinCollaborator.state === 'lost', null, 'giving up', total + 15000);
    assert.equal(counter.sockets - before, MAX_TRIES, 'one connection per try');
    assert.match(await p.textContent('#join-error'), /^The connection to the host was lost\./);
    await p.screenshot({ path: join(shots, 'connection-lost.png') });
    await staysDown(p, counter, 'lost');
  }
  assert.deepEqual(errors, [], 'no page errors');
  console.log('ok: the page joined again after a dropped link and only then');
}

await runChecks(main, cleanups);
