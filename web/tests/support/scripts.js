// Loads the page's classic scripts the way the page does: every file runs
// in one shared global, so a script sees the globals of those before it.
// Either a bare global (vm) or a jsdom window where a script needs a DOM.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");
const { JSDOM } = require("jsdom");

const WEB = path.resolve(__dirname, "..", "..");

// Scripts the program carries from elsewhere, by the names the page loads
// them under: the build embeds them from vendor/web beside web/.
const VENDOR = path.resolve(WEB, "..", "vendor", "web");
const VENDORED = new Map(
  Object.entries(JSON.parse(fs.readFileSync(path.join(VENDOR, "embed.json"), "utf8"))).map(([name, file]) => [name, path.join(VENDOR, file)]),
);

// Where a file of the page lies on disk, by its name in the page.
function fileOf(name) {
  return VENDORED.get(name) || path.join(WEB, name);
}

function source(name) {
  return fs.readFileSync(fileOf(name), "utf8");
}

function run(context, names) {
  for (const name of names) {
    new vm.Script(source(name), { filename: fileOf(name) }).runInContext(context);
  }
}

// A fresh global holding `globals`, with window and self naming it as in a
// page, and the page's timers; then the scripts in order.
function loadScripts(names, globals = {}) {
  const context = vm.createContext({
    setTimeout,
    clearTimeout,
    setInterval,
    clearInterval,
    queueMicrotask,
    console,
    ...globals,
  });
  const global = vm.runInContext("globalThis", context);
  if (!("window" in globals)) global.window = global;
  if (!("self" in globals)) global.self = global;
  run(context, names);
  return global;
}

// A jsdom window on `html` (the served index.html when not given), with
// `globals` set before the scripts run.
function loadDom(names, { html, url = "http://127.0.0.1/", globals = {} } = {}) {
  const dom = new JSDOM(html === undefined ? source("index.html") : html, {
    url,
    runScripts: "outside-only",
    pretendToBeVisual: true,
  });
  Object.assign(dom.window, globals);
  run(dom.getInternalVMContext(), names);
  return dom.window;
}

// Values made in another global have that global's prototypes; a JSON
// round trip gives plain values that node's strict comparisons accept.
function plain(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

module.exports = { WEB, VENDORED, fileOf, source, loadScripts, loadDom, plain };
