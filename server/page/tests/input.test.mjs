import { test } from 'node:test';
import assert from 'node:assert/strict';
import { KEY_CODES, keyCodeFor, modifiersOf } from '../keymap.mjs';
import { canControl, toWindowPoint, stageSize, buttonName, wheelLines } from '../pointer.mjs';

test('key positions map to the host key numbering', () => {
  const cases = [
    ['KeyA', 0], ['KeyS', 1], ['KeyZ', 6], ['KeyQ', 12], ['KeyY', 16], ['KeyT', 17], ['Digit1', 18], ['Digit5', 23],
    ['Digit6', 22], ['Digit0', 29], ['Enter', 36], ['Tab', 48], ['Space', 49], ['Backspace', 51], ['Escape', 53],
    ['MetaLeft', 55], ['ShiftLeft', 56], ['AltLeft', 58], ['ControlLeft', 59], ['Delete', 117], ['Home', 115],
    ['F1', 122], ['F5', 96], ['F12', 111], ['ArrowLeft', 123], ['ArrowUp', 126], ['Numpad0', 82], ['Numpad9', 92],
    ['NumpadEnter', 76], ['Unidentified', null], ['', null], ['toString', null], ['__proto__', null],
  ];
  for (const [code, expected] of cases) assert.equal(keyCodeFor(code), expected, code);
});

test('the key table covers every letter, digit and function key with distinct numbers', () => {
  const codes = [
    ...'ABCDEFGHIJKLMNOPQRSTUVWXYZ'.split('').map((c) => `Key${c}`),
    ...'0123456789'.split('').map((d) => `Digit${d}`),
    ...Array.from({ length: 20 }, (_, i) => `F${i + 1}`),
    ...Array.from({ length: 10 }, (_, i) => `Numpad${i}`),
  ];
  const numbers = codes.map((c) => keyCodeFor(c));
  assert.ok(numbers.every((n) => Number.isInteger(n) && n >= 0 && n <= 0x7e), 'all mapped');
  assert.equal(new Set(numbers).size, codes.length, 'no two positions share a number');
  assert.ok(Object.values(KEY_CODES).every((n) => Number.isInteger(n) && n <= 65535));
});

test('modifiers are read from the event', () => {
  assert.deepEqual(modifiersOf({ shiftKey: true, ctrlKey: false, altKey: true, metaKey: true }),
    { shift: true, control: false, alt: true, command: true });
  assert.deepEqual(modifiersOf({}), { shift: false, control: false, alt: false, command: false });
});

test('only mix_control and interact control', () => {
  for (const [level, allowed] of [['interact', true], ['mix_control', true], ['observe', false], ['hidden', false],
    ['Interact', false], [null, false], [undefined, false]]) {
    assert.equal(canControl(level), allowed, String(level));
  }
});

test('canvas positions scale to the frame size', () => {
  assert.deepEqual(toWindowPoint(100, 50, 400, 300, 800, 600), { x: 200, y: 100 });
  assert.deepEqual(toWindowPoint(0, 0, 400, 300, 800, 600), { x: 0, y: 0 });
  assert.deepEqual(toWindowPoint(33, 10, 640, 480, 640, 480), { x: 33, y: 10 });
  assert.equal(toWindowPoint(1, 1, 0, 300, 800, 600), null);
  assert.equal(toWindowPoint(1, 1, 400, 300, 0, 0), null);
  assert.deepEqual([0, 1, 2, 3].map(buttonName), ['left', 'middle', 'right', null]);
});

test('the picture fits the stage keeping its aspect ratio, or shows one window pixel per device pixel', () => {
  const cases = [
    ['wide window in a tall stage', ['fit', 1600, 900, 800, 800, 1], { width: 800, height: 450 }],
    ['tall window in a wide stage', ['fit', 600, 1200, 1000, 600, 1], { width: 300, height: 600 }],
    ['small window grows to fill', ['fit', 320, 240, 1280, 720, 2], { width: 960, height: 720 }],
    ['actual size ignores the stage', ['actual', 1920, 1080, 800, 600, 1], { width: 1920, height: 1080 }],
    ['actual size on a 2x screen', ['actual', 1920, 1080, 800, 600, 2], { width: 960, height: 540 }],
    ['unknown ratio counts as 1', ['actual', 640, 480, 0, 0, 0], { width: 640, height: 480 }],
    ['no frame yet', ['fit', 0, 0, 800, 600, 1], null],
    ['stage not laid out', ['fit', 640, 480, 0, 600, 1], null],
  ];
  for (const [name, args, expected] of cases) assert.deepEqual(stageSize(...args), expected, name);
});

test('a point on the shown picture lands on the same window pixel at every scale', () => {
  // The window pixel (480, 270) of a 1920x1080 window, clicked where each size shows it.
  for (const [mode, boxW, boxH, ratio] of [['fit', 800, 600, 1], ['fit', 3000, 2000, 1], ['actual', 0, 0, 1],
    ['actual', 0, 0, 2]]) {
    const shown = stageSize(mode, 1920, 1080, boxW, boxH, ratio);
    const p = toWindowPoint(shown.width / 4, shown.height / 4, shown.width, shown.height, 1920, 1080);
    assert.ok(Math.abs(p.x - 480) < 1e-9 && Math.abs(p.y - 270) < 1e-9, `${mode} ${boxW}x${boxH}@${ratio}`);
  }
});

test('wheel movement adds up to whole lines', () => {
  let remainder = 0;
  const lines = [];
  for (const delta of [10, 10, 10, 10, 10]) {
    const r = wheelLines(remainder, delta, 0);
    remainder = r.remainder;
    lines.push(r.lines);
  }
  assert.deepEqual(lines, [0, 0, 0, 1, 0]);
  assert.equal(wheelLines(0, -3, 1).lines, -3);
  assert.equal(wheelLines(0, 1, 2).lines, 10);
  assert.equal(wheelLines(0.5, -1, 1).lines, 0);
});
