// The search box and the window's keys on the real page in Chromium,
// through real key presses, against the fake shell with Playwright's clock.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { controllerShown, pauseSoon, settle, until } = require("./support/browser");
const { pageSuite } = require("./support/page-suite");
const { WEDNESDAY, HOUR, DAY, msg, mailShell, openWindow, rowsOf, serveMailPage } = require("./support/mailbox");

const { bench, web } = pageSuite(serveMailPage);

const FOLDERS = [
  {
    account: "a1",
    folders: [
      { role: "inbox", name: "Inbox", path: "INBOX", total: 3, unread: 3 },
      { role: "archive", name: "Archive", path: "Archive", total: 0, unread: 0 },
      { role: "trash", name: "Trash", path: "Trash", total: 0, unread: 0 },
    ],
  },
];

// The shell moves, deletes and saves as the native side would.
function keyShell(messages) {
  const shell = mailShell({ messages, folders: FOLDERS });
  shell.answer("mail_move", ({ ids, target }) => {
    for (const m of shell.box.messages.filter((x) => ids.includes(x.id))) [m.role, m.folder] = [target.role, target.role];
    return null;
  });
  shell.answer("mail_delete", null);
  shell.answer("mail_snooze", null);
  shell.answer("mail_save_draft", null);
  shell.answer("mail_people", [{ name: "Ann Other", address: "ann.other@example.org" }]);
  return shell;
}

const isWhole = (c) => c.args.scope.role === null && c.args.scope.folder === null && c.args.scope.accounts === null;
const wholeReads = (shell) => shell.callsOf("mail_list").filter(isWhole);
// The n-th whole-mailbox read still held (from 1), once it has been asked.
async function heldWhole(shell, n) {
  await shell.waitForCall("mail_list", shell.callsOf("mail_list").length - wholeReads(shell).length + n);
  const pending = shell.held("mail_list").filter(isWhole);
  return pending[pending.length - 1];
}
const look = (page) =>
  page.evaluate(() => {
    const s = PelgoMailTest.state;
    return {
      rows: [...document.querySelectorAll("#message-list .row")].map((r) => r.dataset.id),
      query: s.query,
      everything: s.everything && s.everything.map((m) => m.id),
      selected: s.selected,
      focus: document.activeElement ? document.activeElement.id : null,
    };
  });
const reading = (page, id) => page.waitForFunction((id) => PelgoMailTest.state.message && PelgoMailTest.state.message.id === id, id);
const toastIs = (page, text) => page.waitForFunction((t) => !document.getElementById("toast").hidden && document.querySelector("#toast span").textContent === t, text);

