// The composer in Chromium: opening, saving to Drafts on Close and on
// replacement, the held message, the save lock, taking up a saved draft,
// Discard with its Undo, and the save before an update.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { serveWeb } = require("./support/server");
const { controllerShown, waitUntil } = require("./support/browser");
const { pageSuite } = require("./support/page-suite");
const { ANN, WORK, composerShell, panel, settle, loaded, statusIs, toastIs } = require("./support/composer");

const PENDING = ["mail-commands.js", "mail-menu.js"];

const { bench, web } = pageSuite(() => serveWeb({ standIns: PENDING }));

async function openPage(t, shell, { empty = false, ...options } = {}) {
  const session = await bench.open(t, { url: web.url + "/", shell, ...options });
  await controllerShown(session.page);
  if (!empty) await loaded(session.page);
  return session;
}

const compose = (page, draft) => page.evaluate((d) => PelgoMailTest.compose(d), draft);
const click = (page, id) => page.evaluate((i) => document.getElementById(i).click(), id);

const SAVED = {
  id: "a1:7:40", account: "a1", subject: "Plans", text: "Hello there\n\n", html: null, messageId: "<d1@example.org>",
  to: [{ name: "Bo", address: "bo@example.org" }], cc: [], bcc: [],
  files: [
    { id: "f1", name: "plan.pdf", type: "application/pdf", size: 2048, inline: false },
    { id: "f2", name: "logo.png", type: "image/png", size: 300, inline: true },
  ],
};

test("opening: From defaults, Cc rows, titles and where the focus goes", async (t) => {
  const { page } = await openPage(t, composerShell());
  assert.equal(await compose(page, {}), true);
  let seen = await page.evaluate(() => ({
    options: [...document.getElementById("compose-from").options].map((o) => [o.value, o.textContent, o.selected]),
    ccRows: [...document.querySelectorAll("[data-cc]")].map((r) => r.hidden),
  }));
  assert.deepEqual(seen.options, [
    ["a1", "Ann Lee <ann@example.org>  ·  Home", true],
    ["a2", "desk@work.example  ·  Work", false],
  ]);
  assert.deepEqual(seen.ccRows, [true, true]);
  let shown = await panel(page);
  assert.equal(shown.title, "New message");
  assert.equal(shown.focus, "compose-to");

  // Narrowed to one account, with copies and a recipient.
  await page.evaluate(() => {
    PelgoMailTest.state.accountFilter = "a2";
    PelgoMailTest.compose({ inReplyTo: "x", bcc: [{ name: "", address: "c@x.org" }], to: [{ name: "Bo", address: "bo@x.org" }], text: "Line one\n\n> quoted" });
  });
  seen = await page.evaluate(() => {
    const s = getSelection();
    return {
      from: document.getElementById("compose-from").value,
      ccRows: [...document.querySelectorAll("[data-cc]")].map((r) => r.hidden),
      caret: [s.anchorNode.nodeType === 3 ? s.anchorNode.data : s.anchorNode.nodeName, s.anchorOffset, s.isCollapsed],
    };
  });
  assert.deepEqual(seen, { from: "a2", ccRows: [false, false], caret: ["Line one", 0, true] });
  shown = await panel(page);
  assert.equal(shown.title, "Reply");
  assert.equal(shown.focus, "compose-body");
  assert.equal(shown.to, '"Bo" <bo@x.org>');
  assert.equal(shown.body, '<p>Line one</p><blockquote type="cite"><p>quoted</p></blockquote>');
  // A written reply is saved before the forward replaces it.
  await compose(page, { forwardOf: "y" });
  await page.waitForFunction(() => document.getElementById("composer-title").textContent === "Forward");
});

test("with no account, writing asks for one", async (t) => {
  const shell = composerShell({ accounts: [], folders: [] });
  const { page } = await openPage(t, shell, { empty: true });
  await shell.waitForCall("mail_list");
  await settle(page, 50);
  assert.equal(await compose(page, {}), true);
  const shown = await panel(page);
  assert.equal(shown.shown, false);
  assert.equal(shown.toast, "Add an account before writing mail.");
});

