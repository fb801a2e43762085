// The page's one road to the native side: `shell.core.invoke` for commands,
// `shell.event.listen` for events, `shell.window` for the window itself
// (`shell.process` and `shell.updater` come from the modules run after it).
// Run by the window at document start, in the top frame of the program's own
// pages only. The native side puts a fresh token in place of the marker for
// every load and answers only messages that carry it.
(function () {
  "use strict";
  const token = "@PELGO_LOAD_TOKEN@";
  // The shell's own refusals of a command, "{name}" standing for its name,
  // as the native side words them.
  const refusalForms = "@PELGO_REFUSALS@";
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pelgo;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  function invoke(cmd, args) {
    let text;
    try {
      text = stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(String(error && error.message ? error.message : error));
    }
    return post({ token: token, cmd: String(cmd), args: text }).then(
      (reply) => {
        const answer = parse(reply);
        if (Object.prototype.hasOwnProperty.call(answer, "err")) throw answer.err;
        if (Object.prototype.hasOwnProperty.call(answer, "at")) {
          const large = handed.get(answer.at);
          handed.delete(answer.at);
          if (large === undefined) throw "The answer did not reach the page.";
          if (large.error !== undefined) throw large.error;
          return large.value;
        }
        return answer.ok;
      },
      (error) => {
        throw String(error && error.message ? error.message : error);
      },
    );
  }

  // Large answers arrive on their own, just before the reply that names
  // them; one meant for an earlier load of the page is not taken. The
  // native side may ask for one to be kept in a slot, and tell the next
  // as pieces: texts of its own and [offset, length] parts of the one kept.
  // Each is read as it arrives, while its reply is still on the way: on a
  // busy machine that trip is worth the reading of thousands of rows.
  const handed = new Map(); // id -> {value} or {error}, the text read
  const kept = new Map(); // slot -> [id, JSON text]
  function take(load, id, text, slot, base, pieces) {
    if (load !== token || typeof text !== "string") return false;
    if (text === "") {
      const from = kept.get(slot);
      text = from && from[0] === base ? rebuilt(from[1], pieces) : null;
      if (text === null) return false;
    }
    if (typeof slot === "string" && slot !== "") kept.set(slot, [String(id), text]);
    let read;
    try {
      read = { value: parse(text) };
    } catch (error) {
      read = { error: error };
    }
    handed.set(String(id), read);
    return true;
  }

  const isArray = Array.isArray;
  const isInteger = Number.isInteger;
  function rebuilt(from, pieces) {
    if (typeof pieces !== "string") return null;
    let list;
    try {
      list = parse(pieces);
    } catch (error) {
      return null;
    }
    if (!isArray(list)) return null;
    let text = "";
    for (let i = 0; i < list.length; i += 1) {
      const piece = list[i];
      if (typeof piece === "string") {
        text += piece;
      } else if (isArray(piece) && piece.length === 2 && isInteger(piece[0]) && isInteger(piece[1]) &&
                 piece[0] >= 0 && piece[1] > 0 && piece[0] + piece[1] <= from.length) {
        text += from.slice(piece[0], piece[0] + piece[1]);
      } else {
        return null;
      }
    }
    return text;
  }

  // Whether `error` is the shell's refusal of the command `cmd` (not found,
  // or not allowed), whatever its case and surrounding blanks.
  function refused(cmd, error) {
    if (!Array.isArray(refusalForms)) return false;
    const text = String(error && typeof error === "object" && typeof error.message === "string" ? error.message : error);
    const seen = text.trim().toLowerCase();
    return refusalForms.some((form) => form.replace("{name}", String(cmd)).toLowerCase() === seen);
  }

  const listeners = new Map(); // event name -> Map(id -> handler)
  let nextId = 1;

  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== "function") return Promise.reject("A listener must be a function.");
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    const unlisten = () => {
      const set = listeners.get(name);
      if (set) set.delete(id);
    };
    return Promise.resolve(unlisten);
  }

  // Events arrive in batches (JSON text of [[name, payload], ...]), in the
  // order the native side emitted them.
  function deliver(batch) {
    for (const [name, payload] of parse(batch)) {
      const set = listeners.get(name);
      if (!set) continue;
      for (const [id, handler] of Array.from(set)) {
        try {
          handler({ event: name, id: id, payload: payload });
        } catch (error) {
          setTimeout(() => {
            throw error;
          });
        }
      }
    }
  }

  const call = (name) => (args) => invoke("plugin:window|" + name, args);
  const currentWindow = Object.freeze({
    label: "main",
    minimize: call("minimize"),
    toggleMaximize: call("toggle_maximize"),
    close: call("close"),
    isMaximized: call("is_maximized"),
    isFocused: call("is_focused"),
    startDragging: call("start_dragging"),
    startResizeDragging: (direction) => invoke("plugin:window|start_resize_dragging", { value: direction }),
    setBackgroundColor: (color) => invoke("plugin:window|set_background_color", { value: color }),
    setTitle: (title) => invoke("plugin:window|set_title", { value: title }),
    onResized: (handler) => listen("shell://resized", handler),
    onFocusChanged: (handler) => listen("shell://focus", handler),
  });

  // The process and updater modules add their parts after this one, so the
  // object stays open to new members; none can be replaced.
  const api = {};
  Object.defineProperties(api, {
    core: { value: Object.freeze({ invoke: invoke, refused: refused }), enumerable: true },
    event: { value: Object.freeze({ listen: listen }), enumerable: true },
    window: { value: Object.freeze({ getCurrent: () => currentWindow, getCurrentWindow: () => currentWindow }), enumerable: true },
  });
  Object.defineProperty(window, "__pelgoShellDeliver", { value: deliver });
  Object.defineProperty(window, "__pelgoShellAnswer", { value: take });
  Object.defineProperty(window, "shell", { value: api, enumerable: true });
})();