test("typing searches the text left still for 120 ms, and only the latest answer is shown", async (t) => {
  const messages = [
    msg("i1", { subject: "Lunch on Friday" }),
    msg("i2", { subject: "Invoice March", date: WEDNESDAY - 2 * HOUR }),
    msg("ar1", { role: "archive", folder: "Archive", subject: "Invoice April", date: WEDNESDAY - DAY }),
    msg("tr1", { role: "trash", folder: "Trash", subject: "Invoice old", date: WEDNESDAY - 2 * DAY }),
  ];
  const shell = keyShell(messages);
  const { page } = await openWindow(bench, t, web, { shell });
  await reading(page, "i1");
  const listRule = shell.rules.get("mail_list");
  shell.hold("mail_list");
  await pauseSoon(page);
  const all = (...more) => [...shell.box.messages, ...more];

  // Every keystroke restarts the wait; the whole mailbox is read once, from
  // the first key, and while it has not answered the list is drawn from the
  // lists in hand the moment the wait ends.
  await page.focus("#search");
  await page.keyboard.type("lun");
  await page.clock.runFor(119);
  await page.keyboard.type("ch");
  await page.clock.runFor(119);
  await until(() => wholeReads(shell).length, 1, "the whole mailbox asked at the first key");
  assert.equal((await look(page)).query, "");
  await page.clock.runFor(1);
  const lunch = await heldWhole(shell, 1);
  assert.deepEqual(await look(page), { rows: ["i1"], query: "lunch", everything: null, selected: "i1", focus: "search" });

  await page.keyboard.press("Control+A");
  await page.keyboard.type("invoice");
  await page.clock.runFor(120);
  const invoice = await heldWhole(shell, 2);
  assert.deepEqual((await look(page)).rows, ["i2"]);
  // The first result is shown without being marked read.
  await reading(page, "i2");
  invoice.answer(all());
  await page.waitForFunction(() => PelgoMailTest.state.everything !== null);
  assert.deepEqual((await look(page)).rows, ["i2", "ar1"]);
  // A late answer for an earlier text is dropped.
  lunch.answer(all(msg("late", { role: "archive", subject: "Invoice late" })));

  // "invoice" read twice over: the older of the two, answered last, is not shown.
  for (const key of ["Backspace", "e", "Backspace", "e"]) {
    await page.keyboard.press(key);
    await page.clock.runFor(120);
  }
  await heldWhole(shell, 6);
  // Typed away and back within the wait: the text being read is not read again.
  await page.keyboard.press("x");
  await page.keyboard.press("Backspace");
  await page.clock.runFor(120);
  assert.equal(wholeReads(shell).length, 6);
  const newest = shell.held("mail_list").filter(isWhole).at(-1);
  shell.box.messages.push(msg("ar2", { role: "archive", folder: "Archive", subject: "Invoice May", date: WEDNESDAY - 3 * DAY }));
  newest.answer(all());
  await page.waitForFunction(() => PelgoMailTest.state.everything.some((m) => m.id === "ar2"));
  for (const stale of shell.held("mail_list").filter(isWhole)) stale.answer(all(msg("stale", { role: "archive", subject: "Invoice stale" })));
  await page.clock.runFor(1000);
  assert.deepEqual(await look(page), { rows: ["i2", "ar1", "ar2"], query: "invoice", everything: ["i1", "i2", "ar1", "tr1", "ar2"], selected: "i2", focus: "search" });
  assert.equal(shell.callsOf("mail_set_flags").length, 0);

  // A blank text ends the search without a read.
  const calls = shell.callsOf("mail_list").length;
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Backspace");
  await page.keyboard.type("  ");
  await page.clock.runFor(120);
  assert.deepEqual(await look(page), { rows: ["i1", "i2"], query: "  ", everything: null, selected: "i2", focus: "search" });
  assert.equal(shell.callsOf("mail_list").length, calls);

  // A failed read is toasted and the search stays on the lists in hand;
  // while it stands, the next list load reads the whole mailbox too.
  shell.reject("mail_list", "The mailbox could not be read.");
  await page.keyboard.type("invoice");
  await page.clock.runFor(120);
  await toastIs(page, "The mailbox could not be read.");
  assert.deepEqual(await look(page), { rows: ["i2"], query: "  invoice", everything: null, selected: "i2", focus: "search" });
  shell.rules.set("mail_list", listRule);
  const reads = wholeReads(shell).length;
  await shell.emit("mail://changed", { ids: [] });
  await page.waitForFunction(() => PelgoMailTest.state.everything !== null);
  assert.equal(wholeReads(shell).length, reads + 1);
  assert.deepEqual((await look(page)).rows, ["i2", "ar1", "ar2"]);
});