test("replacing a written message saves it first, and a failed save keeps it", async (t) => {
  const shell = composerShell();
  const { page } = await openPage(t, shell);
  await compose(page, { subject: "First" });
  shell.hold("mail_save_draft");
  assert.equal(await compose(page, { subject: "Second" }), true);
  await statusIs(page, "Saving to Drafts…");
  // While the save runs, openings are refused without a word.
  assert.equal(await compose(page, { subject: "Third" }), false);
  const [held] = await shell.waitForCall("mail_save_draft");
  assert.equal(held.args.draft.subject, "First");
  shell.held("mail_save_draft")[0].answer(null);
  await toastIs(page, "Saved to Drafts");
  await page.waitForFunction(() => document.getElementById("compose-subject").value === "Second");
  assert.equal((await page.evaluate(() => PelgoMailTest.composer.busy())).saving, false);

  shell.reject("mail_save_draft", "The Drafts folder is full.");
  await compose(page, { subject: "Fourth" });
  await statusIs(page, "Not saved: The Drafts folder is full. The message stays open.");
  const shown = await panel(page);
  assert.equal(shown.subject, "Second");
  assert.equal(shown.statusClass, "compose-status error");
  assert.equal((await page.evaluate(() => PelgoMailTest.composer.busy())).saving, false);
});

test("Close: empty closes, unchanged drafts stay unsaved, failed saves hold the message", async (t) => {
  const shell = composerShell();
  shell.answer("mail_message", { ...SAVED, html: "<p>Hello <b>there</b></p>" });
  const { page } = await openPage(t, shell);

  await compose(page, {});
  await click(page, "composer-close");
  await settle(page);
  let shown = await panel(page);
  assert.deepEqual([shown.shown, shown.toast, shown.draft], [false, null, null]);

  // A draft taken up again and closed as it was, or with only a display
  // name changed, is not saved again; a formatting change is.
  await page.evaluate(() => PelgoMailTest.openDraft("a1:7:40"));
  await page.waitForFunction(() => !document.getElementById("composer").hidden);
  await page.evaluate(() => {
    document.getElementById("compose-to").value = '"Bo Brown" <bo@example.org>';
  });
  await click(page, "composer-close");
  await settle(page);
  assert.equal((await panel(page)).shown, false);
  assert.equal(shell.callsOf("mail_save_draft").length, 0);

  await page.evaluate(() => PelgoMailTest.openDraft("a1:7:40"));
  await page.waitForFunction(() => !document.getElementById("composer").hidden);
  await page.evaluate(() => {
    const b = document.querySelector("#compose-body b");
    b.replaceWith(document.createTextNode(b.textContent));
  });
  await click(page, "composer-close");
  await toastIs(page, "Saved to Drafts");
  const [save] = shell.callsOf("mail_save_draft");
  assert.equal(save.args.draft.draftOf, "a1:7:40");
  assert.equal(save.args.draft.html, null);
  assert.equal(save.args.draft.text, "Hello there");

  // A failed save at Close, then a second Close after changing only From.
  shell.reject("mail_save_draft", "No Drafts folder.");
  await compose(page, { subject: "Trip", forwardOf: "m9", forwardFiles: [{ id: "f1", name: "map.png", type: "image/png", size: 10 }] });
  await click(page, "composer-close");
  await statusIs(page, "Not saved: No Drafts folder. Close again to leave it unsaved for now.");
  await page.evaluate(() => {
    document.getElementById("compose-from").value = "a2";
  });
  await click(page, "composer-close");
  await settle(page);
  shown = await panel(page);
  assert.equal(shown.shown, false);
  assert.equal(shown.draft.subject, "Trip");
  assert.equal(shell.callsOf("mail_save_draft").length, 2);

  // New message brings the held one back with its forwarded file once, and
  // closing it tries the save again with no change.
  shell.answer("mail_save_draft", null);
  await click(page, "compose");
  shown = await panel(page);
  assert.deepEqual([shown.shown, shown.subject, shown.files], [true, "Trip", ["map.png"]]);
  await click(page, "composer-close");
  await toastIs(page, "Saved to Drafts");
  const third = shell.callsOf("mail_save_draft")[2].args.draft;
  assert.deepEqual(third.files, [{ name: "map.png", type: "image/png", size: 10, fromMessage: "m9", fileId: "f1" }]);
  assert.equal((await panel(page)).draft, null);
});

