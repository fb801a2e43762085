// The sample mailbox and the preview backend that answers from it.
"use strict";

process.env.TZ = "Europe/London";

const test = require("node:test");
const assert = require("node:assert/strict");
const { loadScripts, plain } = require("./support/scripts");

// Values from the page's global have its prototypes: compare them plain.
const deepEqual = (actual, expected, message) => assert.deepEqual(plain(actual), plain(expected), message);

// A Date whose "now" is fixed, for a page loaded at `time`.
function clockAt(time) {
  return class extends Date {
    constructor(...args) {
      if (args.length === 0) super(time);
      else super(...args);
    }
    static now() {
      return time;
    }
  };
}

function preview(globals = {}) {
  const page = loadScripts(["sample.js", "backend.js"], globals);
  return { sample: page.MailSample, backend: page.MailBackend, page };
}

const midnight = (time, days = 0) => {
  const d = new Date(time);
  d.setDate(d.getDate() + days);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
};

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

test("the sample's shape: accounts, messages, views, agenda and photos", () => {
  const { sample } = preview();
  deepEqual(sample.accounts.map((a) => a.id), ["personal", "work", "research"]);
  for (const a of sample.accounts) assert.equal(a.backend, "sample");
  assert.equal(new Set(sample.accounts.map((a) => a.name)).size, 1, "one owner");
  const roles = {};
  for (const m of sample.messages) roles[m.role] = (roles[m.role] || 0) + 1;
  deepEqual(roles, { inbox: 16, sent: 1, drafts: 4 });
  assert.equal(new Set(sample.messages.map((m) => m.id)).size, 21);
  sample.messages.forEach((m, i) => {
    assert.equal(m.id, m.account + ":" + m.role + ":" + (i + 1));
    assert.equal(m.folder, m.role === "inbox" ? "INBOX" : m.role);
    for (const key of ["labels", "snoozedUntil", "messageId", "replyTo", "references", "invites"]) assert.ok(!(key in m), key);
    assert.equal(m.attachments, (m.files || []).length, m.id);
    assert.equal(m.draft === true, m.role === "drafts", m.id);
  });
  const some = (f) => sample.messages.filter(f).length;
  assert.ok(some((m) => m.flagged) > 0 && some((m) => m.seen) > 0 && some((m) => !m.seen) > 0);
  assert.ok(some((m) => m.list && typeof m.html === "string") > 0);
  assert.ok(some((m) => m.cc.length > 0) > 0);
  assert.ok(some((m) => m.role === "sent" && m.subject.startsWith("Re: ")) === 1);

  assert.equal(sample.photos.length, 3);
  for (const url of sample.photos) {
    assert.ok(url.startsWith("data:image/svg+xml;charset=utf-8,"));
    assert.match(decodeURIComponent(url.slice(url.indexOf(",") + 1)), /^<svg[^>]*>.*<\/svg>$/s);
  }
  const album = sample.messages.filter((m) => m.files && m.files.length === 3);
  assert.equal(album.length, 1);
  deepEqual(album[0].files.map((f) => f.url), sample.photos);
  assert.ok(sample.messages.some((m) => (m.files || []).some((f) => f.url === null && !f.type.startsWith("image/"))));

  assert.equal(sample.views.length, 6);
  for (const a of sample.accounts) {
    assert.ok(sample.views.some((v) => v.query === "account:" + a.id && v.color), a.id);
  }
  assert.equal(sample.views.filter((v) => v.icon && !v.color).length, 3);
  assert.ok(sample.views.some((v) => v.query === "is:list"));

  assert.equal(sample.agenda.length, 5);
  for (const e of sample.agenda) {
    assert.ok(e.end > e.start && typeof e.title === "string" && typeof e.color === "string");
  }
  assert.ok(sample.agenda.some((e) => "location" in e) && sample.agenda.some((e) => !("location" in e)));
});

test("dates follow the day the page opens, whatever the weekday", () => {
  // A week of mornings, and the day after the clocks went forward.
  const days = [];
  for (let n = 0; n < 7; n += 1) days.push(Date.UTC(2026, 10, 16 + n, 8, 20));
  days.push(Date.UTC(2026, 2, 30, 0, 30), Date.UTC(2026, 9, 25, 23, 10));
  let recent = null;
  for (const now of days) {
    const { sample } = preview({ Date: clockAt(now) });
    const label = new Date(now).toISOString();
    for (const m of sample.messages) {
      assert.ok(m.date <= now, label + " " + m.id + " is in the future");
      assert.ok(m.date >= midnight(now, -8), label + " " + m.id + " is more than 8 days old");
    }
    // Only the messages written for today and yesterday fall there: a
    // weekday reckoned 0 or 1 days back would add to them.
    const near = sample.messages.filter((m) => m.date >= midnight(now, -1)).map((m) => m.id);
    const weekdays = sample.messages.filter((m) => m.date < midnight(now, -1)).map((m) => m.id);
    if (new Date(now).getHours() >= 6) {
      recent = recent || near;
      deepEqual(near, recent, label);
      assert.ok(weekdays.length > 0);
    }
    const ten = sample.agenda.find((e) => new Date(e.start).getHours() === 10 && new Date(e.start).getMinutes() === 0);
    const today10 = new Date(now);
    today10.setHours(10, 0, 0, 0);
    assert.equal(ten.start, today10.getTime(), label);
    for (const e of sample.agenda) {
      assert.ok(e.start >= midnight(now) && e.start < midnight(now, 4), label + " " + e.title);
    }
  }
});

