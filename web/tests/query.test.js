// The search language and the recipient parser, loaded as the page loads
// them and as a module.
"use strict";

process.env.TZ = "America/New_York";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { WEB, loadScripts, plain } = require("./support/scripts");

const Q = require(path.join(WEB, "query.js"));

test("the script publishes MailQuery on the window, else the global object, and as a module", () => {
  const page = loadScripts(["query.js"]);
  assert.equal(typeof page.window.MailQuery.parse, "function");
  const bare = loadScripts(["query.js"], { window: undefined });
  assert.equal(typeof bare.MailQuery.parseAddresses, "function");
  assert.deepEqual(Object.keys(Q).sort(), [
    "SMART", "SYNCED_ROLES", "addressCuts", "fold", "isBulk", "isSnoozed", "matches", "mentionsMe",
    "opensUnsyncedFolder", "parse", "parseAddresses", "startOfToday",
  ]);
  assert.ok(Object.isFrozen(Q) && Object.isFrozen(Q.SMART) && Object.isFrozen(Q.SYNCED_ROLES));
  // The page's copy answers as the module does.
  assert.deepEqual(plain(page.MailQuery.parse("from:Ann -is:read")), plain(Q.parse("from:Ann -is:read")));
});

test("fold ignores case and accents and takes a missing value as empty", () => {
  assert.equal(Q.fold("CAFÉ Ångström ﬁ"), "cafe angstrom fi");
  assert.equal(Q.fold(null), "");
  assert.equal(Q.fold(undefined), "");
});

test("parse reads terms, flags, fields, phrases and OR", () => {
  const cases = [
    ["", []],
    [null, []],
    ['""', []],
    ['-""', []],
    ["from:billing is:unread", [{ field: "from", value: "billing", negate: false }, { flag: "unread", negate: false }]],
    ["-is:READ", [{ flag: "read", negate: true }]],
    ["IS:Starred is:flagged has:attachments has:attachment is:list is:snoozed", [
      { flag: "starred", negate: false }, { flag: "starred", negate: false },
      { flag: "attachment", negate: false }, { flag: "attachment", negate: false },
      { flag: "list", negate: false }, { flag: "snoozed", negate: false },
    ]],
    ['is:"unread"', [{ flag: "unread", negate: false }]],
    ["invoice OR receipt -paid", [
      { value: "invoice", negate: false }, { or: true }, { value: "receipt", negate: false }, { value: "paid", negate: true },
    ]],
    ['or -OR "OR"', [{ value: "or", negate: false }, { value: "or", negate: true }, { value: "or", negate: false }]],
    ["10:30 is:important", [{ value: "10:30", negate: false }, { value: "is:important", negate: false }]],
    ["from: -", [{ value: "from:", negate: false }, { value: "-", negate: false }]],
    ["-from:", [{ value: "from:", negate: true }]],
    ['Subject:"Big  Café" TO:Ann account:work', [
      { field: "subject", value: "big  cafe", negate: false },
      { field: "to", value: "ann", negate: false },
      { field: "account", value: "work", negate: false },
    ]],
    ['from:""', [{ field: "from", value: "", negate: false }]],
    ['"open phrase', [{ value: '"open', negate: false }, { value: "phrase", negate: false }]],
    ['from:"ann', [{ field: "from", value: '"ann', negate: false }]],
    ['"two words"next', [{ value: "two words", negate: false }, { value: "next", negate: false }]],
    ['x-y:"a b"', [{ value: 'x-y:"a', negate: false }, { value: 'b"', negate: false }]],
    ["url:http://a.example/x", [{ value: "url:http://a.example/x", negate: false }]],
    ["--x", [{ value: "-x", negate: true }]],
  ];
  for (const [query, expected] of cases) {
    assert.deepEqual(plain(Q.parse(query)), expected, `query ${JSON.stringify(query)}`);
  }
});

