// Acting on messages on the real page in Chromium: optimistic flags,
// moves and their undo, deleting for good, snoozing, labels, the menus
// and the right-click menu, against the fake shell with the clock pinned.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { pageSuite } = require("./support/page-suite");
const { WEDNESDAY, HOUR, DAY, ANN, msg, mailShell, settle, openWindow, rowsOf, serveMailPage } = require("./support/mailbox");

const { bench, web } = pageSuite(serveMailPage);

const FOLDERS = [
  {
    account: "a1",
    folders: [
      { role: "inbox", name: "Inbox", path: "INBOX", total: 3, unread: 1 },
      { role: "archive", name: "Archive", path: "Archive", total: 0, unread: 0 },
      { role: "drafts", name: "Drafts", path: "Drafts", total: 0, unread: 0 },
      { role: null, name: "Receipts", path: "Receipts", total: 0, unread: 0 },
      { role: "sent", name: "Sent", path: "Sent", total: 0, unread: 0 },
      { role: "trash", name: "Trash", path: "Trash", total: 0, unread: 0 },
    ],
  },
];

// The shell moves, deletes and snoozes in its own mailbox, as the native side would.
function actingShell(messages) {
  const shell = mailShell({ messages, folders: FOLDERS });
  const box = shell.box;
  shell.answer("mail_move", ({ ids, target }) => {
    for (const m of box.messages.filter((x) => ids.includes(x.id))) {
      m.role = target.role || null;
      m.folder = target.folder || target.role;
    }
    return null;
  });
  shell.answer("mail_delete", ({ ids }) => {
    box.messages = box.messages.filter((m) => !ids.includes(m.id));
    return null;
  });
  shell.answer("mail_snooze", ({ ids, until }) => {
    for (const m of box.messages.filter((x) => ids.includes(x.id))) m.snoozedUntil = until;
    return null;
  });
  shell.answer("mail_delete_view", null);
  return shell;
}

const three = () => [msg("a"), msg("b", { date: WEDNESDAY - 2 * HOUR }), msg("c", { date: WEDNESDAY - 3 * HOUR })];
const toastIs = (page, text) => page.waitForFunction((t) => !document.getElementById("toast").hidden && document.querySelector("#toast span").textContent === t, text);
const toastButton = (page) => page.evaluate(() => (document.querySelector("#toast button") ? document.querySelector("#toast button").textContent : null));
const selected = (page) => page.evaluate(() => PelgoMailTest.state.selected);
const reading = (page, id) => page.waitForFunction((id) => PelgoMailTest.state.message && PelgoMailTest.state.message.id === id, id);
const menuItems = (page) =>
  page.evaluate(() => [...document.getElementById("menu").children].map((c) => (c.localName === "hr" ? "-" : c.className === "menu-note" ? "note: " + c.textContent : c.localName === "input" ? "input: " + c.placeholder : c.textContent + (c.getAttribute("aria-checked") === "true" ? " *" : ""))));

test("flags show at once; a refusal is toasted and the lists read again put them back", async (t) => {
  const shell = actingShell([msg("a"), msg("b", { date: WEDNESDAY - 2 * HOUR })]);
  const { page } = await openWindow(bench, t, web, { shell });
  await reading(page, "a");
  shell.hold("mail_set_flags");
  await page.click("#message-star");
  const now = await page.evaluate(() => [
    document.getElementById("message-star").getAttribute("aria-pressed"),
    document.querySelector('.row[data-id="a"] .star-button').getAttribute("aria-pressed"),
    PelgoMailTest.state.inbox.find((m) => m.id === "a").flagged,
  ]);
  assert.deepEqual(now, ["true", "true", true]);
  await page.click('[data-action="more"]');
  await page.click("#menu >> text=Mark as read");
  assert.equal(await page.textContent("#inbox-tree .nav-row .count"), "1");
  await shell.waitForCall("mail_set_flags", 2);
  assert.deepEqual(shell.held("mail_set_flags").map((h) => h.args), [{ ids: ["a"], flags: { flagged: true } }, { ids: ["a"], flags: { seen: true } }]);
  const lists = shell.callsOf("mail_list").length;
  shell.held("mail_set_flags")[0].fail("The server is busy.");
  await toastIs(page, "The server is busy.");
  await shell.waitForCall("mail_list", lists + 1);
  await page.waitForFunction(() => document.querySelector('.row[data-id="a"] .star-button').getAttribute("aria-pressed") === "false");
  shell.held("mail_set_flags")[0].answer(null);
});

