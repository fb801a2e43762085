// The message list's redraw in Chromium: node web/tests/bench/list.js
// From a mail://changed to 5,000 inbox rows in the page and laid out, with
// the shell answered from inside the page so that no test channel is
// timed; beside a bare page that lays out 5,000 plain rows of the same
// texts. Medians in ms of wall time inside the page, and of the page's
// main thread's processor time, which others' work on a shared machine
// stretches less.
"use strict";

const { median } = require("./timing");
const { mailbox, plainRows } = require("./mailbox");
const { launch } = require("../support/browser");
const { serveWeb } = require("../support/server");
const { installFakeShell } = require("../support/fake-shell");

const ROWS = 5000;
const RUNS = 21;

async function main() {
  const web = await serveWeb({ standIns: ["mail-commands.js", "mail-menu.js"] });
  const browser = await launch();
  try {
    const context = await browser.newContext({ viewport: { width: 1440, height: 940 }, locale: "en-GB", timezoneId: "Europe/London" });
    const page = await context.newPage();
    await page.addInitScript(
      ({ install, make, rows }) => {
        const messages = new Function("return (" + make + ")")()(rows);
        // Each redraw brings one new message on top and the oldest goes, as
        // news does to a full list; a list the same as before adds no row.
        let fresh = 0;
        window.__benchNews = () => {
          fresh += 1;
          const m = { ...messages[0], id: "n" + fresh, date: Date.now(), subject: "Fresh " + fresh };
          messages.unshift({ ...m, messageId: "<n" + fresh + "@example.org>" });
          messages.pop();
        };
        const account = { id: "a1", email: "ann@example.org", name: "Ann", label: "Home", color: "#3b8beb", aliases: [] };
        const answers = {
          mail_state: () => ({ accounts: [account], folders: [], views: [], agenda: [], settings: {} }),
          mail_list: () => messages.slice(),
          mail_message: (args) => ({ ...messages.find((m) => m.id === args.id), text: "Hello", html: null, files: [], replyTo: [] }),
          mail_sync: () => null,
        };
        const respond = (call) => ({ ok: true, value: answers[call.command] ? answers[call.command](call.args) : null });
        new Function("return (" + install + ")")()(window, respond);
      },
      { install: installFakeShell.toString(), make: mailbox.toString(), rows: ROWS },
    );
    await page.goto(web.url + "/");
    await page.waitForFunction((n) => document.querySelectorAll("#message-list .row").length === n, ROWS);

    const redraw = () =>
      page.evaluate(
        () =>
          new Promise((resolve) => {
            const list = document.getElementById("message-list");
            const observer = new MutationObserver((records) => {
              if (!records.some((r) => r.addedNodes.length > 0)) return;
              observer.disconnect();
              list.lastElementChild.getBoundingClientRect();
              resolve(performance.now() - start);
            });
            // A day's rows sit in its group: news lands inside one.
            observer.observe(list, { childList: true, subtree: true });
            window.__benchNews();
            const start = performance.now();
            window.__benchShell.emit("mail://changed", { account: "a1" });
          }),
      );
    // Processor time of the page's main thread over one call of fn.
    const timed = async (target, fn) => {
      const cdp = await context.newCDPSession(target);
      await cdp.send("Performance.enable");
      const thread = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "ThreadTime").value;
      return async () => {
        const before = await thread();
        const wall = await fn();
        return { wall, cpu: ((await thread()) - before) * 1000 };
      };
    };
    const runs = async (fn) => {
      const out = [];
      await fn();
      for (let i = 0; i < RUNS; i++) out.push(await fn());
      return out;
    };
    const mail = await runs(await timed(page, redraw));

    const bare = await context.newPage();
    await bare.setContent("<!doctype html><div id=list style='height:600px;overflow:auto'></div>");
    await bare.evaluate(
      ({ make, draw, rows }) => {
        window.messages = new Function("return (" + make + ")")()(rows);
        window.plainRows = new Function("return (" + draw + ")")();
      },
      { make: mailbox.toString(), draw: plainRows.toString(), rows: ROWS },
    );
    const paint = () =>
      bare.evaluate(() => {
        const list = document.getElementById("list");
        const start = performance.now();
        plainRows(list, window.messages);
        return performance.now() - start;
      });
    const plain = await runs(await timed(bare, paint));

    const line = (times) => {
      const wall = times.map((t) => t.wall);
      return (
        `median ${median(wall).toFixed(1)} ms (min ${Math.min(...wall).toFixed(1)}, max ${Math.max(...wall).toFixed(1)}), ` +
        `main thread ${median(times.map((t) => t.cpu)).toFixed(1)} ms`
      );
    };
    const ratio = (key) => (median(mail.map((t) => t[key])) / median(plain.map((t) => t[key]))).toFixed(2);
    console.log(`list redraw after mail://changed, ${ROWS} rows: ${line(mail)} (target 150 ms)`);
    console.log(`bare page, ${ROWS} plain rows: ${line(plain)}`);
    console.log(`ratio ${ratio("wall")}, main thread ${ratio("cpu")}`);
  } finally {
    await browser.close();
    await web.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
