// The shared windows seen so far, which one is on the stage, and the one-click tabs to switch. Each
// window's picture is kept (pictures.mjs), so a switch shows one at once instead of waiting for the next.

// A host shares a handful of windows; a stream naming more is faulty, and a tab per id would flood the bar.
export const MAX_WINDOWS = 16;

// Whether a frame of window `id` is taken, given the windows already seen.
export const takesWindow = (ids, id) => ids.includes(id) || ids.length < MAX_WINDOWS;

export class WindowChooser {
  // onSwitch(id): the stage changes to window `id`.
  constructor(tabs, { onSwitch }) {
    Object.assign(this, { tabs, onSwitch });
    this.ids = [];
    this.current = null;
  }

  // An update of window `id` arrived: the window gets a tab (the first one goes on the stage).
  // Returns false for a window beyond the limit, whose updates are dropped.
  take(id) {
    if (!takesWindow(this.ids, id)) return false;
    if (!this.ids.includes(id)) {
      this.ids.push(id);
      if (this.current === null) this.current = id;
      this.render();
    }
    return true;
  }

  choose(id) {
    if (id === this.current || !this.ids.includes(id)) return;
    this.current = id;
    this.render();
    this.onSwitch(id);
  }

  // A new session shows new windows.
  forget() {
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
