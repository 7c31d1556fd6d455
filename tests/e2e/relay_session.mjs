// A session through the TURN relay: the host and the collaborator sit in network namespaces with no route
// to each other, velarin-signal and the system's turnserver on a relay side both reach. The server hands
// each of them the relay with credentials of the shared-secret scheme; the host (velarin-demo-host) and
// the collaborators' page in headless Chromium add it to their ICE lists, and the session streams through
// it: frames and sound without gaps arrive and the page's selected candidate pair is a relayed one. A
// credential past its expiry is refused by the relay. Then a server whose secret is not the relay's hands
// out forged credentials: the relay refuses them, and the page says the link could not be made.
//   node relay_session.mjs SIGNAL_BINARY DEMO_HOST_BINARY XCLIENT_BINARY
// Needs root (namespaces), X, PulseAudio and a loopback-only network namespace (scripts/with-services).

import { createHmac, randomBytes } from 'node:crypto';
import { writeFileSync, chmodSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { launchChromium, openPage, runChecks, until } from '../support/browser/harness.mjs';
import { makeCerts, startProcess, startTone, stopAll, workDir } from '../support/app/services.mjs';
import { RELAY_ADDRESS, cannotMakeSides, makeSides, startRelay } from '../support/app/netns.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../..');
const [signalBinary, hostBinary, xclientBinary] = process.argv.slice(2);
assert.ok(signalBinary && hostBinary && xclientBinary,
  'usage: node relay_session.mjs SIGNAL_BINARY DEMO_HOST_BINARY XCLIENT_BINARY');

// ctest reads this exit code as skipped (SKIP_RETURN_CODE).
const why = cannotMakeSides();
if (why) {
  console.log(`SKIPPED: the relay session ${why}`);
  process.exit(77);
}

const work = workDir('velarin-relay-e2e-');
const cleanups = [stopAll];
const step = (text) => console.log(`-- ${text}`);

function secretFile(name, secret) {
  const path = join(work, name);
  writeFileSync(path, `${secret}\n`);
  chmodSync(path, 0o600);
  return path;
}

async function startSignal(secretPath) {
  const signal = startProcess('velarin-signal', signalBinary, ['--listen', `${RELAY_ADDRESS}:0`,
    '--cert', join(work, 'server.pem'), '--key', join(work, 'server.key'), '--page-dir', join(repo, 'server/page'),
    '--relay-url', `turn:${RELAY_ADDRESS}:3478?transport=udp`, '--relay-secret-file', secretPath]);
  const line = await signal.waitFor(/Listening on /, 'listening line');
  signal.port = Number(line.split(':').pop());
  return signal;
}

// A host sharing the test window; STUN from the relay side only, the relay comes from the server.
async function startHost(sides, port) {
  const host = sides.host.start('velarin-demo-host', hostBinary, ['--endpoint', `wss://${RELAY_ADDRESS}:${port}/ws`,
    '--ca', join(work, 'ca.pem'), '--window-class', 'VelarinRelayE2e', '--grant', 'observe',
    '--ice', `stun:${RELAY_ADDRESS}:3478`, '--seconds', '150']);
  const code = (await host.waitFor(/^Session code: /, 'session code', 30000)).split(' ').pop();
  return { host, code };
}

async function joinSession(page, port, code) {
  await openPage(page, `https://${RELAY_ADDRESS}:${port}/`);
  await until(page, () => window.velarinCollaborator?.state === 'idle', null, 'the page to start');
  await page.evaluate(() => navigator.mediaDevices.getUserMedia({ audio: true }).then(() => true));
  await page.fill('#session-code', code);
  await page.click('#join-button');
}

