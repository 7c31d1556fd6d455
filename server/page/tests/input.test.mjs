import { test } from 'node:test';
import assert from 'node:assert/strict';
import { KEY_CODES, keyCodeFor, modifiersOf } from '../keymap.mjs';
import { canControl, toWindowPoint, buttonName, wheelLines } from '../pointer.mjs';
import { initialJitter, scheduleBlock, TARGET_LEAD, MAX_LEAD } from '../jitter.mjs';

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

test('audio blocks are queued ahead, restarted after a starve and skipped when too far ahead', () => {
  const d = 0.01;
  let s = initialJitter();
  let r = scheduleBlock(s, 1.0, d);
  assert.equal(r.startAt, 1.0 + TARGET_LEAD);
  r = scheduleBlock(r.state, 1.001, d);
  assert.ok(Math.abs(r.startAt - (1.0 + TARGET_LEAD + d)) < 1e-9, 'back to back');
  r = scheduleBlock(r.state, 5.0, d); // a long stall: start again
  assert.equal(r.startAt, 5.0 + TARGET_LEAD);
  assert.equal(r.state.restarts, 2);
  s = r.state;
  for (let i = 0; i < 100; i++) s = scheduleBlock(s, 5.0, d).state; // a burst
  assert.ok(s.nextTime - 5.0 <= MAX_LEAD + d, 'lead stays bounded');
  assert.ok(s.skipped > 0);
});