test("moves wait for the answer, move the selection, and undo to where they came from", async (t) => {
  const shell = actingShell(three());
  const { page } = await openWindow(bench, t, web, { shell });
  await page.evaluate(() => PelgoMailTest.select("b", false));
  await reading(page, "b");

  shell.reject("mail_move", "The server refused the move.");
  await page.click('[data-action="archive"]');
  await toastIs(page, "The server refused the move.");
  assert.deepEqual([await rowsOf(page), await selected(page)], [["a", "b", "c"], "b"]);

  shell.answer("mail_move", ({ ids, target }) => {
    for (const m of shell.box.messages.filter((x) => ids.includes(x.id))) [m.role, m.folder] = [target.role || null, target.folder || target.role];
    return null;
  });
  await page.click('[data-action="archive"]');
  await toastIs(page, "Archived");
  assert.deepEqual([await rowsOf(page), await selected(page), await toastButton(page)], [["a", "c"], "c", "Undo"]);
  await page.click("#toast button");
  await shell.waitForCall("mail_move", 3);
  assert.deepEqual(shell.callsOf("mail_move")[2].args, { ids: ["b"], target: { role: "inbox", folder: "INBOX" } });
  await page.waitForFunction(() => document.querySelectorAll("#message-list .row").length === 3);

  // The last row selects the one above; the verb names the folder.
  await page.evaluate(() => PelgoMailTest.select("c", false));
  await reading(page, "c");
  await page.click('[data-action="move"]');
  assert.deepEqual(await menuItems(page), ["Archive", "Receipts", "Trash"]);
  await page.click("#menu >> text=Receipts");
  await toastIs(page, "Moved to Receipts");
  assert.deepEqual(shell.callsOf("mail_move").at(-1).args, { ids: ["c"], target: { folder: "Receipts" } });
  assert.equal(await selected(page), "b");

  // From a folder without a role there is nothing to undo to.
  await page.evaluate(() => PelgoMailTest.go({ kind: "folder", account: "a1", path: "Receipts", name: "Receipts", role: null }));
  await reading(page, "c");
  await page.click('[data-action="trash"]');
  await toastIs(page, "Deleted");
  assert.equal(await toastButton(page), null);
  assert.deepEqual(await page.evaluate(() => [PelgoMailTest.state.message, document.getElementById("message").hidden]), [null, true]);

  // A message the list does not show (opened from the agenda): no undo, the first row next.
  await page.evaluate(() => PelgoMailTest.go({ kind: "inbox" }));
  await page.evaluate(() => {
    PelgoMailTest.state.selected = "elsewhere";
    PelgoMailTest.reader.showMessage({ ...PelgoMailTest.state.inbox[1], id: "elsewhere", role: "inbox", files: [] });
  });
  await page.click('[data-action="more"]');
  await page.click("#menu >> text=Move to Junk");
  await toastIs(page, "Moved to Junk");
  assert.deepEqual([await toastButton(page), await selected(page)], [null, "a"]);
  await page.evaluate(() => PelgoMailTest.acting.moveTo(["a", "b"], { role: "archive" }, "Archived"));
  await toastIs(page, "Archived 2 messages");
  assert.deepEqual(await rowsOf(page), []);
  assert.equal(await page.evaluate(() => document.getElementById("message").hidden), true);
});

