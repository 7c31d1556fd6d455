// Headless Chromium answers the host's offer and checks, in the page, every binary message the
// host sends on "frames": count, order, sizes and bytes, then sees the channel close.
//   node chromium_interop.mjs <path to network_interop_host>
// Run inside a loopback-only namespace (scripts/with-services). Bounded by TIME_LIMIT_MS.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const TIME_LIMIT_MS = 60_000;
const hostProgram = process.argv[2];
if (!hostProgram) {
  console.error('usage: node chromium_interop.mjs <network_interop_host>');
  process.exit(2);
}

// Same sizes and fill pattern as the host program.
const PAGE = `<!doctype html><meta charset="utf-8"><title>interop</title><script>
const SIZES = [0, 1, 8229, 8229, 13, 65536, 8229];
window.outbox = [];
window.report = null;
let pc, expected = 0, problems = [];
window.startAnswering = async (offerSdp, count) => {
  // A media permission lets Chromium gather host candidates inside a loopback-only namespace.
  const stream = await navigator.mediaDevices.getUserMedia({audio: true});
  stream.getTracks().forEach(t => t.stop());
  pc = new RTCPeerConnection({iceServers: [{urls: 'stun:127.0.0.1:3478'}]});
  pc.onicecandidate = e => { if (e.candidate) outbox.push({type: 'candidate', candidate: e.candidate.toJSON()}); };
  pc.ondatachannel = e => {
    const ch = e.channel;
    ch.binaryType = 'arraybuffer';
    const info = {label: ch.label, ordered: ch.ordered, maxRetransmits: ch.maxRetransmits,
                  maxPacketLifeTime: ch.maxPacketLifeTime, protocol: ch.protocol, negotiated: ch.negotiated};
    ch.onmessage = m => {
      if (!(m.data instanceof ArrayBuffer)) { problems.push('message ' + expected + ' is not binary'); expected++; return; }
      const bytes = new Uint8Array(m.data), k = expected++;
      if (bytes.length !== SIZES[k % SIZES.length]) { problems.push('message ' + k + ' has ' + bytes.length + ' bytes'); return; }
      for (let i = 0; i < bytes.length; i++) {
        if (bytes[i] !== ((k + i * 31) & 255)) { problems.push('message ' + k + ' differs at byte ' + i); return; }
      }
    };
    ch.onclose = () => { window.report = {info, received: expected, problems, closed: true}; };
    window.channelInfo = info;
  };
  await pc.setRemoteDescription({type: 'offer', sdp: offerSdp});
  const answer = await pc.createAnswer();
  await pc.setLocalDescription(answer);
  outbox.push({type: 'answer', sdp: answer.sdp});
};
window.addCandidate = c => pc.addIceCandidate(c);
window.takeOutbox = () => outbox.splice(0);
window.received = () => expected;
</script>`;

function fail(message) {
  console.error('FAIL: ' + message);
  process.exitCode = 1;
}

const server = createServer((req, res) => {
  res.writeHead(200, {'content-type': 'text/html'});
  res.end(PAGE);
});
await new Promise(resolve => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

const profile = mkdtempSync(join(tmpdir(), 'velarin-chromium-'));
const host = spawn(hostProgram, [], {stdio: ['pipe', 'pipe', 'inherit']});
const hostLines = [];
let hostExited = null;
host.on('exit', code => { hostExited = code; });
createInterface({input: host.stdout}).on('line', line => hostLines.push(JSON.parse(line)));

const deadline = Date.now() + TIME_LIMIT_MS;
const sleep = ms => new Promise(r => setTimeout(r, ms));
async function nextHostLine(type) {
  while (Date.now() < deadline) {
    const i = hostLines.findIndex(l => l.type === type || l.type === 'error');
    if (i >= 0) {
      const line = hostLines.splice(i, 1)[0];
      if (line.type === 'error') throw new Error('host: ' + line.message);
      return line;
    }
    if (hostExited !== null) throw new Error('host exited with ' + hostExited);
    await sleep(10);
  }
  throw new Error('timed out waiting for ' + type);
}

let browser;
const timer = setTimeout(() => { fail('time limit reached'); host.kill('SIGKILL'); process.exit(1); }, TIME_LIMIT_MS + 10_000);
try {
  // A fresh profile directory each run (the persistent context takes it as --user-data-dir).
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--allow-loopback-in-peer-connection',
           '--disable-features=WebRtcHideLocalIpsWithMdns', '--use-fake-ui-for-media-stream',
           '--use-fake-device-for-media-stream'],
  });
  const page = await browser.newPage();
  await page.goto(origin);

  const offer = await nextHostLine('offer');
  const started = Date.now();
  await page.evaluate(sdp => window.startAnswering(sdp), offer.sdp);

  // Relay until the host has sent everything and the page has taken it all in.
  let sent = null;
  while (Date.now() < deadline) {
    for (const out of await page.evaluate(() => window.takeOutbox())) host.stdin.write(JSON.stringify(out) + '\n');
    for (let i; (i = hostLines.findIndex(l => l.type === 'candidate')) >= 0;) {
      await page.evaluate(c => window.addCandidate(c), hostLines.splice(i, 1)[0].candidate);
    }
    if (hostLines.some(l => l.type === 'error')) await nextHostLine('sent');  // throws with the host's text
    if (!sent && hostLines.some(l => l.type === 'sent')) sent = await nextHostLine('sent');
    if (sent && (await page.evaluate(() => window.received())) >= sent.count) break;
    if (hostExited !== null) throw new Error('host exited with ' + hostExited);
    await sleep(20);
  }
  if (!sent) throw new Error('the host never sent (channel did not open)');
  console.log(`channel open and ${sent.count} messages sent ${Date.now() - started} ms after the offer`);

  host.stdin.write(JSON.stringify({type: 'done'}) + '\n');
  await nextHostLine('closed');
  let report = null;
  for (let i = 0; i < 100 && !report; i++) {
    report = await page.evaluate(() => window.report);
    if (!report) await sleep(20);
  }
  if (!report) throw new Error('the page never saw the channel close');

  const info = report.info;
  if (info.label !== 'frames' || !info.ordered || info.maxRetransmits !== null || info.maxPacketLifeTime !== null ||
      info.protocol !== '' || info.negotiated) {
    fail('channel options: ' + JSON.stringify(info));
  }
  if (report.received !== sent.count) fail(`received ${report.received} of ${sent.count} messages`);
  if (report.problems.length) fail(report.problems.slice(0, 5).join('; '));
  if (!process.exitCode) console.log(`PASS: ${report.received} binary messages intact and in order; channel closed`);
} catch (e) {
  fail(e.message);
} finally {
  clearTimeout(timer);
  if (browser) await browser.close();
  host.stdin.end();
  if (hostExited === null) host.kill();
  server.close();
  rmSync(profile, {recursive: true, force: true});
}
