// The stage: the shared window's picture, sized to fit the browser window or at one window pixel per
// device pixel, in or out of full screen; and the musician's mouse, touch, wheel and keys turned into
// input events in the window's own pixels while the level allows control.

import { keyCodeFor, modifiersOf } from './keymap.mjs';
import { stageSize, toWindowPoint, wheelLines, aimed } from './pointer.mjs';
import { HeldInput } from './held.mjs';

export class Stage {
  // canControl(): whether input may be sent now; sendInput(event): sends one input event to the host;
  // windowId(): the shown window's id.
  constructor({ box, canvas, fullscreenRoot, canControl, sendInput, onChange, windowId }) {
    Object.assign(this, { box, canvas, fullscreenRoot, canControl, sendInput, onChange, windowId });
    this.context = canvas.getContext('2d');
    this.mode = 'fit';
    this.shownSize = null; // { width, height } of the frame on the canvas
    this.framesShown = 0;
    this.wheelRemainder = 0;
    this.pendingMove = null;
    this.keyboardLocked = false;
    this.held = new HeldInput();
    new ResizeObserver(() => this.layout()).observe(box);
    document.addEventListener('fullscreenchange', () => this.onFullscreenChange());
    this.listen();
  }

  get controlling() {
    return this.canControl() && this.shownSize !== null;
  }

  get fullscreen() {
    return document.fullscreenElement === this.fullscreenRoot;
  }

  setMode(mode) {
    this.mode = mode === 'actual' ? 'actual' : 'fit';
    this.box.classList.toggle('actual', this.mode === 'actual');
    this.layout();
    this.onChange();
  }

  // The picture's size follows the stage box; the canvas keeps the frame's own pixels.
  layout() {
    if (!this.shownSize) return;
    const size = stageSize(this.mode, this.shownSize.width, this.shownSize.height,
      this.box.clientWidth, this.box.clientHeight, window.devicePixelRatio);
    if (!size) return;
    this.canvas.style.width = `${size.width}px`;
    this.canvas.style.height = `${size.height}px`;
  }

  // Puts a window's picture ({ canvas, width, height }, pictures.mjs) on the stage at its own pixels.
  present(picture) {
    const source = picture.canvas;
    if (this.canvas.width !== source.width || this.canvas.height !== source.height) {
      this.canvas.width = source.width;
      this.canvas.height = source.height;
    }
    this.context.drawImage(source, 0, 0);
    const resized = this.shownSize?.width !== picture.width || this.shownSize?.height !== picture.height;
    this.shownSize = { width: picture.width, height: picture.height };
    if (resized) this.layout();
    this.framesShown += 1;
    this.onChange();
  }

  // A new window or a new link: the old picture no longer tells where input lands.
  clear() {
    this.shownSize = null;
    this.context.clearRect(0, 0, this.canvas.width, this.canvas.height);
    this.onChange();
  }

  async toggleFullscreen() {
    if (this.fullscreen) await document.exitFullscreen();
    else await this.fullscreenRoot.requestFullscreen({ navigationUI: 'hide' });
  }

  onFullscreenChange() {
    this.updateKeyboardLock();
    this.layout();
    if (this.fullscreen) this.canvas.focus();
    this.onChange();
  }

  // In full screen while controlling, keys such as Escape go to the host's DAW; holding Escape still
  // leaves full screen (the browser's own rule), and so does the Exit full screen button.
  updateKeyboardLock() {
    const want = this.fullscreen && this.controlling;
    if (want === this.keyboardLocked || !navigator.keyboard?.lock) return;
    this.keyboardLocked = want;
    if (want) navigator.keyboard.lock().catch(() => { this.keyboardLocked = false; });
    else navigator.keyboard.unlock();
  }

  pointFor(event) {
    const rect = this.canvas.getBoundingClientRect();
    return aimed(toWindowPoint(event.clientX - rect.left, event.clientY - rect.top, rect.width, rect.height,
      this.shownSize.width, this.shownSize.height), this.windowId());
  }

