// The main job with the real product: velarin-signal serving the collaborators' page, a shared window with
// a tone playing, the desktop application driven through its own window as a musician would (tick the
// window, set a password, start, read the code, admit at Full Control, stop), and a collaborator in
// Chromium on the served page that joins, sees frames, hears the tone and types into the shared window,
// then says what it received: bytes per second, how old its pictures were, and what went on the input channel.
// Run by scripts/demo (under scripts/with-services):
//   node scripts/demo.mjs BUILD_DIR OUT_DIR [--show]

import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchChromium, until } from '../tests/support/browser/harness.mjs';
import { HostWindow } from '../tests/support/app/host_window.mjs';
import { joinOnPage, seen } from '../tests/support/app/page_collaborator.mjs';
import { ACCEPTS } from '../server/page/protocol.mjs';
import {
  makeCerts, startProcess, startSignal, startSink, startTone, startWindowManager, stopAll, workDir,
} from '../tests/support/app/services.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const show = args.includes('--show');
const [build, out] = args.filter((a) => a !== '--show').map((p) => resolve(p));
const program = (path) => join(build, path);
const PORT = 8443; // the loopback application's built-in endpoint
const TITLE = 'Velarin demo session';
// Left of the application's window, which opens in the middle of the screen: the collaborator's clicks
// must reach the shared window, not the one on top of it.
const WIDTH = 720;
const HEIGHT = 405;
const PASSWORD = `tracking-night-${Date.now() % 100000}`;
const TYPED = 'hello';
const STRETCH_MS = 5000; // at least this long is measured for the collaborator's summary

const say = (text) => console.log(text);
const detail = (text) => console.log(`   ${text}`);
const ms = (value) => (value === null ? '–' : `${Math.round(value)} ms`);
const dbfs = (rms) => (rms > 0 ? `${(20 * Math.log10(rms)).toFixed(1)} dBFS` : 'silence');

// The page's running counts: whole frames and region updates complete, acks and input events sent.
const counts = (page) => page.evaluate(() => {
  const h = window.velarinCollaborator;
  return { whole: h.framesComplete, passes: h.regionPasses, acks: h.acksSent, inputs: h.inputsSent,
    inputsDirect: h.inputsDirect };
});

