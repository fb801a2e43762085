// The window for the keyboard and screen readers on the real page in
// Chromium: what the list's options say, which one the listbox names as
// chosen, how its days group them, what takes a Tab stop, the names of
// the folded sidebar and the row menu from the keyboard.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { until } = require("./support/browser");
const { pageSuite } = require("./support/page-suite");
const { WEDNESDAY, MINUTE, HOUR, DAY, msg, mailShell, openWindow, serveMailPage } = require("./support/mailbox");

const { bench, web } = pageSuite(serveMailPage);

// Each option as announced: its id, its name and the text its description points at.
const options = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#message-list [role="option"]')].map((r) => {
      const described = r.getAttribute("aria-describedby");
      return [r.id, r.getAttribute("aria-label"), described && document.getElementById(described) ? document.getElementById(described).textContent : described];
    }),
  );
const active = (page) => page.getAttribute("#message-list", "aria-activedescendant");
const idOf = (page, id) => page.evaluate((id) => document.querySelector('#message-list .row[data-id="' + id + '"]').id, id);

test("the list read aloud: short names, the preview as description, the chosen row named to the listbox, no star stops", async (t) => {
  const messages = [
    msg("a 1/x", { flagged: true, subject: "Lunch", preview: "The new place" }),
    msg("b2", { seen: true, subject: "", from: { name: "", address: "bare@x.example" }, date: WEDNESDAY - 2 * HOUR }),
  ];
  const shell = mailShell({ messages });
  const { page } = await openWindow(bench, t, web, { shell });
  const rows = await options(page);
  assert.deepEqual(rows.map((r) => r.slice(1)), [
    ["Sender a 1/x, Lunch, 9:00, unread, starred", "The new place"],
    ["bare@x.example, (no subject), 8:00", "Preview b2"],
  ]);
  // An id with a space would name no element at all.
  const ids = rows.map((r) => r[0]);
  assert.ok(ids.every((id) => /^\S+$/.test(id)), ids.join(" | "));
  assert.equal(new Set(ids).size, 2);

  // The first row is chosen at the start; the arrows move the name, the focus stays.
  await until(() => active(page), ids[0], "the first row named as chosen");
  await page.focus("#message-list");
  await page.keyboard.press("ArrowDown");
  await until(() => active(page), ids[1], "the second row named as chosen");
  assert.equal(await page.evaluate(() => document.activeElement.id), "message-list");

  // The star is drawn and clicked, but neither a Tab stop nor a control to a reader.
  assert.doesNotMatch(await page.locator("#message-list").ariaSnapshot(), /button/);
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => Boolean(document.activeElement.closest("#message-list"))), false);
  await page.click('#message-list .row[data-id="b2"] .star-button');
  await shell.waitForCall("mail_set_flags");
  await until(async () => (await options(page))[1][1], "bare@x.example, (no subject), 8:00, starred", "the starred row's name");

  // Nothing listed, nothing named.
  await page.evaluate(() => PelgoMailTest.go({ kind: "smart", id: "sent" }));
  await until(() => page.evaluate(() => document.querySelectorAll("#message-list .row").length), 0, "the empty list");
  assert.equal(await active(page), null);
});

