// The reader on the real page in Chromium: loading with stale answers
// dropped, the header lines, the "to" line, attachments and the frame's
// colours, pictures from the web, links and saving, against the fake shell.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { before, after } = test;
const { pageSuite } = require("./support/page-suite");
const { pageShows } = require("./support/browser");
const { serveTracker } = require("./support/server");
const { WEDNESDAY, HOUR, ANN, BOB, msg, mailShell, settle, openWindow, serveMailPage } = require("./support/mailbox");

const { bench, web } = pageSuite(serveMailPage);
let tracker;
before(async () => {
  tracker = await serveTracker();
});
after(async () => {
  await tracker.close();
});

const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

const detail = (id, over = {}) => ({ ...msg(id), replyTo: [], html: null, text: "Text of " + id, invites: [], files: [], ...over });
const show = (page, m) => page.evaluate((m) => PelgoMailTest.reader.showMessage(m), m);
const toastText = (page) => page.evaluate(() => (document.getElementById("toast").hidden ? null : document.querySelector("#toast span").textContent));

test("loading: only the latest choice is shown; a failure shows only for the chosen message", async (t) => {
  const shell = mailShell({ messages: [msg("m1"), msg("m2", { date: WEDNESDAY - 2 * HOUR }), msg("m3", { date: WEDNESDAY - 3 * HOUR })] });
  shell.hold("mail_message");
  const { page } = await openWindow(bench, t, web, { shell });
  const subject = () => page.evaluate(() => [document.getElementById("message").hidden, document.getElementById("message-subject").textContent]);
  await shell.waitForCall("mail_message", 1);
  await page.evaluate(() => PelgoMailTest.select("m2", true));
  await page.evaluate(() => PelgoMailTest.select("m3", true));
  await shell.waitForCall("mail_message", 3);
  const [first, second, third] = shell.held("mail_message");
  third.answer(detail("m3", { subject: "Third" }));
  await page.waitForFunction(() => document.getElementById("message-subject").textContent === "Third");
  second.answer(detail("m2", { subject: "Second" }));
  first.fail("The server took too long to answer.");
  await settle(page, 50);
  assert.deepEqual(await subject(), [false, "Third"]);
  assert.equal(await toastText(page), null);

  for (const sentence of ["That message is no longer here.", "The server took too long to answer."]) {
    const n = shell.callsOf("mail_message").length;
    await page.evaluate(() => PelgoMailTest.select("m1", true));
    await shell.waitForCall("mail_message", n + 1);
    shell.held("mail_message")[0].fail(sentence);
    await page.waitForFunction(() => !document.getElementById("toast").hidden);
    assert.equal(await toastText(page), sentence);
    assert.deepEqual(await page.evaluate(() => [document.getElementById("message").hidden, document.getElementById("reader-empty").hidden, PelgoMailTest.state.message]), [true, false, null]);
    await page.evaluate(() => PelgoMailTest.select("m3", true));
    shell.held("mail_message")[0].answer(detail("m3"));
    await page.waitForFunction(() => PelgoMailTest.state.message);
    await page.evaluate(() => PelgoMailTest.helpers.toast(""));
  }
});

