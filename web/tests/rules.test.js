// The window's rules that need no page, loaded as the page loads them and
// as a module, each given its state and its time.
"use strict";

process.env.TZ = "Europe/London";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { WEB, loadScripts, plain } = require("./support/scripts");

const Rules = require(path.join(WEB, "rules.js"));

// Wednesday 15 July 2026, 10:00 in London.
const NOW = new Date(2026, 6, 15, 10, 0).getTime();
const at = (day, hour, minute = 0) => new Date(2026, 6, day, hour, minute).getTime();
const HOUR = 3600000;

const ANN = { id: "a1", email: "ann@example.org", label: "Home", aliases: ["ann@home.example"] };
const BOB = { id: "a2", email: "bob@example.org", label: "Work", aliases: [] };

function message(id, fields = {}) {
  return { id, account: "a1", role: "inbox", from: { name: "Cy", address: "cy@example.org" }, to: [], cc: [], subject: id, date: NOW - HOUR, seen: true, flagged: false, attachments: 0, labels: [], snoozedUntil: null, ...fields };
}

function state(fields = {}) {
  return {
    accounts: [ANN, BOB], views: [], place: { kind: "inbox" }, accountFilter: null,
    filters: { unread: false, mentions: false, attachments: false }, sort: "newest", query: "",
    inbox: [], items: [], everything: null, shown: [], selected: null, ...fields,
  };
}

const ids = (list) => list.map((m) => m.id);

test("the page's copy is the module's: MailRules on the window, frozen", () => {
  const page = loadScripts(["query.js", "rules.js"]);
  assert.ok(Object.isFrozen(page.MailRules) && Object.isFrozen(Rules.SMART_ROWS));
  assert.deepEqual(plain(page.MailRules.snoozeTimes(NOW)), Rules.snoozeTimes(NOW));
  assert.equal(page.MailRules.emptyText(state({ accounts: [] })), Rules.emptyText(state({ accounts: [] })));
});

test("what the list shows: snoozing, the place, the filters, a search and the order", () => {
  const later = message("later", { snoozedUntil: NOW + HOUR });
  const back = message("back", { snoozedUntil: NOW - 1 });
  const unread = message("unread", { seen: false, date: NOW - 2 * HOUR });
  const bobs = message("bobs", { account: "a2", date: NOW - 3 * HOUR, attachments: 2 });
  const archived = message("archived", { role: "archive", subject: "invoice" });
  const binned = message("binned", { role: "trash", subject: "invoice" });
  const inbox = [later, back, unread, bobs];
  const cases = [
    ["the inbox hides what is snoozed until later", {}, ["back", "unread", "bobs"]],
    ["the account filter", { accountFilter: "a2" }, ["bobs"]],
    ["unread keeps the selection", { filters: { unread: true, mentions: false, attachments: false }, selected: "back" }, ["back", "unread"]],
    ["attachments", { filters: { unread: false, mentions: false, attachments: true } }, ["bobs"]],
    ["oldest first", { sort: "oldest" }, ["bobs", "unread", "back"]],
    ["unread first, then newest", { sort: "unread" }, ["unread", "back", "bobs"]],
    ["snoozed shows only what waits", { place: { kind: "smart", id: "snoozed" } }, ["later"]],
    ["a view narrows the inbox by its query", { place: { kind: "view", id: "v" }, views: [{ id: "v", query: "is:unread" }] }, ["unread"]],
    ["a view that is gone narrows nothing", { place: { kind: "view", id: "gone" } }, ["later", "back", "unread", "bobs"]],
    ["a search before the whole mailbox is in looks in the place", { query: "bobs" }, ["bobs"]],
    ["a search in the whole mailbox passes over the trash", { query: "invoice", everything: [...inbox, archived, binned] }, ["archived"]],
    ["in the trash it keeps the trash", { query: "invoice", everything: [archived, binned], place: { kind: "smart", id: "trash" } }, ["archived", "binned"]],
  ];
  for (const [name, fields, expected] of cases) {
    const s = state({ items: inbox, inbox, ...fields });
    assert.deepEqual(ids(Rules.visible(s, NOW)), expected, name);
  }
  const s = state({ items: inbox });
  Rules.visible(s, NOW);
  assert.deepEqual(ids(s.items), ["later", "back", "unread", "bobs"], "the source is copied, never changed");
  assert.deepEqual(ids(Rules.visible(s, NOW + 2 * HOUR)), ["later", "back", "unread", "bobs"], "snoozed mail comes back with the time");
});

test("the words of an empty list", () => {
  const off = { unread: false, mentions: false, attachments: false };
  const cases = [
    [{ accounts: [] }, "No accounts yet. Add one from the sidebar and its mail appears here."],
    [{ query: "  tax  " }, "Nothing matches \u201ctax\u201d in any folder except the Trash and Junk."],
    [{ query: "tax", place: { kind: "smart", id: "trash" } }, "Nothing matches \u201ctax\u201d in any folder."],
    [{ filters: { ...off, mentions: true } }, "Nothing here with those filters on."],
    [{ place: { kind: "smart", id: "snoozed" } }, "Nothing is snoozed. Snoozed mail waits here and comes back to the inbox when its time comes."],
    [{ accountFilter: "a2" }, "Work Inbox is empty."],
    [{ place: { kind: "smart", id: "drafts" } }, "Drafts is empty."],
    [{ place: { kind: "view", id: "gone" } }, "View is empty."],
    [{ place: { kind: "folder", account: "a1", path: "Lists/Rust", name: "Rust", role: null } }, "Rust is empty."],
  ];
  for (const [fields, text] of cases) assert.equal(Rules.emptyText(state(fields)), text);
});