test("the whole mailbox read at the first key is drawn as the wait ends, unless news came meanwhile", async (t) => {
  const messages = [
    msg("i1", { subject: "Lunch on Friday" }),
    msg("i2", { subject: "Invoice March", date: WEDNESDAY - 2 * HOUR }),
    msg("ar1", { role: "archive", folder: "Archive", subject: "Invoice April", date: WEDNESDAY - DAY }),
  ];
  const shell = keyShell(messages);
  const { page } = await openWindow(bench, t, web, { shell });
  await reading(page, "i1");
  await pauseSoon(page);
  await page.focus("#search");

  await page.keyboard.type("invoice");
  await until(() => wholeReads(shell).length, 1, "the whole mailbox asked at the first key");
  await settle(page, 0);
  await page.clock.runFor(120);
  assert.deepEqual(await look(page), { rows: ["i2", "ar1"], query: "invoice", everything: ["i1", "i2", "ar1"], selected: "i2", focus: "search" });
  assert.equal(wholeReads(shell).length, 1);

  // News between the first key and the wait's end: the answer read before
  // it is not used, the mailbox is read again.
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Backspace");
  await page.clock.runFor(120);
  await page.keyboard.type("lunch");
  await settle(page, 0);
  assert.equal(wholeReads(shell).length, 2);
  shell.box.messages.push(msg("ar2", { role: "archive", folder: "Archive", subject: "Lunch notes", date: WEDNESDAY - 2 * DAY }));
  await shell.emit("mail://changed", { ids: [] });
  await settle(page, 0);
  await page.clock.runFor(120);
  await page.waitForFunction(() => PelgoMailTest.state.everything !== null);
  assert.equal(wholeReads(shell).length, 3);
  assert.deepEqual((await look(page)).rows, ["i1", "ar2"]);
});

test("the search box's own keys and its label", async (t) => {
  const messages = [msg("i1", { subject: "Lunch" }), msg("ar1", { role: "archive", folder: "Archive", subject: "Lunch again", date: WEDNESDAY - DAY })];
  const shell = keyShell(messages);
  const { page } = await openWindow(bench, t, web, { shell });
  assert.equal(await page.textContent("#search-key"), "Ctrl K");

  await page.click("#compose");
  await page.focus("#search");
  await page.keyboard.type("lunch");
  await page.waitForFunction(() => PelgoMailTest.state.everything !== null);
  assert.deepEqual((await look(page)).rows, ["i1", "ar1"]);
  for (const key of ["Enter", "ArrowDown"]) {
    await page.focus("#search");
    await page.keyboard.press(key);
    assert.equal((await look(page)).focus, "message-list");
  }
  // Escape clears the search and, the composer being open, closes it too.
  await page.focus("#search");
  await page.keyboard.press("Escape");
  assert.deepEqual(await look(page), { rows: ["i1"], query: "", everything: null, selected: "i1", focus: "message-list" });
  assert.equal(await page.inputValue("#search"), "");
  assert.equal(await page.evaluate(() => document.getElementById("composer").hidden), true);

  const mac = await bench.open(t, {
    url: web.url + "/",
    shell: keyShell([]),
    clock: WEDNESDAY,
    init: () => Object.defineProperty(Navigator.prototype, "platform", { get: () => "MacIntel" }),
  });
  await controllerShown(mac.page);
  assert.equal(await mac.page.textContent("#search-key"), "\u2318 K");
});

test("Ctrl+K reaches the search box from anywhere; Escape closes a menu, then the composer", async (t) => {
  const shell = keyShell([msg("a", { labels: ["work"] })]);
  const { page } = await openWindow(bench, t, web, { shell });
  await reading(page, "a");
  await page.fill("#search", "subject a");
  await page.click("#compose");
  await page.focus("#compose-subject");
  for (const key of ["Control+k", "Control+Shift+K", "Meta+k"]) {
    await page.focus("#compose-subject");
    await page.keyboard.press(key);
    const where = await page.evaluate(() => {
      const box = document.getElementById("search");
      return [document.activeElement.id, box.selectionStart, box.selectionEnd, document.getElementById("compose-subject").value];
    });
    assert.deepEqual(where, ["search", 0, 9, ""], key);
  }

  // From the field inside the label menu, Escape closes only the menu.
  await page.click('#toolbar [data-action="label"]');
  await page.focus("#menu .label-input");
  await page.keyboard.press("Escape");
  const shown = () => page.evaluate(() => [document.getElementById("menu").hidden, document.getElementById("composer").hidden]);
  assert.deepEqual(await shown(), [true, false]);

  // Under a modal dialog Escape is the dialog's own.
  await page.evaluate(() => document.getElementById("view-dialog").showModal());
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.getElementById("view-dialog").open);
  assert.equal(await page.evaluate(() => document.getElementById("composer").hidden), false);

  // With the suggestions open, Escape closes them; the next one closes
  // the composer, saving what was typed.
  await page.focus("#compose-to");
  await page.keyboard.type("ann@ex");
  await page.waitForFunction(() => !document.getElementById("suggest").hidden);
  // Every lookup typing started has answered: none opens them again later.
  await settle(page);
  await page.keyboard.press("Escape");
  assert.deepEqual(await page.evaluate(() => [document.getElementById("suggest").hidden, document.getElementById("composer").hidden]), [true, false]);
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => document.getElementById("composer").hidden);
  assert.deepEqual(shell.callsOf("mail_save_draft").map((c) => c.args.draft.to.map((p) => p.address)), [["ann@ex"]]);
});

