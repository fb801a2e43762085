// The window by the keyboard alone, on the real page in Chromium: where
// the focus is at each step, that Tab stays inside the open composer, and
// where the focus goes when the composer closes.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { until } = require("./support/browser");
const { pageSuite } = require("./support/page-suite");
const { WEDNESDAY, HOUR, msg, mailShell, openWindow, serveMailPage } = require("./support/mailbox");

const { bench, web } = pageSuite(serveMailPage);

// The focused element: its id, else its tag and text.
const focused = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return "body";
    return e.id ? "#" + e.id : e.localName + ":" + e.textContent.trim();
  });

// Presses Tab until the focus is on `selector`, as a person would.
async function tabTo(page, selector, limit = 80) {
  for (let i = 0; i < limit; i += 1) {
    if (await page.evaluate((s) => document.activeElement.matches(s), selector)) return;
    await page.keyboard.press("Tab");
  }
  assert.fail("Tab never reached " + selector + "; the focus stopped at " + (await focused(page)));
}

const shownId = (page) => page.evaluate(() => PelgoMailTest.state.message && PelgoMailTest.state.message.id);
const composerShown = (page) => page.evaluate(() => !document.getElementById("composer").hidden);

// The account has no Sent folder; `settings` may hold its answer about copies.
function twoMessages(settings = {}) {
  return mailShell({ messages: [msg("m1", { seen: true }), msg("m2", { seen: true, date: WEDNESDAY - 2 * HOUR })], settings })
    .answer("mail_send", { id: "sent-1" })
    .answer("mail_save_draft", null);
}

test("a keyboard walk: skip to the list, read, reply, send, and every dialog opened and closed", async (t) => {
  const shell = twoMessages();
  const { page } = await openWindow(bench, t, web, { shell });
  await until(() => shownId(page), "m1", "the first message in the reader");

  // Skip to the list, then the next message.
  await page.keyboard.press("Tab");
  assert.equal(await focused(page), "#skip-to-list");
  await page.keyboard.press("Enter");
  assert.equal(await focused(page), "#message-list");
  await page.keyboard.press("ArrowDown");
  await until(() => shownId(page), "m2", "the second message in the reader");

  // Reply: the caret above the quote, and Tab goes round the panel both ways.
  await page.keyboard.press("r");
  await until(() => composerShown(page), true, "the reply open");
  assert.equal(await focused(page), "#compose-body");
  await page.keyboard.type("See you there.");
  const inside = () => page.evaluate(() => Boolean(document.activeElement.closest("#composer")));
  const round = [];
  for (let i = 0; i < 16; i += 1) {
    await page.keyboard.press("Tab");
    round.push(await focused(page));
    assert.ok(await inside(), "Tab left the composer: " + round.join(", "));
  }
  // Round from the editor to its foot, the head, the fields, the tools and back.
  assert.deepEqual(round.slice(0, 8), ["#compose-send", "#compose-attach", "#compose-discard", "#composer-close", "#compose-from", "#compose-cc-toggle", "#compose-to", "#compose-subject"]);
  assert.deepEqual(round.slice(13), ["#compose-link", "button:", "#compose-body"]);
  await tabTo(page, "#composer-close");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focused(page), "#compose-discard");
  await page.keyboard.press("Tab");
  assert.equal(await focused(page), "#composer-close");

  // Send from the editor; the account has no Sent folder, so it asks first.
  await tabTo(page, "#compose-body");
  await page.keyboard.press("Control+Enter");
  await until(() => focused(page), "button:Keep a copy: make a Sent folder", "the question about copies, focused");
  await page.keyboard.press("Enter");
  await until(() => composerShown(page), false, "the reply sent and the composer closed");
  assert.match(shell.callsOf("mail_send")[0].args.draft.text, /^See you there\./);
  assert.equal(await focused(page), "#message-list");

  // From the reader's Reply button, Escape saves and closes, back to the button.
  await tabTo(page, "#reply-actions [data-action=reply]");
  await page.keyboard.press("Enter");
  await until(() => composerShown(page), true, "the second reply open");
  await page.keyboard.press("Escape");
  await until(() => composerShown(page), false, "the second reply saved and closed");
  assert.equal(await focused(page), "button:Reply");

  // Settings, then the add dialog from inside it; each closes by Escape.
  const openDialogs = () => page.evaluate(() => [...document.querySelectorAll("dialog[open]")].map((d) => d.id));
  await tabTo(page, "#open-settings");
  await page.keyboard.press("Enter");
  await until(openDialogs, ["settings-dialog"], "Settings open");
  await tabTo(page, "#settings-accounts > li:last-child button");
  assert.equal(await focused(page), "button:Add an account");
  await page.keyboard.press("Enter");
  await until(openDialogs, ["account-dialog"], "the add dialog in place of Settings");
  assert.equal(await focused(page), "#acct-email");
  await page.keyboard.press("Escape");
  await until(openDialogs, [], "the add dialog closed");
  assert.equal(await focused(page), "#open-settings");

  // The sidebar's Add, and the task dialog from the reader.
  await tabTo(page, "#add-account");
  await page.keyboard.press("Enter");
  await until(openDialogs, ["account-dialog"], "the add dialog from the sidebar");
  await page.keyboard.press("Escape");
  await until(openDialogs, [], "the add dialog closed again");
  assert.equal(await focused(page), "#add-account");
  await tabTo(page, "#reply-actions [data-action=task]");
  await page.keyboard.press("Enter");
  await until(openDialogs, ["task-dialog"], "the task dialog");
  assert.equal(await focused(page), "#task-title");
  await page.keyboard.press("Escape");
  await until(openDialogs, [], "the task dialog closed");
  assert.equal(await focused(page), "button:Add to tasks");
});

