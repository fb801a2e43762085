// What the user sees of the window's layout with its controller running,
// in Chromium with the fake shell: where the empty texts stand, the About
// fold inside Settings, toasts beside an open composer, and the reader's
// sender line in a small window.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { serveWeb } = require("./support/server");
const { pageSuite } = require("./support/page-suite");
const { ANN, WORK, composerShell, loaded, toastIs } = require("./support/composer");
const { controllerShown } = require("./support/browser");
const { fullAgenda } = require("./fixtures/full-agenda");

const { bench, web } = pageSuite(() => serveWeb({ standIns: ["mail-commands.js", "mail-menu.js"] }));

async function openPage(t, shell, viewport = { width: 1440, height: 940 }) {
  const session = await bench.open(t, { url: web.url + "/", shell, viewport });
  await controllerShown(session.page);
  return session;
}

const box = (page, selector) =>
  page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, height: r.height };
  }, selector);

test("an empty list's note stands at the top of the list pane, where the rows would be", async (t) => {
  const shell = composerShell();
  const { page } = await openPage(t, shell);
  await loaded(page);
  const seen = async () => {
    await page.waitForFunction(() => !document.getElementById("list-empty").hidden);
    const pane = await box(page, "#list-pane");
    const note = await box(page, "#list-empty");
    const head = await box(page, "#list-pane .pane-head");
    return { text: await page.evaluate(() => document.getElementById("list-empty").textContent), gap: note.top - head.bottom, pane };
  };
  let shown = await seen();
  assert.equal(shown.text, "Inbox is empty.");
  assert.ok(shown.gap >= 0 && shown.gap < 4, `the note starts ${shown.gap} px under the pane's head`);
  await page.fill("#search", "nothing at all");
  await page.waitForFunction(() => document.getElementById("list-empty").textContent.startsWith("Nothing matches"));
  shown = await seen();
  assert.ok(shown.gap >= 0 && shown.gap < 4, `the search's note starts ${shown.gap} px under the pane's head`);
});

test("the reader's empty text follows the accounts without a message being picked", async (t) => {
  const shell = composerShell({ accounts: [], folders: [] });
  const { page } = await openPage(t, shell);
  await shell.waitForCall("mail_list");
  const text = () => page.evaluate(() => document.getElementById("reader-empty-text").textContent);
  await page.waitForFunction(() => document.getElementById("reader-empty-text").textContent !== "");
  assert.equal(await text(), "Add an account to start reading mail.");
  // The first account comes with mail in its inbox, and nothing is picked.
  shell.answer("mail_state", () => ({ accounts: [ANN, WORK], folders: [], views: [], agenda: [], settings: {} }));
  shell.answer("mail_list", [{
    id: "a1:1:1", account: "a1", role: "inbox", folder: "INBOX", from: { name: "Bo", address: "bo@x.org" }, to: [], cc: [],
    subject: "Welcome", preview: "", date: Date.now(), seen: false, flagged: false, answered: false, draft: false,
    attachments: 0, list: false, labels: [], snoozedUntil: null, messageId: "<w@x.org>",
  }]);
  await shell.emit("mail://changed", { accounts: true });
  await page.waitForFunction(() => document.querySelectorAll("#message-list .row").length === 1);
  await page.waitForFunction(() => document.getElementById("reader-empty-text").textContent === "Choose a message to read it here.");
  assert.equal(await page.evaluate(() => document.getElementById("reader-empty").hidden), false);
  // And back when the last account goes.
  shell.answer("mail_state", () => ({ accounts: [], folders: [], views: [], agenda: [], settings: {} }));
  shell.answer("mail_list", []);
  await shell.emit("mail://changed", { accounts: true });
  await page.waitForFunction(() => document.getElementById("reader-empty-text").textContent === "Add an account to start reading mail.");
});

