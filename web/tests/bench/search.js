// A word typed into the search box in Chromium: node web/tests/bench/search.js
// The page holds a 5,000-row inbox; the whole mailbox answers 5,000 rows of
// every folder, parsed from JSON text as the shell's answer is. From the
// wait's end (the last key plus the box's 120 ms) to the list's first change
// (from the lists in hand) and its last (from the whole mailbox); beside a
// bare page that parses the same answer, keeps the rows holding the word and
// lays them out as plain rows. Medians in ms of wall time inside the page.
"use strict";

const { median } = require("./timing");
const { mailbox, plainRows } = require("./mailbox");
const { launch } = require("../support/browser");
const { serveWeb } = require("../support/server");
const { installFakeShell } = require("../support/fake-shell");

const ROWS = 5000;
const RUNS = 9;
const WORDS = ["sender 4", "number 12", "plans"];
const ROLES = ["inbox", "archive", "sent", "inbox", "trash"];

// Runs in the page: types the word a key at a time, quicker than the wait,
// and answers when the whole mailbox's list is drawn.
async function typeWord(word) {
  const box = document.getElementById("search");
  const list = document.getElementById("message-list");
  const S = PelgoMailTest.state;
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  box.value = "";
  box.dispatchEvent(new Event("input", { bubbles: true }));
  while (S.query !== "" || S.everything !== null) await frame();
  await frame();
  await frame();
  const b = { first: 0, last: 0, key: 0 };
  const observer = new MutationObserver(() => {
    b.last = performance.now();
    if (!b.first) b.first = b.last;
  });
  observer.observe(list, { childList: true, subtree: true, attributes: true, characterData: true });
  for (let i = 1; i <= word.length; i++) {
    box.value = word.slice(0, i);
    box.dispatchEvent(new Event("input", { bubbles: true }));
    b.key = performance.now();
    await new Promise((r) => setTimeout(r, 40));
  }
  while (S.query !== word || S.everything === null) {
    if (performance.now() - b.key > 60000) throw new Error("the whole mailbox's list for \"" + word + "\" was not drawn in 60 s");
    await new Promise((r) => setTimeout(r, 1));
  }
  list.lastElementChild && list.lastElementChild.getBoundingClientRect();
  await frame();
  await frame();
  observer.disconnect();
  const wait = b.key + 120;
  return { last: b.last - wait, first: b.first - wait, shown: S.shown.length };
}

async function main() {
  const web = await serveWeb({ standIns: ["mail-commands.js", "mail-menu.js"] });
  const browser = await launch();
  try {
    const context = await browser.newContext({ viewport: { width: 1440, height: 940 }, locale: "en-GB", timezoneId: "Europe/London" });
    const page = await context.newPage();
    await page.addInitScript(
      ({ install, make, rows, roles }) => {
        const build = new Function("return (" + make + ")")();
        const inbox = JSON.stringify(build(rows, null));
        const first = build(1, null)[0];
        // The whole mailbox holds most of the inbox's messages, as they are
        // in the inbox's list, and those of other folders between them.
        const others = build(rows, roles);
        const everything = JSON.stringify(build(rows, null).map((m, i) => (i % 5 === 1 || i % 5 === 2 ? others[i] : m)));
        const account = { id: "a1", email: "ann@example.org", name: "Ann", label: "Home", color: "#3b8beb", aliases: [] };
        const answers = {
          mail_state: () => ({ accounts: [account], folders: [], views: [], agenda: [], settings: {} }),
          mail_list: (args) => JSON.parse(args.scope.role === "inbox" ? inbox : everything),
          mail_message: (args) => ({ ...first, id: args.id, text: "Hello", html: null, files: [], replyTo: [] }),
          mail_sync: () => null,
        };
        const respond = (call) => ({ ok: true, value: answers[call.command] ? answers[call.command](call.args) : null });
        new Function("return (" + install + ")")()(window, respond);
      },
      { install: installFakeShell.toString(), make: mailbox.toString(), rows: ROWS, roles: ROLES },
    );
    await page.goto(web.url + "/");
    await page.waitForFunction((n) => document.querySelectorAll("#message-list .row").length === n, ROWS);

    const bare = await context.newPage();
    await bare.setContent("<!doctype html><div id=list style='height:600px;overflow:auto'></div>");
    await bare.evaluate(
      ({ make, draw, rows, roles }) => {
        window.answer = JSON.stringify(new Function("return (" + make + ")")()(rows, roles));
        window.plainRows = new Function("return (" + draw + ")")();
      },
      { make: mailbox.toString(), draw: plainRows.toString(), rows: ROWS, roles: ROLES },
    );
    const plain = (word) =>
      bare.evaluate((word) => {
        const list = document.getElementById("list");
        const start = performance.now();
        const found = JSON.parse(window.answer).filter((m) =>
          [m.from.name, m.from.address, m.subject, m.preview].join(" ").toLowerCase().includes(word),
        );
        plainRows(list, found);
        return performance.now() - start;
      }, word);

    const mail = [];
    const bareTimes = [];
    await page.evaluate(typeWord.toString().replace(/^async function typeWord/, "window.__type = async function"));
    for (let i = 0; i <= RUNS; i++) {
      const word = WORDS[i % WORDS.length];
      // By turns: the window's search, then the bare page's.
      const m = await page.evaluate((w) => window.__type(w), word);
      const p = await plain(word);
      if (i > 0) mail.push(m);
      if (i > 0) bareTimes.push(p);
    }
    const spread = (v) => `median ${median(v).toFixed(1)} ms (min ${Math.min(...v).toFixed(1)}, max ${Math.max(...v).toFixed(1)})`;
    console.log(`search typed, ${ROWS} inbox and ${ROWS} whole-mailbox rows: the list's last change ${spread(mail.map((m) => m.last))} after the wait, its first ${spread(mail.map((m) => m.first))} (target 150 ms)`);
    console.log(`bare page, the answer parsed, matched and laid out: ${spread(bareTimes)}`);
  } finally {
    await browser.close();
    await web.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
