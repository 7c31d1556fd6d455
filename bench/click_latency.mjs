// A click's way from a collaborator's page to the workstation's X server, on the direct "input" data
// channel and through the signaling server's relay, side by side. velarin-signal sits behind a TCP
// forwarder that holds every chunk for a set delay in each direction (TLS passes through it untouched);
// the page and velarin-demo-host both reach the server only through it, while the peer connection's
// channels go straight between them. The page (headless Chromium, admitted at full control) presses and
// releases a mouse button on the test X client's window; a click's time runs from the page's Date.now() at
// its send (the page's test hook notes it) to this process's Date.now() on reading the X client's "press"
// line, so it includes that client's stdout pipe, the same for both ways. Clicks alternate between the two
// ways, at forwarder delays 0 and DELAY_MS.
//   scripts/with-services node bench/click_latency.mjs SIGNAL_BINARY DEMO_HOST_BINARY XCLIENT_BINARY [CLICKS] [DELAY_MS]
// CLICKS per way and delay (default 40), DELAY_MS the forwarder's delay each way (default 40).

import { createServer, connect } from 'node:net';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, until } from '../tests/support/browser/harness.mjs';
import { makeCerts, startProcess, startSignal, stopAll, waitUntil, workDir } from '../tests/support/app/services.mjs';
import { joinOnPage } from '../tests/support/app/page_collaborator.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..');
const [signalBinary, hostBinary, xclientBinary, clicksArg, delayArg] = process.argv.slice(2);
if (!signalBinary || !hostBinary || !xclientBinary) {
  console.error('usage: node click_latency.mjs SIGNAL_BINARY DEMO_HOST_BINARY XCLIENT_BINARY [CLICKS] [DELAY_MS]');
  process.exit(2);
}
const CLICKS = Number(clicksArg ?? 40);
const DELAY_MS = Number(delayArg ?? 40);
const SPACING_MS = 150; // from one click's press to the next
const WIDTH = 320;
const HEIGHT = 240;
const PASSWORD = 'click timing';
const WAYS = [{ name: 'input channel', viaServer: false, way: 'input' },
  { name: 'server relay', viaServer: true, way: 'relay' }];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil(sorted.length * p) - 1)];

// Holds each chunk `delayMs` (changeable; chunks keep their order across a change) in each direction.
async function startDelayingForwarder(port) {
  const forwarder = { delayMs: 0, port: 0 };
  const sockets = new Set();
  const delayed = (to) => {
    const queue = [];
    let timer = null;
    const pump = () => {
      timer = null;
      while (queue.length && queue[0].due <= Date.now()) {
        const { chunk } = queue.shift();
        if (chunk === null) to.end();
        else to.write(chunk);
      }
      if (queue.length) timer = setTimeout(pump, queue[0].due - Date.now());
    };
    return (chunk) => {
      const due = Math.max(Date.now() + forwarder.delayMs, queue.at(-1)?.due ?? 0);
      queue.push({ chunk, due });
      if (!timer) timer = setTimeout(pump, due - Date.now());
    };
  };
  const server = createServer((client) => {
    const upstream = connect(port, '127.0.0.1');
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.setNoDelay(true);
      s.on('error', () => { client.destroy(); upstream.destroy(); });
      s.on('close', () => sockets.delete(s));
    }
    const toUpstream = delayed(upstream);
    const toClient = delayed(client);
    client.on('data', toUpstream);
    client.on('end', () => toUpstream(null));
    upstream.on('data', toClient);
    upstream.on('end', () => toClient(null));
  });
  await new Promise((ready, fail) => { server.once('error', fail); server.listen(0, '127.0.0.1', ready); });
  forwarder.port = server.address().port;
  forwarder.stop = () => { for (const s of sockets) s.destroy(); server.close(); };
  return forwarder;
}

// The X client's lines of one kind, each with the time this process read it.
function timedLines(child, prefix) {
  const seen = [];
  let pending = '';
  child.stdout.on('data', (data) => {
    const at = Date.now();
    pending += data;
    const lines = pending.split('\n');
    pending = lines.pop();
    for (const line of lines) if (line.startsWith(prefix)) seen.push({ line, at });
  });
  return seen;
}

// One click on the shared window; returns ms from the page's send of the press to the X client's line.
async function click(page, presses, releases, way, x, y) {
  await page.mouse.move(x, y);
  await sleep(20);
  const before = { presses: presses.length, releases: releases.length, at: Date.now() };
  await page.mouse.down();
  await waitUntil(() => presses.length > before.presses, 'the press in the X client', 5000, 2);
  const sent = await page.evaluate(() => window.velarinCollaborator.recentInputs.filter((i) => i.type === 'mouse_down').at(-1));
  await page.mouse.up();
  await waitUntil(() => releases.length > before.releases, 'the release in the X client', 5000, 2);
  if (!sent || sent.at < before.at) throw new Error('the page noted no send of this press');
  if (sent.way !== way) throw new Error(`the press went by ${sent.way}, not ${way}`);
  return presses[before.presses].at - sent.at;
}

