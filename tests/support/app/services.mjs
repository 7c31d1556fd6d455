// What the application's tests and the demo start around it: certificates, velarin-signal, a forwarder on
// the loopback application's fixed endpoint (with an optional delay, to hold a start in its connecting
// phase), processes such as a window manager and a window to share. Everything started is stopped by
// `stopAll`.

import { spawn, execFileSync } from 'node:child_process';
import { createServer, connect } from 'node:net';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const started = [];

export function workDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  started.push({ stop: () => rmSync(dir, { recursive: true, force: true }) });
  return dir;
}

// A child whose output lines are kept, with a bounded wait for a line matching a pattern.
export function startProcess(name, binary, args, options = {}) {
  // stdin stays open: some test programs end when their input does.
  const child = spawn(binary, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
  const proc = { name, child, lines: [], exited: null };
  started.push({ stop: () => { if (proc.exited === null) child.kill('SIGTERM'); } });
  let partial = '';
  const take = (data) => {
    partial += data;
    const complete = partial.split('\n');
    partial = complete.pop();
    proc.lines.push(...complete);
  };
  child.stdout.on('data', take);
  child.stderr.on('data', take);
  child.on('exit', (code) => { proc.exited = code ?? -1; });
  const missing = (what) => `${name}: no ${what}; output:\n${proc.lines.slice(-30).join('\n')}`;
  // A process that has ended will print nothing more: fail at once rather than at the time limit.
  proc.waitFor = (pattern, what, timeout = 15000) => waitUntil(() => {
    const line = proc.lines.find((l) => pattern.test(l));
    if (!line && proc.exited !== null) throw new Error(missing(what));
    return line;
  }, () => missing(what), timeout);
  proc.waitExit = (timeout = 15000) => waitUntil(() => proc.exited !== null && { code: proc.exited },
    () => `${name} did not exit`, timeout);
  return proc;
}

export async function waitUntil(test, describe, timeout = 15000, every = 50) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(typeof describe === 'function' ? describe() : describe);
    await new Promise((r) => setTimeout(r, every));
  }
}

// `port` 0 lets the system pick; with `pageDir` it also serves the collaborators' page.
export async function startSignal(binary, certs, { port = 0, pageDir } = {}) {
  const signal = startProcess('velarin-signal', binary, ['--listen', `127.0.0.1:${port}`, '--cert',
    join(certs, 'server.pem'), '--key', join(certs, 'server.key'), ...(pageDir ? ['--page-dir', pageDir] : [])]);
  const line = await signal.waitFor(/Listening on 127\.0\.0\.1:\d+/, 'listening line');
  signal.port = Number(line.split(':').pop());
  return signal;
}

// Listens on the loopback application's endpoint and forwards each connection to `port`, after
// `forwarder.delayMs` (changeable between connections).
export async function startForwarder(listenPort, port) {
  const forwarder = { delayMs: 0, connections: 0 };
  const sockets = new Set();
  const server = createServer((client) => {
    forwarder.connections++;
    sockets.add(client);
    client.pause();
    setTimeout(() => {
      const upstream = connect(port, '127.0.0.1', () => {
        client.pipe(upstream).pipe(client);
        client.resume();
      });
      sockets.add(upstream);
      const end = () => { client.destroy(); upstream.destroy(); };
      upstream.on('error', end);
      client.on('error', end);
      upstream.on('close', end);
      client.on('close', end);
    }, forwarder.delayMs);
  });
  await new Promise((ready, fail) => { server.once('error', fail); server.listen(listenPort, '127.0.0.1', ready); });
  started.push({ stop: () => { for (const s of sockets) s.destroy(); server.close(); } });
  return forwarder;
}

// openbox, once it has taken over the screen.
export async function startWindowManager() {
  const wm = startProcess('openbox', 'openbox', ['--sm-disable']);
  await waitUntil(() => {
    try {
      return execFileSync('wmctrl', ['-m'], { timeout: 2000, stdio: ['ignore', 'pipe', 'ignore'] }).includes('Openbox');
    } catch {
      return false;
    }
  }, 'openbox to manage windows', 10000, 100);
  return wm;
}

// A tone into the default output (440 Hz left, 1000 Hz right) for `seconds`, as the host's sound.
export function startTone(seconds) {
  const sox = spawn('sox', ['-q', '-n', '-r', '48000', '-c', '2', '-b', '16', '-t', 'wav', '-', 'synth',
    String(seconds), 'sine', '440', 'sine', '1000', 'vol', '0.5'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const player = spawn('paplay', [], { stdio: [sox.stdout, 'ignore', 'ignore'] });
  // The player holds the pipe now; a second reader here that never reads would keep sox writing forever.
  sox.stdout.destroy();
  started.push({ stop: () => { player.kill('SIGTERM'); sox.kill('SIGKILL'); } });
}

// A second sound output, so what a collaborator plays is not in the output the host shares: on one
// machine the collaborator's speakers would otherwise feed the host's sound back to it.
export function startSink(name) {
  const module = execFileSync('pactl', ['load-module', 'module-null-sink', `sink_name=${name}`, 'rate=48000'],
    { timeout: 10000 }).toString().trim();
  started.push({ stop: () => execFileSync('pactl', ['unload-module', module], { timeout: 10000 }) });
  return name;
}

// `addresses`: the test's own IP addresses the server certificate also names.
export function makeCerts(repo, dir, addresses = []) {
  execFileSync(join(repo, 'scripts/make-test-certs'), [dir, ...addresses]);
}

export async function stopAll() {
  while (started.length) {
    try {
      await started.pop().stop();
    } catch {
      // the rest still stop
    }
  }
}