test("a long list: a far row chosen is named, and rows emptied again point at no description", async (t) => {
  const messages = Array.from({ length: 600 }, (_, i) => msg("m" + i, { date: WEDNESDAY - (i + 1) * 37 * 60000, seen: i % 3 === 0 }));
  const shell = mailShell({ messages });
  const { page } = await openWindow(bench, t, web, { shell });
  await page.evaluate(() => {
    PelgoMailTest.state.selected = "m590";
    PelgoMailTest.step(1);
  });
  // A row already read: an unread one chosen is marked read after a short
  // while, which a slow machine may see before the name is read.
  const id = await idOf(page, "m591");
  await until(() => active(page), id, "the far row named as chosen");
  const when = await page.textContent('#message-list .row[data-id="m591"] .when');
  const named = async () => (await options(page)).find((r) => r[0] === id).slice(1);
  await until(named, ["Sender m591, Subject m591, " + when, "Preview m591"], "the far row drawn and named");

  // Back at the top after news, the rows far below are bare again.
  await page.evaluate(() => {
    document.getElementById("message-list").scrollTop = 0;
  });
  shell.box.messages.unshift(msg("new", { date: WEDNESDAY }));
  await page.evaluate(() => PelgoMailTest.refresh());
  await until(() => page.evaluate(() => Boolean(document.querySelector('#message-list .row[data-id="new"]'))), true, "the news listed");
  const dangling = (await options(page)).filter(([, name, described]) => (name === null) !== (described === null) || (described !== null && described.startsWith("row-")));
  assert.deepEqual(dangling, []);
  assert.equal(await active(page), id);
});

test("Skip to messages: the first Tab stop, seen only while it has the focus, takes the focus to the list", async (t) => {
  const { page } = await openWindow(bench, t, web, { shell: mailShell({ messages: [msg("m1"), msg("m2", { date: WEDNESDAY - 2 * HOUR })] }) });
  const link = () =>
    page.evaluate(() => {
      const box = document.getElementById("skip-to-list").getBoundingClientRect();
      return [document.activeElement.id, box.width > 40 && box.height > 20 && box.left >= 0 && box.top >= 0];
    });
  assert.deepEqual(await link(), ["", false]);
  await page.keyboard.press("Tab");
  assert.deepEqual(await link(), ["skip-to-list", true]);
  assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('a[aria-label="Skip to messages"]')), true);
  await page.keyboard.press("Enter");
  assert.deepEqual(await link(), ["message-list", false]);
  await page.keyboard.press("ArrowDown");
  await until(() => active(page), await idOf(page, "m2"), "the arrow at the list choosing the next row");
});

// The list's accessible tree as the browser's view of roles reads it: one
// line per group or option, an option inside a group indented.
async function tree(page) {
  const snapshot = await page.locator("#message-list").ariaSnapshot();
  const lines = [];
  for (const line of snapshot.split("\n")) {
    const m = /^(\s*)- '?(\w+)(?: "([^"]*)")?/.exec(line);
    if (!m || m[2] === "text") continue;
    lines.push(" ".repeat(m[1].length / 2) + m[2] + (m[2] === "listbox" ? "" : " " + m[3].split(",")[0]));
  }
  return lines;
}

test("the list's days: each a group of options named by its heading, in either date order; no groups in the other orders", async (t) => {
  const messages = [
    msg("a", { from: { name: "Ann", address: "a@x.example" } }),
    msg("b", { from: { name: "Bea", address: "b@x.example" }, date: WEDNESDAY - 2 * HOUR }),
    msg("c", { from: { name: "Cy", address: "c@x.example" }, date: WEDNESDAY - DAY, flagged: true }),
    msg("d", { from: { name: "Di", address: "d@x.example" }, date: WEDNESDAY - 10 * DAY }),
  ];
  const shell = mailShell({ messages });
  const { page } = await openWindow(bench, t, web, { shell });
  const order = (sort) =>
    page.evaluate((s) => {
      PelgoMailTest.state.sort = s;
      PelgoMailTest.list.renderList(true);
    }, sort);
  assert.deepEqual(await tree(page), [
    "listbox",
    " group Today", "  option Ann", "  option Bea",
    " group Yesterday", "  option Cy",
    " group July 2026", "  option Di",
  ]);
  await order("oldest");
  assert.deepEqual(await tree(page), [
    "listbox",
    " group July 2026", "  option Di",
    " group Yesterday", "  option Cy",
    " group Today", "  option Bea", "  option Ann",
  ]);
  await order("starred");
  assert.deepEqual(await tree(page), ["listbox", " option Cy", " option Ann", " option Bea", " option Di"]);
  // The star and a click still reach a row inside its group.
  await order("newest");
  await page.click('#message-list .row[data-id="c"] .star-button');
  const [star] = await shell.waitForCall("mail_set_flags");
  assert.deepEqual(star.args, { ids: ["c"], flags: { flagged: false } });
  assert.equal(await active(page), await idOf(page, "a"));
  await page.click('#message-list .row[data-id="c"]');
  await until(() => active(page), await idOf(page, "c"), "the clicked row named as chosen");
  await page.keyboard.press("ArrowDown");
  await until(() => active(page), await idOf(page, "d"), "the arrow crossing into the next day");
});

