// The collaborator page keeps its place through dropped connections, against the real velarin-signal
// with a host played by hand; a TCP forwarder between the page and the server cuts the page's server
// connection. Cut while the media link lives: the page resumes with the same client id, picture and sound
// go on, nothing on screen changes, and what the host sent meanwhile arrives (an offer too, for a page let
// in but not yet linked). Its media link torn down:
// the page asks the host for a fresh link and streams again at its level within 5 s, without joining
// again. Both at once: the note counts down the seconds left, waits for the network while the browser
// is offline, and the page comes back the same client. Tokens that must not resume are refused, and the
// page joins afresh when its place is gone or says the session is over when the server no longer knows it.
//   node page_resume.mjs VELARIN_SIGNAL_BINARY [SCREENSHOT_DIR]
// Must run inside a loopback-only network namespace (scripts/with-services).

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { launchChromium, runChecks, until } from '../../../../tests/support/browser/harness.mjs';
import { step, startSignal, shotDir, newHost, newCollaborator, joinAndStream, join as joinWith, sendFrame, openPage } from './support.mjs';
import { startForwarder } from './forwarder.mjs';
import { errorSentence } from '../../wording.mjs';

const [signalBinary, shotsArg] = process.argv.slice(2);
assert.ok(signalBinary, 'usage: node page_resume.mjs VELARIN_SIGNAL_BINARY [SCREENSHOT_DIR]');
const shots = shotDir(shotsArg);

const GRACE_SECS = 20;
const CUT_MS = 5000;
const work = mkdtempSync(join(tmpdir(), 'velarin-page-resume-'));
const cleanups = [() => rmSync(work, { recursive: true, force: true })];
const hookOf = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.velarinCollaborator)));

// A collaborator page loaded through the forwarder, with the sockets it opens and the resume tokens the
// server hands it (read off the wire: the page keeps them to itself).
async function watchedCollaborator(context, origin, errors, options) {
  const page = await newCollaborator(context, origin, errors, options);
  const wire = { sockets: 0, tokens: [] };
  page.on('websocket', (ws) => {
    wire.sockets += 1;
    ws.on('framereceived', ({ payload }) => {
      try {
        const m = JSON.parse(payload);
        if (typeof m.resume_token === 'string') wire.tokens.push(m.resume_token);
      } catch {
        // not ours to read
      }
    });
  });
  return { page, wire };
}

// The page's states, sampled every 50 ms in the page until read.
const watchStates = (page) => page.evaluate(() => {
  window.statesSeen = new Set();
  window.stateWatch = setInterval(() => window.statesSeen.add(window.velarinCollaborator.state), 50);
});
const statesSeen = (page) => page.evaluate(() => {
  clearInterval(window.stateWatch);
  return [...window.statesSeen];
});

// Answers a resume_session sent with `token` on a connection of its own: the server's first reply.
const resumeWith = (probe, url, token) => probe.evaluate(([u, t]) => new Promise((resolve) => {
  const ws = new WebSocket(u);
  const timer = setTimeout(() => { ws.close(); resolve({ type: 'no answer' }); }, 5000);
  ws.onopen = () => ws.send(JSON.stringify({ type: 'resume_session', resume_token: t }));
  ws.onmessage = (e) => {
    clearTimeout(timer);
    ws.close();
    resolve(JSON.parse(e.data));
  };
  ws.onclose = () => { clearTimeout(timer); resolve({ type: 'closed' }); };
}), [url, token]);

