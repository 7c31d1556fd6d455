// The collaborator page in headless Chromium against the real velarin-signal over TLS. A second page
// on the same origin plays the host by hand (its own WebSocket and RTCPeerConnection), so the test sees
// every payload the collaborator page sends and controls every packet it receives.
//   node page_session.mjs VELARIN_SIGNAL_BINARY
// Must run inside a loopback-only network namespace (scripts/with-services).

import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { pbkdf2Sync, randomBytes } from 'node:crypto';
import assert from 'node:assert/strict';
import { chunkMessage } from '../fixtures.mjs';
import { launchChromium, runChecks, until } from '../../../../tests/support/browser/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../../../..');
const pageDir = resolve(here, '../..');
const signalBinary = process.argv[2];
assert.ok(signalBinary, 'usage: node page_session.mjs VELARIN_SIGNAL_BINARY');

const work = mkdtempSync(join(tmpdir(), 'velarin-page-'));
const cleanups = [() => rmSync(work, { recursive: true, force: true })];
const step = (text) => console.log(`-- ${text}`);

function sessionPasswordHash(password) {
  const salt = randomBytes(16);
  const key = pbkdf2Sync(password, salt, 1000, 32, 'sha256');
  return `pbkdf2-sha256$1000$${salt.toString('base64')}$${key.toString('base64')}`;
}

async function startSignal() {
  execFileSync(join(repo, 'scripts/make-test-certs'), [work]);
  const child = spawn(signalBinary, ['--listen', '127.0.0.1:0', '--cert', join(work, 'server.pem'),
    '--key', join(work, 'server.key'), '--page-dir', pageDir], { stdio: ['ignore', 'pipe', 'pipe'] });
  cleanups.push(() => child.kill('SIGTERM'));
  let output = '';
  return await new Promise((resolvePort, reject) => {
    const timer = setTimeout(() => reject(new Error(`velarin-signal did not start:\n${output}`)), 10000);
    const onData = (data) => {
      output += data;
      const m = /Listening on 127\.0\.0\.1:(\d+)/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolvePort(Number(m[1]));
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => reject(new Error(`velarin-signal exited (${code}):\n${output}`)));
  });
}

// Runs in the host page: a WebSocket registered as host, an offering peer with a "frames" channel,
// and helpers the test calls through page.evaluate.
function hostScript({ url, passwordHash }) {
  const log = { messages: [], relays: [], sessionId: null, peerId: null, channelOpen: false, answered: false };
  window.hostLog = log;
  const ws = new WebSocket(url);
  const send = (m) => ws.send(JSON.stringify(m));
  let pc = null;
  let channel = null;
  const pending = [];
  window.hostRelay = (payload) => send({ type: 'relay', to: log.peerId, payload });
  window.hostKick = (reason) => send({ type: 'kick_client', client_id: log.peerId, reason });
  window.hostOffer = async () => {
    await navigator.mediaDevices.getUserMedia({ audio: true }); // lets Chromium gather loopback candidates
    pc = new RTCPeerConnection({ iceServers: [] });
    channel = pc.createDataChannel('frames');
    channel.binaryType = 'arraybuffer';
    channel.onopen = () => { log.channelOpen = true; };
    pc.onicecandidate = (e) => {
      if (!e.candidate || !e.candidate.candidate) return;
      const c = e.candidate;
      window.hostRelay({ candidate: c.candidate, sdp_mid: c.sdpMid ?? null, sdp_mline_index: c.sdpMLineIndex ?? null,
        type: 'IceCandidate' });
    };
    await pc.setLocalDescription(await pc.createOffer());
    window.hostRelay({ sdp: pc.localDescription.sdp, type: 'Offer' });
  };
  window.hostSend = (arrays) => { for (const a of arrays) channel.send(new Uint8Array(a)); };
  // A JPEG of the given size: red top-left quarter, noise elsewhere so it spans several chunks.
  window.hostJpeg = async (width, height) => {
    const canvas = new OffscreenCanvas(width, height);
    const g = canvas.getContext('2d');
    const noise = g.createImageData(width, height);
    for (let i = 0; i < noise.data.length; i++) noise.data[i] = (i % 4 === 3) ? 255 : (Math.random() * 256) | 0;
    g.putImageData(noise, 0, 0);
    g.fillStyle = '#ff0000';
    g.fillRect(0, 0, width / 2, height / 2);
    const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.9 });
    return Array.from(new Uint8Array(await blob.arrayBuffer()));
  };
  ws.onopen = () => send({ type: 'register', client_type: 'host', session_id: null,
    config: { name: null, password_hash: passwordHash, max_clients: 4, timeout_secs: 600 }, protocol_version: 1 });
  ws.onmessage = async (event) => {
    const m = JSON.parse(event.data);
    log.messages.push(m.type);
    if (m.type === 'registered') log.sessionId = m.session_id;
    if (m.type === 'peer_joined') log.peerId = m.peer_id;
    if (m.type !== 'relay') return;
    log.relays.push(m.payload);
    const p = m.payload;
    if (p.type === 'Answer') {
      await pc.setRemoteDescription({ type: 'answer', sdp: p.sdp });
      log.answered = true;
      for (const c of pending.splice(0)) await pc.addIceCandidate(c);
    } else if (p.type === 'IceCandidate') {
      const init = { candidate: p.candidate, sdpMid: p.sdp_mid, sdpMLineIndex: p.sdp_mline_index };
      if (log.answered) await pc.addIceCandidate(init); else pending.push(init);
    }
  };
}

