// The page in a second engine: Debian's WebKitGTK MiniBrowser, driven by WebKitWebDriver, loads the page
// from the real velarin-signal over https. This WebKitGTK build has no RTCPeerConnection, so the page
// must say at once that it cannot receive a session instead of letting a join hang; with WebRTC present
// it must be ready to join.
//   node page_webkit.mjs VELARIN_SIGNAL_BINARY
// Needs X (scripts/with-services). Every WebDriver request is bounded in time.

import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { runChecks } from '../../../../tests/support/browser/harness.mjs';
import { step, startSignal } from './support.mjs';

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const signalBinary = process.argv[2];
assert.ok(signalBinary, 'usage: node page_webkit.mjs VELARIN_SIGNAL_BINARY');

const work = mkdtempSync(join(tmpdir(), 'velarin-page-webkit-'));
const cleanups = [() => rmSync(work, { recursive: true, force: true })];

async function webdriver(base, method, path, body) {
  const response = await fetch(`${base}${path}`, {
    method, body: body === undefined ? undefined : JSON.stringify(body),
    headers: { 'content-type': 'application/json' }, signal: AbortSignal.timeout(60000),
  });
  const answer = await response.json();
  if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

async function startDriver() {
  const port = await new Promise((resolvePort) => {
    const probe = createServer().listen(0, '127.0.0.1', () => {
      const { port: free } = probe.address();
      probe.close(() => resolvePort(free));
    });
  });
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: 'ignore' });
  cleanups.unshift(() => driver.kill('SIGTERM'));
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i++) {
    try {
      await webdriver(base, 'GET', '/status');
      return base;
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error('WebKitWebDriver did not start');
}

async function main() {
  const { origin } = await startSignal(signalBinary, work, cleanups);
  const base = await startDriver();
  const session = await webdriver(base, 'POST', '/session', { capabilities: { alwaysMatch: {
    acceptInsecureCerts: true,
    'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation', '--enable-webrtc=true'] },
  } } });
  const id = session.sessionId;
  cleanups.unshift(() => webdriver(base, 'DELETE', `/session/${id}`));

  step('MiniBrowser loads the page over https');
  await webdriver(base, 'POST', `/session/${id}/url`, { url: `${origin}/` });
  const run = (script) => webdriver(base, 'POST', `/session/${id}/execute/sync`, { script, args: [] });
  let seen = null;
  for (let i = 0; i < 100 && !seen?.state; i++) {
    seen = await run(`return { webrtc: typeof RTCPeerConnection, state: window.velarinCollaborator?.state,
      sentence: window.velarinCollaborator?.sentence, shown: document.getElementById('join-error').textContent };`);
    if (!seen.state) await new Promise((r) => setTimeout(r, 100));
  }
  console.log(`   RTCPeerConnection: ${seen.webrtc}; page state: ${seen.state}`);

  if (seen.webrtc === 'undefined') {
    step('without WebRTC the page says so before anyone tries to join');
    assert.equal(seen.state, 'unsupported');
    const sentence = 'This browser cannot receive a session: it has no WebRTC. Open this page in a current Chrome, '
      + 'Edge, Firefox or Safari.';
    assert.equal(seen.shown, sentence);
    assert.equal(seen.sentence, sentence);
  } else {
    step('with WebRTC the page is ready to join');
    assert.equal(seen.state, 'idle');
  }
  console.log('ok: the page tells a WebKitGTK visitor where it stands');
}

await runChecks(main, cleanups);