const NOW = Date.UTC(2026, 5, 10, 15, 0); // 11:00 in New York
const DAY = 24 * 3600 * 1000;
const mail = [
  { id: "bill", from: { name: "Billing Team", address: "accounts@shop.example" }, subject: "Your invoice", preview: "Amount due", seen: false, account: "a1" },
  { id: "bank", from: { name: "Bob", address: "BILLING@bank.example" }, subject: "Receipt", preview: "paid in full", seen: true, account: "a2" },
  { id: "rcpt", from: { name: "Ann", address: "ann@x.example" }, subject: "Receipt for June", preview: "see attached", seen: false, attachments: 2, account: "a1" },
  { id: "cafe", from: { name: "CAFÉ Olé", address: "hello@x.example" }, subject: "Meet at 10:30", preview: "re is:important", seen: true, flagged: true, account: "a2" },
  { id: "help", from: { name: "Cy", address: "cy@x.example" }, to: [{ name: "Ann", address: "ann@x.example" }], cc: [{ name: "Desk", address: "support@x.example" }], subject: "Question", preview: "", seen: true, account: "a3" },
  { id: "news", from: { name: "Weekly", address: "digest@list.example" }, subject: "This week", preview: "", seen: false, snoozedUntil: NOW + DAY, account: "a1" },
  { id: "bare", from: null, subject: null, preview: null, seen: true, account: "a9" },
];
const ctx = {
  now: NOW,
  accounts: { a1: { id: "a1", label: "Personal", email: "me@home.example" }, a2: { id: "a2", label: "Work", email: "me@work.example" } },
};
const found = (query, context = ctx) => mail.filter((m) => Q.matches(m, Q.parse(query), context)).map((m) => m.id);

test("matches narrows the list as each query means", () => {
  const everyone = mail.map((m) => m.id);
  const cases = [
    ["from:billing is:unread", ["bill"]],
    ["from:billing", ["bill", "bank"]],
    ["-is:read", ["bill", "rcpt", "news"]],
    ["is:unread", ["bill", "rcpt", "news"]],
    ["invoice OR receipt -paid", ["bill", "rcpt"]],
    ["receipt -paid OR invoice", ["bill", "rcpt"]],
    ["Café", ["cafe"]],
    ["cafe", ["cafe"]],
    ["CAFÉ olé", ["cafe"]],
    ["10:30", ["cafe"]],
    ["is:important", ["cafe"]],
    ["to:support", ["help"]],
    ["support", []],
    ["to:ann", ["help"]],
    ["OR", []],
    ["OR OR", []],
    ["", everyone],
    ['""', everyone],
    ['subject:""', everyone],
    ["has:attachment", ["rcpt"]],
    ["is:starred", ["cafe"]],
    ["is:list", ["news"]],
    ["is:snoozed", ["news"]],
    ["-is:snoozed is:unread", ["bill", "rcpt"]],
    ["account:work", ["bank", "cafe"]],
    ["account:home.example", ["bill", "rcpt", "news"]],
    ["account:a9", ["bare"]],
    ["account:a3", ["help"]],
    ["subject:receipt", ["bank", "rcpt"]],
    ["x.example", ["rcpt", "cafe", "help"]],
    ["OR cafe", ["cafe"]],
    ["cafe OR", ["cafe"]],
  ];
  for (const [query, expected] of cases) assert.deepEqual(found(query), expected, `query ${JSON.stringify(query)}`);
});

test("matches takes the clock and the accounts from the context", () => {
  const later = { now: NOW + 2 * DAY };
  assert.deepEqual(found("is:snoozed", later), []);
  // Without accounts, the account field is the bare id.
  assert.deepEqual(found("account:work", { now: NOW }), []);
  assert.deepEqual(found("account:a2", { now: NOW, accounts: new Map([["a2", { id: "a2", label: "Work", email: "" }]]) }), ["bank", "cafe"]);
  assert.deepEqual(found("account:constructor", { now: NOW, accounts: {} }), []);
  assert.equal(Q.matches(mail[0], Q.parse("")), true);
});

test("a message searched again after its texts changed is searched by the new texts", () => {
  const changes = [
    ["subject", (m) => (m.subject = "Quarterly report")],
    ["preview", (m) => (m.preview = "Quarterly report attached")],
    ["sender's name", (m) => (m.from.name = "Quarterly Reports")],
    ["sender's address", (m) => (m.from.address = "quarterly@corp.example")],
    ["sender", (m) => (m.from = { name: "Quarterly", address: "q@corp.example" })],
  ];
  const terms = Q.parse("quarterly");
  for (const [what, change] of changes) {
    const m = { id: "x", from: { name: "Ann", address: "ann@home.example" }, subject: "Lunch", preview: "At noon" };
    assert.equal(Q.matches(m, terms, { now: NOW }), false, what);
    change(m);
    assert.equal(Q.matches(m, terms, { now: NOW }), true, what);
  }
});

