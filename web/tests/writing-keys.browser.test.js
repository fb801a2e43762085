// The window's keys while the user writes, on the real page in Chromium:
// every key of the list's and the reader's table, pressed with the focus on
// each control of the composer, the quick reply and a menu, leaves the
// message in the reader, the list and the native side alone.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { settle } = require("./support/browser");
const { pageSuite } = require("./support/page-suite");
const { WEDNESDAY, HOUR, msg, mailShell, openWindow, serveMailPage } = require("./support/mailbox");

const { bench, web } = pageSuite(serveMailPage);

// The keys of the list and the reader, as a user types them.
const TABLE_KEYS = ["j", "ArrowDown", "k", "ArrowUp", "/", "c", "n", "e", "#", "Delete", "r", "a", "f", "s", "u", "b", "v", "l"];

// Commands the composer makes on its own while a new message is written.
const THE_COMPOSERS_OWN = new Set(["mail_people", "mail_save_draft"]);

function mailbox() {
  // Read already, so that no mark of the reader's own comes in between.
  return mailShell({ messages: [msg("m1", { seen: true }), msg("m2", { seen: true, date: WEDNESDAY - 2 * HOUR })] })
    .answer("mail_people", [])
    .answer("mail_save_draft", null)
    .answer("mail_send", { id: "sent-1" })
    .answer("mail_move", null)
    .answer("mail_delete", null)
    .answer("mail_snooze", null);
}

// What the keys must not change: the reader's message, its flags, the
// list's selection and rows, and which panels are open.
const looks = (page) =>
  page.evaluate(() => {
    const s = PelgoMailTest.state;
    const m = s.shown.find((x) => x.id === "m1");
    return {
      message: s.message && s.message.id,
      selected: s.selected,
      flags: m && { seen: m.seen, flagged: m.flagged },
      rows: [...document.querySelectorAll("#message-list .row")].map((r) => r.dataset.id),
      composer: document.getElementById("composer").hidden ? null : document.getElementById("composer-title").textContent,
      menu: !document.getElementById("menu").hidden,
    };
  });

// A selector for every control the user can reach with the focus in `root`.
const controlsIn = (page, root) =>
  page.evaluate((root) => {
    const shown = (el) => el.getClientRects().length > 0 && !el.closest("[hidden]");
    return [...document.querySelector(root).querySelectorAll("button, input, select, textarea, [contenteditable=true]")]
      .filter((el) => shown(el) && !el.disabled)
      .map((el, i) => {
        if (!el.id) el.dataset.keysProbe = String(i);
        return el.id ? "#" + el.id : `[data-keys-probe="${i}"]`;
      });
  }, root);

// Presses every key of the table on every control of `root`, with the focus
// put there first, and answers what was pressed where.
async function pressEverywhere(page, root) {
  const pressed = [];
  for (const control of await controlsIn(page, root)) {
    for (const key of TABLE_KEYS) {
      await page.focus(control);
      await page.keyboard.press(key);
      pressed.push(control + " " + key);
    }
  }
  return pressed;
}

// Every command since `from`, but those the composer makes for itself.
function actingCalls(shell, from) {
  return shell.calls.slice(from).filter((c) => {
    if (!THE_COMPOSERS_OWN.has(c.command)) return true;
    const draft = c.args && c.args.draft;
    return c.command === "mail_save_draft" && Boolean(draft && (draft.inReplyTo || draft.forwardOf));
  });
}

test("the table's keys act on nothing from the composer's controls, the quick reply or a menu", async (t) => {
  const shell = mailbox();
  const { page } = await openWindow(bench, t, web, { shell });
  await page.waitForFunction(() => PelgoMailTest.state.message && PelgoMailTest.state.message.id === "m1");
  const before = await looks(page);

  // A new message, with the Cc and Bcc rows shown so that their fields count.
  await page.click("#compose");
  await page.waitForFunction(() => !document.getElementById("composer").hidden);
  await page.click("#compose-cc-toggle");
  const from = shell.calls.length;
  const pressed = await pressEverywhere(page, "#composer");
  assert.ok(pressed.length >= TABLE_KEYS.length * 12, "few controls reached: " + pressed.length);
  // A round trip through the page's own timers and the fake native side.
  await settle(page);
  assert.deepEqual(actingCalls(shell, from), []);
  assert.deepEqual(await looks(page), { ...before, composer: "New message" });

  // The reader's quick reply and a menu opened from it.
  await page.click("#composer-close");
  await page.waitForFunction(() => document.getElementById("composer").hidden);
  await page.waitForFunction(() => !document.getElementById("quick-reply").hidden);
  const replyFrom = shell.calls.length;
  await pressEverywhere(page, "#quick-reply");
  await page.click("#quick-emoji");
  await page.waitForFunction(() => !document.getElementById("menu").hidden);
  for (const key of ["s", "u", "e", "r", "#"]) {
    await page.focus("#menu [role=menuitem]");
    await page.keyboard.press(key);
  }
  await settle(page);
  assert.deepEqual(actingCalls(shell, replyFrom), []);
  const after = await looks(page);
  assert.deepEqual({ ...after, menu: false }, { ...before, composer: null });

  // Outside them the same keys still act: "s" stars the message.
  await page.keyboard.press("Escape");
  await page.focus("#message-list");
  await page.keyboard.press("s");
  await shell.waitForCall("mail_set_flags");
});

test("Tab from To reaches Subject, and the To field and the Cc Bcc switch each have a name of their own", async (t) => {
  const shell = mailbox();
  const { page } = await openWindow(bench, t, web, { shell });
  await page.click("#compose");
  await page.waitForFunction(() => !document.getElementById("composer").hidden);
  await page.focus("#compose-to");
  await page.keyboard.type("bob@example.org");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "compose-subject");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "compose-to");

  const to = page.getByRole("combobox", { name: "To", exact: true });
  assert.equal(await to.count(), 1, "the To field is named To alone");
  assert.equal(await to.getAttribute("id"), "compose-to");
  const toggle = page.getByRole("button", { name: "Cc Bcc", exact: true });
  assert.equal(await toggle.getAttribute("id"), "compose-cc-toggle");

  // With the rows shown, Tab goes from To through Cc and Bcc to Subject.
  await toggle.click();
  const order = [];
  await page.focus("#compose-to");
  for (let i = 0; i < 3; i += 1) {
    await page.keyboard.press("Tab");
    order.push(await page.evaluate(() => document.activeElement.id));
  }
  assert.deepEqual(order, ["compose-cc", "compose-bcc", "compose-subject"]);

  // Drawn at the end of the To row, after the field.
  const [field, button] = await Promise.all([page.locator("#compose-to").boundingBox(), toggle.boundingBox()]);
  assert.ok(button.x >= field.x + field.width - 1, "the switch is drawn after the field");
  assert.ok(Math.abs(button.y + button.height / 2 - (field.y + field.height / 2)) < 4, "on the field's line");
});
