// Sending from the composer, the copy question, the records of replies and
// forwards, and the quick reply, in Chromium; one send against the sample.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { serveWeb } = require("./support/server");
const { pageSuite } = require("./support/page-suite");
const { ANN, WORK, composerShell, panel, loaded, statusIs, toastIs, settle } = require("./support/composer");
const { controllerShown } = require("./support/browser");

const { bench, web } = pageSuite(() => serveWeb({ standIns: ["mail-commands.js", "mail-menu.js"] }));

async function openPage(t, shell) {
  const session = await bench.open(t, { url: web.url + "/", shell });
  await controllerShown(session.page);
  if (shell !== false) await loaded(session.page);
  return session;
}

const compose = (page, draft) => page.evaluate((d) => PelgoMailTest.compose(d), draft);
const click = (page, id) => page.evaluate((i) => document.getElementById(i).click(), id);

const MESSAGE = {
  id: "a1:3:17", account: "a1", role: "inbox", folder: "INBOX",
  from: { name: "Bo Brown", address: "bo@x.org" },
  to: [{ name: "Ann", address: "ANN@example.org" }, { name: "Cy", address: "cy@x.org" }, { name: "Di", address: "di@x.org" }],
  cc: [{ name: "Cy again", address: "CY@x.org" }, { name: "", address: "ann@alias.example" }, { name: "Ed", address: "ed@x.org" }],
  subject: "Budget <2026>", preview: "Short preview", date: Date.UTC(2026, 2, 3, 14, 30), seen: true, flagged: false, answered: false,
  messageId: "<m17@x.org>", references: ["<m1@x.org>"], text: "First line\nSecond & last", html: null, replyTo: [],
  files: [
    { id: "1", name: "sheet.xlsx", type: "application/vnd.ms-excel", size: 900, inline: false, cid: null },
    { id: "2", name: "logo.png", type: "image/png", size: 90, inline: true, cid: "logo" },
  ],
};

test("submission: address checks, at least one recipient, Enter in a field, one send at a time", async (t) => {
  const shell = composerShell();
  const { page } = await openPage(t, shell);
  await compose(page, { subject: "Hello" });
  await page.fill("#compose-to", "bo@x.org, broken@");
  await click(page, "compose-send");
  let shown = await panel(page);
  assert.deepEqual([shown.status, shown.statusClass], ["Check the addresses: “bo@x.org, broken@”.", "compose-status error"]);

  await page.fill("#compose-to", "");
  await page.focus("#compose-subject");
  await page.keyboard.press("Enter");
  shown = await panel(page);
  assert.deepEqual([shown.status, shown.focus], ["Add at least one recipient.", "compose-to"]);

  // Bcc alone is enough; Enter in Subject sends; a second Send or
  // Ctrl+Enter while it runs sends nothing more.
  shell.hold("mail_send");
  await page.click("#compose-cc-toggle");
  await page.fill("#compose-bcc", "hidden@x.org");
  await page.focus("#compose-subject");
  await page.keyboard.press("Enter");
  await statusIs(page, "Sending…");
  const during = await page.evaluate(() => [document.getElementById("compose-send").disabled, document.getElementById("composer-close").title]);
  assert.deepEqual(during, [true, "A message is being sent, so it cannot be saved to Drafts yet."]);
  await page.focus("#compose-body");
  await page.keyboard.press("Control+Enter");
  await click(page, "compose-send");
  await settle(page);
  assert.equal(shell.callsOf("mail_send").length, 1);
  const draft = shell.callsOf("mail_send")[0].args.draft;
  assert.deepEqual([draft.to, draft.bcc, draft.subject, draft.account], [[], [{ name: "", address: "hidden@x.org" }], "Hello", "a1"]);
  // Close during the send is refused with the send's sentence.
  await click(page, "composer-close");
  await toastIs(page, "A message is being sent, so it cannot be saved to Drafts yet. Try again when it has gone.");

  shell.held("mail_send")[0].fail("The server refused the recipient hidden@x.org.");
  await statusIs(page, "The server refused the recipient hidden@x.org.");
  shown = await panel(page);
  assert.equal(shown.shown, true);
  assert.equal(shown.statusClass, "compose-status error");
  const afterwards = await page.evaluate(() => [document.getElementById("compose-send").disabled, document.getElementById("composer-close").hasAttribute("title")]);
  assert.deepEqual(afterwards, [false, false]);

  shell.answer("mail_send", { id: "s1" });
  const lists = shell.callsOf("mail_list").length;
  await click(page, "compose-send");
  await toastIs(page, "Sent");
  shown = await panel(page);
  assert.deepEqual([shown.shown, shown.draft], [false, null]);
  await shell.waitForCall("mail_list", lists + 1);
});