test("the header: sender, subject, chip, time, star and the details shared by both toggles", async (t) => {
  const shell = mailShell({ accounts: [ANN, BOB], messages: [msg("m1")] });
  const { page } = await openWindow(bench, t, web, { shell });
  const header = () =>
    page.evaluate(() => {
      const text = (id) => document.getElementById(id).textContent;
      const details = document.getElementById("message-details");
      return {
        subject: text("message-subject"),
        name: text("message-from-name"),
        address: text("message-from-address"),
        avatar: [document.getElementById("message-avatar").className, text("message-avatar")],
        chip: document.getElementById("message-account").hidden ? null : text("message-account"),
        time: [text("message-time"), document.getElementById("message-time").title],
        star: [document.getElementById("message-star").getAttribute("aria-pressed"), document.getElementById("message-star").getAttribute("aria-label")],
        details: details.hidden ? null : [...details.children].map((e) => e.localName + ":" + e.textContent),
        toggles: ["details-toggle", "recipients-toggle"].map((id) => document.getElementById(id).getAttribute("aria-expanded")),
      };
    });
  const full = await page.evaluate((t) => new Intl.DateTimeFormat(undefined, { dateStyle: "full", timeStyle: "short" }).format(t), WEDNESDAY - HOUR);
  await show(page, detail("m1", {
    from: { name: "Pat Lee", address: "pat@x.example" },
    replyTo: [{ name: "", address: "desk@x.example" }],
    cc: [{ name: "Cy", address: "cy@x.example" }],
    flagged: true,
  }));
  assert.deepEqual(await header(), {
    subject: "Subject m1", name: "Pat Lee", address: "<pat@x.example>", avatar: ["avatar avatar-lg", "PL"], chip: "Home",
    time: ["9:00", full], star: ["true", "Unstar"], details: null, toggles: ["false", "false"],
  });
  await page.click("#recipients-toggle");
  assert.deepEqual((await header()).details, [
    "dt:From", "dd:Pat Lee <pat@x.example>", "dt:Reply to", "dd:desk@x.example", "dt:To", "dd:ann@example.org",
    "dt:Cc", "dd:Cy <cy@x.example>", "dt:Date", "dd:" + full, "dt:Account", "dd:Home, ann@example.org \u00b7 INBOX",
  ]);
  assert.deepEqual((await header()).toggles, ["true", "true"]);

  // The open details carry over; empty pairs are left out.
  await show(page, detail("m2", { account: "zz", folder: "", from: { name: "", address: "bare@x.example" }, to: [], subject: "" }));
  const bare = await header();
  assert.deepEqual([bare.subject, bare.name, bare.address, bare.chip, bare.star], ["(no subject)", "bare@x.example", "", null, ["false", "Star"]]);
  assert.deepEqual(bare.details, ["dt:From", "dd:bare@x.example", "dt:Date", "dd:" + full]);
  await page.click("#details-toggle");
  assert.deepEqual((await header()).details, null);
  await show(page, detail("m3", { from: null }));
  assert.deepEqual([(await header()).name, (await header()).toggles], ["Unknown sender", ["false", "false"]]);

  // One account: no chip.
  await page.evaluate(() => PelgoMailTest.state.accounts.pop());
  await show(page, detail("m1"));
  assert.equal((await header()).chip, null);
});

test("the to line", async (t) => {
  const shell = mailShell({ accounts: [ANN], messages: [msg("m1")] });
  const { page } = await openWindow(bench, t, web, { shell });
  const p = (address, name = "") => ({ name, address });
  const cases = [
    [{ to: [p("ANN@example.org")] }, "to me"],
    [{ to: [p("ann@alias.example")], cc: [p("ann@example.org")] }, "to me"],
    [{ to: [p("ann@example.org"), p("b@x")], cc: [p("c@x")] }, "to me and 2 others"],
    [{ to: [p("b@x"), p("ann@example.org")] }, "to me and 1 other"],
    [{ to: [p("b@x", "Bea"), p("c@x")], cc: [p("d@x")] }, "to Bea and 2 more"],
    [{ to: [p("c@x")] }, "to c@x"],
    [{ role: "sent", to: [p("b@x", "Bea"), p("ann@example.org")], cc: [p("c@x")] }, "to Bea, ann@example.org, c@x"],
    [{ role: "sent", to: [] }, "to nobody yet"],
    [{ role: "inbox", draft: true, to: [] }, "to nobody yet"],
    [{ to: [], cc: [] }, "to ann@example.org"],
    [{ to: [], account: "gone" }, ""],
  ];
  const lines = await page.evaluate((cases) => cases.map(([over]) => PelgoMailTest.reader.toLine({ account: "a1", role: "inbox", to: [], cc: [], ...over })), cases);
  assert.deepEqual(lines, cases.map(([, line]) => line));
});