test("the composer's every way of closing gives the focus back to the list it was opened from", async (t) => {
  const shell = twoMessages({ "copySent:a1": "no" });
  const { page } = await openWindow(bench, t, web, { shell });
  const write = async () => {
    await page.fill("#compose-to", "cleo@x.example");
    await page.fill("#compose-subject", "Plans");
  };
  // [how it closes, what is done before, what closes it]
  const ways = [
    ["Escape, nothing written", async () => {}, () => page.keyboard.press("Escape")],
    ["Close, saved to Drafts", write, () => page.click("#composer-close")],
    ["Discard", write, () => page.click("#compose-discard")],
    ["Send", write, () => page.click("#compose-send")],
  ];
  for (const [how, before, close] of ways) {
    await page.focus("#message-list");
    await page.keyboard.press("c");
    await until(() => composerShown(page), true, "the composer open before " + how);
    assert.equal(await focused(page), "#compose-to", how);
    await before();
    await close();
    await until(() => composerShown(page), false, "the composer closed by " + how);
    assert.equal(await focused(page), "#message-list", how);
  }
  assert.equal(shell.callsOf("mail_save_draft").length, 1);
  assert.equal(shell.callsOf("mail_send").length, 1);

  // Opened with the focus nowhere, it closes to the list all the same.
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press("n");
  await until(() => composerShown(page), true, "the composer open from nowhere");
  await page.keyboard.press("Escape");
  await until(() => composerShown(page), false, "the composer closed again");
  assert.equal(await focused(page), "#message-list");
});

test("a send that ends after the focus has moved on leaves the focus where it went", async (t) => {
  const shell = twoMessages({ "copySent:a1": "no" }).hold("mail_send");
  const { page } = await openWindow(bench, t, web, { shell });
  await page.click("#reply-actions [data-action=reply]");
  await until(() => composerShown(page), true, "the reply open");
  await page.click("#compose-send");
  await shell.waitForCall("mail_send");
  await page.click("#search");
  shell.held("mail_send")[0].answer({ id: "sent-1" });
  await until(() => composerShown(page), false, "the reply sent");
  assert.equal(await focused(page), "#search");
});