test("Enter in a recipient field with the suggestion list open takes the person, not the send", async (t) => {
  const shell = composerShell();
  shell.answer("mail_people", [{ name: "Bo", address: "bo@x.org" }]);
  const { page } = await openPage(t, shell);
  await compose(page, {});
  await page.focus("#compose-to");
  await page.keyboard.type("bo");
  await page.waitForFunction(() => !document.getElementById("suggest").hidden);
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.getElementById("compose-to").value), '"Bo" <bo@x.org>, ');
  await page.keyboard.press("Enter");
  await toastIs(page, "Sent");
  assert.equal(shell.callsOf("mail_send").length, 1);
});

test("the copy question: who is asked, what a choice stores, and closing without one", async (t) => {
  const noSent = { account: "a1", folders: [{ role: "inbox", name: "Inbox" }, { role: null, name: "Other" }] };
  const shell = composerShell({
    accounts: [ANN, WORK, { ...WORK, id: "tb", backend: "thunderbird" }],
    folders: [noSent, { account: "tb", folders: [{ role: "inbox", name: "Inbox" }] }],
    settings: {},
  });
  shell.answer("mail_set_setting", null);
  const { page } = await openPage(t, shell);
  const asks = await page.evaluate(() => ["a1", "a2", "tb", "nobody"].map((id) => PelgoMailTest.composer.needsCopyChoice(id)));
  assert.deepEqual(asks, [true, false, false, false]);

  await compose(page, { to: [{ name: "", address: "bo@x.org" }], subject: "Copy?" });
  await page.evaluate(() => {
    document.getElementById("compose-status").textContent = "old words";
  });
  await click(page, "compose-send");
  const menu = await page.evaluate(() => [document.getElementById("compose-status").textContent,
    [...document.getElementById("menu").children].map((c) => [c.className || c.localName, c.textContent, c.querySelector("svg") ? c.querySelector("svg").getAttribute("class") : null])]);
  assert.equal(menu[0], "");
  assert.deepEqual(menu[1].map((r) => r[1]), [
    "This account has no Sent folder, so a copy of what you send is not kept.",
    "Keep a copy: make a Sent folder",
    "Send without keeping a copy",
  ]);
  // Closing the menu stores and sends nothing; the next Send asks again.
  await page.mouse.click(5, 5);
  await settle(page);
  assert.equal(shell.callsOf("mail_set_setting").length + shell.callsOf("mail_send").length, 0);

  // A refused store sends nothing.
  shell.reject("mail_set_setting", "That setting could not be kept.");
  await click(page, "compose-send");
  await page.click("#menu button:nth-of-type(2)");
  await toastIs(page, "That setting could not be kept.");
  assert.equal(shell.callsOf("mail_send").length, 0);

  shell.answer("mail_set_setting", null);
  await click(page, "compose-send");
  await page.click("#menu button:nth-of-type(2)");
  await toastIs(page, "Sent");
  assert.deepEqual(shell.callsOf("mail_set_setting").at(-1).args, { key: "copySent:a1", value: "no" });
  assert.equal(await page.evaluate(() => PelgoMailTest.state.settings["copySent:a1"]), "no");

  await compose(page, { to: [{ name: "", address: "bo@x.org" }], subject: "Again" });
  await click(page, "compose-send");
  await toastIs(page, "Sent");
  assert.equal(shell.callsOf("mail_send").length, 2);
  assert.equal(shell.callsOf("mail_set_setting").length, 2);
});

