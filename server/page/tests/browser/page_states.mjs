// Every state of the collaborator page, reached through the real velarin-signal and a host played by
// hand (a scripted server only where the real one cannot hold the state: a server that never answers,
// one that refuses the connection, a join answered "expired"). Each row checks the sentence on screen
// and in the live region and saves a screenshot under the build tree.
//   node page_states.mjs VELARIN_SIGNAL_BINARY [SCREENSHOT_DIR]
// Must run inside a loopback-only network namespace (scripts/with-services).

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomUUID } from 'node:crypto';
import assert from 'node:assert/strict';
import { launchChromium, runChecks, until } from '../../../../tests/support/browser/harness.mjs';
import {
  step, startSignal, shotDir, sessionPasswordHash, newHost, newCollaborator, join as joinWith, joinAndStream,
  sendFrame,
} from './support.mjs';
import { startScripted } from './scripted_signal.mjs';

const [signalBinary, shotsArg] = process.argv.slice(2);
assert.ok(signalBinary, 'usage: node page_states.mjs VELARIN_SIGNAL_BINARY [SCREENSHOT_DIR]');
const shots = shotDir(shotsArg);

const work = mkdtempSync(join(tmpdir(), 'velarin-page-states-'));
const cleanups = [() => rmSync(work, { recursive: true, force: true })];
const FAILED_JOINS = 3; // failed joins the rate-limited row's server allows, so its limit is reached quickly

const until_ = (page, state, what) => until(page, (s) => window.velarinCollaborator.state === s, state, what, 20000);

// A host that admits at `level` and shows one frame.
async function streaming(env, page, level, driver = false, hostOptions = {}) {
  const { page: host, sessionId } = await newHost(env.context, env.origin, hostOptions);
  env.hosts.push(host);
  if (driver) {
    await joinWith(page, sessionId);
    await until_(page, 'waiting', 'the join');
    await until(host, () => window.hostLog.peerId, null, 'peer_joined');
    await host.evaluate(async (l) => {
      window.hostRelay({ permission: l, type: 'PermissionGranted' });
      window.hostRelay({ is_driver: true, type: 'DriverStatus' });
      await window.hostOffer();
    }, level);
    await until_(page, 'streaming', 'streaming');
    await until(host, () => window.hostLog.channelOpen, null, "the host's channel");
  } else {
    await joinAndStream(page, host, sessionId, level);
  }
  await sendFrame(host, 1, 1280, 720, 11);
  await until(page, () => window.velarinCollaborator.framesShown >= 1, null, 'a frame');
  return host;
}

async function waiting(env, page, options = {}) {
  const { page: host, sessionId } = await newHost(env.context, env.origin, options);
  env.hosts.push(host);
  await joinWith(page, sessionId);
  await until_(page, 'waiting', 'the join');
  await until(host, () => window.hostLog.peerId, null, 'peer_joined');
  return host;
}