test("every key of the table acts on the message in the reader", async (t) => {
  const messages = [
    msg("a", { labels: ["work"] }),
    msg("b", { date: WEDNESDAY - 2 * HOUR, cc: [{ name: "Cy", address: "cy@example.org" }] }),
    msg("c", { date: WEDNESDAY - 3 * HOUR }),
    msg("t1", { role: "trash", folder: "Trash", date: WEDNESDAY - DAY }),
  ];
  const shell = keyShell(messages);
  const { page } = await openWindow(bench, t, web, { shell });
  await page.evaluate(() => PelgoMailTest.select("b", false));
  await reading(page, "b");
  // Stepping starts the mark-as-read; it never fires here.
  await pauseSoon(page);
  const press = async (key) => {
    await page.focus("#message-list");
    await page.keyboard.press(key);
  };
  const selected = () => page.evaluate(() => PelgoMailTest.state.selected);

  for (const [key, id] of [["j", "c"], ["k", "b"], ["ArrowDown", "c"], ["ArrowUp", "b"]]) {
    await press(key);
    assert.equal(await selected(), id, key);
  }
  await reading(page, "b");

  await press("/");
  assert.deepEqual([(await look(page)).focus, await page.inputValue("#search")], ["search", ""]);

  for (const [n, key, flags] of [[1, "s", { flagged: true }], [2, "u", { seen: true }]]) {
    await press(key);
    await shell.waitForCall("mail_set_flags", n);
    assert.deepEqual(shell.callsOf("mail_set_flags").at(-1).args, { ids: ["b"], flags }, key);
  }

  const menu = () =>
    page.evaluate(() => {
      const open = document.querySelector('#toolbar [aria-expanded="true"]');
      const menu = document.getElementById("menu");
      return menu.hidden ? null : [open && open.dataset.action, menu.querySelector("button, input, .menu-note").textContent || menu.querySelector("input").placeholder];
    });
  for (const [key, want] of [["b", ["snooze", "Later today  \u00b7  Wed 18:00"]], ["v", ["move", "Archive"]], ["l", ["label", "work"]]]) {
    await press(key);
    assert.deepEqual(await menu(), want, key);
    await page.keyboard.press("Escape");
    assert.equal(await menu(), null);
  }

  const composer = () =>
    page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return $("composer").hidden ? null : [$("composer-title").textContent, $("compose-to").value, $("compose-cc").value, $("compose-subject").value];
    });
  const replies = [
    ["r", ["Reply", '"Sender b" <b@sender.example>', "", "Re: Subject b"]],
    ["a", ["Reply", '"Sender b" <b@sender.example>', '"Cy" <cy@example.org>', "Re: Subject b"]],
    ["f", ["Forward", "", "", "Fwd: Subject b"]],
  ];
  for (const [key, want] of replies) {
    await press(key);
    assert.deepEqual(await composer(), want, key);
    await page.evaluate(() => document.getElementById("compose-body").focus());
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => document.getElementById("composer").hidden);
  }
  // "c" and "n" start a blank message, dropping one held back.
  for (const key of ["c", "n"]) {
    await page.evaluate(() => {
      PelgoMailTest.state.draft = { account: "a1", to: [], cc: [], bcc: [], subject: "Held back", text: "", files: [] };
    });
    await press(key);
    assert.deepEqual(await composer(), ["New message", "", "", ""], key);
    await page.keyboard.press("Escape");
    assert.equal(await composer(), null);
  }

  await press("e");
  await shell.waitForCall("mail_move");
  await reading(page, "c");
  await press("#");
  await shell.waitForCall("mail_move", 2);
  await reading(page, "a");
  await press("Delete");
  await shell.waitForCall("mail_move", 3);
  assert.deepEqual(shell.callsOf("mail_move").map((c) => [c.args.ids, c.args.target]), [
    [["b"], { role: "archive" }],
    [["c"], { role: "trash" }],
    [["a"], { role: "trash" }],
  ]);

  // In the trash the key asks first, at the toolbar's delete button.
  await page.evaluate(() => PelgoMailTest.go({ kind: "smart", id: "trash" }));
  await page.waitForFunction(() => PelgoMailTest.state.message && PelgoMailTest.state.message.role === "trash");
  await press("#");
  assert.deepEqual(await page.evaluate(() => {
    const menu = document.getElementById("menu");
    const button = document.querySelector('#toolbar [data-action="trash"]');
    return [menu.hidden, button.getAttribute("aria-expanded"), menu.querySelector("button").textContent];
  }), [false, "true", "Delete forever"]);
  await page.keyboard.press("Escape");
  assert.equal(shell.callsOf("mail_delete").length, 0);

  // With no message in the reader the acting keys do nothing, and "b" says so.
  await page.evaluate(() => PelgoMailTest.reader.showMessage(null));
  const before = shell.calls.length;
  for (const key of ["e", "#", "Delete", "r", "a", "f", "s", "u", "v", "l"]) await press(key);
  assert.deepEqual([shell.calls.length, await menu(), await composer()], [before, null, null]);
  await press("b");
  await toastIs(page, "Choose a message to snooze first.");
});