test("while a save runs the panel holds still, and every end releases it", async (t) => {
  const shell = composerShell();
  const { page } = await openPage(t, shell);
  await compose(page, { subject: "Locked", text: "Body", files: [{ name: "a.txt", type: "text/plain", size: 3, data: "YWJj" }] });
  shell.hold("mail_save_draft");
  await click(page, "composer-close");
  await statusIs(page, "Saving to Drafts…");

  const toastOf = async (selector) => {
    await page.evaluate(() => {
      document.getElementById("toast").hidden = true;
    });
    await page.evaluate((s) => document.querySelector(s).click(), selector);
    return (await panel(page)).toast;
  };
  for (const selector of ['[data-format="bold"]', "#compose-link", "#compose-attach", "#compose-files .remove"]) {
    assert.equal(await toastOf(selector), "The message is being saved to Drafts. Try again when it has been saved.", selector);
  }
  const marks = await page.evaluate(() => ({
    saving: document.getElementById("composer").classList.contains("saving"),
    readOnly: ["compose-to", "compose-cc", "compose-bcc", "compose-subject"].map((id) => document.getElementById(id).readOnly),
    editor: document.getElementById("compose-body").getAttribute("aria-readonly"),
    disabled: [...document.querySelectorAll("#compose-attach, #compose-link, [data-format], #compose-files .remove")].map((b) => b.getAttribute("aria-disabled")),
  }));
  assert.equal(marks.saving, true);
  assert.deepEqual(marks.readOnly, [true, true, true, true]);
  assert.equal(marks.editor, "true");
  assert.ok(marks.disabled.length === 9 && marks.disabled.every((v) => v === "true"));

  // Typing and pasting into the editor change nothing.
  await page.focus("#compose-body");
  await page.keyboard.type("xyz");
  await page.keyboard.press("Backspace");
  assert.equal(await page.evaluate(() => document.getElementById("compose-body").textContent), "Body");
  // The From box takes Tab and shortcuts, nothing else.
  const keys = await page.evaluate(() => {
    const from = document.getElementById("compose-from");
    return ["ArrowDown", "a", "Tab", "Escape"].map((key) => from.dispatchEvent(new KeyboardEvent("keydown", { key, cancelable: true })))
      .concat([from.dispatchEvent(new KeyboardEvent("keydown", { key: "x", ctrlKey: true, cancelable: true })),
        from.dispatchEvent(new MouseEvent("mousedown", { cancelable: true }))]);
  });
  assert.deepEqual(keys, [false, false, true, true, true, false]);

  await page.evaluate(() => document.getElementById("compose-to").value = "bo@example.org");
  await click(page, "compose-send");
  await statusIs(page, "The message is being saved to Drafts, so it cannot be sent yet.");
  await click(page, "compose-discard");
  await click(page, "composer-close");
  assert.equal(await compose(page, {}), false);
  await settle(page);
  assert.equal(shell.callsOf("mail_save_draft").length, 1);
  assert.equal(shell.callsOf("mail_send").length, 0);
  assert.equal((await panel(page)).shown, true);

  shell.held("mail_save_draft")[0].fail("Disk full.");
  await statusIs(page, "Not saved: Disk full. Close again to leave it unsaved for now.");
  const after = await page.evaluate(() => ({
    busy: PelgoMailTest.composer.busy().saving,
    saving: document.getElementById("composer").classList.contains("saving"),
    readOnly: document.getElementById("compose-subject").readOnly,
    disabled: document.getElementById("compose-attach").getAttribute("aria-disabled"),
  }));
  assert.deepEqual(after, { busy: false, saving: false, readOnly: false, disabled: "false" });
});

test("openDraft takes up a saved draft with references to its attachments; a failed read opens nothing", async (t) => {
  const shell = composerShell();
  shell.answer("mail_message", { ...SAVED, html: "<p>Hello <b>there</b></p><script>window.ran = 1</script>" });
  const { page } = await openPage(t, shell);
  await page.evaluate(() => PelgoMailTest.openDraft("a1:7:40"));
  await page.waitForFunction(() => !document.getElementById("composer").hidden);
  const shown = await panel(page);
  assert.equal(shown.to, '"Bo" <bo@example.org>');
  assert.equal(shown.subject, "Plans");
  assert.equal(shown.body, "<p>Hello <b>there</b></p>");
  assert.equal(shown.draft.text, "Hello there");
  assert.equal(shown.draft.draftOf, "a1:7:40");
  assert.equal(shown.draft.draftMessageId, "<d1@example.org>");
  assert.deepEqual(shown.draft.files, [{ name: "plan.pdf", type: "application/pdf", size: 2048, fromMessage: "a1:7:40", fileId: "f1" }]);
  assert.equal(await page.evaluate(() => window.ran), undefined);

  await click(page, "composer-close");
  shell.reject("mail_message", "That message is no longer here.");
  await page.evaluate(() => PelgoMailTest.openDraft("gone"));
  await toastIs(page, "That message is no longer here.");
  assert.equal((await panel(page)).shown, false);
});

