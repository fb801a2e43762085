// The window's controller on the real page in Chromium: its helpers, the
// loading of the state and lists, change notifications, the menu, the
// toast and start-up, against the fake shell and against the sample.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { serveWeb } = require("./support/server");
const { controllerShown, pageShows, settle } = require("./support/browser");
const { pageSuite } = require("./support/page-suite");
const { FakeShell } = require("./support/fake-shell");

// The page's own scripts still being written elsewhere: empty while absent.
const PENDING = ["mail-commands.js", "mail-menu.js", "summary.js", "slots.js"];

// Wednesday 15 July 2026, 10:00 in London.
const WEDNESDAY = Date.UTC(2026, 6, 15, 9, 0);

const ACCOUNT = { id: "a1", email: "ann@example.org", name: "Ann", label: "Home", color: "#3b8beb", aliases: [] };

const { bench, web } = pageSuite(() => serveWeb({ standIns: PENDING }));

// A shell with one account whose lists answer by scope.
function desktopShell({ accounts = [ACCOUNT] } = {}) {
  const shell = new FakeShell();
  shell.answer("mail_state", () => ({ accounts, folders: [], views: [], agenda: [], settings: {} }));
  shell.answer("mail_list", ({ scope }) =>
    accounts.length === 0 ? [] : [{ id: "m-" + (scope.folder || scope.role || "all"), account: "a1", role: scope.role }],
  );
  shell.answer("mail_message", (args) => ({ id: args.id, account: "a1", role: "inbox", subject: "Open", files: [] }));
  shell.answer("mail_sync", null);
  return shell;
}

async function openPage(t, options = {}) {
  const session = await bench.open(t, { url: web.url + "/", ...options });
  await controllerShown(session.page);
  return session;
}


// The first load of start-up has landed.
const ready = (page) => pageShows(page, "the inbox's first list", () => PelgoMailTest.state.inbox.length > 0);

const listScopes = (shell) => shell.callsOf("mail_list").map((c) => c.args.scope);

test("helpers against published and pinned values", async (t) => {
  const { page } = await openPage(t, { shell: false, clock: WEDNESDAY });
  const seen = await page.evaluate(() => {
    const h = PelgoMailTest.helpers;
    const at = (y, mo, d, hh = 12, mm = 0) => new Date(y, mo - 1, d, hh, mm).getTime();
    return {
      hash: ["", "a", "foobar", undefined].map((s) => h.hash(s)),
      initials: [
        ["", ""], [null, undefined], ['"()<>', "jo_smith@example.org"], ["Mary Ann Smith", "m@x"], ["Élodie", "e@x"],
        ["", "ann.lee-ross@x"], ["'Bob'", "bob@x"], ["", "@x"],
      ].map(([n, a]) => h.initials(n, a)),
      sizes: [undefined, 0, 1023, 1536, 1048575, 1048576, 5 * 1048576 + 100000].map((n) => h.sizeText(n)),
      when: [at(2026, 7, 15, 9, 30), at(2026, 7, 14, 23, 0), at(2026, 7, 9, 8, 0), at(2026, 7, 8, 8, 0), at(2026, 1, 3), at(2025, 1, 3)].map((x) => h.when(x)),
      back: [at(2026, 7, 15, 18, 0), at(2026, 7, 17, 9, 5), at(2026, 8, 1, 9, 0)].map((x) => h.backAt(x)),
      groups: [
        at(2026, 7, 16, 9), at(2026, 7, 15, 0, 0), at(2026, 7, 14, 8), at(2026, 7, 13, 0, 0), at(2026, 7, 12, 23, 59),
        at(2026, 7, 6, 0, 0), at(2026, 7, 5, 23, 0), at(2026, 6, 20),
      ].map((x) => h.groupOf(x)),
      line: h.addressLine([{ name: 'Ann "The" Lee', address: "ann@x.org" }, { name: "", address: "b@y.org" }]),
      person: [h.personText(null), h.personText({ name: "Ann", address: "a@x" }), h.personText({ name: "", address: "a@x" })],
    };
  });
  // FNV-1a 32-bit of "", "a" and "foobar" as published.
  assert.deepEqual(seen.hash, [0x811c9dc5, 0xe40c292c, 0xbf9cf968, 0x811c9dc5]);
  assert.deepEqual(seen.initials, ["?", "?", "JS", "MS", "É", "AR", "B", "?"]);
  assert.deepEqual(seen.sizes, ["", "0 B", "1023 B", "2 KB", "1024 KB", "1.0 MB", "5.1 MB"]);
  assert.deepEqual(seen.when, ["9:30", "Yesterday", "Thu", "8 Jul", "3 Jan", "3 Jan 2025"]);
  assert.deepEqual(seen.back, ["Back 18:00", "Back Fri 09:05", "Back 1 Aug, 9:00"]);
  assert.deepEqual(seen.groups, ["Today", "Today", "Yesterday", "Earlier this week", "Last week", "Last week", "July 2026", "June 2026"]);
  assert.equal(seen.line, '"Ann \\"The\\" Lee" <ann@x.org>, b@y.org');
  assert.deepEqual(seen.person, ["", "Ann <a@x>", "a@x"]);
});

