// The stage: the shared window's picture, sized to fit the browser window or at one window pixel per
// device pixel, in or out of full screen; and the musician's mouse, touch, wheel and keys turned into
// input events in the window's own pixels while the level allows control.

import { keyCodeFor, modifiersOf } from './keymap.mjs';
import { stageSize, toWindowPoint, buttonName, wheelLines } from './pointer.mjs';

export class Stage {
  // canControl(): whether input may be sent now; sendInput(event): sends one input event to the host.
  constructor({ box, canvas, fullscreenRoot, canControl, sendInput, onChange }) {
    Object.assign(this, { box, canvas, fullscreenRoot, canControl, sendInput, onChange });
    this.context = canvas.getContext('2d');
    this.mode = 'fit';
    this.shownSize = null; // { width, height } of the frame on the canvas
    this.decoding = false;
    this.nextFrame = null;
    this.framesShown = 0;
    this.decodeErrors = 0;
    this.wheelRemainder = 0;
    this.pendingMove = null;
    this.keyboardLocked = false;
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

  show(frame) {
    // Decoding is asynchronous: keep only the newest frame waiting, never a backlog.
    this.nextFrame = frame;
    if (!this.decoding) this.drawNext();
  }

  async drawNext() {
    this.decoding = true;
    while (this.nextFrame) {
      const frame = this.nextFrame;
      this.nextFrame = null;
      try {
        const bitmap = await createImageBitmap(new Blob([frame.jpeg], { type: 'image/jpeg' }));
        if (this.canvas.width !== bitmap.width || this.canvas.height !== bitmap.height) {
          this.canvas.width = bitmap.width;
          this.canvas.height = bitmap.height;
        }
        this.context.drawImage(bitmap, 0, 0);
        bitmap.close();
        const resized = this.shownSize?.width !== frame.width || this.shownSize?.height !== frame.height;
        this.shownSize = { width: frame.width, height: frame.height };
        if (resized) this.layout();
        this.framesShown += 1;
      } catch {
        this.decodeErrors += 1;
      }
    }
    this.decoding = false;
    this.onChange();
  }

  // A new window or a new link: the old picture no longer tells where input lands.
  clear() {
    this.shownSize = null;
    this.nextFrame = null;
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
    return toWindowPoint(event.clientX - rect.left, event.clientY - rect.top, rect.width, rect.height,
      this.shownSize.width, this.shownSize.height);
  }

  flushMove() {
    if (this.pendingMove && this.controlling) this.sendInput({ type: 'mouse_move', ...this.pendingMove });
    this.pendingMove = null;
  }

  listen() {
    const canvas = this.canvas;
    canvas.addEventListener('pointermove', (event) => {
      if (!this.controlling) return;
      if (event.pointerType !== 'mouse' && event.buttons === 0) return; // a hovering pen
      const point = this.pointFor(event);
      if (!point) return;
      // At most one move per animation frame.
      if (!this.pendingMove) requestAnimationFrame(() => this.flushMove());
      this.pendingMove = point;
    });
    canvas.addEventListener('pointerdown', (event) => {
      if (!this.controlling) return;
      const button = buttonName(event.button);
      const point = this.pointFor(event);
      if (!button || !point) return;
      event.preventDefault();
      canvas.focus();
      canvas.setPointerCapture(event.pointerId); // a fader dragged past the picture's edge keeps moving
      this.flushMove();
      this.sendInput({ type: 'mouse_down', x: point.x, y: point.y, button });
    });
    const release = (event) => {
      if (!canvas.hasPointerCapture(event.pointerId)) return;
      canvas.releasePointerCapture(event.pointerId);
      const button = buttonName(event.button === -1 ? 0 : event.button);
      const point = this.pointFor(event);
      if (!this.controlling || !button || !point) return;
      this.flushMove();
      this.sendInput({ type: 'mouse_up', x: point.x, y: point.y, button });
    };
    canvas.addEventListener('pointerup', release);
    canvas.addEventListener('pointercancel', release);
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
      if (step.lines !== 0) this.sendInput({ type: 'scroll', dx: 0, dy: step.lines, x: point.x, y: point.y });
    }, { passive: false });
    for (const [domType, wireType] of [['keydown', 'key_down'], ['keyup', 'key_up']]) {
      canvas.addEventListener(domType, (event) => {
        if (!this.controlling) return;
        const keyCode = keyCodeFor(event.code);
        if (keyCode === null) return;
        event.preventDefault();
        this.sendInput({ type: wireType, key_code: keyCode, modifiers: modifiersOf(event) });
      });
    }
  }
}