test("attachments, inline pictures and the frame's colours in either theme", async (t) => {
  const shell = mailShell({ messages: [msg("m1")] });
  const { page } = await openWindow(bench, t, web, { shell });
  await show(page, detail("m1", {
    html: '<p>Hi</p><img src="cid:logo" alt="logo"><img src="cid:gone" width="40" height="20" alt="gone">',
    text: null,
    files: [
      { id: "f1", name: "logo.png", type: "image/png", size: 10, inline: true, cid: "logo", url: PNG },
      { id: "f2", name: "gone.png", type: "image/png", size: 10, inline: true, cid: "gone", url: null },
      { id: "f3", name: "photo.jpg", type: "image/jpeg", size: 2048, inline: false, cid: null, url: PNG },
      { id: "f4", name: "scan.png", type: "image/png", size: 1536, inline: false, cid: null, url: null },
      { id: "f5", name: "", type: "application/pdf", inline: false, cid: null, url: null },
      { id: "f6", name: "kept.png", type: "image/png", size: 5, inline: false, cid: "kept", url: PNG },
    ],
  }));
  const seen = await page.evaluate(() => ({
    gallery: [...document.querySelectorAll("#gallery button")].map((b) => [b.title, b.querySelector("img").alt]),
    files: [...document.querySelectorAll("#files .file-chip")].map((b) => [b.title, b.querySelector("strong").textContent, b.querySelector("small").textContent]),
    hidden: [document.getElementById("gallery").hidden, document.getElementById("files").hidden],
    frame: document.querySelector("#message-body iframe").title,
    srcdoc: document.querySelector("#message-body iframe").srcdoc,
    paper: document.getElementById("message-body").classList.contains("paper"),
  }));
  assert.deepEqual(seen.gallery, [["photo.jpg, 2 KB", "photo.jpg"], ["kept.png, 5 B", "kept.png"]]);
  assert.deepEqual(seen.files, [["Save scan.png", "scan.png", "2 KB"], ["Save attachment", "attachment", ""]]);
  assert.deepEqual([seen.hidden, seen.frame, seen.paper], [[false, false], "Message body", false]);
  assert.ok(seen.srcdoc.includes(PNG.slice(0, 40)), "the inline picture is in the body");
  assert.ok(seen.srcdoc.includes("data:image/svg+xml"), "the missing one keeps the placeholder");

  // Dark: HTML on the light paper card, plain text in the theme's colours.
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
  const dark = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--pw-mail-text").trim());
  await show(page, detail("m1", { html: "<p>Hi</p>", text: null }));
  const html = await page.evaluate(() => [document.getElementById("message-body").classList.contains("paper"), document.querySelector("#message-body iframe").srcdoc]);
  assert.equal(html[0], true);
  assert.ok(html[1].includes("#1b2352") && !html[1].includes(dark), "light ink on the card");
  await show(page, detail("m1", { html: null, text: "Plain" }));
  const plain = await page.evaluate(() => [document.getElementById("message-body").classList.contains("paper"), document.querySelector("#message-body iframe").srcdoc]);
  assert.equal(plain[0], false);
  assert.ok(plain[1].includes(dark) && !plain[1].includes("#1b2352"), "the theme's own ink");
  assert.deepEqual(await page.evaluate(() => [document.getElementById("gallery").hidden, document.getElementById("files").hidden]), [true, true]);
});

test("pictures from the web: once for one message, always for a sender, or everywhere", async (t) => {
  const html = '<p>News</p><img src="' + tracker.url + '/pixel.gif" alt="">';
  const from = { name: "Pat", address: "Pat@News.Example" };
  const shell = mailShell({ messages: [msg("n1", { from }), msg("n2", { from, date: WEDNESDAY - 2 * HOUR })] });
  const { page } = await openWindow(bench, t, web, { shell });
  const bar = () => page.evaluate(() => document.getElementById("remote-bar").hidden);
  await show(page, detail("n1", { from, html, text: null }));
  assert.equal(await bar(), false);
  await page.click("#remote-once");
  assert.equal(await bar(), true);
  await page.waitForFunction(() => document.querySelector("#message-body iframe").contentDocument.images[0].complete);
  assert.equal(tracker.hits.length, 1);
  await show(page, detail("n2", { from, html, text: null }));
  assert.equal(await bar(), false, "another message of the sender stays blocked");
  await show(page, detail("n1", { from, html, text: null }));
  assert.equal(await bar(), true, "the one allowed stays allowed");

  await show(page, detail("n2", { from, html, text: null }));
  await page.click("#remote-always");
  assert.equal(await bar(), true);
  await page.evaluate(() => document.getElementById("remote-always").click());
  const calls = shell.callsOf("mail_set_setting").map((c) => c.args);
  assert.deepEqual(calls, [{ key: "remoteSenders", value: ["pat@news.example"] }, { key: "remoteSenders", value: ["pat@news.example"] }]);
  assert.deepEqual(await page.evaluate(() => PelgoMailTest.state.settings.remoteSenders), ["pat@news.example"]);

  const other = { name: "", address: "other@x.example" };
  await show(page, detail("o1", { from: other, html, text: null }));
  assert.equal(await bar(), false);
  await page.evaluate(() => (PelgoMailTest.state.settings.remoteAlways = true));
  await show(page, detail("o1", { from: other, html, text: null }));
  assert.equal(await bar(), true);
  // A message with nothing held back shows no bar.
  await page.evaluate(() => (PelgoMailTest.state.settings.remoteAlways = false));
  await show(page, detail("o2", { from: other, html: "<p>Plain</p>", text: null }));
  assert.equal(await bar(), true);
});