test("lists load in order, the whole mailbox only while a search is typed", async (t) => {
  const shell = desktopShell();
  const { page } = await openPage(t, { shell });
  await ready(page);
  assert.deepEqual(listScopes(shell), [{ role: "inbox", accounts: null }]);
  const sent = await page.evaluate(async () => {
    const s = PelgoMailTest.state;
    s.place = { kind: "folder", account: "a1", path: "Lists/Rust", name: "Rust", role: null };
    s.query = "   ";
    await PelgoMailTest.refresh(true);
    s.query = " from:ann ";
    await PelgoMailTest.refresh(true);
    s.place = { kind: "smart", id: "sent" };
    s.query = "";
    await PelgoMailTest.refresh(true);
    s.place = { kind: "smart", id: "today" };
    await PelgoMailTest.refresh(true);
    return { items: s.items.map((m) => m.id), everything: s.everything };
  });
  assert.deepEqual(listScopes(shell).slice(1), [
    { role: "inbox", accounts: null }, { role: null, folder: "Lists/Rust", accounts: ["a1"] },
    { role: "inbox", accounts: null }, { role: null, folder: "Lists/Rust", accounts: ["a1"] }, { role: null, folder: null, accounts: null },
    { role: "inbox", accounts: null }, { role: "sent", accounts: null },
    { role: "inbox", accounts: null },
  ]);
  assert.deepEqual(sent, { items: ["m-inbox"], everything: null });
});

test("a load overtaken by a newer one changes nothing, even answered last", async (t) => {
  const shell = desktopShell();
  const { page } = await openPage(t, { shell });
  await ready(page);
  shell.hold("mail_list");
  const heldNow = () => shell.held("mail_list");
  await page.evaluate(() => {
    PelgoMailTest.state.place = { kind: "folder", account: "a1", path: "First", name: "First", role: null };
    window.first = PelgoMailTest.refresh(true);
  });
  await shell.waitForCall("mail_list", 2);
  heldNow()[0].answer([{ id: "inbox-1" }]);
  await shell.waitForCall("mail_list", 3);
  const firstFolder = heldNow()[0];
  assert.deepEqual(firstFolder.args.scope.folder, "First");

  await page.evaluate(() => {
    PelgoMailTest.state.place = { kind: "folder", account: "a1", path: "Second", name: "Second", role: null };
    window.second = PelgoMailTest.refresh(true);
  });
  await shell.waitForCall("mail_list", 4);
  heldNow().find((h) => h.args.scope.role === "inbox").answer([{ id: "inbox-2" }]);
  await shell.waitForCall("mail_list", 5);
  heldNow().find((h) => h.args.scope.folder === "Second").answer([{ id: "second" }]);
  await page.evaluate(() => window.second);
  firstFolder.answer([{ id: "first" }]);
  await page.evaluate(() => window.first);
  const lists = await page.evaluate(() => {
    const s = PelgoMailTest.state;
    return [s.inbox.map((m) => m.id), s.items.map((m) => m.id), s.everything];
  });
  assert.deepEqual(lists, [["inbox-2"], ["second"], null]);
});

