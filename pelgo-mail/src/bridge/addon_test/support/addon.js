// Loads the add-on's background script into a fresh context with a fake
// Thunderbird: every browser call is recorded and answered by the case's
// own functions, ports and timers are driven by the test.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");
const { webcrypto } = require("node:crypto");

const ADDON = path.join(__dirname, "..", "..", "addon");
const SCRIPT = fs.readFileSync(path.join(ADDON, "background.js"), "utf8");
const MANIFEST = JSON.parse(fs.readFileSync(path.join(ADDON, "manifest.json"), "utf8"));

const FUNCTIONS = [
  "runtime.connectNative",
  "runtime.getBrowserInfo",
  "runtime.getManifest",
  "accounts.list",
  "folders.query",
  "messages.list",
  "messages.continueList",
  "messages.getRaw",
  "messages.update",
  "messages.move",
  "messages.archive",
  "messages.delete",
  "messages.listTags",
  "messages.tags.list",
  "messages.tags.create",
  "messages.saveMessage",
  "messages.sendMessage",
  "compose.beginNew",
  "compose.beginReply",
  "compose.addAttachment",
  "compose.saveMessage",
  "compose.sendMessage",
  "tabs.remove",
];
// Thunderbird 128 has neither.
const ABSENT_BY_DEFAULT = ["messages.saveMessage", "messages.sendMessage"];
const EVENTS = [
  "messages.onNewMailReceived",
  "messages.onUpdated",
  "messages.onMoved",
  "messages.onDeleted",
  "messages.tags.onCreated",
];

class FakePort {
  constructor() {
    this.posted = [];
    this.messageListeners = [];
    this.disconnectListeners = [];
    this.onMessage = { addListener: (f) => this.messageListeners.push(f) };
    this.onDisconnect = { addListener: (f) => this.disconnectListeners.push(f) };
  }
  // As native messaging does: the message travels as JSON.
  postMessage(message) {
    this.posted.push(JSON.parse(JSON.stringify(message)));
  }
  deliver(message) {
    for (const f of this.messageListeners) f(message);
  }
  disconnect() {
    for (const f of this.disconnectListeners) f(this);
  }
}

function place(root, dotted, value) {
  const names = dotted.split(".");
  let node = root;
  for (const name of names.slice(0, -1)) node = node[name] || (node[name] = {});
  node[names[names.length - 1]] = value;
}

// A promise with its resolve and reject at hand.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

// Lets every pending promise chain of the script run to its end.
async function settle() {
  for (let i = 0; i < 20; i++) await new Promise((done) => setImmediate(done));
}

// `impl` answers calls by name ("messages.list": (...args) => value);
// `present` adds functions absent by default, `absent` removes others.
function loadAddon({ impl = {}, present = [], absent = [], random = null } = {}) {
  const calls = [];
  const ports = [];
  const timers = [];
  const listeners = {};
  const randomDraws = [];
  const defaults = {
    "runtime.connectNative": () => {
      const port = new FakePort();
      ports.push(port);
      return port;
    },
    "runtime.getManifest": () => MANIFEST,
    "runtime.getBrowserInfo": async () => ({ name: "Thunderbird", version: "128.5.0esr" }),
    "messages.tags.list": async () => [],
    "messages.listTags": async () => [],
  };
  const browser = {};
  const missing = new Set([...ABSENT_BY_DEFAULT.filter((name) => !present.includes(name)), ...absent]);
  for (const name of FUNCTIONS) {
    if (missing.has(name)) continue;
    place(browser, name, (...args) => {
      calls.push({ name, args });
      const f = impl[name] || defaults[name];
      return f ? f(...args) : Promise.resolve(undefined);
    });
  }
  for (const name of EVENTS) {
    if (missing.has(name)) continue;
    listeners[name] = [];
    place(browser, name, { addListener: (f) => listeners[name].push(f) });
  }
  const crypto = {
    getRandomValues(array) {
      if (random === null) webcrypto.getRandomValues(array);
      else array[0] = random;
      randomDraws.push(array[0]);
      return array;
    },
  };
  const context = {
    browser,
    crypto,
    setTimeout: (fn, ms) => timers.push({ fn, ms }),
    btoa,
    atob,
    File,
    console,
  };
  vm.runInNewContext(SCRIPT, context, { filename: "background.js" });

  const addon = {
    calls,
    ports,
    timers,
    randomDraws,
    get port() {
      return ports[ports.length - 1];
    },
    callsOf: (name) => calls.filter((call) => call.name === name).map((call) => call.args),
    // The arguments as plain data (files left out), for deep comparison.
    dataOf: (name) => JSON.parse(JSON.stringify(addon.callsOf(name))),
    fire: (name, ...args) => listeners[name].forEach((f) => f(...args)),
    // Runs the oldest pending timer; answers its delay.
    runTimer() {
      const timer = timers.shift();
      timer.fn();
      return timer.ms;
    },
    // Sends one request on the current port and answers what came back
    // for its id.
    async ask(method, params, id = Math.random()) {
      const port = addon.port;
      const message = { id, method };
      if (params !== undefined) message.params = params;
      port.deliver(message);
      await settle();
      const answers = port.posted.filter((posted) => posted.id === id);
      if (answers.length !== 1) throw new Error(`${answers.length} answers to ${method}`);
      return answers[0];
    },
  };
  return addon;
}

module.exports = { loadAddon, deferred, settle, FakePort, MANIFEST, ADDON };