test("links: mail links read, web links sent out, the rest refused", async (t) => {
  const shell = mailShell({ messages: [msg("m1")] });
  shell.answer("mail_open_link", ({ url }) => {
    if (url.includes("refused")) throw new Error("Only web addresses are opened.");
    return null;
  });
  const { page } = await openWindow(bench, t, web, { shell });
  const links = await page.evaluate(() =>
    [
      "ann@x.example,%22Bo%20B%22%20%3Cbo@y.example%3E?subject=Hi%20there+you&body=Line%0Atwo&cc=c@z?extra=1",
      "bo@y.example?",
      "?subject=Only",
      "bad%E0%A4%A",
      "x@y?body=50%",
    ].map((rest) => PelgoMailTest.reader.mailLink(rest)),
  );
  assert.deepEqual(links, [
    { to: [{ name: "", address: "ann@x.example" }, { name: "Bo B", address: "bo@y.example" }], subject: "Hi there+you", text: "Line\ntwo" },
    { to: [{ name: "", address: "bo@y.example" }], subject: "", text: "" },
    { to: [], subject: "Only", text: "" },
    null,
    { to: [{ name: "", address: "x@y" }], subject: "", text: "50%" },
  ]);

  for (const href of ["#top", "page.html", "ftp://x.example/f", "javascript:alert(1)", "file:///etc/passwd", " data:text/html,x"]) {
    await page.evaluate((href) => PelgoMailTest.reader.openLink(href), href);
    assert.equal(await toastText(page), "That link cannot be opened from here.", href);
    await page.evaluate(() => PelgoMailTest.helpers.toast(""));
  }
  await page.evaluate(() => PelgoMailTest.reader.openLink("  HTTPS://web.example/a?b=1 "));
  const [call] = await shell.waitForCall("mail_open_link");
  assert.deepEqual(call.args, { url: "HTTPS://web.example/a?b=1" });
  await page.evaluate(() => PelgoMailTest.reader.openLink("http://refused.example/"));
  await page.waitForFunction(() => document.querySelector("#toast span").textContent === "Only web addresses are opened.");
  assert.equal(shell.callsOf("mail_open_link").length, 2);
});

test("saving: the path, a cancelled dialog, a failure; the preview opens the picture", async (t) => {
  const shell = mailShell({ messages: [msg("m1")] });
  const answers = ["/home/ann/Downloads/scan.png", null];
  shell.answer("mail_save_attachment", () => {
    if (answers.length === 0) throw new Error("The file could not be written: no space left.");
    return answers.shift();
  });
  const { page } = await openWindow(bench, t, web, { shell });
  await show(page, detail("m1", { files: [{ id: "f4", name: "scan.png", type: "image/png", size: 1536, inline: false, cid: null, url: null }] }));
  await page.click("#files .file-chip");
  const [call] = await shell.waitForCall("mail_save_attachment");
  assert.deepEqual(call.args, { messageId: "m1", fileId: "f4" });
  await page.waitForFunction(() => !document.getElementById("toast").hidden);
  assert.equal(await toastText(page), "Saved to /home/ann/Downloads/scan.png");
  await page.evaluate(() => PelgoMailTest.helpers.toast(""));
  await page.evaluate(() => (document.getElementById("toast").hidden = true));
  await page.click("#files .file-chip");
  await shell.waitForCall("mail_save_attachment", 2);
  await settle(page, 50);
  assert.equal(await toastText(page), null);
  await page.click("#files .file-chip");
  await page.waitForFunction(() => !document.getElementById("toast").hidden);
  assert.equal(await toastText(page), "The file could not be written: no space left.");

  const preview = await bench.open(t, {
    url: web.url + "/",
    shell: false,
    init: () => {
      window.opened = [];
      window.open = (...args) => (window.opened.push(args), null);
    },
  });
  await preview.page.waitForFunction(() => window.PelgoMailTest && PelgoMailTest.state.accounts.length > 0);
  const opened = await preview.page.evaluate(async (png) => {
    await PelgoMailTest.reader.saveFile({ id: "x" }, { id: "f1", name: "a.png", url: png });
    await PelgoMailTest.reader.saveFile({ id: "x" }, { id: "f2", name: "b.pdf", url: null });
    return window.opened;
  }, PNG);
  assert.deepEqual(opened, [[PNG, "_blank", "noopener"]]);
});