test("a long list keeps its days grouped through news, another order and a narrowing", async (t) => {
  const messages = Array.from({ length: 600 }, (_, i) => msg("m" + i, { date: WEDNESDAY - (i + 1) * 37 * MINUTE, seen: i % 3 === 0 }));
  const shell = mailShell({ messages });
  const { page } = await openWindow(bench, t, web, { shell });
  // What breaks the shape: anything but a group named by its own first
  // child, or a row in the group of another day; with the rows in the order shown.
  const shape = () =>
    page.evaluate(() => {
      const { state, helpers } = PelgoMailTest;
      const list = document.getElementById("message-list");
      const wrong = [];
      const ids = [];
      const grouped = state.sort === "newest" || state.sort === "oldest";
      for (const child of list.children) {
        if (!grouped) {
          if (child.getAttribute("role") !== "option") wrong.push("loose " + child.outerHTML.slice(0, 60));
          ids.push(child.dataset.id);
          continue;
        }
        const head = child.firstElementChild;
        if (child.getAttribute("role") !== "group" || !head || child.getAttribute("aria-labelledby") !== head.id || head.className !== "group-head") {
          wrong.push("not a day " + child.outerHTML.slice(0, 60));
          continue;
        }
        for (const r of [...child.children].slice(1)) {
          const m = state.shown.find((x) => x.id === r.dataset.id);
          if (r.getAttribute("role") !== "option" || !m || helpers.groupOf(m.date) !== head.textContent) wrong.push(r.dataset.id + " under " + head.textContent);
          ids.push(r.dataset.id);
        }
      }
      const inOrder = ids.join() === state.shown.map((m) => m.id).join();
      return { wrong, inOrder, groups: list.querySelectorAll('[role="group"]').length };
    });
  const first = await shape();
  assert.deepEqual([first.wrong, first.inOrder], [[], true]);
  assert.ok(first.groups >= 3, "groups " + first.groups);
  // A row moved to an earlier day, as at midnight, and news on top.
  await page.evaluate(
    (fresh) => {
      const s = PelgoMailTest.state;
      s.items = [fresh, ...s.items.map((m) => (m.id === "m1" ? { ...m, date: m.date - 86400000 } : m))];
      s.inbox = s.items;
      PelgoMailTest.list.renderList(true);
    },
    msg("new", { date: WEDNESDAY - MINUTE }),
  );
  assert.deepEqual(await shape(), { ...first, wrong: [], inOrder: true });
  for (const sort of ["oldest", "unread", "newest"]) {
    await page.evaluate((sort) => {
      PelgoMailTest.state.sort = sort;
      PelgoMailTest.list.renderList(true);
    }, sort);
    const seen = await shape();
    assert.deepEqual([seen.wrong, seen.inOrder, seen.groups > 0], [[], true, sort !== "unread"], sort);
  }
  await page.evaluate(() => {
    const s = PelgoMailTest.state;
    s.items = s.items.filter((m) => Number(m.id.slice(1)) % 2 === 0);
    s.inbox = s.items;
    PelgoMailTest.list.renderList(true);
  });
  const narrowed = await shape();
  assert.deepEqual([narrowed.wrong, narrowed.inOrder], [[], true]);
});

