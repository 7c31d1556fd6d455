// The same session with and without the TURN relay, side by side: velarin-demo-host on a host side and
// 1 and 2 collaborators' pages (headless Chromium) on a collaborator side, in namespaces of their own.
// "direct": the relay side forwards between the two, no relay is offered. "relay": no forwarding, the
// server hands out the system turnserver's credentials and every byte goes through it. Per run, over the
// measured seconds: frames/s per page, the media link's round trip (the selected pair's, from the page) and
// the picture's age (host's time stamp to the page), median and p95 over all pages, and the CPU of
// turnserver and of the host.
//   scripts/with-services node bench/relay_bench.mjs SIGNAL_BINARY DEMO_HOST_BINARY XCLIENT_BINARY [SECONDS]
// Needs root (namespaces).

import { randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync, chmodSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, openPage, until } from '../tests/support/browser/harness.mjs';
import { makeCerts, startProcess, startTone, stopAll, workDir } from '../tests/support/app/services.mjs';
import { RELAY_ADDRESS, cannotMakeSides, makeSides, setForwarding, startRelay } from '../tests/support/app/netns.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..');
const [signalBinary, hostBinary, xclientBinary, secondsArg] = process.argv.slice(2);
if (!signalBinary || !hostBinary || !xclientBinary) {
  console.error('usage: node relay_bench.mjs SIGNAL_BINARY DEMO_HOST_BINARY XCLIENT_BINARY [SECONDS]');
  process.exit(2);
}
const why = cannotMakeSides();
if (why) {
  console.error(`relay_bench ${why}`);
  process.exit(2);
}
const SECONDS = Number(secondsArg ?? 20);
const work = workDir('velarin-relay-bench-');
const stops = [];

const ticks = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]); // utime + stime, 1/100 s
};
const pct = (sorted, p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))] : NaN);

async function run(sides, relay, mode, collaborators) {
  setForwarding(mode === 'direct');
  const relayArgs = [];
  if (mode === 'relay') {
    const secretPath = join(work, 'secret');
    relayArgs.push('--relay-url', `turn:${RELAY_ADDRESS}:3478?transport=udp`, '--relay-secret-file', secretPath);
  }
  const signal = startProcess('velarin-signal', signalBinary, ['--listen', `${RELAY_ADDRESS}:0`, '--cert',
    join(work, 'server.pem'), '--key', join(work, 'server.key'), '--page-dir', join(repo, 'server/page'), ...relayArgs]);
  const port = Number((await signal.waitFor(/Listening on /, 'listening')).split(':').pop());
  const host = sides.host.start('velarin-demo-host', hostBinary, ['--endpoint', `wss://${RELAY_ADDRESS}:${port}/ws`,
    '--ca', join(work, 'ca.pem'), '--window-class', 'VelarinRelayBench', '--grant', 'observe',
    '--ice', `stun:${RELAY_ADDRESS}:3478`, '--seconds', String(SECONDS + 120)]);
  const code = (await host.waitFor(/^Session code: /, 'session code', 30000)).split(' ').pop();
  const context = await launchChromium(join(work, `profile-${mode}-${collaborators}`),
    { executable: sides.collaborator.wrapper(work, '/usr/bin/chromium') });
  try {
    const pages = [];
    for (let i = 0; i < collaborators; i++) {
      const page = await context.newPage();
      await openPage(page, `https://${RELAY_ADDRESS}:${port}/`);
      await until(page, () => window.velarinCollaborator?.state === 'idle', null, 'the page');
      await page.evaluate(() => navigator.mediaDevices.getUserMedia({ audio: true }).then(() => true));
      await page.fill('#session-code', code);
      await page.click('#join-button');
      pages.push(page);
    }
    const types = [];
    for (const page of pages) {
      await until(page, () => window.velarinCollaborator.framesShown >= 10, null, 'frames', 60000);
      const pair = await page.evaluate(() => window.velarinCollaborator.selectedPair());
      types.push(`${pair?.local}/${pair?.remote}`);
    }
    await new Promise((r) => setTimeout(r, 3000)); // past the start's quality ramp
    // Whole frames and passes of changed regions: the page asks for regions.
    const count = () => Promise.all(pages.map((p) => p.evaluate(
      () => window.velarinCollaborator.framesComplete + window.velarinCollaborator.regionPasses)));
    const framesBefore = await count();
    const relayBefore = ticks(relay.child.pid);
    const hostBefore = ticks(host.child.pid);
    const started = Date.now();
    const rtts = [];
    const ages = [];
    while (Date.now() - started < SECONDS * 1000) {
      await new Promise((r) => setTimeout(r, 500));
      for (const page of pages) {
        const { rtt, age } = await page.evaluate(() => ({ rtt: window.velarinCollaborator.roundTripMs,
          age: window.velarinCollaborator.pictureAgeMs }));
        if (typeof rtt === 'number') rtts.push(rtt);
        if (typeof age === 'number') ages.push(age);
      }
    }
    const elapsed = (Date.now() - started) / 1000;
    const framesAfter = await count();
    const relayCpu = (ticks(relay.child.pid) - relayBefore) / elapsed; // % of one core
    const hostCpu = (ticks(host.child.pid) - hostBefore) / elapsed;
    rtts.sort((a, b) => a - b);
    ages.sort((a, b) => a - b);
    const fps = framesAfter.map((n, i) => (n - framesBefore[i]) / elapsed);
    return { mode, collaborators, pairs: [...new Set(types)].join(','), fps: fps.reduce((a, b) => a + b) / fps.length,
      rtt50: pct(rtts, 0.5), rtt95: pct(rtts, 0.95), age50: pct(ages, 0.5), age95: pct(ages, 0.95),
      relayCpu, relayCpuEach: relayCpu / collaborators, hostCpu };
  } finally {
    await context.close();
    host.child.kill('SIGTERM');
    await host.waitExit(15000).catch(() => host.child.kill('SIGKILL'));
    signal.child.kill('SIGTERM');
    await signal.waitExit(15000).catch(() => signal.child.kill('SIGKILL'));
  }
}