test("a send that ends after the composer took another message leaves that one open", async (t) => {
  const shell = composerShell();
  shell.hold("mail_send");
  const { page } = await openPage(t, shell);
  await compose(page, { to: [{ name: "", address: "bo@x.org" }], subject: "First" });
  await click(page, "compose-send");
  await statusIs(page, "Sending…");
  // Another message is put in place behind the lock's back.
  await page.evaluate(() => {
    PelgoMailTest.state.draft = { ...PelgoMailTest.state.draft };
  });
  shell.held("mail_send")[0].answer({ id: "s" });
  await toastIs(page, "Sent");
  assert.equal((await panel(page)).shown, true);
});

test("reply, reply all and forward records", async (t) => {
  const { page } = await openPage(t, composerShell());
  const records = await page.evaluate((m) => {
    const c = PelgoMailTest.composer;
    return {
      reply: c.replyDraft("reply", m, ""),
      replyTo: c.replyDraft("reply", { ...m, replyTo: [{ name: "List", address: "list@x.org" }, { name: "", address: "" }] }, ""),
      all: c.replyDraft("replyAll", m, ""),
      forward: c.replyDraft("forward", m, ""),
      stranger: c.replyDraft("reply", { ...m, account: "gone", from: { name: "", address: "" } }, "Hi"),
      prefixes: [["Re", "RE: x"], ["Fwd", "fwd: x"], ["Fwd", "Fw: x"], ["Re", ""], ["Re", undefined], ["Re", " Re: x"]].map(([p, s]) => c.prefixed(p, s)),
      quoted: c.quoted(m),
      quotedPreview: c.quoted({ ...m, text: null }),
      html: c.quotedHtml({ ...m, from: { name: "<b>Bo</b>", address: "bo@x.org" } }),
    };
  }, MESSAGE);
  const date = await page.evaluate((d) => new Intl.DateTimeFormat(undefined, { dateStyle: "full", timeStyle: "short" }).format(d), MESSAGE.date);
  assert.deepEqual(records.reply.to, [{ name: "Bo Brown", address: "bo@x.org" }]);
  assert.deepEqual([records.reply.inReplyTo, records.reply.messageId, records.reply.references, records.reply.subject, records.reply.account],
    ["a1:3:17", "<m17@x.org>", ["<m1@x.org>"], "Re: Budget <2026>", "a1"]);
  assert.deepEqual(records.reply.cc, []);
  assert.deepEqual(records.replyTo.to, [{ name: "List", address: "list@x.org" }]);
  assert.deepEqual(records.all.cc, [{ name: "Cy", address: "cy@x.org" }, { name: "Di", address: "di@x.org" }, { name: "Ed", address: "ed@x.org" }]);
  assert.equal(records.reply.text, "\n\nOn " + date + ", Bo Brown wrote:\n> First line\n> Second & last");
  assert.equal(records.quotedPreview, "\n\nOn " + date + ", Bo Brown wrote:\n> Short preview");
  assert.equal(records.reply.html, "<div><br></div><div><br></div><div>On " + date + ', Bo Brown wrote:</div><blockquote type="cite"><p>First line<br>Second &amp; last</p></blockquote>');
  assert.match(records.html, /, &lt;b&gt;Bo&lt;\/b&gt; wrote:<\/div>/);
  assert.deepEqual(records.prefixes, ["RE: x", "fwd: x", "Fwd: Fw: x", "Re: ", "Re: ", "Re:  Re: x"]);

  const f = records.forward;
  assert.deepEqual([f.inReplyTo, f.forwardOf, f.to, f.cc, f.subject, "text" in f], [null, "a1:3:17", [], [], "Fwd: Budget <2026>", false]);
  assert.deepEqual(f.forwardFiles.map((x) => x.name), ["sheet.xlsx"]);
  assert.equal(f.html, "<div><br></div><div><br></div><p>---------- Forwarded message ----------<br>From: Bo Brown &lt;bo@x.org&gt;<br>Date: " + date +
    "<br>Subject: Budget &lt;2026&gt;<br>To: Ann &lt;ANN@example.org&gt;, Cy &lt;cy@x.org&gt;, Di &lt;di@x.org&gt;</p><p>First line<br>Second &amp; last</p>");
  assert.deepEqual([records.stranger.account, records.stranger.to], ["a1", []]);
  assert.match(records.stranger.html, /^<p>Hi<\/p><div><br><\/div><div>On .*, the sender wrote:/);

  // The forward opens with its file once and the focus in To.
  await page.evaluate((m) => {
    PelgoMailTest.state.message = m;
    PelgoMailTest.composer.reply("forward");
  }, MESSAGE);
  const shown = await panel(page);
  assert.deepEqual([shown.title, shown.focus, shown.files], ["Forward", "compose-to", ["sheet.xlsx"]]);
});