test("where the selection goes when messages leave the list", () => {
  const shown = ["a", "b", "c", "d"].map((id) => message(id));
  const cases = [
    ["b", ["b"], "c"],
    ["d", ["d"], "c"],
    ["b", ["b", "c"], "d"],
    ["gone", ["a"], "b"],
    [null, ["c"], "a"],
  ];
  for (const [selected, leaving, expected] of cases) {
    assert.equal(Rules.neighbourAfter(state({ shown, selected }), leaving).id, expected, selected + " after " + leaving);
  }
  assert.equal(Rules.neighbourAfter(state({ shown, selected: "a" }), ["a", "b", "c", "d"]), null);
});

test("snooze times follow the day and the week", () => {
  const cases = [
    ["Wednesday morning", at(15, 10), [at(15, 18), at(16, 8), at(18, 9), at(20, 8)]],
    ["Wednesday late", at(15, 16, 30), [at(15, 19, 30), at(16, 8), at(18, 9), at(20, 8)]],
    ["Saturday", at(18, 10), [at(18, 18), at(19, 8), at(25, 9), at(20, 8)]],
    ["Sunday", at(19, 10), [at(19, 18), at(20, 8), at(25, 9), at(20, 8)]],
  ];
  for (const [name, now, expected] of cases) {
    const times = Rules.snoozeTimes(now);
    assert.deepEqual(times.map((s) => s.label), ["Later today", "Tomorrow", "This weekend", "Next week"]);
    assert.deepEqual(times.map((s) => s.at), expected, name);
  }
});

test("date words: headings by day and week, list dates, return times", () => {
  const group = Rules.groups(NOW);
  const month = (t) => Rules.FORMATS.monthFmt.format(t);
  const headings = [
    [at(16, 9), "Today"], [at(15, 0), "Today"], [at(14, 23), "Yesterday"], [at(13, 8), "Earlier this week"],
    [at(12, 8), "Last week"], [at(6, 8), "Last week"], [at(5, 8), month(at(5, 8))], [at(0, 8), month(at(0, 8))], [at(4, 8), month(at(4, 8))],
  ];
  for (const [t, heading] of headings) {
    assert.equal(group(t), heading, new Date(t).toString());
    assert.equal(Rules.groupOf(t, NOW), heading);
  }
  assert.notEqual(month(at(0, 8)), month(at(5, 8)));
  const F = Rules.FORMATS;
  assert.equal(Rules.when(at(15, 9), NOW), F.timeFmt.format(at(15, 9)));
  assert.equal(Rules.when(at(14, 9), NOW), "Yesterday");
  assert.equal(Rules.when(at(9, 9), NOW), F.dayFmt.format(at(9, 9)));
  assert.equal(Rules.when(at(8, 9), NOW), F.dateFmt.format(at(8, 9)));
  assert.equal(Rules.when(new Date(2025, 6, 15).getTime(), NOW), F.yearFmt.format(new Date(2025, 6, 15).getTime()));
  assert.equal(Rules.backAt(at(15, 18), NOW), "Back " + F.timeFmt.format(at(15, 18)));
  assert.equal(Rules.backAt(at(21, 8), NOW), "Back " + F.backFmt.format(at(21, 8)));
  assert.equal(Rules.backAt(at(22, 8), NOW), "Back " + F.backDateFmt.format(at(22, 8)));
});

test("reply lines: subjects, who is answered and the quote", () => {
  assert.equal(Rules.prefixed("Re", "RE: Lunch"), "RE: Lunch");
  assert.equal(Rules.prefixed("Re", "Fwd: Lunch"), "Re: Fwd: Lunch");
  assert.equal(Rules.prefixed("Fwd", null), "Fwd: ");
  const m = message("m", {
    from: { name: "Cy", address: "cy@example.org" },
    replyTo: [{ address: "list@example.org" }, { name: "no address" }],
    to: [{ name: "Ann", address: "ANN@example.org" }, { name: "Dee", address: "dee@example.org" }],
    cc: [{ address: "Dee@Example.org" }, { address: "ann@home.example" }, { address: "list@example.org" }],
    text: "one\ntwo",
  });
  const mine = Rules.myAddresses(state());
  assert.deepEqual(Rules.replyPeople("reply", m, mine), { to: [{ name: "", address: "list@example.org" }], cc: [] });
  assert.deepEqual(Rules.replyPeople("replyAll", m, mine).cc, [{ name: "Dee", address: "dee@example.org" }]);
  assert.deepEqual(Rules.replyPeople("reply", message("x", { from: null }), mine), { to: [], cc: [] });
  const quote = Rules.quoted(m, NOW);
  assert.equal(quote, "\n\nOn " + Rules.FORMATS.fullFmt.format(m.date) + ", Cy wrote:\n> one\n> two");
  assert.equal(Rules.quoteLine(message("y", { from: {}, date: undefined }), NOW), "On " + Rules.FORMATS.fullFmt.format(NOW) + ", the sender wrote:");
  assert.deepEqual(Rules.forwardLines(m, NOW).slice(-2), ["Subject: m", "To: Ann <ANN@example.org>, Dee <dee@example.org>"]);
});
