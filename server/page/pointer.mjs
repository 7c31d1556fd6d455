// Pointer and wheel input as the host takes it. Positions are in the shared window's points,
// relative to its top-left corner (the host adds the window's screen origin itself), so canvas
// positions are scaled from the canvas's displayed size to the frame's size.

export const canControl = (level) => level === 'mix_control' || level === 'interact';

// The picture's size on screen in CSS pixels: 'fit' fills the box keeping the aspect ratio; 'actual'
// gives every window pixel one device pixel, and the stage scrolls.
export function stageSize(mode, frameWidth, frameHeight, boxWidth, boxHeight, devicePixelRatio = 1) {
  if (!(frameWidth > 0 && frameHeight > 0)) return null;
  if (mode === 'actual') {
    const ratio = devicePixelRatio > 0 ? devicePixelRatio : 1;
    return { width: frameWidth / ratio, height: frameHeight / ratio };
  }
  if (!(boxWidth > 0 && boxHeight > 0)) return null;
  const scale = Math.min(boxWidth / frameWidth, boxHeight / frameHeight);
  return { width: frameWidth * scale, height: frameHeight * scale };
}

export function toWindowPoint(offsetX, offsetY, shownWidth, shownHeight, frameWidth, frameHeight) {
  if (!(shownWidth > 0 && shownHeight > 0 && frameWidth > 0 && frameHeight > 0)) return null;
  return { x: (offsetX * frameWidth) / shownWidth, y: (offsetY * frameHeight) / shownHeight };
}

// The shown window's id as pointer events carry it ("window_id", a JSON number), so the host places the
// point in that window; omitted when there is none or it cannot be written exactly, and the host then
// takes its first window.
export function wireWindowId(id) {
  if (id === null || id === undefined || id === '') return undefined;
  const n = Number(id);
  return Number.isSafeInteger(n) && n >= 0 ? n : undefined;
}

// A window point aimed at a window.
export function aimed(point, id) {
  const window = wireWindowId(id);
  return point && window !== undefined ? { ...point, window_id: window } : point;
}

const BUTTONS = ['left', 'middle', 'right'];
// MouseEvent.button → the wire spelling, or null for back/forward buttons.
export const buttonName = (button) => BUTTONS[button] ?? null;

// The host scrolls whole lines (dy truncated); keep the remainder so slow trackpad scrolling still
// adds up to lines. deltaMode: 0 pixels, 1 lines, 2 pages.
const PIXELS_PER_LINE = 40;
const LINES_PER_PAGE = 10;
export function wheelLines(remainder, deltaY, deltaMode) {
  const scale = deltaMode === 1 ? 1 : deltaMode === 2 ? LINES_PER_PAGE : 1 / PIXELS_PER_LINE;
  const total = remainder + deltaY * scale;
  const lines = Math.trunc(total) || 0; // never -0
  return { lines, remainder: total - lines };
}