const ROWS = [
  { name: 'idle', state: 'idle',
    sentence: 'Enter the session code the host gave you.', drive: async () => {} },
  { name: 'not-a-code', state: 'bad_code',
    sentence: 'That is not a session code. It looks like 0f3e9a1c-1111-4222-8333-444455556666.',
    drive: (env, page) => joinWith(page, '12345') },
  { name: 'connecting', state: 'connecting', scripted: {}, // never answers
    sentence: 'Connecting…', drive: (env, page) => joinWith(page, randomUUID()) },
  { name: 'server-unreachable', state: 'unreachable', scripted: 'refuse',
    sentence: 'Could not reach the server. Check your connection and try again.',
    drive: (env, page) => joinWith(page, randomUUID()) },
  { name: 'password-required', state: 'failed', code: 'password_required',
    sentence: 'This session needs a password. Enter the one the host gave you.', drive: async (env, page) => {
    const { page: host, sessionId } = await newHost(env.context, env.origin, { passwordHash: sessionPasswordHash('x') });
    env.hosts.push(host);
    await joinWith(page, sessionId);
  } },
  { name: 'waiting-for-host', state: 'waiting',
    sentence: 'Waiting for the host to let you in…', drive: (env, page) => waiting(env, page) },
  { name: 'admitted-view-only', state: 'streaming',
    sentence: "You're in with View Only: you can watch and listen.",
    drive: (env, page) => streaming(env, page, 'observe') },
  { name: 'admitted-mix-control', state: 'streaming',
    sentence: "You're in with Mix Control: you can move faders and the transport.",
    drive: (env, page) => streaming(env, page, 'mix_control') },
  { name: 'admitted-full-control-driver', state: 'streaming',
    sentence: "You're in with Full Control: you can play the session with mouse and keyboard. You are the driver.",
    drive: (env, page) => streaming(env, page, 'interact', true) },
  { name: 'admitted-tablet-portrait', state: 'streaming', viewport: { width: 768, height: 1024 },
    sentence: "You're in with Mix Control: you can move faders and the transport. You are the driver.",
    drive: (env, page) => streaming(env, page, 'mix_control', true) },
  { name: 'level-changed', state: 'streaming',
    sentence: 'The host changed your access to Mix Control.', drive: async (env, page) => {
    const host = await streaming(env, page, 'observe');
    await host.evaluate(() => window.hostRelay({ permission: 'mix_control', type: 'PermissionChanged' }));
    await until(page, () => window.velarinCollaborator.permission === 'mix_control', null, 'the change');
  } },
  { name: 'refused', state: 'refused',
    sentence: 'The host did not let you in.', drive: async (env, page) => {
    const host = await waiting(env, page);
    await host.evaluate(() => {
      window.hostRelay({ type: 'PermissionDenied' });
      window.hostKick('Connection denied by host');
    });
  } },
  { name: 'removed', state: 'removed',
    sentence: 'The host removed you from the session.', drive: async (env, page) => {
    const host = await streaming(env, page, 'interact');
    await host.evaluate(() => window.hostKick(null));
  } },
  { name: 'host-ended', state: 'ended',
    sentence: 'The host ended the session.', drive: async (env, page) => {
    const host = await streaming(env, page, 'interact');
    await host.evaluate(() => window.hostEnd());
  } },
  // A short lifetime; on a busy machine it may be over before the join, so a longer one is tried then.
  { name: 'session-expired', state: 'expired',
    sentence: 'The session has expired.', drive: async (env, page) => {
    for (const timeoutSecs of [3, 6, 12]) {
      const { page: host, sessionId } = await newHost(env.context, env.origin, { timeoutSecs });
      env.hosts.push(host);
      await joinWith(page, sessionId);
      await until(page, () => ['waiting', 'failed'].includes(window.velarinCollaborator.state), null, 'the join');
      if (await page.evaluate(() => window.velarinCollaborator.state) === 'waiting') return;
    }
    throw new Error('no session lived long enough to be joined');
  } },
  { name: 'reconnecting', state: 'reconnecting',
    sentence: 'Reconnecting… (waiting for the host to let you in again)', drive: async (env, page) => {
    // A host that answers no request for a fresh link: the page joins again.
    const host = await streaming(env, page, 'interact', false, { ignoreOfferRequests: true });
    await page.evaluate(() => { window.velarinCollaborator.timing.offerRequestLimitMs = 1000; });
    await host.evaluate(() => window.hostDropPeer());
    // The host does not let the page in again: it stays reconnecting, waiting for the host.
    await until(host, () => window.hostLog.joins >= 2, null, 'the page joining again');
  } },
  { name: 'session-full', state: 'failed', code: 'session_full',
    sentence: 'This session is full. Ask the host to make room, then try again.', drive: async (env, page) => {
    const { page: host, sessionId } = await newHost(env.context, env.origin, { maxClients: 1 });
    env.hosts.push(host);
    const first = await newCollaborator(env.context, env.origin);
    env.hosts.push(first);
    await joinWith(first, sessionId);
    await until_(first, 'waiting', 'the first collaborator');
    await joinWith(page, sessionId);
  } },
  { name: 'session-not-found', state: 'failed', code: 'session_not_found',
    sentence: 'No session has that code, or it has ended. Check the code with the host.',
    drive: (env, page) => joinWith(page, randomUUID()) },
  { name: 'wrong-password', state: 'failed', code: 'invalid_password',
    sentence: 'That password is not right. Check it with the host and try again.', drive: async (env, page) => {
    const { page: host, sessionId } = await newHost(env.context, env.origin, { passwordHash: sessionPasswordHash('x') });
    env.hosts.push(host);
    await joinWith(page, sessionId, 'y');
  } },
  { name: 'session-expired-at-join', state: 'failed', code: 'session_expired',
    scripted: {
      register: [{ type: 'registered', client_id: randomUUID(), session_id: '00000000-0000-0000-0000-000000000000' }],
      join_session: [{ type: 'error', code: 'session_expired', message: 'Session expired' }],
    },
    sentence: 'This session has expired. Ask the host to start a new one.',
    drive: (env, page) => joinWith(page, randomUUID()) },
  // A server of its own with a low limit, so the count of failed joins is this row's alone.
  { name: 'rate-limited', state: 'failed', code: 'rate_limited',
    ownServer: ['--max-failed-joins', String(FAILED_JOINS)],
    sentence: 'Too many attempts from your network. Wait a minute, then try again.', drive: async (env, page) => {
      for (let i = 1; i <= FAILED_JOINS + 1; i++) {
        await joinWith(page, randomUUID());
        await until_(page, 'failed', `failed join ${i}`);
        const code = await page.evaluate(() => window.velarinCollaborator.errorCode);
        assert.equal(code, i <= FAILED_JOINS ? 'session_not_found' : 'rate_limited',
          `join ${i}, ${FAILED_JOINS} failures allowed`);
      }
    } },
  // A server of its own, to be shut down.
  { name: 'server-shutting-down', state: 'failed', code: 'server_shutdown', ownServer: [],
    sentence: 'The server is shutting down. Try again in a few minutes.', drive: async (env, page) => {
      await waiting(env, page);
      env.signal.kill('SIGTERM');
    } },
];

