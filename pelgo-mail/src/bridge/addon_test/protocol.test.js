"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { loadAddon, deferred, settle, FakePort } = require("./support/addon.js");

const UNKNOWN = "PelgoMail asked for something this add-on does not do: ";

test("answers echo the id and may leave out of order", async () => {
  const slow = deferred();
  const addon = loadAddon({
    impl: { "messages.getRaw": (id) => (id === 1 ? slow.promise : Promise.resolve("two")) },
  });
  addon.port.deliver({ id: "first", method: "raw", params: { id: 1 } });
  addon.port.deliver({ id: { n: 2 }, method: "raw", params: { id: 2 } });
  await settle();
  assert.deepEqual(addon.port.posted, [{ id: { n: 2 }, result: { data: "dHdv" } }]);
  slow.resolve("one");
  await settle();
  assert.deepEqual(addon.port.posted[1], { id: "first", result: { data: "b25l" } });
});

test("a request without params runs its method with an empty object", async () => {
  const addon = loadAddon({ impl: { "messages.list": async () => ({ messages: [] }) } });
  assert.deepEqual(await addon.ask("list", undefined, 7), { id: 7, result: [] });
  assert.deepEqual(await addon.ask("update", undefined, 8), { id: 8, result: true });
  assert.deepEqual(addon.callsOf("messages.update"), []);
});

test("unknown methods, Object's own members among them, answer an error naming them", async () => {
  const addon = loadAddon();
  for (const method of ["nope", "constructor", "toString", "__proto__", "hasOwnProperty", "valueOf"]) {
    assert.deepEqual(await addon.ask(method, {}, method), { id: method, error: UNKNOWN + method });
  }
  addon.port.deliver(null);
  addon.port.deliver({ id: 3 });
  await settle();
  assert.deepEqual(addon.port.posted.slice(-2), [{ error: UNKNOWN + "undefined" }, { id: 3, error: UNKNOWN + "undefined" }]);
});

test("a failure inside a method is that request's error, and the add-on goes on", async () => {
  let fail = true;
  const addon = loadAddon({
    impl: {
      "messages.archive": async () => {
        if (fail) throw new Error("Folder not found: archive");
      },
      "messages.move": async () => {
        throw "plain text";
      },
    },
  });
  assert.deepEqual(await addon.ask("archive", { ids: [1] }, 1), { id: 1, error: "Folder not found: archive" });
  assert.deepEqual(await addon.ask("move", { ids: [1], folderId: "f" }, 2), { id: 2, error: "plain text" });
  fail = false;
  assert.deepEqual(await addon.ask("archive", { ids: [1] }, 3), { id: 3, result: true });
});

test("an answer ready without a port is dropped; after a reconnection it goes to the new port", async () => {
  const first = deferred();
  const second = deferred();
  const pending = [first, second];
  const addon = loadAddon({ impl: { "messages.getRaw": () => pending.shift().promise } });
  const old = addon.port;
  old.deliver({ id: 1, method: "raw", params: { id: 1 } });
  old.deliver({ id: 2, method: "raw", params: { id: 2 } });
  await settle();
  old.disconnect();
  first.resolve("x");
  await settle();
  assert.equal(addon.runTimer(), 5000);
  const fresh = addon.port;
  assert.notEqual(fresh, old);
  second.resolve("y");
  await settle();
  assert.deepEqual(old.posted, []);
  assert.deepEqual(fresh.posted, [{ id: 2, result: { data: "eQ==" } }]);
});

test("events go out only while connected", async () => {
  const addon = loadAddon();
  const port = addon.port;
  addon.fire("messages.onMoved", {}, {});
  port.disconnect();
  addon.fire("messages.onDeleted", {});
  addon.fire("messages.onNewMailReceived", { id: "f1" }, {});
  assert.deepEqual(port.posted, [{ event: "changed", data: { why: "moved" } }]);
  addon.runTimer();
  addon.fire("messages.onDeleted", {});
  assert.deepEqual(addon.port.posted, [{ event: "changed", data: { why: "deleted" } }]);
});

test("changes Thunderbird sees are sent as changed events", () => {
  const addon = loadAddon();
  addon.fire("messages.onNewMailReceived", { id: "acct1://INBOX", name: "Inbox" }, { messages: [] });
  addon.fire("messages.onUpdated", { id: 4, folder: { id: "acct1://Sent" } }, { read: true });
  addon.fire("messages.onUpdated", { id: 5 }, { flagged: true });
  addon.fire("messages.onMoved", { messages: [] }, { messages: [] });
  addon.fire("messages.onDeleted", { messages: [] });
  assert.deepEqual(addon.port.posted, [
    { event: "changed", data: { folderId: "acct1://INBOX", why: "new" } },
    { event: "changed", data: { folderId: "acct1://Sent", why: "updated" } },
    { event: "changed", data: { why: "updated" } },
    { event: "changed", data: { why: "moved" } },
    { event: "changed", data: { why: "deleted" } },
  ]);
});

test("while connectNative fails outright the attempts slow to every 30 seconds", () => {
  const addon = loadAddon({
    impl: {
      "runtime.connectNative": () => {
        throw new Error("No such native application com.pelgoworks.mail");
      },
    },
  });
  assert.deepEqual(addon.callsOf("runtime.connectNative"), [["com.pelgoworks.mail"]]);
  const delays = [];
  for (let i = 0; i < 8; i++) delays.push(addon.runTimer());
  assert.deepEqual(delays, [5000, 10000, 15000, 20000, 25000, 30000, 30000, 30000]);
  assert.equal(addon.timers.length, 1);
});

test("a port lost right after it was made is tried again after 5 seconds", () => {
  let refuse = 3;
  const addon = loadAddon({
    impl: {
      "runtime.connectNative": () => {
        if (refuse-- > 0) throw new Error("refused");
        const port = new FakePort();
        addon.ports.push(port);
        return port;
      },
    },
  });
  assert.deepEqual([addon.runTimer(), addon.runTimer(), addon.runTimer()], [5000, 10000, 15000]);
  assert.equal(addon.ports.length, 1);
  assert.equal(addon.timers.length, 0);
  for (let i = 0; i < 3; i++) {
    addon.port.disconnect();
    assert.equal(addon.runTimer(), 5000);
  }
  assert.equal(addon.ports.length, 4);
});

test("the session number is drawn from the random source at each load", async () => {
  const one = loadAddon({ random: 4000000000 });
  const two = loadAddon({ random: 17 });
  assert.deepEqual(one.randomDraws, [4000000000]);
  const hello = await one.ask("hello", {}, 1);
  assert.deepEqual(hello, { id: 1, result: { addon: "0.1.0", thunderbird: "128.5.0esr", session: 4000000000 } });
  assert.equal((await two.ask("hello", {}, 1)).result.session, 17);
  const drawn = [loadAddon().randomDraws[0], loadAddon().randomDraws[0]];
  assert.notEqual(drawn[0], drawn[1]);
});