test("a reply to people whose quoted names hold commas, quotes and backslashes is sent to them by name", async (t) => {
  const shell = composerShell();
  const { page } = await openPage(t, shell);
  const people = {
    from: { name: "Smith, John", address: "john.smith@corp.example" },
    to: [{ name: "Ann", address: "ann@example.org" }, { name: 'O"Neil; Pat', address: "pat@corp.example" }],
    cc: [{ name: "Lee\\Ross, Di", address: "di@corp.example" }],
  };
  await page.evaluate((m) => {
    PelgoMailTest.state.message = m;
    PelgoMailTest.composer.reply("replyAll");
  }, { ...MESSAGE, ...people });
  const shown = await panel(page);
  assert.deepEqual([shown.to, shown.cc], [
    '"Smith, John" <john.smith@corp.example>',
    '"O\\"Neil; Pat" <pat@corp.example>, "Lee\\\\Ross, Di" <di@corp.example>',
  ]);
  await click(page, "compose-send");
  await shell.waitForCall("mail_send");
  const draft = shell.callsOf("mail_send")[0].args.draft;
  assert.deepEqual([draft.to, draft.cc], [[people.from], [people.to[1], people.cc[0]]]);
});

test("the quick reply: grows, sends the quoted reply, marks it answered, keeps text on failure", async (t) => {
  const shell = composerShell();
  shell.hold("mail_send");
  const { page } = await openPage(t, shell);
  await page.evaluate((m) => {
    PelgoMailTest.state.message = { ...m, text: null };
    document.getElementById("quick-reply").hidden = false;
  }, MESSAGE);
  await page.fill("#quick-reply-text", "   ");
  await page.focus("#quick-reply-text");
  await page.keyboard.press("Control+Enter");
  await settle(page);
  assert.equal(shell.callsOf("mail_send").length, 0);
  assert.equal(await page.evaluate(() => document.getElementById("quick-reply").classList.contains("ready")), false);

  await page.fill("#quick-reply-text", "One\nTwo\nThree\nFour\nFive\nSix\nSeven\nEight\nNine\nTen");
  const grown = await page.evaluate(() => [document.getElementById("quick-reply-text").offsetHeight, document.getElementById("quick-reply").classList.contains("ready")]);
  assert.ok(grown[0] <= 180 && grown[0] > 60, String(grown[0]));
  assert.equal(grown[1], true);
  await page.fill("#quick-reply-text", " Thanks! ");
  await page.keyboard.press("Control+Enter");
  await page.keyboard.press("Control+Enter");
  const [call] = await shell.waitForCall("mail_send");
  assert.equal(await page.evaluate(() => document.getElementById("quick-send").disabled), true);
  assert.match(call.args.draft.text, /^Thanks!\n\nOn .*, Bo Brown wrote:\n> Short preview$/);
  assert.equal(call.args.draft.inReplyTo, "a1:3:17");
  shell.held("mail_send")[0].fail("The server is not answering.");
  await toastIs(page, "The server is not answering.");
  assert.deepEqual(await page.evaluate(() => [document.getElementById("quick-reply-text").value, document.getElementById("quick-send").disabled]), [" Thanks! ", false]);
  await settle(page);
  assert.equal(shell.callsOf("mail_send").length, 1);

  shell.answer("mail_send", { id: "s" });
  await page.click("#quick-send");
  await toastIs(page, "Reply sent to Bo Brown");
  assert.equal(await page.evaluate(() => document.getElementById("quick-reply-text").value), "");
});

