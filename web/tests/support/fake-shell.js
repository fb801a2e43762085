// A stand-in for the web-view shell's page-side object, with the same
// contract: shell.core.invoke(name, args) resolves the answer or rejects
// with the plain sentence, and shell.event.listen(name, handler) resolves
// to an unlisten function and calls the handler with {event, id, payload}.
// The test decides every answer through a FakeShell controller; the page
// part is the same code in node and in Chromium.
"use strict";

// Runs inside the page (stringified for Chromium, so it closes over
// nothing). `respond(call)` answers {ok, value} for a recorded call.
function installFakeShell(global, respond) {
  const listeners = new Map();
  let nextId = 1;
  // The calls whose answer the page has not yet taken in, by command: a
  // call counts until a task after its answer, when every handler the
  // answer ran (and what they awaited in turn) has had its turn.
  const open = new Map();
  const later = (fn) => {
    if (typeof MessageChannel !== "function") return setTimeout(fn, 0);
    // Not a timer: a test's stopped clock does not hold it.
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      fn();
    };
    channel.port2.postMessage(null);
  };
  const invoke = (command, args) => {
    // What the real shell sends is JSON: an undefined value drops its key.
    const sent = args === undefined ? undefined : JSON.parse(JSON.stringify(args));
    open.set(command, (open.get(command) || 0) + 1);
    const answered = Promise.resolve(respond({ command, args: sent })).then((reply) =>
      reply.ok ? reply.value : Promise.reject(reply.value),
    );
    const taken = () =>
      later(() => {
        const left = open.get(command) - 1;
        if (left) open.set(command, left);
        else open.delete(command);
      });
    answered.then(taken, taken);
    return answered;
  };
  const listen = (event, handler) => {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => {
      const set = listeners.get(event);
      if (set) set.delete(id);
    });
  };
  const emit = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return 0;
    for (const [id, handler] of [...set]) handler({ event, id, payload });
    return set.size;
  };
  // The current window as the real shell gives it: each call a command of
  // the window plugin, its events those the native side emits.
  const call = (name) => (args) => invoke("plugin:window|" + name, args);
  const currentWindow = {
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
  };
  const windowPart = { getCurrent: () => currentWindow, getCurrentWindow: () => currentWindow };
  // The program's shell words its refusals of a command so; it matches
  // them whatever their case and surrounding blanks.
  const refusalForms = ["Command {name} not found", "Command {name} not allowed by ACL"];
  const refused = (cmd, error) => {
    const text = String(error && typeof error === "object" && typeof error.message === "string" ? error.message : error);
    return refusalForms.some((form) => form.replace("{name}", String(cmd)).toLowerCase() === text.trim().toLowerCase());
  };
  global.shell = { core: { invoke, refused }, event: { listen }, window: windowPart };
  const waiting = () => Object.fromEntries(open);
  Object.defineProperty(global, "__benchShell", { value: { emit, waiting }, enumerable: false });
}

// The test's side: records each call and answers it by the rules given.
class FakeShell {
  constructor() {
    this.calls = [];
    this.rules = new Map();
    this.pending = [];
    this.waiters = [];
    this.emitter = null;
  }

  // valueOrFn: a value, or fn(args, call) giving a value or a promise; a
  // throw or a rejected promise rejects the call with that value.
  answer(command, valueOrFn) {
    this.rules.set(command, { kind: "answer", valueOrFn });
    return this;
  }

  reject(command, value) {
    this.rules.set(command, { kind: "reject", value });
    return this;
  }

  // Calls of `command` wait until the test settles them, in any order.
  hold(command) {
    this.rules.set(command, { kind: "hold" });
    return this;
  }

  // How many calls of each command are held, still waiting for the test.
  heldCounts() {
    const counts = {};
    for (const p of this.pending) counts[p.command] = (counts[p.command] || 0) + 1;
    return counts;
  }

  // The held calls of `command` still waiting, each {args, answer(v), fail(v)}.
  held(command) {
    return this.pending.filter((p) => p.command === command);
  }

  // Resolves once `command` has been called `count` times in all; fails
  // after `limit` ms of real time saying what it waited for.
  waitForCall(command, count = 1, limit = 60000) {
    const done = () => this.calls.filter((c) => c.command === command).length >= count;
    if (done()) return Promise.resolve(this.callsOf(command));
    return new Promise((resolve, reject) => {
      const waiter = { done, resolve: () => (clearTimeout(timer), resolve(this.callsOf(command))) };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        const made = this.callsOf(command).length;
        reject(new Error("waited " + limit + " ms for call " + count + " of " + command + "; " + made + " made"));
      }, limit);
      this.waiters.push(waiter);
    });
  }

  callsOf(command) {
    return this.calls.filter((c) => c.command === command);
  }

  // Delivers an event to the page's listeners; answers how many there were.
  emit(event, payload) {
    return this.emitter(event, payload);
  }

  // The page object for a script run in node (loadScripts' `shell`).
  pageObject() {
    const holder = {};
    installFakeShell(holder, (call) => this.respond(call));
    this.emitter = holder.__benchShell.emit;
    return holder.shell;
  }

  respond(call) {
    const recorded = { command: call.command, args: call.args };
    this.calls.push(recorded);
    for (const w of [...this.waiters]) {
      if (w.done()) {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        w.resolve();
      }
    }
    const rule = this.rules.get(call.command);
    const json = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
    const failure = (value) => ({ ok: false, value: value instanceof Error ? value.message : json(value) });
    if (!rule) return Promise.resolve(failure("Command " + call.command + " not found"));
    if (rule.kind === "reject") return Promise.resolve(failure(rule.value));
    if (rule.kind === "hold") {
      return new Promise((resolve) => {
        const entry = {
          command: call.command,
          args: call.args,
          answer: (value) => settle({ ok: true, value: json(value) }),
          fail: (value) => settle(failure(value)),
        };
        const settle = (reply) => {
          this.pending.splice(this.pending.indexOf(entry), 1);
          resolve(reply);
        };
        this.pending.push(entry);
      });
    }
    return new Promise((resolve) => {
      const { valueOrFn } = rule;
      resolve(typeof valueOrFn === "function" ? valueOrFn(call.args, recorded) : valueOrFn);
    }).then(
      (value) => ({ ok: true, value: json(value) }),
      (error) => failure(error),
    );
  }
}

module.exports = { installFakeShell, FakeShell };
