// Find a time's menu on the real page in Chromium, at a pinned clock.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { serveWeb } = require("./support/server");
const { pageSuite } = require("./support/page-suite");
const { msg, mailShell, openWindow } = require("./support/mailbox");
const { controllerShown } = require("./support/browser");

// Friday 5 June 2026, 16:50 in London.
const FRIDAY = Date.UTC(2026, 5, 5, 15, 50);

const { bench, web } = pageSuite(() => serveWeb({ standIns: ["mail-commands.js", "mail-menu.js"] }));

async function openPage(t) {
  const session = await bench.open(t, { url: web.url + "/", shell: false, clock: FRIDAY });
  await controllerShown(session.page);
  return session;
}

// The menu under a button of the test's own, read back as lines.
async function menuFor(page, agenda, message) {
  return page.evaluate(
    ({ agenda, message }) => {
      const s = PelgoMailTest.state;
      s.agenda = agenda;
      s.message = message;
      PelgoMailTest.helpers.closeMenu();
      let anchor = document.getElementById("find-time-anchor");
      if (!anchor) {
        anchor = document.createElement("button");
        anchor.id = "find-time-anchor";
        document.body.appendChild(anchor);
      }
      PelgoMailTest.findTimeMenu(anchor);
      const menu = document.getElementById("menu");
      return {
        hidden: menu.hidden,
        lines: [...menu.children].map((e) => (e.localName === "hr" ? "-" : e.textContent)),
        toast: document.getElementById("toast").hidden ? null : document.getElementById("toast").textContent,
      };
    },
    { agenda, message },
  );
}

test("the menu offers both lengths, with the note that fits the agenda", async (t) => {
  const { page } = await openPage(t);
  const none = await menuFor(page, [], null);
  assert.deepEqual(none, { hidden: true, lines: [], toast: "Choose a message to answer first." });

  const empty = await menuFor(page, [], { id: "m1" });
  assert.equal(empty.hidden, false);
  assert.deepEqual(empty.lines, [
    "30 minutes",
    "Mon 8 Jun, 9:00",
    "Tue 9 Jun, 9:00",
    "Wed 10 Jun, 9:00",
    "1 hour",
    "Mon 8 Jun, 9:00",
    "Tue 9 Jun, 9:00",
    "Wed 10 Jun, 9:00",
    "-",
    "No calendar events are known yet, so every working hour looks free.",
  ]);

  // Every working hour of the five days is taken.
  const busy = [];
  for (const day of [8, 9, 10, 11]) busy.push({ start: Date.UTC(2026, 5, day, 8), end: Date.UTC(2026, 5, day, 16) });
  const packed = await menuFor(page, busy, { id: "m1" });
  assert.deepEqual(packed.lines, [
    "30 minutes",
    "Nothing free in the next five working days.",
    "1 hour",
    "Nothing free in the next five working days.",
    "-",
    "Free as far as Mail can tell: it reads the invitations in your mail.",
  ]);
});

test("a picked slot is worded as a suggestion", async (t) => {
  const { page } = await openPage(t);
  const texts = await page.evaluate(() => {
    const monday = new Date(2026, 5, 8, 9, 0).getTime();
    return [PelgoMailTest.slotReplyText(monday, 30), PelgoMailTest.slotReplyText(monday, 60)];
  });
  assert.deepEqual(texts, [
    "How about Monday 8 June at 9:00? That is half an hour and it is free on my calendar.",
    "How about Monday 8 June at 9:00? That is an hour and it is free on my calendar.",
  ]);
});

test("picking a slot opens a reply to the message that was open when the menu was built", async (t) => {
  const shell = mailShell({ messages: [msg("m1", { subject: "Planning" }), msg("m2")] });
  shell.answer("mail_save_draft", null);
  const { page } = await openWindow(bench, t, web, { shell, clock: FRIDAY });
  await page.waitForFunction(() => PelgoMailTest.state.message && PelgoMailTest.state.message.id === "m1");
  await page.evaluate(() => document.querySelector('[data-quick="findTime"]').click());
  const picked = await page.evaluate(() => {
    // The reader moves on while the menu is open.
    PelgoMailTest.state.message = { ...PelgoMailTest.state.message, id: "m2", subject: "Other", from: { name: "", address: "m2@sender.example" } };
    const items = [...document.querySelectorAll("#menu > *")];
    const hour = items.findIndex((e) => e.textContent === "1 hour");
    items[hour + 1].click();
    const $ = (id) => document.getElementById(id);
    return {
      menu: $("menu").hidden,
      composer: !$("composer").hidden,
      to: $("compose-to").value,
      subject: $("compose-subject").value,
      first: $("compose-body").innerText.split("\n")[0],
      inReplyTo: PelgoMailTest.state.draft && PelgoMailTest.state.draft.inReplyTo,
    };
  });
  assert.deepEqual(picked, {
    menu: true,
    composer: true,
    to: '"Sender m1" <m1@sender.example>',
    subject: "Re: Planning",
    first: "How about Monday 8 June at 9:00? That is an hour and it is free on my calendar.",
    inReplyTo: "m1",
  });
});