test("state: copies of the sample, five folders an account, the preview settings", async () => {
  const { sample, backend } = preview();
  const state = await backend.state();
  deepEqual(Object.keys(state), ["accounts", "folders", "views", "agenda", "settings"]);
  deepEqual(plain(state.accounts), plain(sample.accounts));
  deepEqual(plain(state.settings), { theme: "system", remoteAlways: false, remoteSenders: [] });
  const personal = state.folders.find((f) => f.account === "personal").folders;
  deepEqual(personal.map((f) => [f.role, f.name]), [
    ["inbox", "Inbox"], ["sent", "Sent"], ["drafts", "Drafts"], ["archive", "Archive"], ["trash", "Trash"],
  ]);
  const inbox = sample.messages.filter((m) => m.account === "personal" && m.role === "inbox");
  deepEqual(plain(personal[0]), { role: "inbox", name: "Inbox", total: inbox.length, unread: inbox.filter((m) => !m.seen).length });
  state.accounts[0].label = "changed";
  assert.equal(sample.accounts[0].label, "Personal");
});

test("list by role, folder and accounts, as summaries", async () => {
  const { backend } = preview();
  const ids = async (scope) => (await backend.list(scope)).map((m) => m.id);
  const cases = [
    [{ role: null, accounts: null }, 21],
    [{}, 21],
    [{ role: null, folder: "INBOX", accounts: ["work"] }, 0],
    [{ role: "inbox", accounts: null }, 16],
    [{ role: "inbox", accounts: ["work"] }, 6],
    [{ role: "drafts", accounts: ["personal", "research"] }, 3],
    [{ role: "inbox", accounts: [] }, 0],
    [{ role: "archive" }, 0],
  ];
  for (const [scope, count] of cases) assert.equal((await ids(scope)).length, count, JSON.stringify(scope));
  for (const m of await backend.list({ role: null })) {
    for (const key of ["text", "html", "files"]) assert.ok(!(key in m), key);
  }
});

test("changes: flags, moves, snoozes, deletes, with their notices", async () => {
  const { backend } = preview();
  const notices = [];
  await backend.onChange((p) => notices.push(plain(p)));
  const id = "work:inbox:8";

  assert.equal(await backend.setFlags([id, "nobody"], { seen: true, flagged: false }), true);
  let m = await backend.message(id);
  deepEqual([m.seen, m.flagged], [true, false]);

  await backend.snooze([id], 1893456000000);
  assert.equal((await backend.message(id)).snoozedUntil, 1893456000000);
  assert.equal(await backend.move([id], { account: "work", role: "archive" }), true);
  m = await backend.message(id);
  deepEqual([m.role, m.folder, m.snoozedUntil], ["archive", "INBOX", null]);
  const state = await backend.state();
  const work = state.folders.find((f) => f.account === "work").folders;
  assert.equal(work.find((f) => f.role === "archive").total, 1);
  assert.equal(work.find((f) => f.role === "inbox").total, 5);
  deepEqual((await backend.list({ role: "archive" })).map((x) => x.id), [id]);

  assert.equal(await backend.delete([id]), true);
  await assert.rejects(backend.message(id), (e) => e instanceof Error === false && e.message === "That message is no longer here.");
  await assert.rejects(backend.message("never"), (e) => e.message === "That message is no longer here.");
  await tick();
  deepEqual(notices, [{ ids: [id, "nobody"] }, { ids: [id] }, { ids: [id] }, { ids: [id] }]);
  deepEqual((await backend.message("personal:inbox:1")).files, []);
});

