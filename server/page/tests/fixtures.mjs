// Media messages built byte by byte from the layout, independently of the reader under test.

export function chunkMessage({ sequence = 7, count = 1, index = 0, width = 1920, height = 1080, jpegSize = 100,
  windowId = 0x1122334455667788n, timestamp = 1700000000123n } = {}, payload = new Uint8Array(0)) {
  const m = new Uint8Array(37 + payload.length);
  const v = new DataView(m.buffer);
  m[0] = 1;
  v.setUint32(1, sequence);
  v.setUint16(5, count);
  v.setUint16(7, index);
  v.setUint32(9, width);
  v.setUint32(13, height);
  v.setUint32(17, jpegSize);
  v.setBigUint64(21, BigInt(windowId));
  v.setBigUint64(29, BigInt(timestamp));
  m.set(payload, 37);
  return m;
}

export function jpegBytes(size, seed = 0) {
  const jpeg = new Uint8Array(size);
  for (let i = 0; i < size; i++) jpeg[i] = (i * 7 + seed) & 0xff;
  return jpeg;
}

export function frameMessages(sequence, jpeg, windowId = 42) {
  const count = Math.ceil(jpeg.length / 8192);
  const out = [];
  for (let index = 0; index < count; index++) {
    const part = jpeg.subarray(index * 8192, Math.min((index + 1) * 8192, jpeg.length));
    out.push(chunkMessage({ sequence, count, index, width: 640, height: 480, jpegSize: jpeg.length, windowId }, part));
  }
  return out;
}

export function audioMessage(firstSample, frames, rate, channels, declaredLength, actualLength, fill = null, type = 2) {
  const m = new Uint8Array(23 + actualLength);
  const v = new DataView(m.buffer);
  m[0] = type;
  v.setBigUint64(1, BigInt(firstSample));
  v.setUint32(9, frames);
  v.setUint32(13, rate);
  v.setUint16(17, channels);
  v.setUint32(19, declaredLength);
  if (fill) fill(new DataView(m.buffer, 23));
  return m;
}