test("a failed list read is told and leaves the lists as they were", async (t) => {
  const shell = desktopShell();
  const { page } = await openPage(t, { shell });
  await ready(page);
  shell.reject("mail_list", "The local copy of your mail could not be read: disk I/O error");
  const seen = await page.evaluate(async () => {
    await PelgoMailTest.refresh(true);
    const toast = document.getElementById("toast");
    return { items: PelgoMailTest.state.items.map((m) => m.id), toast: toast.hidden ? null : toast.textContent };
  });
  assert.deepEqual(seen, { items: ["m-inbox"], toast: "The local copy of your mail could not be read: disk I/O error" });
});

test("change notifications read the state and lists again, never the open message", async (t) => {
  const shell = desktopShell();
  const { page } = await openPage(t, { shell });
  await ready(page);
  // Start-up showed the first row; nothing after that reads a message.
  await shell.waitForCall("mail_message");
  const count = () => ({ state: shell.callsOf("mail_state").length, list: shell.callsOf("mail_list").length });
  const toastSays = (text) => page.waitForFunction((text) => !document.getElementById("toast").hidden && document.getElementById("toast").textContent === text, text);
  const readAgain = async (before) => {
    await shell.waitForCall("mail_state", before.state + 1);
    await shell.waitForCall("mail_list", before.list + 1);
    await settle(page);
    assert.deepEqual(count(), { state: before.state + 1, list: before.list + 1 });
  };
  for (const payload of [{ accounts: true }, { ids: ["m1"] }, { account: "a1" }, { views: true }, {}]) {
    const before = count();
    assert.equal(await shell.emit("mail://changed", payload), 1, "one change handler");
    await readAgain(before);
  }

  // With the state unreadable, accounts still redraws the lists...
  shell.reject("mail_state", "The mail service stopped: worker gone");
  let before = count();
  await shell.emit("mail://changed", { accounts: true });
  await toastSays("The mail service stopped: worker gone");
  await readAgain(before);

  // ...and anything else stops at the error.
  shell.reject("mail_state", "The mail service stopped: again");
  before = count();
  await shell.emit("mail://changed", { ids: ["m2"] });
  await toastSays("The mail service stopped: again");
  await settle(page);
  assert.deepEqual(count(), { state: before.state + 1, list: before.list });
  assert.equal(shell.callsOf("mail_message").length, 1);
});

