// The window for the keyboard and screen readers on the real page in
// Chromium: what the list's options say, which one the listbox names as
// chosen, and what takes a Tab stop.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { until } = require("./support/browser");
const { pageSuite } = require("./support/page-suite");
const { WEDNESDAY, HOUR, msg, mailShell, openWindow, serveMailPage } = require("./support/mailbox");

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