test("list and automated mail", () => {
  const cases = [
    ["noreply@x.example", true],
    ["no-reply@x.example", true],
    ["do-not-reply@x.example", true],
    ["donotreply@x.example", true],
    ["x.alerts@bank.example", true],
    ["a+news.b@x.example", true],
    ["digest@x.example", true],
    ["Mailer-Daemon@x.example", true],
    ["ann@mail.notifications.x.example", true],
    ["updates@x.example", true],
    ["info@x.example", true],
    ["newsroom@x.example", false],
    ["information@x.example", false],
    ["ann@x.example", false],
    ["snoreply@x.example", false],
    ["", false],
  ];
  for (const [address, bulk] of cases) {
    const msg = { from: { name: "", address }, to: [{ address: "me@x.example" }] };
    assert.equal(Q.isBulk(msg), bulk, address);
    assert.equal(Q.SMART.focus.test(msg, ctx), !bulk, address);
    assert.equal(Q.mentionsMe(msg, ["ME@x.example"]), !bulk, address);
  }
  assert.equal(Q.isBulk({ list: true, from: { address: "ann@x.example" } }), true);
  assert.equal(Q.isBulk({ from: null }), false);
});

test("mentions count only To, compared folded", () => {
  const msg = { from: { address: "ann@x.example" }, to: [{ address: "Zoë@Home.example" }], cc: [{ address: "me@work.example" }] };
  assert.equal(Q.mentionsMe(msg, ["zoe@home.example"]), true);
  assert.equal(Q.mentionsMe(msg, ["me@work.example"]), false);
  assert.equal(Q.mentionsMe(msg, []), false);
  assert.equal(Q.mentionsMe({ from: { address: "a@b" } }, ["a@b"]), false);
});

test("snoozes, today and the smart folders", () => {
  // The spring change in New York: midnight is 05:00 UTC that day.
  const spring = Date.UTC(2026, 2, 8, 18);
  assert.equal(Q.startOfToday(spring), Date.UTC(2026, 2, 8, 5));
  assert.equal(Q.startOfToday(Date.UTC(2026, 2, 9, 3)), Date.UTC(2026, 2, 8, 5));
  assert.equal(Q.startOfToday(Date.UTC(2026, 2, 9, 4)), Date.UTC(2026, 2, 9, 4));

  assert.equal(Q.isSnoozed({ snoozedUntil: NOW + 1 }, NOW), true);
  assert.equal(Q.isSnoozed({ snoozedUntil: NOW }, NOW), false);
  assert.equal(Q.isSnoozed({ snoozedUntil: null }, NOW), false);
  assert.equal(Q.isSnoozed({}, NOW), false);
  assert.equal(Q.isSnoozed({ snoozedUntil: Date.now() + 60000 }), true);

  const midnight = Q.startOfToday(NOW);
  assert.equal(Q.SMART.today.test({ date: midnight }, ctx), true);
  assert.equal(Q.SMART.today.test({ date: midnight - 1 }, ctx), false);
  assert.equal(Q.SMART.snoozed.test({ snoozedUntil: NOW + 5 }, ctx), true);
  assert.equal(Q.SMART.snoozed.test({ snoozedUntil: NOW + 5 }, NOW + 10), false);
  assert.equal(Q.SMART.today.test({ date: midnight - 1 }, midnight - 2), true);
  assert.equal(Q.SMART.snoozed.snoozed, true);
  assert.deepEqual(
    Object.entries(Q.SMART).map(([id, s]) => [id, s.role, typeof s.test]),
    [
      ["today", "inbox", "function"], ["snoozed", "inbox", "function"], ["focus", "inbox", "function"],
      ["sent", "sent", "object"], ["drafts", "drafts", "object"], ["archive", "archive", "object"], ["trash", "trash", "object"],
    ],
  );
});

test("only folders outside the six roles open unsynced", () => {
  assert.deepEqual([...Q.SYNCED_ROLES], ["inbox", "sent", "drafts", "archive", "trash", "junk"]);
  const cases = [
    [{ kind: "folder", account: "a1", path: "Projects", role: null }, true],
    [{ kind: "folder", account: "a1", path: "Lists/Rust" }, true],
    [{ kind: "folder", account: "a1", path: "Odd", role: "important" }, true],
    [{ kind: "folder", account: "a1", path: "Junk", role: "junk" }, false],
    [{ kind: "folder", account: "a1", path: "INBOX", role: "inbox" }, false],
    [{ kind: "folder", account: "a1", path: "", role: null }, false],
    [{ kind: "smart", id: "today" }, false],
    [{ kind: "inbox" }, false],
    [null, false],
  ];
  for (const [place, unsynced] of cases) assert.equal(Q.opensUnsyncedFolder(place), unsynced, JSON.stringify(place));
});

