"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { loadAddon } = require("./support/addon.js");

const TAB = { id: 41, type: "messageCompose" };

const draft = {
  identityId: "id1",
  to: ["Ann <ann@example.com>"],
  cc: [],
  bcc: ["\"Smith, John\" <js@example.com>"],
  subject: "Plans",
  text: "See you",
  html: null,
  attachments: [
    { name: "notes.txt", type: "text/plain", data: Buffer.from("hello").toString("base64") },
    { name: "blob", type: "", data: "" },
  ],
};

const plainDetails = {
  identityId: "id1",
  to: ["Ann <ann@example.com>"],
  cc: [],
  bcc: ["\"Smith, John\" <js@example.com>"],
  subject: "Plans",
  plainTextBody: "See you",
  isPlainText: true,
};

async function fileFacts(file) {
  return { name: file.name, type: file.type, text: Buffer.from(await file.arrayBuffer()).toString() };
}

const expectedFiles = [
  { name: "notes.txt", type: "text/plain", text: "hello" },
  { name: "blob", type: "application/octet-stream", text: "" },
];

function composeAddon(options = {}) {
  return loadAddon({
    ...options,
    impl: {
      "compose.beginNew": async () => TAB,
      "compose.beginReply": async () => TAB,
      "compose.sendMessage": async () => ({ mode: "sendNow", headerMessageId: "sent@example.com", messages: [] }),
      ...options.impl,
    },
  });
}

test("a reply is Thunderbird's own reply, to the sender unless replyAll is true", async () => {
  const addon = composeAddon();
  const answer = await addon.ask("send", { ...draft, replyTo: 77 });
  assert.equal(answer.result, "sent@example.com");
  await addon.ask("send", { ...draft, replyTo: 78, replyAll: true });
  await addon.ask("send", { ...draft, replyTo: 79, replyAll: "true" });
  assert.deepEqual(
    addon.dataOf("compose.beginReply").map(([id, type]) => [id, type]),
    [[77, "replyToSender"], [78, "replyToAll"], [79, "replyToSender"]],
  );
  assert.deepEqual(addon.dataOf("compose.beginReply")[0][2], plainDetails);
  const added = addon.callsOf("compose.addAttachment").slice(0, 2);
  assert.deepEqual(added.map(([tab]) => tab), [41, 41]);
  assert.deepEqual(await Promise.all(added.map(([, a]) => fileFacts(a.file))), expectedFiles);
  assert.deepEqual(addon.dataOf("compose.sendMessage")[0], [41, { mode: "sendNow" }]);
  assert.deepEqual(addon.callsOf("compose.beginNew"), []);
});

test("a new message goes by messages.sendMessage where Thunderbird has it", async () => {
  const addon = composeAddon({
    present: ["messages.sendMessage"],
    impl: { "messages.sendMessage": async () => ({ headerMessageId: "direct@example.com" }) },
  });
  const answer = await addon.ask("send", { ...draft, html: "<p>See you</p>", replyTo: null });
  assert.equal(answer.result, "direct@example.com");
  const [[details, options]] = addon.callsOf("messages.sendMessage");
  assert.deepEqual({ ...options }, { mode: "sendNow" });
  assert.equal(details.isPlainText, false);
  assert.equal(details.body, "<p>See you</p>");
  assert.equal(details.plainTextBody, "See you");
  assert.deepEqual(await Promise.all(details.attachments.map((a) => fileFacts(a.file))), expectedFiles);
  assert.deepEqual(addon.callsOf("compose.beginNew"), []);
});

test("otherwise a new message is sent from a compose window", async () => {
  const addon = composeAddon({ impl: { "compose.sendMessage": async () => undefined } });
  const answer = await addon.ask("send", { identityId: "id1" });
  assert.equal(answer.result, null);
  assert.deepEqual(addon.dataOf("compose.beginNew"), [
    [{ identityId: "id1", to: [], cc: [], bcc: [], subject: "", plainTextBody: "", isPlainText: true }],
  ]);
  assert.deepEqual(addon.dataOf("compose.sendMessage"), [[41, { mode: "sendNow" }]]);
});

test("a draft is saved by messages.saveMessage where Thunderbird has it", async () => {
  const addon = composeAddon({ present: ["messages.saveMessage"] });
  assert.equal((await addon.ask("saveDraft", draft)).result, true);
  const [[details, options]] = addon.callsOf("messages.saveMessage");
  assert.deepEqual({ ...options }, { mode: "draft" });
  assert.deepEqual({ ...JSON.parse(JSON.stringify(details)), attachments: undefined }, { ...plainDetails, attachments: undefined });
  assert.deepEqual(await Promise.all(details.attachments.map((a) => fileFacts(a.file))), expectedFiles);
  assert.deepEqual(addon.callsOf("compose.beginNew"), []);
});

test("otherwise a draft is saved from a compose window that is closed afterwards", async () => {
  const addon = composeAddon();
  assert.equal((await addon.ask("saveDraft", { ...draft, html: "<b>x</b>" })).result, true);
  assert.deepEqual(addon.calls.map((c) => c.name).filter((n) => n.startsWith("compose.") || n.startsWith("tabs.")), [
    "compose.beginNew",
    "compose.addAttachment",
    "compose.addAttachment",
    "compose.saveMessage",
    "tabs.remove",
  ]);
  assert.equal(addon.dataOf("compose.beginNew")[0][0].isPlainText, false);
  assert.deepEqual(addon.dataOf("compose.saveMessage"), [[41, { mode: "draft" }]]);
  assert.deepEqual(addon.dataOf("tabs.remove"), [[41]]);
});

test("a draft that cannot be saved still closes its window and answers the error", async () => {
  const addon = composeAddon({
    impl: {
      "compose.saveMessage": async () => {
        throw new Error("Saving failed.");
      },
    },
  });
  assert.deepEqual((await addon.ask("saveDraft", draft, 5)), { id: 5, error: "Saving failed." });
  assert.deepEqual(addon.dataOf("tabs.remove"), [[41]]);
});
