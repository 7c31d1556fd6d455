// Reading the binary messages of the "frames" data channel and putting JPEG frames back together.
// Pure functions: a message in, a packet description out; a reassembly state and a chunk in, the next
// state (and a finished frame, if any) out. Malformed messages are described, never thrown.

export const CHUNK_PAYLOAD_SIZE = 8192;
export const VIDEO_HEADER_SIZE = 37; // type byte + 36-byte chunk header
export const AUDIO_HEADER_SIZE = 23; // type byte included
// No shared window's picture comes near this: a header that claims more is a faulty host, and waiting
// for its chunks would hold the memory it names.
export const MAX_JPEG_SIZE = 32 * 1024 * 1024;

const malformed = (reason) => ({ kind: 'malformed', reason });

function asBytes(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return null;
}

// The packet's type byte; null for anything that is not binary or is empty.
export function packetType(data) {
  const bytes = asBytes(data);
  return bytes && bytes.length > 0 ? bytes[0] : null;
}

export function parsePacket(data) {
  const bytes = asBytes(data);
  if (!bytes) return malformed('not binary');
  if (bytes.length === 0) return malformed('empty message');
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  switch (bytes[0]) {
    case 1: return parseVideo(bytes, view);
    case 2: return parseAudio(bytes, view, 'float32');
    case 4: return parseAudio(bytes, view, 'pcm16');
    default: return malformed('unknown packet type');
  }
}

function parseVideo(bytes, view) {
  if (bytes.length < VIDEO_HEADER_SIZE) return malformed('video chunk shorter than its header');
  const chunk = {
    kind: 'video',
    sequence: view.getUint32(1),
    count: view.getUint16(5),
    index: view.getUint16(7),
    width: view.getUint32(9),
    height: view.getUint32(13),
    jpegSize: view.getUint32(17),
    windowId: view.getBigUint64(21).toString(),
    timestamp: Number(view.getBigUint64(29)),
    payload: bytes.subarray(VIDEO_HEADER_SIZE),
  };
  if (chunk.count === 0) return malformed('chunk count is zero');
  if (chunk.index >= chunk.count) return malformed('chunk index not below chunk count');
  if (chunk.jpegSize === 0) return malformed('JPEG size is zero');
  if (chunk.jpegSize > MAX_JPEG_SIZE) return malformed('JPEG size beyond the limit');
  // The sender cuts S bytes into ceil(S / 8192) chunks; a header that disagrees would have us wait
  // for chunks that never come.
  if (Math.ceil(chunk.jpegSize / CHUNK_PAYLOAD_SIZE) !== chunk.count) {
    return malformed('chunk count does not match JPEG size');
  }
  const begin = chunk.index * CHUNK_PAYLOAD_SIZE;
  const expected = Math.min(CHUNK_PAYLOAD_SIZE, chunk.jpegSize - begin);
  if (chunk.payload.length !== expected) return malformed('chunk payload length does not match JPEG size');
  return chunk;
}

// Type 2 carries float32 samples (every host, every collaborator); type 4 the same header with 16-bit
// samples, sent only to a collaborator whose answer listed "pcm16".
function parseAudio(bytes, view, format) {
  if (bytes.length < AUDIO_HEADER_SIZE) return malformed('audio packet shorter than its header');
  const length = view.getUint32(19);
  if (length !== bytes.length - AUDIO_HEADER_SIZE) return malformed('audio payload length does not match message');
  return {
    kind: 'audio',
    firstSample: Number(view.getBigUint64(1)),
    frames: view.getUint32(9),
    sampleRate: view.getUint32(13),
    channels: view.getUint16(17),
    format,
    payload: bytes.subarray(AUDIO_HEADER_SIZE),
  };
}

// One frame is in progress at a time: the channel is ordered, chunks come in index order and are never
// resent, so a gap, a repeat, a header change or a new sequence means the frame is lost. The frame's
// parts list belongs to the reassembly and grows in place (a copy per chunk would make a frame of n
// chunks cost n²): pass each returned state on and drop the one before.
export function initialReassembly() {
  return { phase: 'idle', header: null, nextIndex: 0, parts: [], complete: 0, dropped: 0 };
}

const sameFrame = (a, b) =>
  a.count === b.count && a.width === b.width && a.height === b.height &&
  a.jpegSize === b.jpegSize && a.windowId === b.windowId;

// Returns { state, frame } where frame is null or
// { sequence, windowId, width, height, jpeg: Uint8Array, firstSentAt, sentAt } with the time stamps of its
// first and last chunks.
export function pushChunk(state, chunk) {
  let s = state;
  if (s.phase === 'idle' || chunk.sequence !== s.header.sequence) {
    const dropped = s.dropped + (s.phase === 'collecting' ? 1 : 0);
    if (chunk.index !== 0) {
      return { state: { ...s, phase: 'discarding', header: chunk, parts: [], dropped: dropped + 1 }, frame: null };
    }
    s = { ...s, phase: 'collecting', header: chunk, nextIndex: 0, parts: [], dropped };
  } else if (s.phase === 'discarding') {
    return { state: s, frame: null };
  } else if (chunk.index !== s.nextIndex || !sameFrame(chunk, s.header)) {
    return { state: { ...s, phase: 'discarding', parts: [], dropped: s.dropped + 1 }, frame: null };
  }
  const parts = s.parts;
  parts.push(chunk.payload);
  if (chunk.index + 1 !== chunk.count) {
    return { state: { ...s, parts, nextIndex: chunk.index + 1 }, frame: null };
  }
  const jpeg = new Uint8Array(s.header.jpegSize);
  let offset = 0;
  for (const part of parts) {
    jpeg.set(part, offset);
    offset += part.length;
  }
  const h = s.header;
  return {
    state: { ...s, phase: 'idle', parts: [], nextIndex: 0, complete: s.complete + 1 },
    frame: { sequence: h.sequence, windowId: h.windowId, width: h.width, height: h.height, jpeg,
      firstSentAt: h.timestamp, sentAt: chunk.timestamp },
  };
}

// The PCM of an audio block as float32 interleaved samples (what the player takes), or null when the
// payload does not hold frames × channels samples of its format: little-endian float32, or
// little-endian int16 of full scale 32767. One array a block, whichever the format.
export function audioSamples(block) {
  const count = block.frames * block.channels;
  const pcm16 = block.format === 'pcm16';
  if (block.channels === 0 || block.frames === 0 || block.payload.length !== count * (pcm16 ? 2 : 4)) return null;
  const view = new DataView(block.payload.buffer, block.payload.byteOffset, block.payload.byteLength);
  const samples = new Float32Array(count);
  if (pcm16) {
    for (let i = 0; i < count; i++) samples[i] = view.getInt16(i * 2, true) / 32767;
  } else {
    for (let i = 0; i < count; i++) samples[i] = view.getFloat32(i * 4, true);
  }
  return samples;
}
