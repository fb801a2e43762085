// Debian's Chromium driven by playwright-core, as the page tests need it:
// London time, British English, the fake shell put in before the page's
// scripts, and every policy violation, page error or console error
// failing the test that saw it.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const { isDeepStrictEqual } = require("node:util");
const { chromium } = require("playwright-core");
const { FakeShell, installFakeShell } = require("./fake-shell");

const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";

// Without the networking switches Chromium keeps calling out to hosts this
// machine cannot reach; the sandbox needs user namespaces a root test lacks.
const FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-dev-shm-usage",
];

// `scrollbars`: draw scroll bars as a window does (headless hides them).
async function launch({ scrollbars = false } = {}) {
  if (!fs.existsSync(CHROMIUM)) {
    throw new Error(CHROMIUM + " is missing: scripts/setup installs Debian's chromium");
  }
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    ignoreDefaultArgs: scrollbars ? ["--hide-scrollbars"] : [],
  });
}

// One browser per test file: `const bench = browserBench(); before(bench.start); after(bench.stop);`
function browserBench(options) {
  let browser = null;
  return {
    start: async () => {
      browser = await launch(options);
    },
    stop: async () => {
      if (browser) await browser.close();
    },
    open: (t, options) => open(browser, t, options),
  };
}

// Opens `url` in a fresh context. Options: `shell` (true: a new FakeShell;
// a FakeShell to use; false: no shell, the preview), `clock` (a time for
// Playwright's clock, installed before the page loads), `paused` (the
// clock stands at `clock` until the test moves it, from before the page
// exists, so however long the load takes), `viewport`,
// `init` (a function run before the page's scripts), `wait` ("load").
// Answers {page, shell, problems}; with `t`, the test's end closes the
// context and fails on any problem.
async function open(browser, t, { url, shell = true, clock, paused = false, viewport, init, wait = "load" } = {}) {
  const context = await browser.newContext({
    timezoneId: "Europe/London",
    locale: "en-GB",
    viewport: viewport || { width: 1440, height: 940 },
  });
  // Waits and actions get a minute before they fail: a busy machine can
  // take many times Playwright's 30 s on a load.
  context.setDefaultTimeout(60000);
  // Before any frame exists, so that no time has passed to jump over: a
  // pause set on a live page fails once the page's clock has gone past it.
  if (clock !== undefined) await context.clock.install({ time: clock });
  if (clock !== undefined && paused) await context.clock.pauseAt(clock);
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push("page error: " + (e.stack || e.message)));
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    const where = m.location() && m.location().url;
    problems.push("console error: " + m.text() + (where ? " (" + where + ")" : ""));
  });
  await page.exposeBinding("__benchProblem", (_, text) => problems.push(text));
  await page.addInitScript(() => {
    document.addEventListener(
      "securitypolicyviolation",
      (e) => window.__benchProblem("policy violation: " + e.violatedDirective + " blocked " + e.blockedURI),
      true,
    );
  });
  let fake = null;
  if (shell) {
    fake = shell === true ? new FakeShell() : shell;
    shells.set(page, fake);
    await page.exposeBinding("__benchShellCall", (_, call) => fake.respond(call));
    await page.addInitScript({ content: "(" + installFakeShell.toString() + ")(window, window.__benchShellCall);" });
    fake.emitter = (event, payload) => page.evaluate(([e, p]) => window.__benchShell.emit(e, p), [event, payload]);
  }
  if (init) await page.addInitScript(init);
  if (t) {
    t.after(async () => {
      await context.close();
      assert.deepEqual(problems, [], "the page reported problems");
    });
  }
  if (url) await page.goto(url, { waitUntil: wait });
  return {
    page,
    shell: fake,
    problems,
    // The end of every browser test: nothing went wrong in the page.
    assertClean() {
      assert.deepEqual(problems, [], "the page reported problems");
    },
  };
}

// The fake shell behind each page opened here.
const shells = new WeakMap();

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Asks `check()` (sync or async) again until it answers true, for at most
// `limit` ms; then fails saying what was awaited. Polls from node, so the
// page's stopped clock does not hold it.
async function waitUntil(check, what, limit = 60000) {
  const end = Date.now() + limit;
  while (!(await check())) {
    if (Date.now() > end) assert.fail("waited " + limit + " ms for " + what);
    await pause(20);
  }
}

// Waits in the page until `fn(arg)` answers a truthy value, for at most
// `limit` ms; then fails saying what was awaited, where the engine would
// say only that its time ran out.
async function pageShows(page, what, fn, arg, limit = 60000) {
  try {
    return await page.waitForFunction(fn, arg, { timeout: limit });
  } catch (e) {
    if (e && e.name === "TimeoutError") assert.fail("waited " + limit + " ms for " + what);
    throw e;
  }
}

// The window's controller has run: its test hooks are there.
const controllerShown = (page) => pageShows(page, "the window's controller to start", () => window.PelgoMailTest);

// Reads `read()` again until it deep-equals `expected`, for at most
// `limit` ms; then fails with the last reading and what was awaited.
async function until(read, expected, what, limit = 60000) {
  const end = Date.now() + limit;
  for (;;) {
    const got = await read();
    if (isDeepStrictEqual(got, expected)) return got;
    if (Date.now() > end) assert.deepEqual(got, expected, "waited " + limit + " ms for " + what);
    await pause(20);
  }
}

// Lets the page finish what it is on: `ms` of the page's own time pass (for
// its timers; 0 under a stopped clock), then every call it made to the
// shell, but those the test holds, has been answered and taken in.
async function settle(page, ms = 20, limit = 60000) {
  if (ms > 0) await page.evaluate((wait) => new Promise((resolve) => setTimeout(resolve, wait)), ms);
  const fake = shells.get(page);
  const end = Date.now() + limit;
  for (;;) {
    const open = await page.evaluate(() => (window.__benchShell ? window.__benchShell.waiting() : {}));
    const held = fake ? fake.heldCounts() : {};
    const left = Object.keys(open).filter((command) => open[command] > (held[command] || 0));
    if (!left.length) return;
    if (Date.now() > end) assert.fail("waited " + limit + " ms for the page to take in its answers to " + left.join(", "));
    await pause(10);
  }
}

// Holds a live page's clock a little ahead of its own time. The time read
// can be overtaken before the pause arrives on a busy machine; then it is
// read again.
async function pauseSoon(page, ahead = 1000) {
  for (let attempt = 1; ; attempt++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + ahead);
      return;
    } catch (e) {
      if (attempt >= 5 || !/fast-forward to the past/.test(String(e && e.message))) throw e;
    }
  }
}

module.exports = { CHROMIUM, FLAGS, launch, browserBench, controllerShown, pageShows, pauseSoon, settle, until, waitUntil };