async function main() {
  const signal = await startSignal(signalBinary, work, cleanups, ['--resume-grace-secs', String(GRACE_SECS)]);
  const forwarder = await startForwarder(signal.port);
  cleanups.unshift(() => forwarder.close());
  const viaForwarder = `https://localhost:${forwarder.port}`;
  const context = await launchChromium(join(work, 'profile'));
  cleanups.unshift(() => context.close());
  const errors = [];

  const { page: host, sessionId } = await newHost(context, signal.origin);
  const { page, wire } = await watchedCollaborator(context, viaForwarder, errors, { withNetworkSwitch: true });
  await joinAndStream(page, host, sessionId, 'interact');
  const clientId = (await hookOf(page)).clientId;
  assert.ok(clientId);
  assert.equal(wire.tokens.length, 1, 'the join hands out a token');
  const firstToken = wire.tokens[0];

  step('the server connection cut for 5 s while the media link lives: picture and sound go on, same client');
  await host.evaluate(() => window.hostTone(0.2));
  await watchStates(page);
  const before = await hookOf(page);
  const socketsBefore = wire.sockets;
  forwarder.cut();
  await until(page, () => window.velarinCollaborator.serverDown, null, 'the lost server connection');
  const cutAt = Date.now();
  // What the host says meanwhile waits at the server for the page.
  await host.evaluate(() => window.hostRelay({ permission: 'mix_control', type: 'PermissionChanged' }));
  for (let sequence = 100; Date.now() - cutAt < CUT_MS && sequence < 200; sequence++) {
    await sendFrame(host, sequence, 320, 200, 5);
    await page.waitForTimeout(250);
  }
  const during = await hookOf(page);
  assert.ok(during.serverDown, 'still cut off from the server');
  assert.ok(during.framesShown >= before.framesShown + 5, `frames during the cut: ${before.framesShown} → ${during.framesShown}`);
  assert.ok(during.audioBlocks >= before.audioBlocks + 100, `sound during the cut: ${before.audioBlocks} → ${during.audioBlocks}`);
  assert.equal(during.permission, 'interact', 'the change waits at the server');
  assert.ok(wire.sockets > socketsBefore, 'tries while cut off');
  forwarder.restore();
  await until(page, () => window.velarinCollaborator.resumes === 1 && !window.velarinCollaborator.serverDown, null,
    'the resume', 15000);
  await until(page, () => window.velarinCollaborator.permission === 'mix_control', null, 'the held change');
  const after = await hookOf(page);
  assert.equal(after.clientId, clientId, 'the same client');
  assert.deepEqual(await statesSeen(page), ['streaming'], 'nothing changed on screen');
  assert.equal(after.rejoins, 0);
  assert.equal(after.offerRequests, 0, 'the media link was never asked for again');
  assert.ok(await page.evaluate(() => document.getElementById('session').checkVisibility()));
  assert.doesNotMatch(await page.textContent('#live'), /Reconnecting/);
  const hostLog = await host.evaluate(() => window.hostLog);
  assert.equal(hostLog.joins, 1, 'no new connection request at the host');
  assert.ok(!hostLog.messages.includes('peer_left'), `the host heard nothing: ${hostLog.messages}`);
  assert.equal(wire.tokens.length, 2, 'the resume hands out a fresh token');
  assert.notEqual(wire.tokens[1], firstToken);

  step('the media link torn down: a fresh link at the old level within 5 s, no new join');
  {
    const shown = (await hookOf(page)).framesShown;
    const startedAt = Date.now();
    await page.evaluate(() => window.velarinCollaborator.closeChannel());
    await until(page, () => window.velarinCollaborator.state === 'reconnecting', null, 'reconnecting');
    await until(page, () => window.velarinCollaborator.state === 'streaming', null, 'streaming again', 5000);
    const elapsed = Date.now() - startedAt;
    await until(host, () => window.hostLog.channelOpen, null, "the host's new channel");
    const hook = await hookOf(page);
    assert.equal(hook.permission, 'mix_control', 'at the level it had');
    assert.equal(hook.clientId, clientId);
    assert.equal(hook.offerRequests, 1);
    assert.equal(hook.rejoins, 1);
    const h = await host.evaluate(() => window.hostLog);
    assert.equal(h.offerRequests, 1, 'one request for a fresh link');
    assert.equal(h.joins, 1, 'no new connection request at the host');
    await sendFrame(host, 300, 320, 200, 5);
    await until(page, (n) => window.velarinCollaborator.framesShown > n, shown, 'frames on the fresh link');
    console.log(`   streaming again after ${elapsed} ms`);
  }

  step('both lost, the browser offline: the note counts down, no try until online, then the same client');
  {
    const online = (value) => page.evaluate((v) => window.setTestOnline(v), value);
    await online(false);
    forwarder.cut();
    await until(page, () => window.velarinCollaborator.serverDown, null, 'the lost server connection');
    await page.evaluate(() => window.velarinCollaborator.closeChannel());
    await until(page, () => /^Reconnecting… waiting for your network \(\d+ s left\)$/
      .test(document.getElementById('session-note').textContent), null, 'the wait for the network', 10000);
    const leftAt = async () => Number(/\((\d+) s left\)/.exec(await page.textContent('#session-note'))[1]);
    const first = await leftAt();
    assert.ok(first > 0 && first <= GRACE_SECS, `${first} s left`);
    const sockets = wire.sockets;
    await page.waitForTimeout(2500);
    const second = await leftAt();
    assert.ok(second < first && second >= first - 4, `counted down from ${first} to ${second}`);
    assert.equal(wire.sockets, sockets, 'no try while offline');
    forwarder.restore();
    const onlineAt = Date.now();
    await online(true);
    await until(page, () => window.velarinCollaborator.state === 'streaming', null, 'streaming again', 10000);
    const hook = await hookOf(page);
    assert.equal(hook.clientId, clientId);
    assert.equal(hook.resumes, 2);
    assert.equal(hook.permission, 'mix_control');
    assert.equal(await host.evaluate(() => window.hostLog.joins), 1, 'no new connection request at the host');
    const back = Date.now() - onlineAt;
    assert.ok(back < 5000, `back ${back} ms after the network`);
    console.log(`   streaming again ${back} ms after the network came back`);
  }

  step('the server connection cut, the media link lost: the note says how long is left');
  {
    forwarder.cut();
    await until(page, () => window.velarinCollaborator.serverDown, null, 'the lost server connection');
    await page.evaluate(() => window.velarinCollaborator.closeChannel());
    await until(page, () => /^Reconnecting… \d+ s left$/.test(document.getElementById('session-note').textContent),
      null, 'the count-down');
    assert.match(await page.textContent('#live'), /^Reconnecting… \d+ s left$/);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.screenshot({ path: join(shots, 'reconnecting-time-left.png') });
    await page.waitForTimeout(1500);
    forwarder.restore();
    await until(page, () => window.velarinCollaborator.state === 'streaming', null, 'streaming again', 15000);
    assert.equal((await hookOf(page)).clientId, clientId);
  }

  step('cut while let in but not yet offered a link: the offer waits at the server and the page streams');
  {
    const { page: h, sessionId: id } = await newHost(context, signal.origin);
    const { page: p } = await watchedCollaborator(context, viaForwarder, errors);
    await joinWith(p, id);
    await until(h, () => window.hostLog.peerId, null, 'peer_joined');
    await h.evaluate(() => window.hostRelay({ permission: 'observe', type: 'PermissionGranted' }));
    await until(p, () => window.velarinCollaborator.state === 'negotiating', null, 'let in');
    const client = (await hookOf(p)).clientId;
    forwarder.cut();
    await until(p, () => window.velarinCollaborator.serverDown, null, 'the lost server connection');
    await h.evaluate(() => window.hostOffer());
    await p.waitForTimeout(1000);
    assert.equal((await hookOf(p)).state, 'negotiating', 'still let in, waiting for the link');
    forwarder.restore();
    await until(p, () => window.velarinCollaborator.state === 'streaming', null, 'streaming', 15000);
    await until(h, () => window.hostLog.channelOpen, null, "the host's channel");
    const hook = await hookOf(p);
    assert.equal(hook.clientId, client, 'the same client');
    assert.equal(hook.permission, 'observe');
    assert.equal(await h.evaluate(() => window.hostLog.joins), 1);
    await p.close();
    await h.close();
  }

  const probe = await context.newPage();
  await openPage(probe, `${signal.origin}/`);
  const wsUrl = `${signal.origin.replace('https:', 'wss:')}/ws`;

  step('tokens that must not resume: spent, malformed, unknown, a refused collaborator\'s, an ended session\'s');
  {
    const refusedHost = await newHost(context, signal.origin);
    const { page: refused, wire: refusedWire } = await watchedCollaborator(context, signal.origin, errors);
    await joinWith(refused, refusedHost.sessionId);
    await until(refusedHost.page, () => window.hostLog.peerId, null, 'peer_joined');
    await refusedHost.page.evaluate(() => {
      window.hostRelay({ type: 'PermissionDenied' });
      window.hostKick('Connection denied by host');
    });
    await until(refused, () => window.velarinCollaborator.state === 'refused', null, 'the refusal');

    const endedHost = await newHost(context, signal.origin);
    const { page: ended, wire: endedWire } = await watchedCollaborator(context, signal.origin, errors);
    await joinWith(ended, endedHost.sessionId);
    await until(ended, () => window.velarinCollaborator.state === 'waiting', null, 'the join');
    await endedHost.page.evaluate(() => window.hostEnd());
    await until(ended, () => window.velarinCollaborator.state === 'ended', null, 'the end');

    const rows = [
      ['a spent token', firstToken, 'unauthorized'],
      ['a token that is no token', 'not a token!', 'unauthorized'],
      // Well formed but never handed out: what every token is to a restarted server.
      ['an unknown token', 'x'.repeat(43), 'session_not_found'],
      ["a refused collaborator's token", refusedWire.tokens[0], 'unauthorized'],
      ["an ended session's token", endedWire.tokens[0], 'session_not_found'],
    ];
    for (const [name, token, code] of rows) {
      assert.ok(token, `${name}: a token to try`);
      const answer = await resumeWith(probe, wsUrl, token);
      assert.equal(answer.type, 'error', `${name}: ${JSON.stringify(answer)}`);
      assert.equal(answer.code, code, name);
    }
    for (const p of [refused, ended, refusedHost.page, endedHost.page]) await p.close();
  }

  step('removed while cut off: the resume is refused, the page joins afresh and the host is asked again');
  {
    forwarder.cut();
    await until(page, () => window.velarinCollaborator.serverDown, null, 'the lost server connection');
    await host.evaluate(() => window.hostKick('Removed by host'));
    await until(host, () => window.hostLog.messages.includes('peer_left'), null, 'the removal');
    forwarder.restore();
    await until(host, () => window.hostLog.joins === 2, null, 'the fresh join', 20000);
    await until(page, () => /waiting for the host/.test(document.getElementById('live').textContent), null,
      'the page waiting for the host again');
    const hook = await hookOf(page);
    assert.notEqual(hook.clientId, clientId, 'a new client');
    assert.ok(hook.notices.includes('error unauthorized - Invalid resume token'), JSON.stringify(hook.notices));
  }

  step('the server restarted: it knows nothing of the session, and the page says the session is over');
  {
    const { page: h2, sessionId: s2 } = await newHost(context, signal.origin);
    const { page: p2 } = await watchedCollaborator(context, viaForwarder, errors);
    await joinAndStream(p2, h2, s2, 'observe');
    const restarted = await startSignal(signalBinary, mkdtempSync(join(work, 'restarted-')), cleanups,
      ['--resume-grace-secs', String(GRACE_SECS)]);
    forwarder.retarget(restarted.port);
    signal.child.kill('SIGKILL');
    await until(p2, () => window.velarinCollaborator.state === 'failed', null, 'the session over', 15000);
    const hook = await hookOf(p2);
    assert.equal(hook.errorCode, 'session_not_found');
    assert.equal(await p2.textContent('#join-error'), errorSentence('session_not_found'));
    assert.equal(hook.channelOpen, false, 'the media link closed');
  }

  assert.deepEqual(errors, [], 'no page errors');
  console.log('ok: the page kept its place through dropped connections and only where it may');
}

await runChecks(main, cleanups);
