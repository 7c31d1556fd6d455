// What the page's browser checks share: the real velarin-signal serving the page, a second page that
// plays the host by hand (its own WebSocket and RTCPeerConnection, so a check sees every payload the
// collaborator page sends and controls every packet it receives), and media packets built byte by byte.
// Like the real host, the hand-played one answers a collaborator's request for a fresh link with a grant
// at the level it admitted it at and a new offer (unless told to ignore such requests).

import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join as joinPath, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { pbkdf2Sync, randomBytes } from 'node:crypto';
import { chunkMessage } from '../fixtures.mjs';
import { openPage, until } from '../../../../tests/support/browser/harness.mjs';

export { openPage };

const here = dirname(fileURLToPath(import.meta.url));
export const repo = resolve(here, '../../../..');
export const pageDir = resolve(here, '../..');

export const step = (text) => console.log(`-- ${text}`);

// Screenshots go under the build tree (VELARIN_BUILD_DIR, or the directory the caller names).
export function shotDir(given) {
  const dir = given ?? joinPath(process.env.VELARIN_BUILD_DIR ?? joinPath(repo, 'build'), 'collaborator-shots');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Starts velarin-signal on a free loopback port with certificates made in `work`; returns
// { port, origin, child }. The child is killed by the cleanups.
export async function startSignal(binary, work, cleanups, extraArgs = []) {
  execFileSync(joinPath(repo, 'scripts/make-test-certs'), [work]);
  const child = spawn(binary, ['--listen', '127.0.0.1:0', '--cert', joinPath(work, 'server.pem'),
    '--key', joinPath(work, 'server.key'), '--page-dir', pageDir, ...extraArgs], { stdio: ['ignore', 'pipe', 'pipe'] });
  cleanups.unshift(() => child.kill('SIGKILL'));
  let output = '';
  const port = await new Promise((resolvePort, reject) => {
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
  return { port, origin: `https://localhost:${port}`, child };
}

export function sessionPasswordHash(password) {
  const salt = randomBytes(16);
  const key = pbkdf2Sync(password, salt, 1000, 32, 'sha256');
  return `pbkdf2-sha256$1000$${salt.toString('base64')}$${key.toString('base64')}`;
}

// Runs in the host page: a WebSocket registered as host, an offering peer with a "frames" channel per
// collaborator, and helpers the checks call through page.evaluate.
function hostScript({ url, passwordHash, maxClients, timeoutSecs, ignoreOfferRequests }) {
  const log = { messages: [], relays: [], sessionId: null, peerId: null, joins: 0, channelOpen: false,
    answered: false, closedSocket: false, inputMessages: [], level: null, withInput: false, offerRequests: 0,
    offersMade: 0 };
  window.hostLog = log;
  const ws = new WebSocket(url);
  const send = (m) => ws.send(JSON.stringify(m));
  let pc = null;
  let channel = null;
  let pending = [];
  window.hostRelay = (payload) => {
    if (payload.type === 'PermissionChanged') log.level = payload.permission; // as the host keeps it
    send({ type: 'relay', to: log.peerId, payload });
  };
  window.hostKick = (reason) => send({ type: 'kick_client', client_id: log.peerId, reason });
  window.hostEnd = () => { log.closedSocket = true; ws.close(); };
  // withInput: the offer also opens the "input" channel, whose messages are logged.
  window.hostOffer = async (withInput = false) => {
    await navigator.mediaDevices.getUserMedia({ audio: true }); // lets Chromium gather loopback candidates
    pc?.close();
    pc = new RTCPeerConnection({ iceServers: [] });
    log.offersMade += 1;
    log.answered = false;
    log.channelOpen = false;
    pending = [];
    channel = pc.createDataChannel('frames');
    channel.binaryType = 'arraybuffer';
    channel.onopen = () => { log.channelOpen = true; };
    if (withInput) {
      const input = pc.createDataChannel('input');
      input.onmessage = (e) => log.inputMessages.push(e.data);
    }
    pc.onicecandidate = (e) => {
      if (!e.candidate || !e.candidate.candidate) return;
      const c = e.candidate;
      window.hostRelay({ candidate: c.candidate, sdp_mid: c.sdpMid ?? null, sdp_mline_index: c.sdpMLineIndex ?? null,
        type: 'IceCandidate' });
    };
    await pc.setLocalDescription(await pc.createOffer());
    window.hostRelay({ sdp: pc.localDescription.sdp, type: 'Offer' });
  };
  // Admits the current collaborator at a level and makes the offer, as the host's grant does.
  window.hostAdmit = async (level, withInput = false) => {
    Object.assign(log, { level, withInput });
    window.hostRelay({ permission: level, type: 'PermissionGranted' });
    await window.hostOffer(withInput);
  };
  window.hostDropPeer = () => { pc?.close(); log.channelOpen = false; };
  // A 440 Hz tone in 10 ms blocks, paced like a capture: blocks sent in one burst would only be trimmed.
  let tone = null;
  let firstSample = 0;
  window.hostTone = (amplitude) => {
    clearInterval(tone);
    tone = amplitude > 0 ? setInterval(() => {
      const m = new Uint8Array(23 + 480 * 8);
      const v = new DataView(m.buffer);
      m[0] = 2;
      v.setBigUint64(1, BigInt(firstSample));
      v.setUint32(9, 480);
      v.setUint32(13, 48000);
      v.setUint16(17, 2);
      v.setUint32(19, 480 * 8);
      for (let i = 0; i < 480; i++) {
        const s = Math.sin(2 * Math.PI * 440 * (firstSample + i) / 48000) * amplitude;
        v.setFloat32(23 + i * 8, s, true);
        v.setFloat32(27 + i * 8, s, true);
      }
      firstSample += 480;
      if (channel?.readyState === 'open') channel.send(m);
    }, 10) : null;
  };
  window.hostSend = (arrays) => { for (const a of arrays) channel.send(new Uint8Array(a)); };
  // A JPEG with a red top-left quarter and, elsewhere, faders and noise so it spans several chunks.
  window.hostJpeg = async (width, height, tint = 0, grain = 90) => {
    const canvas = new OffscreenCanvas(width, height);
    const g = canvas.getContext('2d');
    const noise = g.createImageData(width, height);
    for (let i = 0; i < noise.data.length; i++) noise.data[i] = (i % 4 === 3) ? 255 : ((Math.random() * grain) | 0) + tint;
    g.putImageData(noise, 0, 0);
    g.fillStyle = '#ff0000';
    g.fillRect(0, 0, width / 2, height / 2);
    g.fillStyle = '#e0e0e0';
    for (let i = 0; i < 8; i++) g.fillRect(width / 2 + 20 + i * (width / 20), height * 0.55 + ((i * 37) % 60), 18, 8);
    const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.9 });
    return Array.from(new Uint8Array(await blob.arrayBuffer()));
  };
  ws.onopen = () => send({ type: 'register', client_type: 'host', session_id: null,
    config: passwordHash || maxClients || timeoutSecs
      ? { name: null, password_hash: passwordHash ?? null, max_clients: maxClients ?? 0, timeout_secs: timeoutSecs ?? 0 }
      : null,
    protocol_version: 1 });
  ws.onmessage = async (event) => {
    const m = JSON.parse(event.data);
    log.messages.push(m.type);
    if (m.type === 'registered') log.sessionId = m.session_id;
    if (m.type === 'peer_joined') {
      log.peerId = m.peer_id;
      log.joins += 1;
      log.level = null;
    }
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
    } else if (p.type === 'OfferRequest') {
      log.offerRequests += 1;
      if (ignoreOfferRequests || m.from !== log.peerId || log.level === null) return;
      await window.hostAdmit(log.level, log.withInput);
    }
  };
}