async function main() {
  const sides = await makeSides(stops, { routed: true });
  makeCerts(repo, work, [RELAY_ADDRESS]);
  const secret = randomBytes(24).toString('hex');
  writeFileSync(join(work, 'secret'), `${secret}\n`);
  chmodSync(join(work, 'secret'), 0o600);
  const relay = await startRelay(work, secret, { verbose: false });
  const xclient = startProcess('velarin-test-xclient', xclientBinary,
    ['--class', 'VelarinRelayBench', '--title', 'Shared window', '--size', '1280x800', '--position', '0,0', '--animate']);
  await xclient.waitFor(/^window /, 'window');
  startTone(3600);
  const rows = [];
  for (const collaborators of [1, 2]) {
    for (const mode of ['direct', 'relay']) {
      const row = await run(sides, relay, mode, collaborators);
      console.log(JSON.stringify(row));
      rows.push(row);
    }
  }
  const f = (v, d = 1) => (Number.isFinite(v) ? v.toFixed(d) : '–');
  console.log('\n| collaborators | path | selected pairs (page/host) | frames/s per page | round trip p50 / p95 ms | picture age p50 / p95 ms | turnserver CPU % (per collaborator) | host CPU % |');
  console.log('|---|---|---|---|---|---|---|---|');
  for (const r of rows) {
    console.log(`| ${r.collaborators} | ${r.mode} | ${r.pairs} | ${f(r.fps)} | ${f(r.rtt50)} / ${f(r.rtt95)} | ` +
      `${f(r.age50, 0)} / ${f(r.age95, 0)} | ${f(r.relayCpu)} (${f(r.relayCpuEach)}) | ${f(r.hostCpu)} |`);
  }
}

try {
  await main();
} finally {
  await stopAll();
  for (const stop of stops.reverse()) stop();
  setForwarding(false);
}
