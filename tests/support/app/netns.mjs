// Three network sides for relay tests: a host side and a collaborator side with no route to each other,
// and the relay side (the caller's own namespace) that both reach. Each side is a namespace held open by a
// sleeping process; veth pairs join it to the relay side. Only the test's own 10.77.x.x addresses are used,
// and everything is undone by `stopAll` (a namespace and its links go with its holder).
//
//   10.77.1.2 (host side) ── 10.77.1.1 ┐
//                                      ├ relay side, also 10.77.0.1 on its loopback (what both sides dial)
//   10.77.2.2 (collaborator side) ── 10.77.2.1 ┘
// The relay side does not forward between the two unless told to (the direct run of the bench): with
// `routed` each side also has a route to the other through it, used only while `setForwarding(true)`.

import { spawn, execFileSync } from 'node:child_process';
import { readlinkSync, writeFileSync, chmodSync } from 'node:fs';
import { join } from 'node:path';
import { startProcess, waitUntil } from './services.mjs';

export const RELAY_ADDRESS = '10.77.0.1';

const ip = (...args) => execFileSync('ip', args, { timeout: 10000, stdio: ['ignore', 'pipe', 'pipe'] });

// Why this process cannot make the sides, or null when it can: it must sit in a loopback-only namespace
// (scripts/with-services makes one), since the sides change its addresses and forwarding, and it must
// be allowed to make namespaces and veth pairs (root, as the suite's isolation already needs).
export function cannotMakeSides() {
  const links = ip('-o', 'link', 'show').toString().split('\n').filter(Boolean).map((l) => l.split(':')[1].trim());
  if (links.some((name) => name !== 'lo'))
    return `runs only in a loopback-only network namespace (scripts/with-services); this one has ${links.join(', ')}`;
  try {
    execFileSync('unshare', ['-n', 'ip', 'link', 'add', 'vprobe0', 'type', 'veth', 'peer', 'name', 'vprobe1'],
      { timeout: 10000, stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (error) {
    return `cannot make a network namespace with a veth pair (needs root): ${String(error.stderr ?? error.message).trim()}`;
  }
  return null;
}

// The sides speak IPv4 only. Left on, IPv6 gives each new link an address a second or two after it comes
// up, and Chromium on that side aborts a page load under way for the network change.
const NO_IPV6 = 'for f in all default; do echo 1 > /proc/sys/net/ipv6/conf/$f/disable_ipv6; done 2>/dev/null;';

async function holdNamespace(name) {
  // unshare and sh exec into sleep: the holder's pid is the namespace's.
  const child = spawn('unshare', ['-n', 'sh', '-c', `${NO_IPV6} ip link set lo up && exec sleep 3600`], { stdio: 'ignore' });
  const ours = readlinkSync('/proc/self/ns/net');
  await waitUntil(() => {
    try {
      return readlinkSync(`/proc/${child.pid}/ns/net`) !== ours && readlinkSync(`/proc/${child.pid}/exe`).endsWith('sleep');
    } catch {
      return false;
    }
  }, `the ${name} namespace`, 5000, 20);
  return child;
}

// `stops`: the caller's list of cleanups (the holders are stopped from it).
// Forwarding on the relay side (this namespace only).
export function setForwarding(on) {
  writeFileSync('/proc/sys/net/ipv4/ip_forward', on ? '1' : '0');
}

export async function makeSides(stops, { routed = false } = {}) {
  execFileSync('sh', ['-c', NO_IPV6], { timeout: 10000 });
  ip('link', 'set', 'lo', 'up');
  ip('addr', 'replace', `${RELAY_ADDRESS}/32`, 'dev', 'lo');
  setForwarding(false);
  const sides = {};
  for (const [name, net] of [['host', 1], ['collaborator', 2]]) {
    const holder = await holdNamespace(name);
    stops.push(() => holder.kill('SIGKILL'));
    const pid = String(holder.pid);
    const outer = `v${name[0]}r`;
    ip('link', 'add', outer, 'type', 'veth', 'peer', 'name', 'eth0', 'netns', pid);
    ip('addr', 'add', `10.77.${net}.1/24`, 'dev', outer);
    ip('link', 'set', outer, 'up');
    const inside = (...args) => execFileSync('nsenter', ['-t', pid, '-n', 'ip', ...args], { timeout: 10000 });
    inside('addr', 'add', `10.77.${net}.2/24`, 'dev', 'eth0');
    inside('link', 'set', 'eth0', 'up');
    inside('route', 'add', `${RELAY_ADDRESS}/32`, 'via', `10.77.${net}.1`);
    if (routed) inside('route', 'add', `10.77.${3 - net}.0/24`, 'via', `10.77.${net}.1`);
    sides[name] = {
      pid,
      address: `10.77.${net}.2`,
      // A program of this side, as startProcess starts it.
      start: (label, binary, args, options) => startProcess(label, 'nsenter', ['-t', pid, '-n', '--', binary, ...args], options),
      // A script that runs `binary` in this side (for launchers that take an executable path).
      wrapper: (dir, binary) => {
        const path = join(dir, `${name}-${binary.split('/').pop()}`);
        writeFileSync(path, `#!/bin/sh\nexec nsenter -t ${pid} -n -- ${binary} "$@"\n`);
        chmodSync(path, 0o755);
        return path;
      },
    };
  }
  return sides;
}

// A TURN relay (the system's turnserver) on the relay side, its secret `secret`, logging to its output;
// `verbose` logs each request it answers (user name and result, never a credential).
export async function startRelay(dir, secret, { port = 3478, verbose = true } = {}) {
  const config = join(dir, 'turnserver.conf');
  writeFileSync(config, [
    `listening-ip=${RELAY_ADDRESS}`, `relay-ip=${RELAY_ADDRESS}`, `listening-port=${port}`,
    'min-port=40000', 'max-port=40999', 'fingerprint', 'use-auth-secret', `static-auth-secret=${secret}`,
    'realm=velarin.test', ...(verbose ? ['verbose'] : []), 'no-tls', 'no-dtls', 'no-cli', 'no-multicast-peers', 'simple-log',
    `userdb=${join(dir, 'turndb')}`, `pidfile=${join(dir, 'turnserver.pid')}`, 'log-file=stdout', '',
  ].join('\n'));
  chmodSync(config, 0o600);
  const relay = startProcess('turnserver', 'turnserver', ['-c', config]);
  // It says nothing when its listeners are up: ask the system instead.
  await waitUntil(() => {
    if (relay.exited !== null) throw new Error(`turnserver ended:\n${relay.lines.slice(-20).join('\n')}`);
    return execFileSync('ss', ['-Hlun', 'sport', '=', String(port)]).toString().includes(`${RELAY_ADDRESS}:${port}`);
  }, 'the relay to listen', 15000, 100);
  return relay;
}