test("Discard and Undo of a message never saved, and of saved drafts", async (t) => {
  const shell = composerShell();
  shell.answer("mail_message", SAVED);
  shell.answer("mail_move", null);
  const { page } = await openPage(t, shell);

  await compose(page, { subject: "Lost", forwardOf: "m9", forwardFiles: [{ id: "f1", name: "map.png", type: "image/png", size: 10 }] });
  await click(page, "compose-discard");
  let shown = await panel(page);
  assert.deepEqual([shown.shown, shown.draft, shown.toast, shown.toastButton], [false, null, "Draft discarded", "Undo"]);
  assert.equal(shell.callsOf("mail_move").length, 0);
  await page.click("#toast button");
  shown = await panel(page);
  assert.deepEqual([shown.shown, shown.subject, shown.files], [true, "Lost", ["map.png"]]);
  await click(page, "compose-discard");

  // A saved draft goes to the Trash and comes back to Drafts by its
  // Message-ID; unchanged, closing it saves nothing.
  shell.answer("mail_list", ({ scope }) => (scope.role === "drafts" ? [{ id: "a1:7:99", messageId: "<d1@example.org>" }] : []));
  await page.evaluate(() => PelgoMailTest.openDraft("a1:7:40"));
  await page.waitForFunction(() => !document.getElementById("composer").hidden);
  await click(page, "compose-discard");
  await toastIs(page, "Draft discarded");
  assert.deepEqual(shell.callsOf("mail_move").at(-1).args, { ids: ["a1:7:40"], target: { role: "trash" } });
  await page.click("#toast button");
  await page.waitForFunction(() => !document.getElementById("composer").hidden);
  assert.deepEqual(shell.callsOf("mail_move").at(-1).args, { ids: ["a1:7:40"], target: { role: "drafts" } });
  shown = await panel(page);
  assert.equal(shown.draft.draftOf, "a1:7:99");
  assert.deepEqual(shown.draft.files.map((f) => f.fromMessage), ["a1:7:99"]);
  await click(page, "composer-close");
  await settle(page);
  assert.equal(shell.callsOf("mail_save_draft").length, 0);

  // Changed before Discard: the reopened draft is saved on Close.
  await page.evaluate(() => PelgoMailTest.openDraft("a1:7:40"));
  await page.waitForFunction(() => !document.getElementById("composer").hidden);
  await page.fill("#compose-subject", "Plans, changed");
  await click(page, "compose-discard");
  await toastIs(page, "Draft discarded");
  await page.click("#toast button");
  await page.waitForFunction(() => !document.getElementById("composer").hidden);
  await click(page, "composer-close");
  await toastIs(page, "Saved to Drafts");
  assert.equal(shell.callsOf("mail_save_draft")[0].args.draft.subject, "Plans, changed");
});

// The listings of Drafts that Undo made.
const draftLooks = (shell) => shell.callsOf("mail_list").filter((c) => c.args.scope.role === "drafts").length;


test("Undo looks again when Drafts is announced after a listing that lacks the moved draft", async (t) => {
  const shell = composerShell();
  shell.answer("mail_move", null);
  // Each listing of Drafts waits until the test answers it.
  const lists = [];
  shell.answer("mail_list", ({ scope }) =>
    scope.role === "drafts" ? new Promise((resolve) => lists.push(resolve)) : [],
  );
  const { page } = await openPage(t, shell);
  const back = { id: "a1:7:120", messageId: "<d1@example.org>" };
  const discarded = {
    subject: "Kept", draftOf: "a1:7:40", draftMessageId: "<d1@example.org>", to: [{ name: "", address: "bo@x.org" }],
    files: [{ name: "plan.bin", type: "application/octet-stream", size: 9, fromMessage: "a1:7:40", fileId: "f1" }],
  };
  const undo = async () => {
    await compose(page, discarded);
    await click(page, "compose-discard");
    await toastIs(page, "Draft discarded");
    await page.click("#toast button");
  };
  const reopened = async () => {
    await page.waitForFunction(() => PelgoMailTest.state.draft && PelgoMailTest.state.draft.draftOf === "a1:7:120");
    const shown = await panel(page);
    assert.deepEqual([shown.subject, shown.files, shown.draft.files.map((f) => f.fromMessage)], ["Kept", ["plan.bin"], ["a1:7:120"]]);
  };

  // The move is answered, Drafts is listed without the draft, and then the
  // fetch of Drafts is announced.
  await undo();
  await waitUntil(() => lists.length === 1, "the first listing");
  lists.shift()([]);
  await settle(page, 50);
  assert.equal(draftLooks(shell), 1, "no second look before the news");
  assert.equal((await panel(page)).shown, false, "gave up on the first empty listing");
  await shell.emit("mail://changed", { account: "a1" });
  await waitUntil(() => lists.length === 1, "the look after the news");
  lists.shift()([back]);
  await reopened();
  await click(page, "composer-close");
  await settle(page);

  // News that comes while the listing is under way is not waited for again.
  const before = draftLooks(shell);
  await undo();
  await waitUntil(() => lists.length === 1, "the first listing");
  await shell.emit("mail://changed", { account: "a1" });
  lists.shift()([]);
  await waitUntil(() => lists.length === 1, "the look after the news");
  lists.shift()([back]);
  await reopened();
  assert.equal(draftLooks(shell) - before, 2);
});

