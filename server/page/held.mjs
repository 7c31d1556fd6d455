// What the page holds down on the host. Every key_down and mouse_down sent is remembered until its up
// is sent, so whatever the browser fails to report (focus lost mid-press, a hidden tab, a level taken
// away, the macOS habit of sending no key_up for keys released under Command) can be let go of by the
// page itself. Pure: events in, the events to send out.

const COMMAND_KEYS = new Set([0x37, 0x36]);
const MODIFIER_KEYS = new Map([
  [0x38, 'shift'], [0x3c, 'shift'], [0x3b, 'control'], [0x3e, 'control'],
  [0x3a, 'alt'], [0x3d, 'alt'], [0x37, 'command'], [0x36, 'command'],
]);

// PointerEvent.buttons bits, in the order presses and releases are sent.
const BUTTON_BITS = [['left', 1], ['right', 2], ['middle', 4]];

export class HeldInput {
  constructor() {
    this.keys = [];    // { keyCode, underCommand } in press order
    this.buttons = []; // button names in press order
    this.point = null; // where the last pointer event was sent, in window points
  }

  get empty() {
    return this.keys.length === 0 && this.buttons.length === 0;
  }

  holds(keyCode) {
    return this.keys.some((k) => k.keyCode === keyCode);
  }

  // The modifier keys still held, as the wire's modifiers object.
  modifiers() {
    const m = { shift: false, control: false, alt: false, command: false };
    for (const { keyCode } of this.keys) if (MODIFIER_KEYS.has(keyCode)) m[MODIFIER_KEYS.get(keyCode)] = true;
    return m;
  }

  // Records an event about to be sent.
  note(event) {
    if ('x' in event && 'y' in event) {
      this.point = { x: event.x, y: event.y };
      if (event.window_id !== undefined) this.point.window_id = event.window_id;
    }
    switch (event.type) {
      case 'key_down':
        if (!this.keys.some((k) => k.keyCode === event.key_code)) {
          const underCommand = this.keys.some((k) => COMMAND_KEYS.has(k.keyCode));
          this.keys.push({ keyCode: event.key_code, underCommand });
        }
        break;
      case 'key_up':
        this.keys = this.keys.filter((k) => k.keyCode !== event.key_code);
        break;
      case 'mouse_down':
        if (!this.buttons.includes(event.button)) this.buttons.push(event.button);
        break;
      case 'mouse_up':
        this.buttons = this.buttons.filter((b) => b !== event.button);
        break;
      default:
        break;
    }
  }

  // What a key_up for `keyCode` sends: releasing Command first lets go of the keys pressed under it,
  // whose own key_up a macOS browser never reports.
  keyUp(keyCode, modifiers) {
    const out = [];
    if (COMMAND_KEYS.has(keyCode)) {
      for (const k of [...this.keys].reverse()) {
        if (!k.underCommand || COMMAND_KEYS.has(k.keyCode) || MODIFIER_KEYS.has(k.keyCode)) continue;
        out.push(this.take({ type: 'key_up', key_code: k.keyCode, modifiers: this.modifiers() }));
      }
    }
    out.push(this.take({ type: 'key_up', key_code: keyCode, modifiers }));
    return out;
  }

  // The downs and ups that bring the host's buttons to a PointerEvent.buttons mask: releases first, so
  // a chord's first release is never mistaken for a press.
  buttonsTo(mask, point) {
    const out = [];
    for (const [button, bit] of BUTTON_BITS) {
      if (!(mask & bit) && this.buttons.includes(button)) out.push(this.take({ type: 'mouse_up', ...point, button }));
    }
    for (const [button, bit] of BUTTON_BITS) {
      if ((mask & bit) && !this.buttons.includes(button)) out.push(this.take({ type: 'mouse_down', ...point, button }));
    }
    return out;
  }

  // Every up still owed: buttons first where the pointer last was (a drag ends where it was), then keys
  // in the reverse order of their presses, so modifiers go last.
  releaseAll() {
    const point = this.point ?? { x: 0, y: 0 };
    const out = [...this.buttons].reverse().map((button) => ({ type: 'mouse_up', ...point, button }));
    this.buttons = [];
    for (const k of [...this.keys].reverse()) {
      this.keys = this.keys.filter((held) => held !== k);
      out.push({ type: 'key_up', key_code: k.keyCode, modifiers: this.modifiers() });
    }
    return out;
  }

  take(event) {
    this.note(event);
    return event;
  }
}