test("the menu: toggled by its anchor, closed by a press outside or a choice, kept on screen", async (t) => {
  const { page } = await openPage(t, { shell: false });
  await settle(page);
  const open = (anchorSelector, items) =>
    page.evaluate(([sel, list]) => {
      const anchor = document.querySelector(sel);
      window.ran = [];
      PelgoMailTest.helpers.openMenu(
        anchor,
        list.map((item) => (typeof item === "object" && item.label ? { ...item, run: () => window.ran.push([item.label, document.getElementById("menu").hidden]) } : item)),
      );
      const menu = document.getElementById("menu");
      const box = menu.getBoundingClientRect();
      return {
        hidden: menu.hidden,
        expanded: anchor.getAttribute("aria-expanded"),
        focus: document.activeElement === menu.querySelector("button, input"),
        left: box.left, top: box.top, width: box.width, height: box.height,
        anchor: anchor.getBoundingClientRect().toJSON(),
        inner: [innerWidth, innerHeight],
      };
    }, [anchorSelector, items]);
  const state = () => page.evaluate(() => [document.getElementById("menu").hidden, document.getElementById("sort-button").getAttribute("aria-expanded")]);

  const items = [{ label: "Newest first", checked: true }, { label: "Oldest first", checked: false }, "-", { note: "A note" }, { label: "Plain", icon: "star" }];
  const first = await open("#sort-button", items);
  assert.deepEqual([first.hidden, first.expanded, first.focus], [false, "true", true]);
  assert.equal(first.top, first.anchor.bottom + 6);
  const shape = await page.evaluate(() => [...document.getElementById("menu").children].map((c) => [c.localName, c.getAttribute("role"), c.getAttribute("aria-checked"), c.textContent]));
  assert.deepEqual(shape, [
    ["button", "menuitemcheckbox", "true", "Newest first"], ["button", "menuitemcheckbox", "false", "Oldest first"],
    ["hr", null, null, ""], ["div", null, null, "A note"], ["button", "menuitem", null, "Plain"],
  ]);
  assert.equal(await page.evaluate(() => document.querySelector("#menu .menu-note").className), "menu-note");

  // A second opening from the same anchor closes it.
  assert.equal((await open("#sort-button", items)).hidden, true);
  assert.deepEqual(await state(), [true, "false"]);

  // A press on its own anchor is left alone; one elsewhere closes it.
  await open("#sort-button", items);
  const anchor = await page.locator("#sort-button").boundingBox();
  await page.mouse.move(anchor.x + 5, anchor.y + 5);
  await page.mouse.down();
  assert.equal(await page.evaluate(() => document.getElementById("menu").hidden), false);
  // ...and its click, which opens the same anchor's menu again, closes it.
  await page.mouse.up();
  assert.equal(await page.evaluate(() => document.getElementById("menu").hidden), true);
  await open("#sort-button", items);
  await page.mouse.click(700, 600);
  assert.deepEqual(await state(), [true, "false"]);

  // A choice closes the menu before its action runs.
  await open("#sort-button", items);
  await page.locator("#menu button", { hasText: "Plain" }).click();
  assert.deepEqual(await page.evaluate(() => window.ran), [["Plain", true]]);

  // Near the right edge and the bottom.
  await page.evaluate(() => {
    for (const [id, css] of [["edge", "right: 2px; top: 100px"], ["foot", "left: 300px; bottom: 4px"], ["low", "left: 300px; top: 120px"]]) {
      const b = document.createElement("button");
      b.id = id;
      b.textContent = id;
      b.setAttribute("aria-haspopup", "menu");
      b.style.cssText = "position: fixed; width: 40px; height: 24px; " + css;
      document.body.appendChild(b);
    }
  });
  const edge = await open("#edge", items);
  assert.ok(Math.abs(edge.left - (edge.inner[0] - edge.width - 8)) < 1, JSON.stringify(edge));
  const foot = await open("#foot", items);
  assert.ok(Math.abs(foot.top - (foot.anchor.top - foot.height - 6)) < 1, JSON.stringify(foot));
  const many = Array.from({ length: 40 }, (_, i) => ({ label: "Item " + i }));
  await page.evaluate(() => PelgoMailTest.helpers.closeMenu());
  const tall = await open("#foot", many);
  assert.equal(tall.top, 8);
});

test("the toast: one at a time, as text, for 3.5 s or 7 s with an action", async (t) => {
  // Time moves only when the test moves it; the load's timers have had their hour.
  const { page } = await openPage(t, { shell: false, clock: WEDNESDAY, paused: true });
  await page.clock.fastForward(60 * 60000);
  const shown = () => page.evaluate(() => {
    const box = document.getElementById("toast");
    return box.hidden ? null : [box.querySelector("span").textContent, box.querySelectorAll("b").length, box.querySelector("button") && box.querySelector("button").textContent];
  });
  await page.evaluate(() => PelgoMail.toast("<b>Sent</b>", { label: "ignored", run: () => {} }));
  assert.deepEqual(await shown(), ["<b>Sent</b>", 0, null]);
  await page.clock.runFor(3000);
  await page.evaluate(() => PelgoMailTest.helpers.toast("Second"));
  await page.clock.runFor(3400);
  assert.deepEqual(await shown(), ["Second", 0, null]);
  await page.clock.runFor(200);
  assert.equal(await shown(), null);

  await page.evaluate(() => {
    window.undone = [];
    PelgoMailTest.helpers.toast("Moved to Archive.", { label: "Undo", run: () => window.undone.push(document.getElementById("toast").hidden) });
  });
  await page.clock.runFor(6900);
  assert.deepEqual(await shown(), ["Moved to Archive.", 0, "Undo"]);
  await page.evaluate(() => document.querySelector("#toast button").click());
  assert.deepEqual(await page.evaluate(() => window.undone), [true]);
  assert.equal(await shown(), null);

  await page.evaluate(() => PelgoMailTest.helpers.toast("Again", { label: "Undo", run: () => {} }));
  await page.clock.runFor(7100);
  assert.equal(await shown(), null);

  const failures = await page.evaluate(() => {
    const out = [];
    for (const e of [new Error("Plain error."), "A sentence.", {}, null, ""]) {
      PelgoMailTest.helpers.fail(e);
      out.push(document.querySelector("#toast span").textContent);
    }
    return out;
  });
  assert.deepEqual(failures, ["Plain error.", "A sentence.", "Something went wrong.", "Something went wrong.", "Something went wrong."]);
});