async function main() {
  const sides = await makeSides(cleanups);
  makeCerts(repo, work, [RELAY_ADDRESS]);
  const secret = randomBytes(24).toString('hex');
  const relay = await startRelay(work, secret);

  step('the two sides cannot reach each other; both reach the relay side');
  const probe = (side, address) => side.start('probe', 'bash', ['-c', `exec 3<>/dev/tcp/${address}/9`]);
  const across = probe(sides.host, sides.collaborator.address);
  assert.notEqual((await across.waitExit(10000)).code, 0, 'the host side must have no route to the collaborator side');
  assert.ok(across.lines.some((l) => /unreachable/i.test(l)), across.lines.join('\n'));

  step('velarin-signal with the relay, a window and its sound, a host sharing it');
  let signal = await startSignal(secretFile('secret', secret));
  // The window is the X server's business, not the network's: its client runs beside the server.
  const xclient = startProcess('velarin-test-xclient', xclientBinary,
    ['--class', 'VelarinRelayE2e', '--title', 'Shared window', '--size', '320x240', '--position', '40,30', '--animate']);
  await xclient.waitFor(/^window /, 'window');
  startTone(150);
  let { host, code } = await startHost(sides, signal.port);
  await host.waitFor(/Adding the signaling server's relay to the ICE list: turn:10\.77\.0\.1:3478\?transport=udp$/,
    'the relay in the host ICE list');

  const context = await launchChromium(join(work, 'profile'),
    { executable: sides.collaborator.wrapper(work, '/usr/bin/chromium') });
  cleanups.unshift(() => context.close());
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));

  step('the page joins from the collaborator side; the session streams through the relay');
  await joinSession(page, signal.port, code);
  await until(page, () => window.velarinCollaborator.channelOpen && window.velarinCollaborator.framesShown >= 10
    && window.velarinCollaborator.audioBlocks >= 10, null, 'frames and sound through the relay', 60000);
  const pair = await page.evaluate(() => window.velarinCollaborator.selectedPair());
  assert.ok(pair && (pair.local === 'relay' || pair.remote === 'relay'), `selected pair ${JSON.stringify(pair)}`);
  // Updates: whole frames and passes of changed regions (the page asks for regions).
  const before = await page.evaluate(() => ({
    frames: window.velarinCollaborator.framesComplete + window.velarinCollaborator.regionPasses,
    audio: window.velarinCollaborator.audioBlocks, sample: window.velarinCollaborator.lastFirstSample,
    at: performance.now() }));
  const ages = [];
  for (let i = 0; i < 10; i++) {
    await new Promise((r) => setTimeout(r, 500));
    const age = await page.evaluate(() => window.velarinCollaborator.pictureAgeMs);
    if (typeof age === 'number') ages.push(age);
  }
  const after = await page.evaluate(() => ({
    frames: window.velarinCollaborator.framesComplete + window.velarinCollaborator.regionPasses,
    audio: window.velarinCollaborator.audioBlocks, sample: window.velarinCollaborator.lastFirstSample,
    at: performance.now(), hook: { ...window.velarinCollaborator } }));
  const seconds = (after.at - before.at) / 1000;
  assert.ok(after.frames > before.frames, 'frames keep coming');
  assert.ok(after.audio > before.audio, 'sound keeps coming');
  // Without gaps: the blocks that came cover every sample in between (10 ms blocks of the 48 kHz sink).
  assert.equal(after.sample - before.sample, (after.audio - before.audio) * 480,
    `${after.audio - before.audio} blocks from sample ${before.sample} to ${after.sample}`);
  assert.equal(after.hook.malformed, 0);
  assert.equal(after.hook.audioUnplayable, 0);
  // The relay took the page's credentials, handed out by the server for its client id.
  const mine = (id) => (l) => l.includes(`:${id}>`);
  assert.ok(relay.lines.some((l) => mine(after.hook.clientId)(l) && /ALLOCATE processed, success/.test(l)),
    'the relay allocated for the page');
  ages.sort((a, b) => a - b);
  console.log(`through the relay (${pair.local}/${pair.remote}): ${((after.frames - before.frames) / seconds).toFixed(1)} ` +
    `frames/s, ${((after.audio - before.audio) / seconds).toFixed(0)} audio blocks/s (100 sent), picture age p95 ` +
    `${ages.length ? ages[Math.min(ages.length - 1, Math.floor(ages.length * 0.95))].toFixed(0) : '–'} ms`);

  step('an expired credential, made with the relay\'s own secret, is refused');
  const expiredUser = `${Math.floor(Date.now() / 1000) - 60}:expired-e2e`;
  const expiredMark = relay.lines.length;
  const client = sides.host.start('turnutils_uclient', 'turnutils_uclient', ['-n', '1', '-m', '1',
    '-e', sides.collaborator.address, '-u', expiredUser,
    '-w', createHmac('sha1', secret).update(expiredUser).digest('base64'), RELAY_ADDRESS]);
  await client.waitExit(20000);
  const expiredTries = relay.lines.slice(expiredMark).filter((l) => l.includes(`user <${expiredUser}>`));
  assert.ok(expiredTries.some((l) => /error 401: Unauthorized/.test(l)), `the relay on the expired user:\n${expiredTries.join('\n')}`);
  assert.ok(!expiredTries.some((l) => /ALLOCATE processed, success/.test(l)), 'and allocated nothing for it');

  step('forged credentials: a server whose secret is not the relay\'s');
  host.child.kill('SIGTERM');
  await host.waitExit(15000);
  const firstLog = signal.lines.join('\n');
  const relayMark = relay.lines.length;
  signal.child.kill('SIGTERM');
  await signal.waitExit(15000);
  signal = await startSignal(secretFile('forged', randomBytes(24).toString('hex')));
  ({ host, code } = await startHost(sides, signal.port));
  await joinSession(page, signal.port, code);
  await until(page, (sentence) => window.velarinCollaborator.sentence.startsWith(sentence),
    'The link to the host could not be made.', 'the page to say the link could not be made', 90000);
  const failed = await page.evaluate(() => ({ ...window.velarinCollaborator }));
  assert.equal(failed.linkMade, false);
  assert.equal(failed.framesComplete, 0, 'nothing arrived through forged credentials'); // a fresh page
  assert.ok(failed.notices.includes('lost: peer_failed'), failed.notices.join(', '));
  const forgedTries = relay.lines.slice(relayMark);
  assert.ok(forgedTries.some((l) => /error 401: Unauthorized/.test(l)), 'the relay refused the forged credentials');
  assert.ok(!forgedTries.some((l) => /ALLOCATE processed, success/.test(l)), 'and allocated nothing');
  const note = await page.locator('#session-note').innerText();
  assert.match(note, /^The link to the host could not be made\. Reconnecting…/);
  assert.deepEqual(errors, [], 'no page errors');

  // The secret never reached velarin-signal's log.
  assert.ok(!firstLog.includes(secret) && !signal.lines.join('\n').includes(secret));
  console.log('ok: the session streamed through the relay, and forged credentials left the page saying so');
}

await runChecks(main, cleanups);
