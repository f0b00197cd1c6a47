// Window control for the program's own pages: import it as a module from "/_shell/window.js".
// Elements whose CSS custom property --dovrel-drag is "drag" move the window when dragged and
// toggle maximise on a double click; "no-drag" takes an element (and what it holds) out again.
// Served after the web channel's client, whose QWebChannel it uses.
const transport = globalThis.qt && globalThis.qt.webChannelTransport;
const control = transport
  ? new Promise((resolve) => {
      new QWebChannel(transport, (channel) => resolve(channel.objects.dovrelWindow));
    })
  : null;

function call(name, ...args) {
  if (!control) return Promise.resolve(false);
  return control.then((c) => {
    c[name](...args);
    return true;
  });
}

export const minimise = () => call('minimise');
export const toggleMaximise = () => call('toggleMaximise');
export const hide = () => call('hide');
// Closing asks the program, which hides the window and keeps running.
export const close = () => call('close');
export const startMove = () => call('startMove');
// edge: "n-resize", "ne-resize", "e-resize", "se-resize", "s-resize", "sw-resize", "w-resize",
// "nw-resize".
export const startResize = (edge) => call('startResize', String(edge));

export function isDragRegion(el) {
  if (!el || el.nodeType !== 1) return false;
  return getComputedStyle(el).getPropertyValue('--dovrel-drag').trim() === 'drag';
}

if (typeof document !== 'undefined' && typeof addEventListener === 'function') {
  // The move starts once the pressed pointer has travelled a few pixels, so that a double click
  // still reaches the page.
  let press = null;
  addEventListener('mousedown', (e) => {
    press = e.button === 0 && isDragRegion(e.target) ? { x: e.screenX, y: e.screenY } : null;
  }, true);
  addEventListener('mousemove', (e) => {
    if (!press) return;
    if (!(e.buttons & 1)) {
      press = null;
      return;
    }
    if (Math.abs(e.screenX - press.x) + Math.abs(e.screenY - press.y) >= 3) {
      press = null;
      startMove();
    }
  }, true);
  addEventListener('mouseup', () => {
    press = null;
  }, true);
  addEventListener('dblclick', (e) => {
    if (e.button === 0 && isDragRegion(e.target)) toggleMaximise();
  }, true);
}

// The same operations as one object, under both spellings pages use.
export const win = {
  hide,
  close,
  minimise,
  minimize: minimise,
  toggleMaximise,
  toggleMaximize: toggleMaximise,
  startMove,
  startResize,
};