// A host page on `origin` with a registered session; returns { page, sessionId }.
export async function newHost(context, origin, options = {}) {
  const page = await context.newPage();
  await openPage(page, `${origin}/`);
  const url = origin.replace('https:', 'wss:') + '/ws';
  await page.evaluate(hostScript, { url, ...options });
  await until(page, () => window.hostLog.sessionId, null, 'registration');
  return { page, sessionId: await page.evaluate(() => window.hostLog.sessionId) };
}

// The loopback-only namespace has no network, so Chromium says it is offline throughout. A page that must
// see the network come and go gets a switch in its place: window.setTestOnline(online) sets what
// navigator.onLine says and fires the browser's event.
function networkSwitch() {
  let online = true;
  Object.defineProperty(Navigator.prototype, 'onLine', { configurable: true, get: () => online });
  window.setTestOnline = (value) => {
    online = value;
    window.dispatchEvent(new Event(value ? 'online' : 'offline'));
  };
}

// A collaborator page, loaded and ready; page errors are collected in `errors`. With `networkSwitch`,
// the page's notion of being online is the test's to set.
export async function newCollaborator(context, origin, errors = [], { withNetworkSwitch = false } = {}) {
  const page = await context.newPage();
  page.on('pageerror', (e) => errors.push(e.message));
  if (withNetworkSwitch) await page.addInitScript(networkSwitch);
  await openPage(page, `${origin}/`);
  await until(page, () => window.velarinCollaborator?.state === 'idle', null, 'the page to start');
  // Lets Chromium gather loopback candidates.
  await page.evaluate(() => navigator.mediaDevices.getUserMedia({ audio: true }).then(() => true));
  return page;
}