test("in the trash, deleting asks first at the toolbar's button, from every way in", async (t) => {
  const shell = actingShell([msg("t1", { role: "trash", folder: "Trash" }), msg("t2", { role: "trash", folder: "Trash", date: WEDNESDAY - 2 * HOUR })]);
  const { page } = await openWindow(bench, t, web, { shell, rows: false });
  await page.evaluate(() => PelgoMailTest.go({ kind: "smart", id: "trash" }));
  await reading(page, "t1");
  const question = ["note: This message is deleted from the server and cannot be brought back.", "Delete forever"];
  const atTrashButton = () =>
    page.evaluate(() => {
      const menu = document.getElementById("menu").getBoundingClientRect();
      const button = document.querySelector('[data-action="trash"]').getBoundingClientRect();
      return Math.abs(menu.top - (button.bottom + 6)) < 1 || Math.abs(menu.bottom - (button.top - 6)) < 1;
    });
  await page.click('[data-action="trash"]');
  assert.deepEqual([await menuItems(page), await atTrashButton()], [question, true]);
  await page.mouse.click(700, 700);
  await page.click('[data-action="more"]');
  assert.equal((await menuItems(page)).at(-1), "Delete forever\u2026");
  await page.click("#menu >> text=Delete forever\u2026");
  assert.deepEqual([await menuItems(page), await atTrashButton()], [question, true]);
  await page.keyboard.press("Escape").catch(() => {});
  await page.mouse.click(700, 700);
  assert.equal(shell.callsOf("mail_delete").length, 0);

  await page.click('#message-list .row[data-id="t1"]', { button: "right" });
  await page.click(".context-menu-item >> text=Delete");
  assert.deepEqual([await menuItems(page), await atTrashButton()], [question, true]);
  await page.click("#menu >> text=Delete forever");
  await toastIs(page, "Deleted for good");
  assert.deepEqual(shell.callsOf("mail_delete").map((c) => c.args), [{ ids: ["t1"] }]);
  assert.deepEqual([await toastButton(page), await rowsOf(page), await selected(page)], [null, ["t2"], "t2"]);
});

test("snoozing: the times at pinned clocks, Unsnooze, Undo and the toasts", async (t) => {
  const shell = actingShell([msg("s1"), msg("s2", { date: WEDNESDAY - 2 * HOUR })]);
  const { page } = await openWindow(bench, t, web, { shell });
  const times = await page.evaluate(() => {
    const at = (d, h, m) => new Date(2026, 6, d, h, m).getTime();
    const show = (t) => new Date(t).toString().slice(0, 21);
    // Wednesday 15 July 2026 at 14:59 and 15:00, Sunday 19, Saturday 18, Monday 20.
    return [at(15, 14, 59), at(15, 15, 0), at(19, 10, 0), at(18, 10, 0), at(20, 10, 0)].map((now) => PelgoMailTest.acting.snoozeTimes(now).map((s) => s.label + " " + show(s.at)));
  });
  assert.deepEqual(times, [
    ["Later today Wed Jul 15 2026 18:00", "Tomorrow Thu Jul 16 2026 08:00", "This weekend Sat Jul 18 2026 09:00", "Next week Mon Jul 20 2026 08:00"],
    ["Later today Wed Jul 15 2026 18:00", "Tomorrow Thu Jul 16 2026 08:00", "This weekend Sat Jul 18 2026 09:00", "Next week Mon Jul 20 2026 08:00"],
    ["Later today Sun Jul 19 2026 18:00", "Tomorrow Mon Jul 20 2026 08:00", "This weekend Sat Jul 25 2026 09:00", "Next week Mon Jul 20 2026 08:00"],
    ["Later today Sat Jul 18 2026 18:00", "Tomorrow Sun Jul 19 2026 08:00", "This weekend Sat Jul 25 2026 09:00", "Next week Mon Jul 20 2026 08:00"],
    ["Later today Mon Jul 20 2026 18:00", "Tomorrow Tue Jul 21 2026 08:00", "This weekend Sat Jul 25 2026 09:00", "Next week Mon Jul 27 2026 08:00"],
  ]);
  const three = await page.evaluate(() => {
    const now = new Date(2026, 6, 15, 15, 0).getTime();
    return PelgoMailTest.acting.snoozeTimes(now)[0].at - now;
  });
  assert.equal(three, 3 * HOUR);

  await reading(page, "s1");
  await page.click('[data-action="snooze"]');
  const items = await menuItems(page);
  assert.equal(items.length, 4);
  assert.match(items[0], /^Later today {2}\u00b7 {2}Wed \d+:\d\d$/);
  await page.click("#menu >> text=Tomorrow");
  const until = shell.callsOf("mail_snooze")[0] ? shell.callsOf("mail_snooze")[0].args.until : (await shell.waitForCall("mail_snooze"))[0].args.until;
  const full = await page.evaluate((t) => new Intl.DateTimeFormat(undefined, { dateStyle: "full", timeStyle: "short" }).format(t), until);
  await toastIs(page, "Snoozed until " + full);
  assert.deepEqual([await toastButton(page), await rowsOf(page), await selected(page)], ["Undo", ["s2"], "s2"]);
  await page.click("#toast button");
  await toastIs(page, "Back in the inbox");
  assert.deepEqual(shell.callsOf("mail_snooze").map((c) => c.args), [{ ids: ["s1"], until }, { ids: ["s1"], until: null }]);
  assert.equal(await toastButton(page), null);

  // Unsnooze only for a snooze still to come.
  await page.evaluate(() => PelgoMailTest.reader.showMessage({ ...PelgoMailTest.state.inbox[0], snoozedUntil: Date.now() + 60000, files: [] }));
  await page.click('[data-action="snooze"]');
  assert.deepEqual((await menuItems(page)).slice(4), ["-", "Unsnooze"]);
  await page.mouse.click(700, 700);
  await page.evaluate(() => PelgoMailTest.reader.showMessage({ ...PelgoMailTest.state.inbox[0], snoozedUntil: Date.now() - 60000, files: [] }));
  await page.click('[data-action="snooze"]');
  assert.equal((await menuItems(page)).length, 4);
  await page.mouse.click(700, 700);

  await page.evaluate(() => PelgoMailTest.reader.showMessage(null));
  await page.evaluate(() => PelgoMailTest.acting.snoozeMenu(document.querySelector('[data-action="snooze"]')));
  await toastIs(page, "Choose a message to snooze first.");
  assert.equal(await page.evaluate(() => document.getElementById("menu").hidden), true);
});