async function main() {
  mkdirSync(out, { recursive: true });
  const certs = workDir('velarin-demo-certs-');
  makeCerts(repo, certs);

  say(`== signaling server on 127.0.0.1:${PORT} (TLS, throwaway CA), serving the collaborators' page`);
  await startSignal(program('server/velarin-signal'), certs, { port: PORT, pageDir: join(repo, 'server/page') });

  say(`== desktop: a ${WIDTH}x${HEIGHT} 'Ardour' window drawing a known pattern, a square moving across it`);
  if (!show) await startWindowManager(); // a real display has its own
  const shared = startProcess('shared window', program('tests/support/xclient/velarin-test-xclient'),
    ['--class', 'Ardour', '--title', TITLE, '--size', `${WIDTH}x${HEIGHT}`, '--position', '20,40', '--animate']);
  shared.window = (await shared.waitFor(/^window /, 'the shared window')).split(' ')[1];

  say('== system sound: a tone (left 440 Hz, right 1000 Hz) into the default output');
  startTone(120);

  say('== host: the Velarin Host application, driven through its window');
  const win = await HostWindow.open(program('app/src/shell/velarin-host-loopback'),
    { ...process.env, SSL_CERT_FILE: join(certs, 'ca.pem') }, 4800);
  let context;
  try {
    await win.tickWindow(TITLE);
    await win.setPassword(PASSWORD);
    detail(`ticked '${TITLE}', set a session password, clicked "${await win.text('#start-button')}"`);
    const code = await win.startHosting();
    const url = await win.text('#connect-url');
    detail(`${await win.text('#status-text')}: session code ${code}; collaborators connect at ${url}`);

    say('== collaborator: Chromium opens that address, enters the code and the password, clicks Join');
    context = await launchChromium(workDir('velarin-demo-profile-'),
      { headed: show, env: { ...process.env, PULSE_SINK: startSink('collaborator_speakers') } });
    const page = await joinOnPage(context, url, code, PASSWORD);
    detail(`page: ${(await seen(page)).sentence}`);

    say('== host: the connection request');
    const name = await win.requestName();
    detail(`the window asks about "${name}"; the host clicks Full Control`);
    await win.answer('Full Control');
    const [card] = await win.cards();
    detail(`card: ${card.name}, ${card.level}${card.driver ? ', Driver' : ''}`);

    say('== collaborator: frames and sound');
    await until(page, () => window.velarinCollaborator.framesShown >= 30, null, 'frames of the shared window', 30000);
    await until(page, () => window.velarinCollaborator.outputLevel() > 0.05, null, 'the tone', 20000);
    // The loudest of a second's readings: one reading may fall in a gap between blocks.
    const level = await page.evaluate(async () => {
      let loudest = 0;
      for (let i = 0; i < 20; i++) {
        loudest = Math.max(loudest, window.velarinCollaborator.outputLevel());
        await new Promise((r) => setTimeout(r, 50));
      }
      return loudest;
    });
    const streaming = await seen(page);
    detail(`page: ${streaming.sentence}`);
    detail(`${streaming.framesShown} frames shown (${streaming.width}x${streaming.height}), `
      + `${streaming.audioPlayed} audio blocks played, sound level ${dbfs(level)}`);
    detail(`link strip: ${streaming.link}`);
    const mark = await page.evaluate(() => window.velarinCollaborator.deliveryMark());
    const before = await counts(page);
    const markedAt = Date.now();

    say(`== collaborator: clicks into the shared window and types '${TYPED}'`);
    // The musician's workstation in front, as at a real desk: on a shared display the browser may cover it.
    execFileSync('xdotool', ['windowraise', shared.window], { timeout: 10000 });
    await page.click('#screen');
    await shared.waitFor(/^press 1 /, 'the click in the shared window');
    await page.keyboard.type(TYPED, { delay: 60 });
    await shared.waitFor(new RegExp(`^key_release ${TYPED.at(-1)} `), 'the last key in the shared window');
    const typed = shared.lines.filter((l) => l.startsWith('key_press ')).map((l) => l.split(' ')[1]);
    detail(`the shared window received ${typed.length} key presses: ${typed.join('')}`);

    await sleep(Math.max(0, STRETCH_MS - (Date.now() - markedAt)));
    const got = await page.evaluate((m) => window.velarinCollaborator.deliverySince(m), mark);
    const after = await counts(page);
    say(`== collaborator: what it received over ${got.seconds.toFixed(1)} s`);
    detail(`${(got.bytesPerSecond / 1e6).toFixed(2)} MB/s (${(got.bytesPerSecond * 8 / 1e6).toFixed(1)} Mbit/s) `
      + `on the frames channel; ${got.pictures} pictures drawn (${(got.pictures / got.seconds).toFixed(1)}/s): `
      + `${after.whole - before.whole} whole frames, ${after.passes - before.passes} region updates`);
    detail(`picture age when drawn (host's stamp to this page's clock, one machine): p50 ${ms(got.ageP50)}, `
      + `p95 ${ms(got.ageP95)}`);
    detail(`its answer asked for: ${ACCEPTS.join(', ')}; over the session it sent ${after.acks} acks and `
      + `${after.inputsDirect} of ${after.inputs} input events on the input channel`);

    say('== pictures');
    await page.setViewportSize({ width: 1280, height: 800 });
    await until(page, () => window.velarinCollaborator.framesShown > 0, null, 'the picture');
    await sleep(1000);
    await page.screenshot({ path: join(out, 'demo-collaborator.png') });
    detail(join(out, 'demo-collaborator.png'));
    detail(await win.shoot(join(out, 'demo-host-window.png')));
    if (show) await sleep(8000); // time to look at the windows

    say('== host: Stop Hosting');
    await win.stopHosting();
    await until(page, () => window.velarinCollaborator.state === 'ended', null, 'the end of the session');
    detail(`window: ${await win.text('#status-text')}`);
    detail(`page: ${(await seen(page)).sentence}`);

    say('== host log (excerpt)');
    const milestones = new RegExp(['Successfully registered', 'Peer joined', 'Granting permission', 'Starting WebRTC',
      'Sent SDP offer', 'Received SDP answer', 'Started capture'].join('|'));
    for (const line of win.log().split('\n').filter((l) => milestones.test(l))) detail(line.replace(/^\S+ /, ''));
  } finally {
    await context?.close();
    await win.close();
  }
}

try {
  await main();
  say('== done');
} finally {
  await stopAll();
}
