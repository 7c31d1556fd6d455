import { test } from 'node:test';
import assert from 'node:assert/strict';
import { HeldInput } from '../held.mjs';

const NONE = { shift: false, control: false, alt: false, command: false };
const P = { x: 5, y: 6 };
const SHIFT = 0x38;
const COMMAND = 0x37;
const A = 0x00;
const S = 0x01;

// Short forms of what reaches the host: "down left", "up A", …
const NAMES = new Map([[SHIFT, 'Shift'], [COMMAND, 'Command'], [A, 'A'], [S, 'S']]);
const short = (e) => `${e.type.endsWith('down') ? 'down' : 'up'} ${e.button ?? NAMES.get(e.key_code)}`;

// Steps: ['key', code] presses, ['keyup', code] releases, ['buttons', mask] is a pointer event's
// bitmask, ['release'] lets go of everything. Returns every event sent, in order.
function run(steps) {
  const held = new HeldInput();
  const sent = [];
  for (const [kind, value] of steps) {
    if (kind === 'key') {
      const event = { type: 'key_down', key_code: value, modifiers: held.modifiers() };
      held.note(event);
      sent.push(event);
    } else if (kind === 'keyup') {
      sent.push(...held.keyUp(value, NONE));
    } else if (kind === 'buttons') {
      sent.push(...held.buttonsTo(value, P));
    } else {
      sent.push(...held.releaseAll());
    }
  }
  return { held, sent };
}

test('every down gets its up, in order, whatever the browser reports', () => {
  const cases = [
    ['two buttons: L down, R down, L up, R up', [['buttons', 1], ['buttons', 3], ['buttons', 2], ['buttons', 0]],
      ['down left', 'down right', 'up left', 'up right']],
    ['both buttons in one event, then both up', [['buttons', 5], ['buttons', 0]],
      ['down left', 'down middle', 'up left', 'up middle']],
    ['a repeated mask sends nothing more', [['buttons', 1], ['buttons', 1], ['buttons', 0], ['buttons', 0]],
      ['down left', 'up left']],
    ['back and forward bits are not buttons', [['buttons', 8 | 16], ['buttons', 0]], []],
    ['key held, focus lost', [['key', SHIFT], ['key', A], ['release']], ['down Shift', 'down A', 'up A', 'up Shift']],
    ['drag held, tab hidden', [['buttons', 1], ['key', SHIFT], ['release']],
      ['down left', 'down Shift', 'up left', 'up Shift']],
    ['Command held, S pressed, Command released', [['key', COMMAND], ['key', S], ['keyup', COMMAND]],
      ['down Command', 'down S', 'up S', 'up Command']],
    ['a key pressed before Command stays held', [['key', A], ['key', COMMAND], ['keyup', COMMAND], ['keyup', A]],
      ['down A', 'down Command', 'up Command', 'up A']],
    ['an auto-repeated key is released once', [['key', A], ['key', A], ['release'], ['release']],
      ['down A', 'down A', 'up A']],
    ['nothing held, nothing sent', [['release'], ['buttons', 0]], []],
  ];
  for (const [name, steps, expected] of cases) {
    const { held, sent } = run(steps);
    assert.deepEqual(sent.map(short), expected, name);
    assert.ok(held.empty, `${name}: nothing left held`);
  }
});

test('releases carry the modifiers still held and the last pointer position', () => {
  const { sent } = run([['buttons', 1], ['key', SHIFT], ['key', A], ['release']]);
  assert.deepEqual(sent.slice(3).map((e) => [short(e), e.modifiers ?? { x: e.x, y: e.y }]), [
    ['up left', P],
    ['up A', { ...NONE, shift: true }],
    ['up Shift', NONE],
  ]);
});