  // Sends an event and remembers what it holds down.
  send(event) {
    this.held.note(event);
    this.sendInput(event);
  }

  sendAll(events) {
    for (const event of events) this.sendInput(event);
  }

  // Lets go on the host of every key and button the page has sent down. Sent whatever the level: a
  // host that has already taken control away lets go by itself and drops these.
  releaseAll() {
    this.pendingMove = null;
    this.sendAll(this.held.releaseAll());
  }

  flushMove() {
    if (this.pendingMove && this.controlling) this.send({ type: 'mouse_move', ...this.pendingMove });
    this.pendingMove = null;
  }

  // Brings the host's buttons to the pointer's own pressed set: a chord's second press and first
  // release arrive as pointermove, and pointerup names only one button.
  syncButtons(event) {
    const point = this.shownSize ? this.pointFor(event) : null;
    const changes = this.held.buttonsTo(event.buttons, point ?? this.held.point ?? { x: 0, y: 0 });
    if (changes.length === 0) return;
    this.flushMove();
    this.sendAll(changes);
  }

  listen() {
    const canvas = this.canvas;
    canvas.addEventListener('pointermove', (event) => {
      if (!event.isPrimary) return; // a second finger never drives: a pinch is no drag
      if (!this.controlling) return;
      if (event.pointerType !== 'mouse' && event.buttons === 0) return; // a hovering pen
      const point = this.pointFor(event);
      if (!point) return;
      if (event.buttons !== 0 || this.held.buttons.length > 0) this.syncButtons(event);
      // At most one move per animation frame.
      if (!this.pendingMove) requestAnimationFrame(() => this.flushMove());
      this.pendingMove = point;
    });
    canvas.addEventListener('pointerdown', (event) => {
      if (!event.isPrimary || !this.controlling) return;
      const point = this.pointFor(event);
      if (!point) return;
      event.preventDefault();
      canvas.focus();
      canvas.setPointerCapture(event.pointerId); // a fader dragged past the picture's edge keeps moving
      this.flushMove();
      this.syncButtons(event);
    });
    canvas.addEventListener('pointerup', (event) => {
      if (!event.isPrimary) return;
      if (canvas.hasPointerCapture(event.pointerId) && event.buttons === 0) canvas.releasePointerCapture(event.pointerId);
      this.syncButtons(event);
    });
    // The system took the pointer (a gesture, a dialog): let go of what was really pressed.
    canvas.addEventListener('pointercancel', (event) => {
      if (!event.isPrimary) return;
      this.flushMove();
      this.sendAll(this.held.buttonsTo(0, this.held.point ?? { x: 0, y: 0 }));
    });
    canvas.addEventListener('contextmenu', (event) => {
      if (this.controlling) event.preventDefault();
    });
    canvas.addEventListener('wheel', (event) => {
      if (!this.controlling) return;
      event.preventDefault();
      const point = this.pointFor(event);
      if (!point) return;
      const step = wheelLines(this.wheelRemainder, event.deltaY, event.deltaMode);
      this.wheelRemainder = step.remainder;
      if (step.lines !== 0) this.sendInput({ type: 'scroll', dx: 0, dy: step.lines, ...point });
    }, { passive: false });
    canvas.addEventListener('keydown', (event) => {
      if (!this.controlling) return;
      const keyCode = keyCodeFor(event.code);
      if (keyCode === null) return;
      event.preventDefault();
      this.send({ type: 'key_down', key_code: keyCode, modifiers: modifiersOf(event) });
    });
    canvas.addEventListener('keyup', (event) => {
      const keyCode = keyCodeFor(event.code);
      if (keyCode === null || !this.held.holds(keyCode)) return; // its down never reached the host
      event.preventDefault();
      this.sendAll(this.held.keyUp(keyCode, modifiersOf(event)));
    });
    // Whatever takes the keys or the pointer away will not report their release.
    canvas.addEventListener('blur', () => this.releaseAll());
    window.addEventListener('blur', () => this.releaseAll());
    window.addEventListener('pagehide', () => this.releaseAll());
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden') this.releaseAll();
    });
  }
}