test("Undo that cannot bring a draft back opens the text and says what is missing", async (t) => {
  const shell = composerShell();
  shell.answer("mail_move", null);
  const { page } = await openPage(t, shell, { clock: Date.UTC(2026, 6, 15, 9, 0) });
  const cases = [
    [{ draftMessageId: null, files: [{ name: "a.pdf", fromMessage: "d1", fileId: "1" }] },
      "The draft could not be brought back, so a.pdf is not attached. The draft is still in the Trash."],
    [{ draftMessageId: "<x@y>", files: [{ name: "a.pdf", fromMessage: "d1", fileId: "1" }, { name: "b.pdf", fromMessage: "d1", fileId: "2" }] },
      "The draft could not be brought back, so a.pdf, b.pdf are not attached. It may be in Drafts again."],
    [{ draftMessageId: "<x@y>", files: [] }, "The draft could not be brought back. It may be in Drafts again."],
  ];
  for (const [extra, sentence] of cases) {
    await compose(page, { subject: "Kept", draftOf: "d1", to: [{ name: "", address: "bo@x.org" }], ...extra });
    await click(page, "compose-discard");
    await toastIs(page, "Draft discarded");
    const looks = draftLooks(shell);
    await page.click("#toast button");
    if (extra.draftMessageId) {
      // Drafts never shows it, and no news comes: the wait runs out.
      await waitUntil(() => draftLooks(shell) > looks, "the listing of Drafts");
      await page.clock.runFor(15000);
    }
    await toastIs(page, sentence);
    const shown = await panel(page);
    assert.deepEqual([shown.shown, shown.subject, shown.draft.draftOf, shown.files], [true, "Kept", null, []]);
  }
  // The Trash move's failure is told; the Undo strip still follows.
  shell.reject("mail_move", "The server refused the move.");
  await click(page, "compose-discard");
  await toastIs(page, "Draft discarded");
  assert.equal((await panel(page)).shown, false);

  // During a send Discard is off, and an Undo only meets compose's refusal.
  shell.answer("mail_move", null);
  shell.answer("mail_list", ({ scope }) => (scope.role === "drafts" ? [{ id: "d2", messageId: "<x@y>" }] : []));
  await compose(page, { subject: "Kept", draftOf: "d1", draftMessageId: "<x@y>", to: [{ name: "", address: "bo@x.org" }] });
  await click(page, "compose-discard");
  await toastIs(page, "Draft discarded");
  shell.hold("mail_send");
  await compose(page, { subject: "Going", to: [{ name: "", address: "bo@x.org" }] });
  await click(page, "compose-send");
  await statusIs(page, "Sending…");
  await page.click("#toast button");
  await toastIs(page, "A message is being sent, so it cannot be saved to Drafts yet. Try again when it has gone.");
  assert.deepEqual(shell.callsOf("mail_move").at(-1).args, { ids: ["d1"], target: { role: "drafts" } });
  await click(page, "compose-discard");
  await toastIs(page, "The message is being sent. Discard is off until it has gone.");
  assert.equal((await panel(page)).subject, "Going");
  shell.held("mail_send")[0].answer({ id: "s" });
  await toastIs(page, "Sent");
  assert.equal((await panel(page)).shown, false);
});