test("opening About in Settings scrolls the body rather than squashing what is above it, and its buttons look like buttons", async (t) => {
  const shell = composerShell();
  shell.answer("mail_account_state", { signedIn: false, name: null, offline: false });
  shell.answer("about_info", { app: "PelgoWorks Mail", version: "0.8.0", suiteVersion: "1.0", release: "", build: "1", commit: "abc" });
  const { page } = await openPage(t, shell, { width: 1440, height: 800 });
  await loaded(page);
  await page.click("#open-settings");
  await page.waitForFunction(() => document.getElementById("settings-dialog").open);
  const heights = () =>
    page.evaluate(() => ["settings-account-button", "settings-thunderbird"].map((id) => Math.round(document.getElementById(id).getBoundingClientRect().height)));
  assert.deepEqual(await heights(), [38, 38]);
  await page.click("#about-fold summary");
  await page.waitForFunction(() => document.querySelector("#about-body .about-copy"));
  assert.deepEqual(await heights(), [38, 38]);
  const body = await page.evaluate(() => {
    const b = document.querySelector("#settings-dialog .dialog-body");
    return b.scrollHeight > b.clientHeight;
  });
  assert.equal(body, true, "the body scrolls");
  const copy = await page.evaluate(() => {
    const b = document.querySelector("#about-body .about-copy");
    const look = getComputedStyle(b);
    return { border: look.borderTopStyle, height: Math.round(b.getBoundingClientRect().height), radius: look.borderTopLeftRadius };
  });
  assert.deepEqual(copy, { border: "solid", height: 38, radius: "10px" });
});

test("a toast stands clear of an open composer's foot, at every window size", async (t) => {
  const shell = composerShell();
  const { page } = await openPage(t, shell);
  await loaded(page);
  await page.evaluate(() => PelgoMailTest.compose({ subject: "Hello" }));
  for (const [width, height] of [[1440, 940], [900, 600]]) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => PelgoMail.toast("Saved to Drafts"));
    await toastIs(page, "Saved to Drafts");
    const toast = await box(page, "#toast");
    const foot = await box(page, ".compose-foot");
    const overlaps = toast.bottom > foot.top && toast.top < foot.bottom && toast.right > foot.left && toast.left < foot.right;
    assert.equal(overlaps, false, `at ${width}x${height} the toast ${JSON.stringify(toast)} covers the foot ${JSON.stringify(foot)}`);
  }
  // With the composer closed the toast keeps its place near the bottom.
  await page.evaluate(() => {
    document.getElementById("composer").hidden = true;
    PelgoMail.toast("Archived");
  });
  const toast = await box(page, "#toast");
  assert.equal(Math.round(600 - toast.bottom), 28);
});

test("at 900x600 the reader's details chevron stays on the sender's line", async (t) => {
  const shell = composerShell();
  const { page } = await openPage(t, shell, { width: 900, height: 600 });
  await loaded(page);
  await page.evaluate(() =>
    PelgoMailTest.reader.showMessage({
      id: "m1", account: "a1", role: "inbox", folder: "INBOX",
      from: { name: "Bartholomew Longname-Featherstone", address: "bartholomew.longname-featherstone@department.example.org" },
      to: [{ name: "Ann", address: "ann@example.org" }], cc: [], replyTo: [], subject: "Hello", date: Date.now(),
      text: "Hi.", html: null, invites: [], files: [],
    }),
  );
  const name = await box(page, "#message-from-name");
  const chevron = await box(page, "#details-toggle");
  const lines = await box(page, "#meta-lines");
  assert.ok(chevron.top < name.bottom && chevron.bottom > name.top, `the chevron ${JSON.stringify(chevron)} sits beside the name ${JSON.stringify(name)}`);
  assert.ok(chevron.right <= lines.right + 0.5, "and inside the sender's lines");
});

// The window sizes a user meets, from the smallest the window allows.
const SIZES = [[900, 600], [1020, 700], [1241, 600], [1280, 800], [1320, 640], [1440, 940], [1600, 700], [1920, 1080]];

