// A scripted signaling server for the states the real one cannot hold: one that never answers, one that
// refuses the connection, one that answers a join with a chosen error. It serves the page by passing
// plain requests on to the real velarin-signal, so the page is the real one on an origin of its own, and
// speaks the WebSocket itself (text frames only, as the page sends).
//   answers: 'refuse', or a map from a message type the page sends to the replies it gets.

import { createServer, request } from 'node:https';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createHash } from 'node:crypto';

const HANDSHAKE_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const TEXT = 0x1;
const CLOSE = 0x8;
const PING = 0x9;
const PONG = 0xa;

// certDir holds what scripts/make-test-certs wrote (the real server's certificates will do); upstream is
// the real server's origin. Returns { origin, close }.
export async function startScripted(certDir, upstream, answers) {
  const sockets = new Set();
  const ca = readFileSync(join(certDir, 'ca.pem'));
  const server = createServer({
    cert: readFileSync(join(certDir, 'server.pem')),
    key: readFileSync(join(certDir, 'server.key')),
  }, (req, res) => {
    // The real server listens on 127.0.0.1 only; "localhost" may resolve to ::1 first (Node 18).
    const { hostname, port } = new URL(upstream);
    const forward = request({ host: '127.0.0.1', servername: hostname, port, path: req.url, method: req.method,
      headers: req.headers, ca }, (up) => {
      res.writeHead(up.statusCode, up.headers);
      up.pipe(res);
    });
    forward.on('error', (error) => {
      console.error(`scripted server: passing ${req.url} on failed: ${error.message}`);
      res.destroy();
    });
    req.pipe(forward);
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  server.on('upgrade', (req, socket) => {
    const key = req.headers['sec-websocket-key'];
    if (answers === 'refuse' || req.url !== '/ws' || !key) {
      socket.end('HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const accept = createHash('sha1').update(key + HANDSHAKE_GUID).digest('base64');
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
    let pending = Buffer.alloc(0);
    socket.on('data', (data) => {
      let frames;
      [frames, pending] = readFrames(Buffer.concat([pending, data]));
      for (const { opcode, payload } of frames) {
        if (opcode === CLOSE) {
          socket.end(frame(CLOSE, payload.subarray(0, 2)));
          return;
        }
        if (opcode === PING) socket.write(frame(PONG, payload));
        if (opcode !== TEXT) continue;
        const type = JSON.parse(payload.toString('utf8')).type;
        for (const reply of answers[type] ?? []) socket.write(frame(TEXT, Buffer.from(JSON.stringify(reply))));
      }
    });
    socket.on('error', () => socket.destroy());
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    for (const socket of sockets) socket.destroy();
    server.close();
  };
  return { origin: `https://localhost:${server.address().port}`, close };
}

// The whole frames at the front of `buffer` (a client's frames are masked) and the bytes after them.
// The page's messages are small and never fragmented, so each frame is one message.
function readFrames(buffer) {
  const frames = [];
  let at = 0;
  for (;;) {
    if (buffer.length - at < 2) break;
    const opcode = buffer[at] & 0x0f;
    const masked = (buffer[at + 1] & 0x80) !== 0;
    let length = buffer[at + 1] & 0x7f;
    let head = 2;
    if (length === 126) {
      if (buffer.length - at < 4) break;
      length = buffer.readUInt16BE(at + 2);
      head = 4;
    } else if (length === 127) {
      if (buffer.length - at < 10) break;
      length = Number(buffer.readBigUInt64BE(at + 2));
      head = 10;
    }
    const start = at + head + (masked ? 4 : 0);
    if (buffer.length < start + length) break;
    const payload = Buffer.from(buffer.subarray(start, start + length));
    if (masked) for (let i = 0; i < length; i++) payload[i] ^= buffer[at + head + (i % 4)];
    frames.push({ opcode, payload });
    at = start + length;
  }
  return [frames, buffer.subarray(at)];
}

// One unmasked final frame, as a server sends.
function frame(opcode, payload) {
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x80 | opcode, n]) : Buffer.alloc(n < 65536 ? 4 : 10);
  if (n >= 126) {
    head[0] = 0x80 | opcode;
    head[1] = n < 65536 ? 126 : 127;
    if (n < 65536) head.writeUInt16BE(n, 2);
    else head.writeBigUInt64BE(BigInt(n), 2);
  }
  return Buffer.concat([head, payload]);
}
