// axe-core's checks (WCAG 2.1 A and AA, and best practice) on the real page
// in Chromium, in each state a person meets: no critical or serious
// violation, the message's own content in its frame aside.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { until, waitUntil } = require("./support/browser");
const { pageSuite } = require("./support/page-suite");
const { WEDNESDAY, HOUR, ANN, BOB, msg, mailShell, openWindow, serveMailPage } = require("./support/mailbox");

// The page's policy allows scripts of its own origin only, so axe is served
// beside the page rather than put in as inline text.
const AXE = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const { bench, web } = pageSuite(() => serveMailPage({ pages: { "/axe.min.js": AXE } }));

const TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"];

// Where the rule that the visible text be part of the name cannot tell a
// deliberate name from a wrong one: a row is named short (sender, subject,
// time, state) with its preview as the description, and the account stack
// says what it opens, its letters being only pictures of the accounts.
const NAMED_ON_PURPOSE = ["#message-list .row[role=option]", "#account-stack"];

// The critical and serious violations on the page now, and those of the
// landmark rules, as "rule (impact): target".
async function violations(page) {
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.addScriptTag({ url: web.url + "/axe.min.js" });
  return page.evaluate(
    async ([tags, onPurpose]) => {
      const result = await window.axe.run(
        { exclude: [["#message-body iframe"]] },
        { runOnly: { type: "tag", values: tags }, resultTypes: ["violations"] },
      );
      const found = [];
      for (const v of result.violations) {
        // The landmark rules too, whatever their weight: one banner only.
        if (v.impact !== "critical" && v.impact !== "serious" && !v.id.startsWith("landmark-")) continue;
        for (const n of v.nodes) {
          const element = document.querySelector(n.target[0]);
          if (v.id === "label-content-name-mismatch" && element && onPurpose.some((s) => element.matches(s))) continue;
          found.push(v.id + " (" + v.impact + "): " + n.target.join(" "));
        }
      }
      return found;
    },
    [TAGS, NAMED_ON_PURPOSE],
  );
}

const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

// Two accounts (chips, pills), a read and starred row a day back (a second
// day heading), and a message with everything the reader can show.
function richShell(settings = {}) {
  const messages = [
    msg("m1", { subject: "Lunch on Saturday?", attachments: 2 }),
    msg("m2", { account: "a2", seen: true, flagged: true, answered: true, date: WEDNESDAY - 26 * HOUR }),
  ];
  const details = {
    m2: {
      html: '<p>Plans</p><img src="https://pictures.example/a.png" alt="">',
      text: null,
      cc: [{ name: "Cleo", address: "cleo@x.example" }],
      files: [
        { id: "f1", name: "photo.png", type: "image/png", size: 2048, inline: false, cid: null, url: PNG },
        { id: "f2", name: "notes.pdf", type: "application/pdf", size: 1536, inline: false, cid: null, url: null },
      ],
    },
  };
  return mailShell({ accounts: [ANN, BOB], messages, details, settings }).answer("mail_save_draft", null);
}

const shownId = (page) => page.evaluate(() => PelgoMailTest.state.message && PelgoMailTest.state.message.id);
const pressUntilGone = async (page, selector) => {
  await page.keyboard.press("Escape");
  await waitUntil(() => page.evaluate((s) => !document.querySelector(s), selector), selector + " closed by Escape");
};

// Each state is reached from the one before and checked where it stands.
const STATES = [
  ["as opened", async (page) => until(() => shownId(page), "m1", "the first message in the reader")],
  [
    "a message in the reader",
    async (page) => {
      await page.evaluate(() => PelgoMailTest.select("m2"));
      await until(() => shownId(page), "m2", "the second message in the reader");
      await page.waitForSelector("#remote-bar:not([hidden])");
      await page.click("#details-toggle");
    },
  ],
  [
    "the composer open",
    async (page) => {
      await page.click("#reply-actions [data-action=reply]");
      await page.waitForSelector("#composer:not([hidden])");
    },
  ],
  [
    "the add dialog with Servers open",
    async (page) => {
      await page.keyboard.press("Escape");
      await page.waitForSelector("#composer[hidden]", { state: "attached" });
      // Folded to icons, the sidebar offers it from its menu.
      if (await page.isVisible("#add-account")) await page.click("#add-account");
      else await page.click("#side-more").then(() => page.click("#menu >> text=Add account"));
      await page.click("#server-details summary");
      await page.waitForSelector("#server-details[open] #acct-imap-host");
    },
  ],
  [
    "Settings open",
    async (page) => {
      await pressUntilGone(page, "#account-dialog[open]");
      // The top bar's account stack: the rail's button goes with the rail on a narrow window.
      await page.click("#account-stack");
      await page.waitForSelector("#settings-dialog[open] #settings-accounts li");
    },
  ],
  [
    "a row's menu open",
    async (page) => {
      await pressUntilGone(page, "#settings-dialog[open]");
      // The row already chosen: choosing another loads it, and the reader's
      // scroll back to the top would close the menu.
      await page.click('#message-list .row[data-id="m2"]', { button: "right" });
      await page.waitForSelector(".context-menu");
    },
  ],
];

async function walkStates(t, options) {
  const { page } = await openWindow(bench, t, web, { shell: richShell(options.settings), viewport: options.viewport });
  const found = [];
  for (const [name, reach] of STATES) {
    await reach(page);
    for (const v of await violations(page)) found.push(name + ": " + v);
  }
  return found;
}

// One line per violation, so a failure says which rule, where and when.
const report = (found) => "axe found critical or serious violations:\n" + found.join("\n");

test("light, at the usual size: every state free of critical and serious violations", async (t) => {
  const found = await walkStates(t, {});
  assert.equal(found.length, 0, report(found));
});

test("dark theme: every state free of critical and serious violations", async (t) => {
  const found = await walkStates(t, { settings: { theme: "dark" } });
  assert.equal(found.length, 0, report(found));
});

test("900 by 600, the sidebar folded to icons: every state free of critical and serious violations", async (t) => {
  const found = await walkStates(t, { viewport: { width: 900, height: 600 } });
  assert.equal(found.length, 0, report(found));
});