test("a long plain text is drawn in pieces: the first screens at once, the rest after, as the whole would be", async (t) => {
  const shell = mailShell({ messages: [msg("m1")] });
  const { page } = await openWindow(bench, t, web, { shell });
  const seen = await page.evaluate(async () => {
    // About 1 MB: paragraphs, quotes, links and one long paragraph.
    const lines = [];
    for (let n = 0, i = 0; n < 1024 * 1024; i++) {
      const line = i % 9 === 0 ? "" : i % 400 < 40 ? "> quoted line " + i : "Line " + i + " of the report, see https://x.example/" + i;
      lines.push(line);
      n += line.length + 1;
    }
    lines.push(...Array.from({ length: 2000 }, (_, i) => "one paragraph, line " + i));
    const text = lines.join("\n");
    PelgoMailTest.reader.showMessage({
      id: "m1", account: "a1", role: "inbox", folder: "INBOX", from: { name: "Bo", address: "bo@x.org" }, to: [], cc: [], replyTo: [],
      subject: "Report", date: Date.now(), flagged: false, draft: false, html: null, text, invites: [], files: [],
    });
    const frame = document.querySelector("#message-body iframe");
    const first = frame.srcdoc;
    // The same text drawn whole, in a frame of the same width.
    const whole = document.createElement("iframe");
    whole.style.cssText = `position: absolute; left: -20000px; top: 0; border: 0; width: ${frame.clientWidth}px; height: 60px`;
    whole.srcdoc = MailRender.frameDocument({ text }, { font: getComputedStyle(document.body).fontFamily }).srcdoc;
    const loaded = new Promise((done) => whole.addEventListener("load", done, { once: true }));
    document.body.appendChild(whole);
    await loaded;
    return { first: first.length, firstLines: (first.match(/<br>|<p>/g) || []).length, length: text.length, pieces: MailRender.textPieces(text).length };
  });
  assert.ok(seen.first < 64 * 1024, `the frame's own document holds the first piece alone: ${seen.first} of a text of ${seen.length}`);
  assert.ok(seen.firstLines > 100, `and that piece fills a tall window: ${seen.firstLines} lines`);
  assert.ok(seen.pieces > 10, "drawn in pieces");
  await pageShows(page, "the pieces after the first, all drawn", () => {
    const [frame, whole] = [document.querySelector("#message-body iframe"), document.querySelector("body > iframe")];
    return frame.contentDocument.body.textContent.length === whole.contentDocument.body.textContent.length;
  });
  const drawn = await page.evaluate(() => {
    const [frame, whole] = [document.querySelector("#message-body iframe"), document.querySelector("body > iframe")];
    const read = (f) => ({ text: f.contentDocument.body.textContent, height: f.contentDocument.documentElement.scrollHeight });
    whole.style.height = "auto";
    return { piecewise: read(frame), whole: read(whole), fitted: parseFloat(frame.style.height) };
  });
  assert.equal(drawn.piecewise.text, drawn.whole.text, "the same text");
  assert.ok(Math.abs(drawn.piecewise.height - drawn.whole.height) < 1, `the same height: ${drawn.piecewise.height} and ${drawn.whole.height}`);
  assert.ok(Math.abs(drawn.fitted - drawn.piecewise.height) < 1, "and the frame fits it");
});