test("the folded sidebar's rows keep the names they have when wide", async (t) => {
  const messages = [msg("m1"), msg("m2", { date: WEDNESDAY - 2 * HOUR, seen: true })];
  const { page } = await openWindow(bench, t, web, { shell: mailShell({ messages }), viewport: { width: 1400, height: 800 } });
  const names = () =>
    page.evaluate(() =>
      [...document.querySelectorAll("#inbox-tree .nav-row, #smart-list .nav-row")].map((b) => {
        const label = b.querySelector(".label").getBoundingClientRect();
        return [b.textContent, label.width > 1];
      }),
    );
  const snapshot = async () => (await page.locator("#inbox-tree").ariaSnapshot()) + "\n" + (await page.locator("#smart-list").ariaSnapshot());
  const wide = await names();
  const wideTree = await snapshot();
  assert.deepEqual(wide.slice(0, 2), [["Inbox1", true], ["Today1", true]]);
  assert.match(wideTree, /button "Inbox 1"/);
  await page.setViewportSize({ width: 900, height: 600 });
  // Icons only: the words out of sight, the buttons named by them still.
  await until(names, wide.map(([text]) => [text, false]), "the sidebar folded to its icons");
  assert.equal(await snapshot(), wideTree);
});

test("the row menu from the keyboard: Shift+F10 and the menu key on the list open the chosen row's menu at the row", async (t) => {
  // Every row read already: the read timer of a row chosen cannot turn its first item while it is awaited.
  const messages = Array.from({ length: 30 }, (_, i) => msg("m" + i, { date: WEDNESDAY - (i + 1) * 10 * MINUTE, seen: true }));
  const shell = mailShell({ messages });
  const { page } = await openWindow(bench, t, web, { shell });
  const menu = () =>
    page.evaluate(() => {
      const m = document.querySelector(".context-menu");
      if (!m) return null;
      const box = m.getBoundingClientRect();
      return { label: m.getAttribute("aria-label"), first: m.querySelector(".context-menu-item").textContent, at: [box.left, box.top] };
    });
  const rowPoint = (id) =>
    page.evaluate((id) => {
      const box = document.querySelector('#message-list .row[data-id="' + id + '"]').getBoundingClientRect();
      return [Math.round(box.left + 24), Math.round(box.top + 24)];
    }, id);
  await page.focus("#message-list");
  await page.keyboard.press("ArrowDown");
  await until(() => active(page), await idOf(page, "m1"), "the second row chosen");
  for (const key of ["Shift+F10", "ContextMenu"]) {
    await page.keyboard.press(key);
    await until(menu, { label: "Mail", first: "Mark as unread", at: await rowPoint("m1") }, "the menu of the chosen row at the row, from " + key);
    assert.equal(await page.evaluate(() => document.activeElement.closest(".context-menu") !== null), true);
    await page.keyboard.press("Escape");
    await until(() => page.evaluate(() => [document.activeElement.id, Boolean(document.querySelector(".context-menu"))]), ["message-list", false], "the focus back on the list");
  }
  // The menu acts on the chosen row.
  await page.keyboard.press("Shift+F10");
  await until(menu, { label: "Mail", first: "Mark as unread", at: await rowPoint("m1") }, "the menu open again");
  await page.keyboard.press("Enter");
  const [call] = await shell.waitForCall("mail_set_flags");
  assert.deepEqual(call.args, { ids: ["m1"], flags: { seen: false } });

  // The chosen row scrolled out of sight: the menu opens at the list's edge, not off in the page.
  // The scroll seen first: a scroll after it opens would close the menu.
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        const list = document.getElementById("message-list");
        list.addEventListener("scroll", resolve, { once: true });
        list.scrollTop = 100000;
      }),
  );
  const list = await page.evaluate(() => {
    const box = document.getElementById("message-list").getBoundingClientRect();
    return [box.left, box.top, box.right, box.bottom];
  });
  await page.keyboard.press("ContextMenu");
  await until(async () => Boolean(await menu()), true, "the menu opened for a row out of sight");
  const { at } = await menu();
  assert.ok(at[0] >= list[0] && at[0] <= list[2] && Math.abs(at[1] - list[1]) <= 1, "menu at " + at + ", list " + list);
});