test("the save before an update: nothing to save, a written message, and a running send", async (t) => {
  const shell = composerShell();
  shell.answer("mail_message", SAVED);
  const { page } = await openPage(t, shell);
  await page.evaluate(() => PelgoMail.saveBeforeUpdate());
  await page.evaluate(() => PelgoMailTest.openDraft("a1:7:40"));
  await page.waitForFunction(() => !document.getElementById("composer").hidden);
  await page.evaluate(() => PelgoMail.saveBeforeUpdate());
  assert.equal(shell.callsOf("mail_save_draft").length, 0);
  await page.fill("#compose-subject", "Plans for May");
  await page.evaluate(() => PelgoMail.saveBeforeUpdate());
  assert.equal(shell.callsOf("mail_save_draft")[0].args.draft.subject, "Plans for May");

  shell.hold("mail_send");
  await page.fill("#compose-to", "bo@example.org");
  await click(page, "compose-send");
  await statusIs(page, "Sending…");
  await page.evaluate(() => {
    window.updateSave = PelgoMail.saveBeforeUpdate().then(() => "saved", (e) => e.message);
  });
  await toastIs(page, "A message is being sent, so it cannot be saved to Drafts yet. The update goes on when it has gone.");
  await settle(page, 300);
  shell.held("mail_send")[0].answer({ id: "s" });
  assert.equal(await page.evaluate(() => window.updateSave), "saved");
  // The send closed the composer, so nothing more was saved.
  assert.equal(shell.callsOf("mail_save_draft").length, 1);
});

test("the save before an update gives up on a send still running after a minute", async (t) => {
  const shell = composerShell();
  const { page } = await openPage(t, shell, { clock: Date.UTC(2026, 6, 15, 9, 0) });
  shell.hold("mail_send");
  await compose(page, { subject: "Slow", to: [{ name: "", address: "bo@x.org" }] });
  await click(page, "compose-send");
  await shell.waitForCall("mail_send");
  await page.evaluate(() => {
    window.updateSave = PelgoMail.saveBeforeUpdate().then(() => "saved", (e) => e.message);
  });
  await page.clock.runFor(61000);
  assert.equal(await page.evaluate(() => window.updateSave), "A message is being sent, so it cannot be saved to Drafts yet.");
  shell.held("mail_send")[0].answer({ id: "s" });
});

test("closing the window saves the message being written as Close does, and a failed save keeps it open", async (t) => {
  const shell = composerShell();
  shell.answer("mail_message", SAVED);
  const { page } = await openPage(t, shell, { clock: Date.UTC(2026, 6, 15, 9, 0) });
  const closing = () =>
    page.evaluate(() => {
      window.closing = PelgoMail.saveBeforeClose().then(() => "closed", (e) => e.message);
    });
  const outcome = () => page.evaluate(() => window.closing);

  // Nothing written, or a saved draft left as it was: nothing is saved.
  await closing();
  assert.equal(await outcome(), "closed");
  await page.evaluate(() => PelgoMailTest.openDraft("a1:7:40"));
  await page.waitForFunction(() => !document.getElementById("composer").hidden);
  await closing();
  assert.equal(await outcome(), "closed");
  assert.equal(shell.callsOf("mail_save_draft").length, 0);

  // A failed save keeps the composer open and says why, in the toast too;
  // closing again leaves the message unsaved.
  shell.reject("mail_save_draft", "The Drafts folder is full.");
  await compose(page, { subject: "Plans", to: [{ name: "", address: "bo@x.org" }] });
  await closing();
  const reason = "Not saved: The Drafts folder is full. Close again to leave it unsaved for now.";
  assert.equal(await outcome(), reason);
  let shown = await panel(page);
  assert.deepEqual([shown.shown, shown.status, shown.toast], [true, reason, reason]);
  await closing();
  assert.equal(await outcome(), "closed");
  assert.equal(shell.callsOf("mail_save_draft").length, 1);

  // A save that does not answer in time counts as failed.
  shell.hold("mail_save_draft");
  await compose(page, { subject: "Slow", to: [{ name: "", address: "bo@x.org" }] });
  await closing();
  await shell.waitForCall("mail_save_draft", 2);
  await page.clock.runFor(20000);
  assert.equal(await outcome(), "Not saved: The mail server took too long to save the message to Drafts. Close again to leave it unsaved for now.");

  // A written message is saved, then the composer closes.
  shell.answer("mail_save_draft", null);
  await page.fill("#compose-subject", "Slow, then saved");
  await closing();
  assert.equal(await outcome(), "closed");
  shown = await panel(page);
  assert.equal(shown.shown, false);
  assert.equal(shell.callsOf("mail_save_draft").at(-1).args.draft.subject, "Slow, then saved");
});