test("keys are left alone in fields, with modifiers, under a dialog and with Caps Lock; the frame's keys count", async (t) => {
  const shell = keyShell([msg("a"), msg("b", { date: WEDNESDAY - 2 * HOUR }), msg("c", { date: WEDNESDAY - 3 * HOUR })]);
  const { page } = await openWindow(bench, t, web, { shell });
  await reading(page, "a");
  const selected = () => page.evaluate(() => PelgoMailTest.state.selected);

  await page.focus("#quick-reply-text");
  await page.keyboard.type("js");
  assert.equal(await page.inputValue("#quick-reply-text"), "js");
  await page.click("#compose");
  await page.focus("#compose-body");
  await page.keyboard.type("ju");
  await page.focus("#message-list");
  for (const key of ["Alt+j", "Control+j", "Meta+j", "J", "U"]) await page.keyboard.press(key);
  await page.evaluate(() => {
    document.getElementById("view-dialog").showModal();
    document.querySelector("#view-dialog [data-close]").focus();
  });
  await page.keyboard.press("j");
  await page.evaluate(() => document.getElementById("view-dialog").close());
  assert.deepEqual(
    [await selected(), shell.callsOf("mail_set_flags").length, await page.evaluate(() => document.getElementById("compose-body").textContent)],
    ["a", 0, "ju"],
  );

  // Inside the message frame the keys act as on the page.
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => document.getElementById("composer").hidden);
  const frame = page.frame({ url: "about:srcdoc" });
  await frame.waitForLoadState("load");
  await frame.click("body");
  await page.keyboard.press("j");
  assert.equal(await selected(), "b");
  await reading(page, "b");
  await page.frame({ url: "about:srcdoc" }).click("body");
  await page.keyboard.press("Control+k");
  assert.equal((await look(page)).focus, "search");
});
