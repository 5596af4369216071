// The pages' interface to the window shell. Pages import this module and nothing else of the
// shell.
//
// The shell injects, before any page script runs, an object `window.__TERVO_IPC__`:
//   label                      the calling window's label ("widget", "setup", "settings")
//   invoke(command, args)      calls one of the program's commands; resolves with the answer
//                              (a parsed JSON value), rejects with the error text
//   shell(command, args)       calls one of the shell's own commands ("events.listen",
//                              "windows.start_dragging", "app.version", ...) under the access
//                              rules; resolves or rejects the same way
//   listen(event, handler)     subscribes the handler to a named event; resolves with a
//                              function that ends the subscription; the handler receives the
//                              event's payload (a parsed JSON value, null for none)
// The window's move notifications arrive as the event "window:moved" with {x, y} in physical
// pixels, sent only to the window that moved.

function ipc() {
  const bridge = globalThis.__TERVO_IPC__;
  if (!bridge) throw new Error('the window shell is not available');
  return bridge;
}

// Rejections carry the error text itself, whatever shape the transport gave them.
function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// A missing bridge rejects like any other failure, so callers that only .catch() stay safe.
export function invoke(command, args = {}) {
  let call;
  try {
    call = ipc().invoke(command, args);
  } catch (error) {
    return Promise.reject(errorText(error));
  }
  return Promise.resolve(call).catch((error) => Promise.reject(errorText(error)));
}

export function listen(event, handler) {
  return ipc().listen(event, handler);
}

export function getVersion() {
  return ipc().shell('app.version', {});
}

export function currentWindow() {
  const bridge = ipc();
  return {
    label: bridge.label,
    onMoved: (handler) => bridge.listen('window:moved', handler),
    startDragging: () => bridge.shell('windows.start_dragging', {}),
  };
}

// Elements marked with data-drag-region move the window when pressed with the primary button,
// except on buttons, links and form controls inside them.
function startDragFromPress(event) {
  if (event.button !== 0) return;
  const target = event.target instanceof Element ? event.target : null;
  if (!target || !target.closest('[data-drag-region]')) return;
  if (target.closest('button, a, input, select, textarea, [data-no-drag]')) return;
  event.preventDefault();
  currentWindow()
    .startDragging()
    .catch(() => {});
}

if (typeof document !== 'undefined') {
  document.addEventListener('mousedown', startDragFromPress);
}