test("labels, the More menu's state and the move menu of an account with nothing else", async (t) => {
  const messages = [msg("l1", { labels: ["Zeta", "alpha"], seen: true, flagged: true }), msg("l2", { labels: ["Beta"], date: WEDNESDAY - 2 * HOUR })];
  const shell = actingShell(messages);
  const { page } = await openWindow(bench, t, web, { shell });
  await reading(page, "l1");
  await page.click('[data-action="label"]');
  assert.deepEqual(await menuItems(page), ["Beta", "Zeta *", "alpha *", "-", "input: New label, then Enter"]);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Beta");
  await page.click("#menu >> text=Zeta");
  const [first] = await shell.waitForCall("mail_set_flags");
  assert.deepEqual(first.args, { ids: ["l1"], flags: { labels: ["alpha"] } });

  await page.click('[data-action="label"]');
  await page.focus("#menu input");
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.getElementById("menu").hidden), false, "an empty box does nothing");
  await page.keyboard.type("  alpha ");
  await page.keyboard.press("Enter");
  await settle(page);
  assert.equal(shell.callsOf("mail_set_flags").length, 1, "a label it has already changes nothing");
  await page.click('[data-action="label"]');
  await page.fill("#menu input", "  Receipts 2026 ");
  await page.keyboard.press("Enter");
  await shell.waitForCall("mail_set_flags", 2);
  assert.deepEqual(shell.callsOf("mail_set_flags")[1].args, { ids: ["l1"], flags: { labels: ["alpha", "Receipts 2026"] } });
  // Escape closes the menu even from its own box.
  await page.click('[data-action="label"]');
  await page.focus("#menu input");
  await page.keyboard.press("Escape");

  const more = await page.evaluate(() => PelgoMailTest.acting.moreItems(PelgoMailTest.state.message).map((i) => (i === "-" ? "-" : i.label + " [" + i.icon + "]")));
  assert.deepEqual(more, [
    "Mark as unread [unread]", "Remove star [star]", "-", "Reply [reply]", "Reply all [replyAll]", "Forward [forward]", "Add to tasks [task]",
    "Summarize [sparkle]", "Find a time [calendar]", "-", "Archive [archive]", "Move to Junk [junk]", "Delete [trash]",
  ]);
  const plainMore = await page.evaluate(() => PelgoMailTest.acting.moreItems({ id: "x", seen: false, flagged: false }).slice(0, 2).map((i) => i.label));
  assert.deepEqual(plainMore, ["Mark as read", "Star"]);

  await page.evaluate(() => {
    PelgoMailTest.state.folders = [{ account: "a1", folders: [{ role: "inbox", name: "Inbox", path: "INBOX" }, { role: "sent", name: "Sent", path: "Sent" }] }];
  });
  await page.keyboard.press("Escape").catch(() => {});
  await page.evaluate(() => PelgoMailTest.helpers.closeMenu());
  await page.click('[data-action="move"]');
  assert.deepEqual(await menuItems(page), ["note: This account has no other folders."]);
});