test("the rail gives way with its drawing, then its agenda; its quick actions and Settings stay whole at every size", async (t) => {
  const shell = composerShell();
  const { page } = await openPage(t, shell);
  await loaded(page);
  await page.evaluate(fullAgenda);
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height });
    const seen = await page.evaluate(() => {
      const r = (e) => e.getBoundingClientRect();
      const rail = document.getElementById("rail");
      return {
        shown: getComputedStyle(rail).display !== "none",
        rail: r(rail),
        lists: [...rail.querySelectorAll(".agenda:not([hidden])")].map(r),
        heading: r(document.getElementById("rail-heading")),
        quick: [...rail.querySelectorAll(".quick")].map(r),
        art: r(document.getElementById("rail-art")),
        settings: r(document.getElementById("open-settings")),
      };
    });
    const at = `at ${width}x${height}`;
    if (width <= 1240) {
      assert.equal(seen.shown, false, at);
      continue;
    }
    const { rail, settings, quick, art } = seen;
    assert.ok(Math.abs(rail.bottom - height) < 0.5, `${at} the rail reaches the window's foot`);
    assert.ok(Math.abs(settings.bottom - height) < 0.5 && Math.abs(settings.height - 56) < 0.5, `${at} Settings ${JSON.stringify(settings)} sits whole at the bottom`);
    for (const q of quick) assert.ok(Math.abs(q.height - 42) < 0.5 && q.bottom <= settings.top + 0.5, `${at} a quick action ${JSON.stringify(q)} stands whole above Settings`);
    assert.ok(art.height >= 0 && art.top >= quick[3].bottom - 0.5 && art.bottom <= settings.top + 0.5, `${at} the drawing ${JSON.stringify(art)} lies between them`);
    for (const l of seen.lists) assert.ok(l.bottom <= seen.heading.top, `${at} the agenda ${JSON.stringify(l)} ends above the quick actions`);
    if (height <= 800) assert.ok(art.height < 1, `${at} the drawing gave way first: ${art.height} px`);
  }
});

test("a long sender's name and address give way together, clear of the time and star, at every size", async (t) => {
  const shell = composerShell();
  const { page } = await openPage(t, shell);
  await loaded(page);
  const senders = [
    { name: "A".repeat(300), address: "b".repeat(218) + "@example.org" },
    { name: "Bartholomew Longname-Featherstone", address: "c".repeat(218) + "@example.org" },
    { name: "D".repeat(300), address: "d@x.org" },
  ];
  for (const from of senders) {
    await page.evaluate((from) =>
      PelgoMailTest.reader.showMessage({
        id: "m1", account: "a1", role: "inbox", folder: "INBOX", from, to: [{ name: "Ann", address: "ann@example.org" }],
        cc: [], replyTo: [], subject: "Hello", date: Date.now(), text: "Hi.", html: null, invites: [], files: [],
      }), from);
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      const seen = await page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        const r = (id) => $(id).getBoundingClientRect();
        const cut = (id) => $(id).scrollWidth > $(id).clientWidth && getComputedStyle($(id)).textOverflow === "ellipsis";
        return {
          order: ["message-from-name", "message-from-address", "message-account", "details-toggle", "message-time", "message-star"].map(r),
          lines: r("meta-lines"),
          reader: r("reader"),
          cut: [cut("message-from-name"), cut("message-from-address")],
          reply: [$("quick-reply-text").offsetHeight, getComputedStyle($("quick-reply-text"), "::placeholder").whiteSpace],
        };
      });
      const at = `${from.name.slice(0, 12)} at ${width}x${height}`;
      const [name, address, chip, toggle, time, star] = seen.order;
      for (const [a, b, what] of [[name, address, "name, address"], [address, chip, "address, chip"], [chip, toggle, "chip, toggle"],
        [toggle, time, "toggle, time"], [time, star, "time, star"]]) {
        assert.ok(a.right <= b.left + 0.5, `${at}: ${what} overlap: ${JSON.stringify([a, b])}`);
      }
      assert.ok(toggle.right <= seen.lines.right + 0.5 && seen.lines.right <= time.left, `${at}: the sender's line ends before the time`);
      assert.ok(star.right <= seen.reader.right, `${at}: the star stays in the reader`);
      assert.ok(name.top < toggle.bottom && toggle.top < name.bottom, `${at}: one line`);
      if (from.name.length > 100 && from.address.length > 100) {
        assert.deepEqual(seen.cut, [true, true], `${at}: both cut with an ellipsis`);
        assert.ok(name.width > 40 && address.width > 40, `${at}: both keep a share: ${name.width}, ${address.width}`);
      }
      assert.deepEqual(seen.reply, [34, "nowrap"], `${at}: the quick reply's placeholder is one line`);
    }
  }
});