test("start-up on the desktop: painted, one handler, one sync whose failure is ignored", async (t) => {
  const shell = desktopShell({ accounts: [] });
  shell.hold("mail_state").reject("mail_sync", "Could not reach the server.");
  const { page } = await openPage(t, { shell, clock: WEDNESDAY });
  const early = await page.evaluate(() => [typeof PelgoMail.saveBeforeUpdate, typeof PelgoMailTest.state, Object.keys(ShellIcons.ICONS).length]);
  assert.deepEqual(early, ["function", "object", 56]);
  assert.equal(shell.callsOf("mail_sync").length, 0, "no sync before the first load");
  await shell.waitForCall("mail_state");
  shell.held("mail_state")[0].answer({ accounts: [], folders: [], views: [], agenda: [], settings: {} });
  await shell.waitForCall("mail_sync");
  await settle(page);
  const seen = await page.evaluate(() => ({
    empty: [...document.querySelectorAll("[data-icon], [data-art]")].filter((e) => e.childNodes.length === 0).map((e) => e.getAttribute("data-icon") || e.getAttribute("data-art")),
    reader: [document.getElementById("message").hidden, document.getElementById("reader-empty").hidden],
    toast: document.getElementById("toast").hidden,
    secretStore: PelgoMailTest.state.secretStore,
  }));
  assert.deepEqual(seen, { empty: [], reader: [true, false], toast: true, secretStore: null });
  assert.equal(await shell.emit("mail://changed", {}), 1);
  shell.answer("mail_state", { accounts: [] });
  await settle(page);

  // The minute redraw reads nothing; the update offer's one timed check
  // falls in these minutes and is not the controller's.
  const UPDATE_CHECK = ["can_update_in_place", "package_managed"];
  const reads = () => shell.calls.filter((c) => !UPDATE_CHECK.includes(c.command)).length;
  const calls = reads();
  await page.clock.runFor(3 * 60000 + 100);
  await settle(page);
  assert.equal(reads(), calls);
  assert.equal(shell.callsOf("mail_sync").length, 1);
  // The caption's own start-up calls are not the controller's.
  const controller = shell.calls.filter((c) => !["get_setting", "titlebar_default"].includes(c.command));
  // The inbox is read beside the state; the program asks both ahead of
  // the page with these very argument texts (app/src/main.cc).
  assert.deepEqual(controller.slice(0, 3).map((c) => c.command), ["mail_list", "mail_state", "mail_sync"]);
  assert.deepEqual(controller.slice(0, 2).map((c) => JSON.stringify(c.args)), ['{"scope":{"role":"inbox","accounts":null}}', "{}"]);

  // Nothing in a closed composer to save before an update.
  await page.evaluate(() => PelgoMail.saveBeforeUpdate());
  assert.equal(shell.callsOf("mail_save_draft").length, 0);
});

test("the preview opens whole, reads the sample and never synchronises", async (t) => {
  const { page } = await openPage(t, {
    shell: false,
    // Counts the backend's calls without changing them.
    init: () => {
      window.__calls = [];
      let backend;
      Object.defineProperty(window, "MailBackend", {
        configurable: true,
        get: () => backend,
        set: (value) => {
          backend = {};
          for (const [key, v] of Object.entries(value)) {
            backend[key] = typeof v === "function" ? (...args) => (window.__calls.push(key), v(...args)) : v;
          }
        },
      });
    },
  });
  await page.waitForFunction(() => PelgoMailTest.state.accounts.length === 3 && PelgoMailTest.state.inbox.length === 16);
  await settle(page);
  const calls = await page.evaluate(() => window.__calls);
  // The list shows its first row, which reads that one message.
  assert.deepEqual(calls, ["onChange", "list", "state", "message"]);
  assert.equal(await page.evaluate(() => MailBackend.desktop), false);
});
