"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { loadAddon } = require("./support/addon.js");

const DAY = 86400000;
const SORTED = { sortType: "date", sortOrder: "descending", messagesPerPage: 200 };

// A folder of `count` messages, message i dated i days after the epoch,
// handed out in pages of `size` in the given order.
function pagedFolder(order, size) {
  const pages = [];
  for (let i = 0; i < order.length; i += size) pages.push(order.slice(i, i + size));
  const page = (n) => ({
    id: n + 1 < pages.length ? `page-${n + 1}` : null,
    messages: (pages[n] || []).map((i) => ({ id: i, date: new Date(i * DAY) })),
  });
  return { first: () => page(0), next: (id) => page(Number(id.slice(5))) };
}

const range = (n) => Array.from({ length: n }, (_, i) => i);

test("list gives the newest 500 by default, reading pages of 200 only until it has enough", async () => {
  const folder = pagedFolder(range(1000).reverse(), 200);
  const addon = loadAddon({
    impl: { "messages.list": async () => folder.first(), "messages.continueList": async (id) => folder.next(id) },
  });
  for (const params of [{ folderId: "f1" }, { folderId: "f1", limit: 0 }]) {
    addon.calls.length = 0;
    const { result } = await addon.ask("list", params);
    assert.equal(result.length, 500);
    assert.deepEqual(result.slice(0, 2).map((h) => h.id), [999, 998]);
    assert.equal(result[499].id, 500);
    assert.deepEqual(addon.dataOf("messages.list"), [["f1", SORTED]]);
    assert.deepEqual(addon.dataOf("messages.continueList"), [["page-1"], ["page-2"]]);
  }
  assert.equal((await addon.ask("list", { folderId: "f1", limit: 3 })).result.length, 3);
});

test("a Thunderbird that cannot sort has the whole folder read and the newest kept", async () => {
  const order = range(450).sort((a, b) => ((a * 7919) % 450) - ((b * 7919) % 450));
  const folder = pagedFolder(order, 100);
  const addon = loadAddon({
    impl: {
      "messages.list": async (id, options) => {
        if (options !== undefined) throw new Error("Type error for parameter folder");
        return folder.first();
      },
      "messages.continueList": async (id) => folder.next(id),
    },
  });
  const { result } = await addon.ask("list", { folderId: "f2", limit: 120 });
  assert.deepEqual(result.map((h) => h.id), range(450).reverse().slice(0, 120));
  assert.deepEqual(addon.dataOf("messages.list"), [["f2", SORTED], ["f2"]]);
  assert.equal(addon.callsOf("messages.continueList").length, 4);
});

test("header records fill in what Thunderbird leaves out and name the tags", async () => {
  const addon = loadAddon({
    impl: {
      "messages.list": async () => ({
        id: null,
        messages: [
          {
            id: 1,
            date: new Date(Date.UTC(2024, 4, 1)),
            author: "Ann <ann@example.com>",
            recipients: ["bob@example.com"],
            ccList: ["cy@example.com"],
            subject: "Plans",
            read: true,
            flagged: false,
            junk: true,
            tags: ["$label1", "gone"],
            headerMessageId: "a@b",
            size: 1234,
          },
          { id: 2 },
        ],
      }),
      "messages.tags.list": async () => [{ key: "$label1", tag: "Important", color: "#FF0000", ordinal: "" }],
    },
  });
  assert.deepEqual((await addon.ask("list", { folderId: "f" })).result, [
    {
      id: 1,
      date: Date.UTC(2024, 4, 1),
      author: "Ann <ann@example.com>",
      recipients: ["bob@example.com"],
      ccList: ["cy@example.com"],
      subject: "Plans",
      read: true,
      flagged: false,
      junk: true,
      tags: ["Important", "gone"],
      headerMessageId: "a@b",
      size: 1234,
    },
    {
      id: 2,
      date: 0,
      author: "",
      recipients: [],
      ccList: [],
      subject: "",
      read: false,
      flagged: false,
      junk: false,
      tags: [],
      headerMessageId: null,
      size: 0,
    },
  ]);
});

test("accounts and folders are given as the client reads them", async () => {
  const addon = loadAddon({
    impl: {
      "accounts.list": async () => [
        { id: "account1", name: "Work", type: "imap", identities: [{ id: "id1", email: "a@b.c", name: "A", x: 1 }], folders: null },
        { id: "account2", name: "Local Folders", type: "none" },
      ],
      "folders.query": async () => [
        { id: "r", name: "Root", path: "/", isRoot: true },
        { id: "i", name: "Inbox", path: "/INBOX", specialUse: ["inbox"] },
        { id: "v", name: "Search", path: "/Search", isVirtual: true },
        { id: "t", name: "Tag", path: "/Tag", isTag: true },
        { id: "u", name: "All Inboxes", path: "/unified", isUnified: true },
        { id: "o", name: "Old", path: "/Old" },
      ],
    },
  });
  assert.deepEqual((await addon.ask("accounts")).result, [
    { id: "account1", name: "Work", type: "imap", identities: [{ id: "id1", email: "a@b.c", name: "A" }] },
    { id: "account2", name: "Local Folders", type: "none", identities: [] },
  ]);
  assert.deepEqual(addon.dataOf("accounts.list"), [[false]]);
  assert.deepEqual((await addon.ask("folders", { accountId: "account1" })).result, [
    { id: "i", name: "Inbox", path: "/INBOX", specialUse: ["inbox"] },
    { id: "o", name: "Old", path: "/Old", specialUse: [] },
  ]);
  assert.deepEqual(addon.dataOf("folders.query"), [[{ accountId: "account1" }]]);
});