// Media packets, built byte by byte from the layout.
function chunkPackets(sequence, jpeg, width, height, windowId) {
  const count = Math.ceil(jpeg.length / 8192);
  const out = [];
  for (let index = 0; index < count; index++) {
    const part = Uint8Array.from(jpeg.slice(index * 8192, Math.min((index + 1) * 8192, jpeg.length)));
    const fields = { sequence, count, index, width, height, jpegSize: jpeg.length, windowId, timestamp: Date.now() };
    out.push(Array.from(chunkMessage(fields, part)));
  }
  return out;
}

function audioPacket(firstSample, frames) {
  const m = new Uint8Array(23 + frames * 2 * 4);
  const v = new DataView(m.buffer);
  m[0] = 2;
  v.setBigUint64(1, BigInt(firstSample));
  v.setUint32(9, frames);
  v.setUint32(13, 48000);
  v.setUint16(17, 2);
  v.setUint32(19, frames * 8);
  for (let i = 0; i < frames * 2; i++) v.setFloat32(23 + i * 4, Math.sin(i / 10) * 0.2, true);
  return Array.from(m);
}

async function main() {
  const port = await startSignal();
  const origin = `https://localhost:${port}`;
  const context = await launchChromium(join(work, 'profile'));

  cleanups.unshift(() => context.close());
  const errors = [];

  step('the host registers a password-protected session');
  const host = await context.newPage();
  await host.goto(`${origin}/`);
  await host.evaluate(hostScript, { url: `wss://localhost:${port}/ws`, passwordHash: sessionPasswordHash('open sesame') });
  await until(host, () => window.hostLog.sessionId, null, 'registration');
  const sessionId = await host.evaluate(() => window.hostLog.sessionId);

  step('the page loads from velarin-signal with no outside requests');
  const page = await context.newPage();
  page.on('pageerror', (e) => errors.push(e.message));
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  await page.goto(`${origin}/`);
  await until(page, () => window.velarinCollaborator?.state === 'idle', null, 'the page to start');
  assert.ok(requests.every((u) => u.startsWith(origin)), `outside request: ${requests}`);

  step('a malformed code and a wrong password are refused on the page');
  await page.fill('#session-code', 'not-a-code');
  await page.click('#join-button');
  assert.equal(await page.textContent('#join-error'), 'That is not a session code.');
  await page.fill('#session-code', sessionId.toUpperCase());
  await page.fill('#session-password', 'wrong');
  await page.click('#join-button');
  await until(page, () => !document.getElementById('join-error').hidden, null, 'the wrong-password error');
  assert.equal(await page.textContent('#join-error'), 'Wrong password.');

  step('the right password joins; the host is told');
  await page.fill('#session-password', 'open sesame');
  await page.click('#join-button');
  await until(page, () => window.velarinCollaborator.state === 'waiting', null, 'the join');
  await until(host, () => window.hostLog.peerId, null, 'peer_joined');
  const clientId = await page.evaluate(() => window.velarinCollaborator.clientId);
  assert.equal(await host.evaluate(() => window.hostLog.peerId), clientId);

  step('admission: level and driver shown');
  await host.evaluate(() => {
    window.hostRelay({ permission: 'interact', type: 'PermissionGranted' });
    window.hostRelay({ is_driver: true, type: 'DriverStatus' });
    window.hostRelay({ sdp: 'x', type: 'offer' });
  });
  await until(page, () => window.velarinCollaborator.isDriver, null, 'the driver notice');
  assert.equal(await page.textContent('#level'), 'Full control');
  assert.equal(await page.isVisible('#driver'), true);
  assert.equal(await page.evaluate(() => window.velarinCollaborator.unknownRelays), 1);

  step('offer, answer and trickled candidates open the channel');
  await page.evaluate(() => navigator.mediaDevices.getUserMedia({ audio: true }).then(() => true));
  await host.evaluate(() => window.hostOffer());
  await until(page, () => window.velarinCollaborator.channelOpen, null, 'the channel to open', 20000);
  const relays = await host.evaluate(() => window.hostLog.relays);
  assert.equal(relays[0].type, 'Answer');
  assert.deepEqual(Object.keys(relays[0]), ['sdp', 'type']);
  const candidates = relays.filter((p) => p.type === 'IceCandidate');
  assert.ok(candidates.length > 0, 'the page trickled candidates');
  for (const c of candidates) assert.deepEqual(Object.keys(c), ['candidate', 'sdp_mid', 'sdp_mline_index', 'type']);

  step('frames are put together and shown; audio counted; garbage skipped');
  const jpeg = await host.evaluate(() => window.hostJpeg(400, 300));
  assert.ok(jpeg.length > 8192, `test image spans chunks (${jpeg.length} bytes)`);
  await page.evaluate(() => window.velarinCollaborator.enableAudio());
  const f1 = chunkPackets(1, jpeg, 400, 300, 4242);
  const f2 = chunkPackets(2, jpeg, 400, 300, 4242);
  await host.evaluate((arrays) => window.hostSend(arrays),
    [f2[0], f1[0], audioPacket(0, 480), [7, 7, 7], ...f1.slice(1), audioPacket(480, 480)]);
  await until(page, () => window.velarinCollaborator.framesShown >= 1 && window.velarinCollaborator.audioBlocks >= 2,
    null, 'the frame to be shown');
  const hook = await page.evaluate(() => ({ ...window.velarinCollaborator }));
  assert.equal(hook.framesComplete, 1);
  assert.equal(hook.framesDropped, 1);
  assert.equal(hook.malformed, 1);
  assert.equal(hook.lastFrameWidth, 400);
  assert.equal(hook.lastFrameHeight, 300);
  assert.equal(hook.windowId, '4242');
  assert.equal(hook.lastFirstSample, 480);
  assert.equal(hook.audioPlayed, 2, 'both blocks scheduled on the audio clock');
  assert.equal(hook.audioUnplayable, 0);
  const [r, g, b] = await page.evaluate(() => window.velarinCollaborator.pixelAt(20, 20));
  assert.ok(r > 200 && g < 60 && b < 60, `red corner shows as ${r},${g},${b}`);

  step('input in window points, keys as host key codes');
  const box = await page.locator('#screen').boundingBox();
  await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.5);
  await page.keyboard.press('KeyA');
  await page.keyboard.press('Shift+Digit1');
  await until(host, () => window.hostLog.relays.filter((p) => p.type === 'input').length >= 6, null, 'input payloads');
  const inputs = (await host.evaluate(() => window.hostLog.relays)).filter((p) => p.type === 'input');
  for (const p of inputs) assert.deepEqual(Object.keys(p), ['event', 'type']);
  const down = inputs.find((p) => p.event.type === 'mouse_down').event;
  assert.equal(down.button, 'left');
  assert.ok(Math.abs(down.x - 100) <= 1 && Math.abs(down.y - 150) <= 1, `click at ${down.x},${down.y}`);
  const keys = inputs.filter((p) => p.event.type.startsWith('key_')).map((p) => p.event);
  assert.deepEqual(keys.find((e) => e.type === 'key_down' && e.key_code === 0)?.modifiers,
    { shift: false, control: false, alt: false, command: false });
  assert.ok(keys.some((e) => e.type === 'key_down' && e.key_code === 18 && e.modifiers.shift), 'Shift+1');

  step('view only: nothing is sent');
  await host.evaluate(() => window.hostRelay({ permission: 'observe', type: 'PermissionChanged' }));
  await until(page, () => window.velarinCollaborator.permission === 'observe', null, 'the level change');
  const sentBefore = await page.evaluate(() => window.velarinCollaborator.inputsSent);
  await page.mouse.click(box.x + 10, box.y + 10);
  await page.keyboard.press('KeyB');
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.velarinCollaborator.inputsSent), sentBefore);
  assert.equal(await page.textContent('#level'), 'View only');

  step('refusal and kick end the session on the page');
  await host.evaluate(() => {
    window.hostRelay({ type: 'PermissionDenied' });
    window.hostKick('Connection denied by host');
  });
  await until(page, () => window.velarinCollaborator.state === 'denied' &&
    window.velarinCollaborator.notices.some((n) => n.startsWith('kicked')), null, 'the refusal');
  assert.equal(await page.evaluate(() => window.velarinCollaborator.channelOpen), false);
  assert.deepEqual(errors, [], 'no page errors');
  console.log('ok: collaborator page joined, streamed and controlled through velarin-signal');
}

await runChecks(main, cleanups);
