// Changed regions of a shared window (type 3 on the "frames" channel), for a collaborator that asked
// for them. Pure functions: a message in, a region chunk out; a pass state and a chunk in, the next
// state (and a finished pass, if any) out; whether a pass applies onto the picture held. Drawing the
// regions is the page's: decode every region's JPEG first, then draw them all, or none.

import { CHUNK_PAYLOAD_SIZE, VIDEO_HEADER_SIZE } from './media.mjs';

export const REGION_PACKET_TYPE = 3;
export const REGION_HEADER_SIZE = VIDEO_HEADER_SIZE + 24; // 61

const malformed = (reason) => ({ kind: 'malformed', reason });

function asBytes(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return null;
}

export function parseRegion(data) {
  const bytes = asBytes(data);
  if (!bytes) return malformed('not binary');
  if (bytes.length === 0 || bytes[0] !== REGION_PACKET_TYPE) return malformed('not a region chunk');
  if (bytes.length < REGION_HEADER_SIZE) return malformed('region chunk shorter than its header');
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const chunk = {
    kind: 'region',
    sequence: view.getUint32(1),
    count: view.getUint16(5),
    index: view.getUint16(7),
    windowWidth: view.getUint32(9),
    windowHeight: view.getUint32(13),
    jpegSize: view.getUint32(17),
    windowId: view.getBigUint64(21).toString(),
    timestamp: Number(view.getBigUint64(29)),
    baseSequence: view.getUint32(37),
    regionIndex: view.getUint16(41),
    regionCount: view.getUint16(43),
    x: view.getUint32(45),
    y: view.getUint32(49),
    width: view.getUint32(53),
    height: view.getUint32(57),
    payload: bytes.subarray(REGION_HEADER_SIZE),
  };
  if (chunk.count === 0) return malformed('chunk count is zero');
  if (chunk.index >= chunk.count) return malformed('chunk index not below chunk count');
  if (chunk.jpegSize === 0) return malformed('JPEG size is zero');
  if (Math.ceil(chunk.jpegSize / CHUNK_PAYLOAD_SIZE) !== chunk.count) {
    return malformed('chunk count does not match JPEG size');
  }
  const expected = Math.min(CHUNK_PAYLOAD_SIZE, chunk.jpegSize - chunk.index * CHUNK_PAYLOAD_SIZE);
  if (chunk.payload.length !== expected) return malformed('chunk payload length does not match JPEG size');
  if (chunk.regionCount === 0) return malformed('region count is zero');
  if (chunk.regionIndex >= chunk.regionCount) return malformed('region index not below region count');
  if (chunk.width === 0 || chunk.height === 0) return malformed('region is empty');
  if (chunk.x + chunk.width > chunk.windowWidth || chunk.y + chunk.height > chunk.windowHeight) {
    return malformed('region reaches outside the window');
  }
  return chunk;
}

// One pass is in progress at a time, its regions in index order and each region's chunks in order:
// anything else, or a new sequence before the pass is whole, loses the pass.
export function initialRegionPass() {
  return { phase: 'idle', header: null, regions: [], parts: [], nextRegion: 0, nextIndex: 0, complete: 0, dropped: 0 };
}

const samePass = (a, b) =>
  a.sequence === b.sequence && a.baseSequence === b.baseSequence && a.windowId === b.windowId &&
  a.windowWidth === b.windowWidth && a.windowHeight === b.windowHeight && a.regionCount === b.regionCount;
const sameRegion = (a, b) =>
  a.regionIndex === b.regionIndex && a.count === b.count && a.jpegSize === b.jpegSize &&
  a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;

// Returns { state, pass } where pass is null or { kind: 'pass', sequence, baseSequence, windowId,
// windowWidth, windowHeight, regions: [{ x, y, width, height, jpeg: Uint8Array }], firstSentAt, sentAt }
// with the time stamps of its first and last chunks.
export function pushRegionChunk(state, chunk) {
  let s = state;
  const starts = chunk.regionIndex === 0 && chunk.index === 0;
  if (s.phase === 'idle' || chunk.sequence !== s.header.sequence) {
    const dropped = s.dropped + (s.phase === 'collecting' ? 1 : 0);
    if (!starts) {
      return { state: { ...initialRegionPass(), phase: 'discarding', header: chunk, complete: s.complete, dropped: dropped + 1 }, pass: null };
    }
    s = { ...initialRegionPass(), phase: 'collecting', header: chunk, complete: s.complete, dropped };
  } else if (s.phase === 'discarding') {
    return { state: s, pass: null };
  } else {
    const next = chunk.regionIndex === s.nextRegion && chunk.index === s.nextIndex;
    const fits = samePass(chunk, s.header) && (chunk.index === 0 || sameRegion(chunk, s.current));
    if (!next || !fits) {
      return { state: { ...s, phase: 'discarding', regions: [], parts: [], dropped: s.dropped + 1 }, pass: null };
    }
  }
  const current = chunk.index === 0 ? chunk : s.current;
  const parts = [...(chunk.index === 0 ? [] : s.parts), chunk.payload];
  if (chunk.index + 1 !== chunk.count) {
    return { state: { ...s, current, parts, nextRegion: chunk.regionIndex, nextIndex: chunk.index + 1 }, pass: null };
  }
  const jpeg = new Uint8Array(current.jpegSize);
  let offset = 0;
  for (const part of parts) {
    jpeg.set(part, offset);
    offset += part.length;
  }
  const regions = [...s.regions, { x: current.x, y: current.y, width: current.width, height: current.height, jpeg }];
  if (chunk.regionIndex + 1 !== chunk.regionCount) {
    return { state: { ...s, current: null, parts: [], regions, nextRegion: chunk.regionIndex + 1, nextIndex: 0 }, pass: null };
  }
  const h = s.header;
  return {
    state: { ...initialRegionPass(), complete: s.complete + 1, dropped: s.dropped },
    pass: {
      kind: 'pass', sequence: h.sequence, baseSequence: h.baseSequence, windowId: h.windowId,
      windowWidth: h.windowWidth, windowHeight: h.windowHeight, regions,
      firstSentAt: h.timestamp, sentAt: chunk.timestamp,
    },
  };
}

// A pass is drawn only onto the picture it was made for: the window's picture as of its base sequence,
// of the same size. `picture` is { sequence, width, height } or null.
export function passApplies(picture, pass) {
  return picture !== null && picture !== undefined && picture.sequence === pass.baseSequence &&
    picture.width === pass.windowWidth && picture.height === pass.windowHeight;
}