export async function join(page, code, password = '') {
  await page.fill('#session-code', code);
  await page.fill('#session-password', password);
  await page.click('#join-button');
}

// Joins, has the host admit at `level` and waits until the page streams.
export async function joinAndStream(page, host, sessionId, level = 'interact', password = '', withInput = false) {
  await join(page, sessionId, password);
  await until(page, () => window.velarinCollaborator.state === 'waiting', null, 'the join');
  await until(host, () => window.hostLog.peerId, null, 'peer_joined');
  await host.evaluate(([l, i]) => window.hostAdmit(l, i), [level, withInput]);
  await until(page, () => window.velarinCollaborator.state === 'streaming', null, 'the channel to open', 20000);
  await until(host, () => window.hostLog.channelOpen, null, "the host's channel to open");
}

// Media packets, built byte by byte from the layout.
export function chunkPackets(sequence, jpeg, width, height, windowId) {
  const count = Math.ceil(jpeg.length / 8192);
  const out = [];
  for (let index = 0; index < count; index++) {
    const part = Uint8Array.from(jpeg.slice(index * 8192, Math.min((index + 1) * 8192, jpeg.length)));
    const fields = { sequence, count, index, width, height, jpegSize: jpeg.length, windowId, timestamp: Date.now() };
    out.push(Array.from(chunkMessage(fields, part)));
  }
  return out;
}

// A stereo 48 kHz float32 block: a sine of the given amplitude.
export function audioPacket(firstSample, frames, amplitude = 0.2) {
  const m = new Uint8Array(23 + frames * 2 * 4);
  const v = new DataView(m.buffer);
  m[0] = 2;
  v.setBigUint64(1, BigInt(firstSample));
  v.setUint32(9, frames);
  v.setUint32(13, 48000);
  v.setUint16(17, 2);
  v.setUint32(19, frames * 8);
  for (let i = 0; i < frames * 2; i++) {
    v.setFloat32(23 + i * 4, Math.sin(2 * Math.PI * 440 * Math.floor((firstSample * 2 + i) / 2) / 48000) * amplitude, true);
  }
  return Array.from(m);
}

// Sends one frame of a window from the host page.
export async function sendFrame(host, sequence, width, height, windowId, tint = 0, grain = 12) {
  const jpeg = await host.evaluate(([w, h, t, g]) => window.hostJpeg(w, h, t, g), [width, height, tint, grain]);
  await host.evaluate((arrays) => window.hostSend(arrays), chunkPackets(sequence, jpeg, width, height, windowId));
  return jpeg;
}