test("a quick reply marks its message answered in the list and the reader without reading again", async (t) => {
  const shell = composerShell();
  const other = { ...MESSAGE, id: "a1:3:18", subject: "Older", date: MESSAGE.date - 60000 };
  shell.answer("mail_list", [MESSAGE, other]);
  shell.answer("mail_message", MESSAGE);
  const { page } = await openPage(t, shell);
  await page.waitForFunction((id) => PelgoMailTest.state.message && PelgoMailTest.state.message.id === id, MESSAGE.id);
  const marks = () =>
    page.evaluate(() => {
      const s = PelgoMailTest.state;
      const replied = (id) => document.querySelector('#message-list .row[data-id="' + id + '"] [title="Replied"]') !== null;
      return [replied("a1:3:17"), replied("a1:3:18"), s.message.answered, s.inbox[0].answered, s.items[0].answered, s.selected];
    });
  assert.deepEqual(await marks(), [false, false, false, false, false, "a1:3:17"]);
  const reads = shell.callsOf("mail_list").length;
  await page.fill("#quick-reply-text", "Thanks!");
  await page.click("#quick-send");
  await toastIs(page, "Reply sent to Bo Brown");
  assert.deepEqual(await marks(), [true, false, true, true, true, "a1:3:17"]);
  assert.equal(shell.callsOf("mail_list").length, reads);
});

test("the quick reply's emoji menu and its attach button", async (t) => {
  const shell = composerShell();
  // The list shows the message and the reader opens it, quick reply and all.
  shell.answer("mail_list", [MESSAGE]);
  shell.answer("mail_message", MESSAGE);
  const { page } = await openPage(t, shell);
  await page.waitForFunction((id) => PelgoMailTest.state.message && PelgoMailTest.state.message.id === id, MESSAGE.id);
  await page.fill("#quick-reply-text", "Great news");
  await page.evaluate(() => document.getElementById("quick-reply-text").setSelectionRange(5, 10));
  await page.click("#quick-emoji");
  const items = await page.evaluate(() => [document.getElementById("menu").className, [...document.querySelectorAll("#menu button")].map((b) => b.textContent)]);
  assert.equal(items[0], "menu emoji");
  assert.equal(items[1].length, 24);
  assert.deepEqual([items[1][0], items[1][8], items[1][23]], ["\u{1F600}", "\u2764\uFE0F", "\u{1F4A1}"]);
  await page.click("#menu button:nth-of-type(6)");
  const after = await page.evaluate(() => {
    const box = document.getElementById("quick-reply-text");
    return [box.value, box.selectionStart, document.activeElement === box];
  });
  assert.deepEqual(after, ["Great\u{1F44D}", "Great\u{1F44D}".length, true]);

  // A send in the composer makes compose refuse: the text stays.
  shell.hold("mail_send");
  await compose(page, { to: [{ name: "", address: "bo@x.org" }] });
  await click(page, "compose-send");
  await statusIs(page, "Sending…");
  await click(page, "quick-attach");
  assert.equal(await page.evaluate(() => document.getElementById("quick-reply-text").value), "Great\u{1F44D}");
  shell.held("mail_send")[0].answer({ id: "s" });
  await toastIs(page, "Sent");

  const chooser = page.waitForEvent("filechooser");
  await page.click("#quick-attach");
  await chooser;
  const shown = await panel(page);
  assert.equal(shown.title, "Reply");
  assert.match(shown.body, /^<p>Great\u{1F44D}<\/p><div><br><\/div><div>On /u);
  assert.equal(await page.evaluate(() => document.getElementById("quick-reply-text").value), "");
});

test("in the preview a reply lands in Sent and marks its original answered", async (t) => {
  const { page } = await openPage(t, false);
  await page.waitForFunction(() => PelgoMailTest.state.accounts.length === 3);
  const sent = await page.evaluate(async () => {
    const inbox = await MailBackend.list({ role: "inbox", accounts: null });
    const original = await MailBackend.message(inbox[0].id);
    PelgoMailTest.state.message = original;
    PelgoMailTest.composer.reply("reply");
    return original.id;
  });
  await page.keyboard.type("On my way.");
  await click(page, "compose-send");
  await toastIs(page, "Sent");
  const after = await page.evaluate(async (id) => {
    const sentList = await MailBackend.list({ role: "sent", accounts: null });
    const original = await MailBackend.message(id);
    return [sentList.some((m) => m.preview.startsWith("On my way.")), original.answered];
  }, sent);
  assert.deepEqual(after, [true, true]);
});