async function main() {
  const signal = await startSignal(signalBinary, work, cleanups);
  const context = await launchChromium(join(work, 'profile'));
  cleanups.unshift(() => context.close());
  const env = { context, origin: signal.origin, signal: signal.child, hosts: [] };
  const sentences = new Map();
  const errors = [];

  for (const row of ROWS) {
    step(row.name);
    if (row.ownServer) {
      const own = await startSignal(signalBinary, mkdtempSync(join(work, 'own-')), cleanups, row.ownServer);
      Object.assign(env, { origin: own.origin, signal: own.child });
    }
    // A scripted row's page comes from the scripted server's origin, so its WebSocket goes there.
    const scripted = row.scripted && await startScripted(work, env.origin, row.scripted);
    if (scripted) cleanups.unshift(scripted.close);
    const page = await newCollaborator(context, scripted?.origin ?? env.origin, errors);
    await page.setViewportSize(row.viewport ?? { width: 1280, height: 800 });
    await row.drive(env, page);
    await until_(page, row.state, row.name);
    const hook = await page.evaluate(() => ({ ...window.velarinCollaborator }));
    if (row.code) assert.equal(hook.errorCode, row.code, row.name);
    assert.equal(hook.sentence, row.sentence, row.name);
    // The sentence is on screen and in the live region, and no other row says the same.
    const shown = await page.evaluate(() => [...document.querySelectorAll('#state-line, #join-error, #session-note')]
      .filter((e) => e.checkVisibility()).map((e) => e.textContent));
    assert.ok(shown.includes(hook.sentence), `${row.name}: "${hook.sentence}" not among ${JSON.stringify(shown)}`);
    assert.equal(await page.textContent('#live'), hook.sentence, `${row.name}: live region`);
    assert.ok(!/\b[a-z]+_[a-z_]+\b/.test(hook.sentence), `${row.name}: a raw code in "${hook.sentence}"`);
    assert.ok(!sentences.has(hook.sentence), `${row.name} says the same as ${sentences.get(hook.sentence)}`);
    sentences.set(hook.sentence, row.name);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.screenshot({ path: join(shots, `${row.name}.png`) });
    console.log(`   ${row.state}: ${hook.sentence}`);
    await page.close();
    scripted?.close();
    for (const other of env.hosts.splice(0)) await other.close(); // idle pages still cost the machine
  }
  assert.deepEqual(errors, [], 'no page errors');
  console.log(`ok: ${ROWS.length} states said in distinct words; screenshots in ${shots}`);
}

await runChecks(main, cleanups);