test("parseAddresses reads named, quoted and bare entries", () => {
  const e = (name, address) => ({ name, address });
  const cases = [
    ["Ann Lee <ann@x.example>", [e("Ann Lee", "ann@x.example")]],
    ['"Lee, Ann" <ann@x.example>', [e("Lee, Ann", "ann@x.example")]],
    ['"Smith, John" <john.smith@corp.example>, "O\\"Neil; Pat" <pat@x>;"Lee, Ann"<ann@x>', [e("Smith, John", "john.smith@corp.example"), e('O"Neil; Pat', "pat@x"), e("Lee, Ann", "ann@x")]],
    ['"back\\\\slash " <b@x>', [e("back\\slash", "b@x")]],
    ['"Lee, Ann" ann@x.example', [e("", "ann@x.example")]],
    ['"Smith, John <j@x>', [e("John", "j@x")]],
    // A quoted name never closed reads as plain text; the check refuses it.
    ['"Smith, \\" <j@x>, k@x', [e("\\", "j@x"), e("", "k@x")]],
    ['"Ann Lee"  <ann@x.example>', [e("Ann Lee", "ann@x.example")]],
    ["Lee; Ann <ann@x.example>", [e("Ann", "ann@x.example")]],
    ["Lee, Ann <ann@x.example>", [e("Ann", "ann@x.example")]],
    ["ann@x.example", [e("", "ann@x.example")]],
    ["a@b, c@d; e@f g@h", [e("", "a@b"), e("", "c@d"), e("", "e@f"), e("", "g@h")]],
    ['Ann <a@x>,"Bo" <b@x>;c@x;  Dee<d@x>', [e("Ann", "a@x"), e("Bo", "b@x"), e("", "c@x"), e("Dee", "d@x")]],
    ["<a@b>", [e("", "a@b")]],
    ['"" <a@b>', [e("", "a@b")]],
    ['" <a@b>', [e("", "a@b")]],
    ["<>", []],
    ["<> a@b", [e("", "a@b")]],
    ["hello world", []],
    ["ann, bob@x.example", [e("", "bob@x.example")]],
    ["@ab ab@ a@b", [e("", "a@b")]],
    ["Ann < ann@x.example >", [e("Ann", "ann@x.example")]],
    ["Ann <ann@x.example", [e("", "ann@x.example")]],
    ["mailto:ann@x.example", [e("", "mailto:ann@x.example")]],
    ["", []],
    [null, []],
  ];
  for (const [text, expected] of cases) assert.deepEqual(plain(Q.parseAddresses(text)), expected, JSON.stringify(text));
});

// The three steps, written again as one regular expression applied from the
// end of the last entry: slow on hostile text, so only for short strings.
function referenceAddresses(text) {
  const entry = new RegExp(
    [
      '"((?:[^"\\\\]|\\\\[\\s\\S])*)"\\s*<([^>]+)>', // a whole quoted name, escapes and all
      '"([^"<,;]*)(?:"\\s*)?<([^>]+)>', // a quoted name, its quote's start after the quote
      '"\\s*<([^>]+)>', // the quote itself as the name's start: an empty name
      '(?=[^\\s"])([^"<,;]*)(?:"\\s*)?<([^>]+)>', // a name from the place on
      "([^\\s,;<>]+@[^\\s,;<>]+)(?![^\\s,;<>])", // a bare address
    ]
      .map((a) => "(?:" + a + ")")
      .join("|") + "\\s*[,;]?",
    "g",
  );
  const out = [];
  let m;
  while ((m = entry.exec(text)) !== null) {
    if (m[1] !== undefined) out.push({ name: m[1].replace(/\\([\s\S])/g, "$1").trim(), address: m[2].trim() });
    else if (m[3] !== undefined) out.push({ name: m[3].trim(), address: m[4].trim() });
    else if (m[5] !== undefined) out.push({ name: "", address: m[5].trim() });
    else if (m[6] !== undefined) out.push({ name: m[6].trim(), address: m[7].trim() });
    else out.push({ name: "", address: m[8] });
  }
  return out;
}

test("parseAddresses gives exactly the entries of the slow reference", () => {
  const alphabet = ['"', "<", ">", ",", ";", "@", " ", "\t", "\u00a0", "a", "b", "<", "@", " ", "\\", '"'];
  let seed = 12345;
  const random = () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed / 0x80000000;
  };
  for (let i = 0; i < 30000; i++) {
    const length = Math.floor(random() * 14);
    let text = "";
    for (let j = 0; j < length; j++) text += alphabet[Math.floor(random() * alphabet.length)];
    assert.deepEqual(plain(Q.parseAddresses(text)), referenceAddresses(text), JSON.stringify(text));
  }
});

test("hostile recipient text gives no entry", () => {
  const mega = 1 << 20;
  for (const text of [" ".repeat(5000) + "a", "<".repeat(mega), '"'.repeat(mega), '"\\'.repeat(mega / 2), '\\"'.repeat(mega / 2), "\u00a0".repeat(mega) + "x"]) {
    assert.deepEqual(Q.parseAddresses(text), []);
  }
});