test("the right-click menu: a row is chosen without the read timer, a view can be deleted, elsewhere nothing", async (t) => {
  const shell = actingShell([msg("r1"), msg("r2", { date: WEDNESDAY - 2 * HOUR })]);
  shell.box.views = [{ id: "v1", name: "Money", icon: null, color: null, query: "budget" }];
  const { page } = await openWindow(bench, t, web, { shell });
  await page.click('#message-list .row[data-id="r2"]', { button: "right" });
  const menu = await page.evaluate(() => {
    const m = document.querySelector(".context-menu");
    return {
      label: m.getAttribute("aria-label"),
      items: [...m.children].map((c) => (c.classList.contains("context-menu-separator") ? "-" : c.textContent)),
      icon: (() => {
        const parsed = document.createElement("span");
        parsed.innerHTML = ShellIcons.ICONS.unread;
        return m.querySelector(".context-menu-icon").innerHTML === parsed.innerHTML;
      })(),
      danger: m.querySelector(".danger").textContent,
    };
  });
  assert.deepEqual(menu, {
    label: "Mail",
    items: ["Mark as read", "Star", "-", "Reply", "Reply all", "Forward", "Add to tasks", "-", "Move to\u2026", "Label\u2026", "-", "Archive", "Move to Junk", "Delete"],
    icon: true,
    danger: "Delete",
  });
  await reading(page, "r2");
  await page.clock.runFor(1500);
  assert.equal(shell.callsOf("mail_set_flags").length, 0, "no read timer");
  await page.click(".context-menu-item >> text=Move to\u2026");
  assert.deepEqual(await menuItems(page), ["Archive", "Receipts", "Trash"]);
  await page.mouse.click(700, 700);

  await page.click('#message-list .row[data-id="r2"]', { button: "right" });
  await page.click(".context-menu-item >> text=Mark as read");
  const [flag] = await shell.waitForCall("mail_set_flags");
  assert.deepEqual(flag.args, { ids: ["r2"], flags: { seen: true } });
  await page.click('#message-list .row[data-id="r1"]', { button: "right" });
  await page.click(".context-menu-item >> text=Archive");
  await toastIs(page, "Archived");
  assert.deepEqual(shell.callsOf("mail_move")[0].args, { ids: ["r1"], target: { role: "archive" } });

  const states = shell.callsOf("mail_state").length;
  await page.click('#view-list [data-view="v1"]', { button: "right" });
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".context-menu-item")].map((b) => b.className + ":" + b.textContent)), ["context-menu-item danger:Delete view"]);
  await page.click(".context-menu-item >> text=Delete view");
  const [gone] = await shell.waitForCall("mail_delete_view");
  assert.deepEqual(gone.args, { id: "v1" });
  await shell.waitForCall("mail_state", states + 1);

  await page.click("#brand", { button: "right" });
  await page.click("#rail-heading", { button: "right" });
  assert.equal(await page.evaluate(() => ContextMenu.isOpen()), false);
});

test("the right-click menu of another row stays open while the reader goes back to its top, and a scroll of the list closes it", async (t) => {
  const long = Array.from({ length: 400 }, (_, i) => "Line " + i).join("\n");
  const shell = mailShell({ messages: [msg("r1"), msg("r2", { date: WEDNESDAY - 2 * HOUR })], folders: FOLDERS, details: { r1: { text: long } } });
  const { page } = await openWindow(bench, t, web, { shell });
  await reading(page, "r1");
  await page.waitForFunction(() => {
    const scroller = document.getElementById("reader-scroll");
    scroller.scrollTop = 2000;
    return scroller.scrollTop > 0;
  });
  await page.evaluate(() => {
    window.readerScrolled = false;
    document.addEventListener("scroll", (e) => e.target.id === "reader-scroll" && (window.readerScrolled = true), true);
  });
  await page.click('#message-list .row[data-id="r2"]', { button: "right" });
  await reading(page, "r2");
  // This listener runs before the menu's own in the same dispatch.
  await page.waitForFunction(() => window.readerScrolled && document.getElementById("reader-scroll").scrollTop === 0);
  assert.equal(await page.evaluate(() => ContextMenu.isOpen()), true);
  await page.evaluate(() => document.getElementById("message-list").dispatchEvent(new Event("scroll")));
  assert.equal(await page.evaluate(() => ContextMenu.isOpen()), false);
});
