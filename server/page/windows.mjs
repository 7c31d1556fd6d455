// The shared windows seen so far, which one is on the stage, and the one-click tabs to switch. The newest
// frame of each window is kept so a switch shows a picture at once instead of waiting for the next frame.

// A host shares a handful of windows; a stream naming more is faulty, and a tab per id would flood the bar.
export const MAX_WINDOWS = 16;

// Whether a frame of window `id` is taken, given the windows already seen.
export const takesWindow = (ids, id) => ids.includes(id) || ids.length < MAX_WINDOWS;

export class WindowChooser {
  // onShow(frame): puts a frame of the chosen window on the stage; onSwitch(): the stage changes window.
  constructor(tabs, { onShow, onSwitch }) {
    Object.assign(this, { tabs, onShow, onSwitch });
    this.ids = [];
    this.current = null;
    this.newest = new Map();
  }

  // A complete frame arrived: remembered, and shown when its window is the chosen one.
  // Returns false for a window beyond the limit, whose frames are dropped.
  take(frame) {
    if (!takesWindow(this.ids, frame.windowId)) return false;
    this.newest.set(frame.windowId, frame);
    if (!this.ids.includes(frame.windowId)) {
      this.ids.push(frame.windowId);
      if (this.current === null) this.current = frame.windowId;
      this.render();
    }
    if (frame.windowId === this.current) this.onShow(frame);
    return true;
  }

  choose(id) {
    if (id === this.current || !this.ids.includes(id)) return;
    this.current = id;
    this.onSwitch();
    this.render();
    const frame = this.newest.get(id);
    if (frame) this.onShow(frame);
  }

  // A new session shows new windows.
  forget() {
    this.newest.clear();
    this.ids = [];
    this.current = null;
    this.render();
  }

  render() {
    this.tabs.hidden = this.ids.length < 2;
    this.tabs.replaceChildren(...this.ids.map((id, i) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'tab';
      button.dataset.windowId = id;
      button.textContent = `Window ${i + 1}`;
      button.setAttribute('aria-pressed', String(id === this.current));
      button.addEventListener('click', () => this.choose(id));
      return button;
    }));
  }
}