test("heads reads the first 16384 bytes of each message, and reports one it cannot read", async () => {
  const big = "\u00ff".repeat(10000) + "\u0001".repeat(10000);
  const addon = loadAddon({
    impl: {
      "messages.getRaw": async (id) => {
        if (id === 2) throw new Error("Message not found: 2.");
        return id === 1 ? big : "short";
      },
    },
  });
  const { result } = await addon.ask("heads", { ids: [1, 2, 3] });
  assert.deepEqual(result[1], { id: 2, error: "Message not found: 2." });
  assert.deepEqual(result[2], { id: 3, data: Buffer.from("short").toString("base64") });
  assert.equal(result[0].id, 1);
  assert.deepEqual(Buffer.from(result[0].data, "base64"), Buffer.from(big.slice(0, 16384), "latin1"));
  assert.deepEqual(addon.dataOf("messages.getRaw")[0], [1, { data_format: "BinaryString" }]);

  const { result: few } = await addon.ask("heads", { ids: [1], bytes: 3 });
  assert.deepEqual(few, [{ id: 1, data: Buffer.from([255, 255, 255]).toString("base64") }]);
});

test("raw gives the whole message as Base64 of its bytes", async () => {
  const bytes = Buffer.from(range(256).concat(range(256).reverse()));
  const addon = loadAddon({ impl: { "messages.getRaw": async () => bytes.toString("latin1") } });
  assert.deepEqual((await addon.ask("raw", { id: 9 })).result, { data: bytes.toString("base64") });
});

test("update sets only what it is given as the right type", async () => {
  const addon = loadAddon();
  await addon.ask("update", { ids: [3, 1], read: "true", flagged: true });
  await addon.ask("update", { ids: [4], read: false, flagged: 1, labels: [] });
  await addon.ask("update", { ids: [5], labels: "Work" });
  assert.deepEqual(addon.dataOf("messages.update"), [
    [3, { flagged: true }],
    [1, { flagged: true }],
    [4, { read: false, tags: [] }],
    [5, {}],
  ]);
});

test("labels reuse tags by name in any case and make new ones with clean keys", async () => {
  let tags = [{ key: "$label1", tag: "Important", color: "#FF0000", ordinal: "" }];
  const addon = loadAddon({
    impl: {
      "messages.tags.list": async () => tags,
      "messages.tags.create": async (key, tag, color) => {
        tags = tags.concat([{ key, tag, color, ordinal: "" }]);
      },
    },
  });
  await addon.ask("update", { ids: [1], labels: ["IMPORTANT", "Q1 (draft) <a>{b}/c%d*e\"f\tg", "q1 (DRAFT) <a>{b}/c%d*e\"f\tg"] });
  const key = "q1__draft___a__b__c_d_e_f_g";
  assert.deepEqual(addon.dataOf("messages.tags.create"), [[key, "Q1 (draft) <a>{b}/c%d*e\"f\tg", "#3B8BEB"]]);
  assert.deepEqual(addon.dataOf("messages.update"), [[1, { tags: ["$label1", key, key] }]]);
  // Read once at first, and again after the new tag emptied the cache.
  assert.equal(addon.callsOf("messages.tags.list").length, 2);
  await addon.ask("update", { ids: [2], labels: ["important"] });
  assert.equal(addon.callsOf("messages.tags.list").length, 2);
  addon.fire("messages.tags.onCreated", { key: "x", tag: "X" });
  await addon.ask("update", { ids: [2], labels: ["important"] });
  assert.equal(addon.callsOf("messages.tags.list").length, 3);
});

test("without messages.tags the older tag list is read", async () => {
  const addon = loadAddon({
    absent: ["messages.tags.list", "messages.tags.create", "messages.tags.onCreated"],
    impl: { "messages.listTags": async () => [{ key: "$label2", tag: "Work", color: "#00FF00", ordinal: "" }] },
  });
  await addon.ask("update", { ids: [1], labels: ["work"] });
  assert.deepEqual(addon.dataOf("messages.update"), [[1, { tags: ["$label2"] }]]);
});

test("move, archive and remove pass the ids on", async () => {
  const addon = loadAddon();
  assert.equal((await addon.ask("move", { ids: [1, 2], folderId: "acct1://Old" })).result, true);
  assert.equal((await addon.ask("archive", { ids: [3] })).result, true);
  assert.equal((await addon.ask("remove", { ids: [4] })).result, true);
  assert.deepEqual(addon.dataOf("messages.move"), [[[1, 2], "acct1://Old"]]);
  assert.deepEqual(addon.dataOf("messages.archive"), [[[3]]]);
  assert.deepEqual(addon.dataOf("messages.delete"), [[[4], true]]);
});
