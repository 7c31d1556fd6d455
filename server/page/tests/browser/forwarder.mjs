// A TCP forwarder between a browser and velarin-signal that can cut its connections the way a network
// does (a reset: no close frame, no TLS alert), refuse new ones for a while, and send new ones elsewhere
// (a restarted server). TLS passes through untouched.

import net from 'node:net';

export async function startForwarder(targetPort) {
  const pairs = new Set();
  let target = targetPort;
  let refusing = false;
  let accepted = 0;
  const server = net.createServer((client) => {
    if (refusing) {
      client.resetAndDestroy();
      return;
    }
    accepted += 1;
    const upstream = net.connect(target, '127.0.0.1');
    const pair = { client, upstream };
    pairs.add(pair);
    const end = () => {
      pairs.delete(pair);
      client.destroy();
      upstream.destroy();
    };
    for (const socket of [client, upstream]) {
      socket.on('error', end);
      socket.on('close', end);
    }
    client.pipe(upstream);
    upstream.pipe(client);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    port: server.address().port,
    get accepted() { return accepted; },
    get open() { return pairs.size; },
    // Resets every connection on both sides and refuses new ones until restore().
    cut() {
      refusing = true;
      for (const { client, upstream } of pairs) {
        client.resetAndDestroy();
        upstream.resetAndDestroy();
      }
      pairs.clear();
    },
    restore() { refusing = false; },
    retarget(port) { target = port; },
    close() {
      refusing = true;
      for (const { client, upstream } of pairs) {
        client.destroy();
        upstream.destroy();
      }
      server.close();
    },
  };
}