test("send, save a draft, views and accounts", async () => {
  const { sample, backend } = preview();
  const notices = [];
  await backend.onChange((p) => notices.push(plain(p)));
  const long = "x".repeat(200);
  const sent = await backend.send({
    account: "research",
    to: [{ name: "Sofía Núñez", address: "s.nunez@tallgrass-lab.example" }],
    subject: "Re: Draft of section 3",
    text: long,
    files: [{ name: "a.txt" }],
    inReplyTo: "research:inbox:14",
  });
  deepEqual(Object.keys(sent), ["id"]);
  assert.match(sent.id, /^research:sent:\d+/);
  const copy = await backend.message(sent.id);
  deepEqual(
    [copy.role, copy.folder, copy.seen, copy.preview.length, copy.attachments, copy.from.address],
    ["sent", "sent", true, 140, 1, "r.hale@tallgrass-lab.example"],
  );
  assert.equal((await backend.message("research:inbox:14")).answered, true);

  const draftOf = "personal:drafts:18";
  assert.equal(await backend.saveDraft({ account: "nobody", to: [], subject: "", text: "", draftOf }), true);
  await assert.rejects(backend.message(draftOf));
  const drafts = await backend.list({ role: "drafts" });
  assert.equal(drafts.length, 4);
  const fresh = drafts.find((d) => d.id.startsWith("personal:drafts:") && d.id !== draftOf && !/:\d{1,2}$/.test(d.id));
  assert.equal(fresh.draft, true);
  assert.equal(fresh.account, "personal");

  const view = { id: "v-new", name: "New", icon: "star", color: null, query: "is:starred" };
  deepEqual(plain(await backend.saveView(view)), view);
  await backend.saveView({ ...view, name: "Renamed" });
  await backend.deleteView("v-work");
  const views = (await backend.state()).views;
  assert.equal(views.length, 6);
  deepEqual(views.at(-1).name, "Renamed");
  assert.ok(!views.some((v) => v.id === "v-work"));

  const updated = await backend.updateAccount("work", { label: "Studio", color: "#000000", email: "no@x.example" });
  deepEqual([updated.label, updated.color, updated.email], ["Studio", "#000000", "robin@northwind-studio.example"]);
  await assert.rejects(backend.updateAccount("gone", { label: "x" }), (e) => e.message === "That account is no longer here.");
  await tick();
  deepEqual(notices, [
    { ids: [sent.id] },
    { ids: [fresh.id] },
    { views: true },
    { views: true },
    { views: true },
    { accounts: true },
  ]);
  assert.equal(sample.accounts[1].label, "Studio");
});

test("people: folded matching, newest first, never the sample's own addresses", async () => {
  const { sample, backend } = preview();
  const names = async (prefix, limit) => (await backend.people(prefix, limit)).map((p) => p.name);
  // Each of these matches the name alone, not the address.
  deepEqual(await names("lea mar"), ["Léa Marchand"]);
  deepEqual(await names("  SOFIA "), ["Sofía Núñez"]);
  deepEqual(await names("léa m"), ["Léa Marchand"]);
  deepEqual(await names("nunez@"), ["Sofía Núñez"]);
  const all = await backend.people("", 0);
  assert.equal(all.length, 8);
  assert.equal((await backend.people("", 3)).length, 3);
  const everyone = await backend.people("", 100);
  const own = sample.accounts.map((a) => a.email.toLowerCase());
  assert.ok(everyone.every((p) => !own.includes(p.address.toLowerCase())));
  deepEqual(await names("robin"), []);
  for (let i = 1; i < everyone.length; i += 1) {
    const [a, b] = [everyone[i - 1], everyone[i]];
    assert.ok(a.last > b.last || (a.last === b.last && a.count >= b.count), a.name + " before " + b.name);
  }
  const lea = everyone.find((p) => p.name === "Léa Marchand");
  assert.equal(lea.count, 2);
  assert.equal(lea.last, Math.max(...sample.messages.filter((m) => [m.from, ...m.to].some((p) => p.address === lea.address)).map((m) => m.date)));
});

test("settings stay in the page and notify nobody; links open apart", async () => {
  const opened = [];
  const { backend } = preview({ open: (...args) => opened.push(args) });
  let notified = 0;
  await backend.onChange(() => (notified += 1));
  assert.equal(await backend.setSetting("theme", "dark"), true);
  await tick();
  await tick();
  assert.equal(notified, 0);
  assert.equal((await backend.state()).settings.theme, "dark");
  assert.equal(await backend.openLink("https://example.org/a"), true);
  deepEqual(opened, [["https://example.org/a", "_blank", "noopener"]]);
  assert.equal(await backend.sync(), true);
  assert.equal(await backend.syncFolder("work", "INBOX"), true);
  deepEqual(plain(await backend.accountState()), { signedIn: false, name: null, offline: false });
  assert.equal(await backend.signOut(), true);
});

test("what the preview cannot do is refused with its sentence", async () => {
  const { backend } = preview({ Account: { signIn: () => assert.fail("signed in"), signOut: () => null } });
  const cases = [
    ["respondToInvite", "Answering an invitation needs the desktop application."],
    ["addAccount", "Adding an account needs the desktop application."],
    ["removeAccount", "The sample accounts cannot be removed."],
    ["setPassword", "The sample accounts have no password."],
    ["saveAttachment", "Saving needs the desktop application."],
    ["thunderbirdSetup", "The Thunderbird add-on comes with the desktop application."],
    ["signIn", "Signing in needs the desktop application."],
    ["addTask", "Adding a task needs the desktop application."],
  ];
  for (const [method, sentence] of cases) {
    await assert.rejects(backend[method]({}), (e) => e.constructor.name === "Error" && e.message === sentence, method);
  }
});