async function main() {
  const work = workDir('velarin-click-latency-');
  makeCerts(repo, work);
  const signal = await startSignal(signalBinary, work, { pageDir: join(repo, 'server/page') });
  const forwarder = await startDelayingForwarder(signal.port);

  const xclient = startProcess('velarin-test-xclient', xclientBinary,
    ['--class', 'VelarinClickLatency', '--title', 'Shared window', '--size', `${WIDTH}x${HEIGHT}`, '--position', '40,30']);
  const presses = timedLines(xclient.child, 'press 1 ');
  const releases = timedLines(xclient.child, 'release 1 ');
  await xclient.waitFor(/^window /, 'window');
  const host = startProcess('velarin-demo-host', hostBinary, ['--endpoint', `wss://localhost:${forwarder.port}/ws`,
    '--ca', join(work, 'ca.pem'), '--window-class', 'VelarinClickLatency', '--password', PASSWORD,
    '--grant', 'interact', '--ice', 'stun:127.0.0.1:3478', '--seconds', '600']);
  const code = (await host.waitFor(/^Session code: /, 'session code', 30000)).split(' ').pop();

  const context = await launchChromium(join(work, 'profile'));
  try {
    const page = await joinOnPage(context, `https://localhost:${forwarder.port}/`, code, PASSWORD);
    await until(page, () => window.velarinCollaborator.permission === 'interact', null, 'full control');
    await until(page, () => window.velarinCollaborator.channelOpen && window.velarinCollaborator.framesShown >= 3,
      null, 'frames of the shared window', 30000);
    const box = await page.locator('#screen').boundingBox();
    const at = (i) => [box.x + box.width * (0.3 + 0.1 * (i % 5)), box.y + box.height * 0.5];

    // The host opens the input channel beside the frames' channel: a move shows when it is open.
    let moves = 0;
    await waitUntil(async () => {
      await page.mouse.move(...at(moves++));
      return page.evaluate(() => window.velarinCollaborator.recentInputs.some((i) => i.way === 'input'));
    }, 'the input channel to open', 20000, 200);

    const rows = [];
    for (const delay of [0, DELAY_MS]) {
      forwarder.delayMs = delay;
      const times = WAYS.map(() => []);
      // Two warm-up clicks each way, then the measured ones, the ways taking turns.
      for (let i = -2; i < CLICKS; i++) {
        for (const [w, way] of WAYS.entries()) {
          const start = Date.now();
          await page.evaluate((v) => { window.velarinCollaborator.inputViaServer = v; }, way.viaServer);
          const ms = await click(page, presses, releases, way.way, ...at(i + 5));
          if (i >= 0) times[w].push(ms);
          await sleep(Math.max(0, SPACING_MS - (Date.now() - start)));
        }
      }
      for (const [w, way] of WAYS.entries()) {
        const sorted = times[w].sort((a, b) => a - b);
        rows.push({ delay, way: way.name, clicks: sorted.length, p50: pct(sorted, 0.5), p95: pct(sorted, 0.95),
          max: sorted.at(-1) });
      }
    }

    console.log(`velarin-signal behind a forwarder holding every chunk D ms each way; ${CLICKS} clicks per way and D,`);
    console.log(`the ways taking turns, each at least ${SPACING_MS} ms after the last. ms from the page's send of a press to this process reading`);
    console.log("the X client's press line (its stdout pipe included, the same for both ways).");
    console.log('D ms  way              clicks    p50    p95    max');
    for (const r of rows) {
      console.log(`${String(r.delay).padStart(4)}  ${r.way.padEnd(15)}  ${String(r.clicks).padStart(6)}` +
        `  ${[r.p50, r.p95, r.max].map((v) => String(v).padStart(5)).join('  ')}`);
    }
    const p50 = (delay, way) => rows.find((r) => r.delay === delay && r.way === way).p50;
    for (const way of WAYS) {
      console.log(`${way.name}: p50 at D=${DELAY_MS} minus p50 at D=0: ${p50(DELAY_MS, way.name) - p50(0, way.name)} ms`);
    }
  } finally {
    await context.close();
    forwarder.stop();
  }
}

let failed = false;
try {
  await main();
} catch (error) {
  failed = true;
  console.error(error?.stack ?? error);
} finally {
  await stopAll();
}
process.exit(failed ? 1 : 0);
