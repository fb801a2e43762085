// The bench itself: the server, the fake shell in node and in Chromium.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { before, after } = test;
const { serveWeb, serveTracker, POLICY } = require("./support/server");
const { browserBench, waitUntil } = require("./support/browser");
const { FakeShell } = require("./support/fake-shell");

const bench = browserBench();

let web;
let tracker;
before(async () => {
  await bench.start();
  tracker = await serveTracker();
  web = await serveWeb({
    pages: {
      "/bench.html": '<!doctype html><title>b</title><img id="pic" alt=""><script src="bench.js"></script>',
      "/bench.js": "window.ready = true;",
      "/inline.html": "<!doctype html><title>i</title><script>window.inline = true;</script>",
    },
    standIns: ["shell/not-yet.js"],
  });
});
after(async () => {
  await bench.stop();
  await web.close();
  await tracker.close();
});

test("the server: policy on pages only, 404 for what is missing, stand-ins empty", async () => {
  const page = await fetch(web.url + "/bench.html");
  assert.equal(page.headers.get("content-security-policy"), POLICY);
  const script = await fetch(web.url + "/bench.js");
  assert.equal(script.headers.get("content-security-policy"), null);
  assert.equal((await fetch(web.url + "/no-such.js")).status, 404);
  assert.equal((await fetch(web.url + "/tests/bench.test.js")).status, 404);
  assert.equal((await fetch(web.url + "/%2e%2e/README.md")).status, 404);
  const standIn = await fetch(web.url + "/shell/not-yet.js");
  assert.equal(standIn.status, 200);
  assert.equal(await standIn.text(), "");
});

test("the fake shell in node: recorded as JSON, answered, refused, held", async () => {
  const fake = new FakeShell().answer("echo", (args) => args).reject("no", "Plain sentence.").hold("slow");
  const shell = fake.pageObject();
  assert.deepEqual(await shell.core.invoke("echo", { a: 1, gone: undefined }), { a: 1 });
  assert.deepEqual(fake.calls[0], { command: "echo", args: { a: 1 } });
  await assert.rejects(shell.core.invoke("no", {}), (e) => e === "Plain sentence.");
  await assert.rejects(shell.core.invoke("other", {}), (e) => e === "Command other not found");

  const first = shell.core.invoke("slow", { n: 1 });
  const second = shell.core.invoke("slow", { n: 2 });
  await fake.waitForCall("slow", 2);
  const [a, b] = fake.held("slow");
  b.answer("two");
  a.fail("one failed");
  assert.equal(await second, "two");
  await assert.rejects(first, (e) => e === "one failed");
  assert.equal(fake.held("slow").length, 0);

  const seen = [];
  const stop = await shell.event.listen("mail://changed", (e) => seen.push(e));
  fake.emit("mail://changed", { ids: ["x"] });
  stop();
  fake.emit("mail://changed", {});
  assert.deepEqual(seen, [{ event: "mail://changed", id: 1, payload: { ids: ["x"] } }]);
});

test("the fake shell in Chromium, and the page's zone and language", async (t) => {
  const { page, shell } = await bench.open(t, { url: web.url + "/bench.html", clock: Date.UTC(2026, 6, 1, 9, 0) });
  shell.answer("mail_state", { accounts: [] }).hold("mail_list");
  assert.equal(await page.evaluate(() => window.ready), true);
  const answer = await page.evaluate(() => shell.core.invoke("mail_state", { gone: undefined, n: 1 }));
  assert.deepEqual(answer, { accounts: [] });
  assert.deepEqual(shell.calls[0], { command: "mail_state", args: { n: 1 } });

  await page.evaluate(() => {
    window.lists = [];
    for (const n of [1, 2]) shell.core.invoke("mail_list", { n }).then((v) => window.lists.push(v));
  });
  await shell.waitForCall("mail_list", 2);
  shell.held("mail_list")[1].answer("second");
  shell.held("mail_list")[0].answer("first");
  await page.waitForFunction(() => window.lists.length === 2);
  assert.deepEqual(await page.evaluate(() => window.lists), ["second", "first"]);

  await page.evaluate(() => shell.event.listen("mail://changed", (e) => (window.changed = e)));
  await shell.emit("mail://changed", { accounts: true });
  assert.deepEqual(await page.evaluate(() => window.changed), { event: "mail://changed", id: 1, payload: { accounts: true } });

  const local = await page.evaluate(() => [new Date().getHours(), new Date(0).toLocaleDateString(), navigator.language]);
  assert.deepEqual(local, [10, "01/01/1970", "en-GB"]);

  await page.evaluate((src) => (document.getElementById("pic").src = src), tracker.url + "/pixel");
  await page.waitForFunction(() => document.getElementById("pic").complete);
  assert.deepEqual(tracker.hits, ["/pixel"]);
});

test("a policy violation, a page error and a console error are each caught", async () => {
  const inline = await bench.open(null, { url: web.url + "/inline.html", shell: false });
  await waitUntil(() => inline.problems.some((p) => p.startsWith("policy violation: script-src")), "the violation");
  assert.equal(await inline.page.evaluate(() => window.inline), undefined);
  await inline.page.context().close();

  const other = await bench.open(null, { url: web.url + "/bench.html", shell: false });
  assert.equal(await other.page.evaluate(() => typeof window.shell), "undefined");
  await other.page.evaluate(() => {
    console.error("said so");
    setTimeout(() => {
      throw new Error("thrown");
    });
  });
  await waitUntil(() => other.problems.some((p) => p.startsWith("console error: said so")), "the console error");
  await waitUntil(() => other.problems.some((p) => p.startsWith("page error: Error: thrown")), "the page error");
  await other.page.context().close();
});
