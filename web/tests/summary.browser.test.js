// Key points on the real page in Chromium, in the preview mode.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { serveWeb } = require("./support/server");
const { pageSuite } = require("./support/page-suite");
const { controllerShown } = require("./support/browser");

const { bench, web } = pageSuite(() => serveWeb({ standIns: ["mail-commands.js", "mail-menu.js"] }));

async function openPage(t) {
  const session = await bench.open(t, { url: web.url + "/", shell: false });
  await controllerShown(session.page);
  return session;
}

const card = (page) =>
  page.evaluate(() => ({
    hidden: document.getElementById("summary-card").hidden,
    items: [...document.querySelectorAll("#summary-list li")].map((li) => [li.textContent, li.children.length]),
    note: document.getElementById("summary-note").textContent,
    toast: document.getElementById("toast").hidden ? null : document.getElementById("toast").textContent,
  }));

const sentences = Array.from({ length: 12 }, (_, i) => `The w${i}a and w${i}b and w${i}c the w${i}d.`);

test("the card lists the points as text, says when a message is short, and closes", async (t) => {
  const { page } = await openPage(t);
  await page.evaluate(() => (PelgoMailTest.state.message = null));
  await page.evaluate(() => PelgoMailTest.summarizeOpen());
  assert.deepEqual(await card(page), { hidden: true, items: [], note: "", toast: "Choose a message to summarize first." });

  const text = sentences.join(" ").replace("w3a", "<b>w3a</b>");
  await page.evaluate((text) => {
    PelgoMailTest.state.message = { id: "m1", text, html: null };
    document.getElementById("reader-scroll").scrollTop = 50;
    PelgoMailTest.summarizeOpen();
  }, text);
  const shown = await card(page);
  assert.equal(shown.hidden, false);
  assert.deepEqual(shown.items, [[sentences[0], 0], [sentences[1], 0], [sentences[2], 0]]);
  assert.equal(shown.note, "Sentences picked from the message, in the order they were written. Nothing leaves this computer.");
  assert.equal(await page.evaluate(() => document.getElementById("reader-scroll").scrollTop), 0);

  await page.evaluate(() => {
    PelgoMailTest.state.message = { id: "m2", text: "Thanks, see you then.", html: null };
    PelgoMailTest.summarizeOpen();
  });
  assert.deepEqual((await card(page)).items, [["This message is short enough to read as it is.", 0]]);
  assert.equal((await card(page)).note, "");

  // The card sits in the reader, hidden while the reader shows nothing.
  await page.evaluate(() => document.getElementById("summary-close").click());
  assert.equal((await card(page)).hidden, true);

  // Showing another message hides the points of the one before.
  await page.evaluate((text) => {
    PelgoMailTest.state.message = { id: "m1", text, html: null };
    PelgoMailTest.summarizeOpen();
  }, text);
  assert.equal((await card(page)).hidden, false);
  await page.evaluate(() =>
    PelgoMailTest.reader.showMessage({ id: "m3", account: "personal", from: { name: "Ida", address: "ida@example.org" }, to: [], cc: [], replyTo: [], subject: "Next", date: 0, text: "Hello.", html: null, invites: [], files: [] }),
  );
  assert.equal((await card(page)).hidden, true);
});

test("an HTML-only message is read in an inert document without scripts, styles or head", async (t) => {
  // Chromium reports the markup's handler attribute to the page's policy as
  // it parses it, in an inert document too; the policy refuses it and nothing
  // runs. Every other report still fails the test.
  const session = await bench.open(null, { url: web.url + "/", shell: false });
  t.after(() => session.page.context().close());
  const { page } = session;
  await controllerShown(page);
  const html =
    "<html><head><title>Head words here</title></head><body><style>p{color:red} .x{}</style>" +
    "<script>window.ran = true</script><img src=x onerror=\"window.ran = true\"><p>Visible words of the message.</p></body></html>";
  const read = await page.evaluate((html) => {
    const text = PelgoMailTest.messageText({ text: "", html });
    return { text, ran: window.ran === true };
  }, html);
  assert.equal(read.ran, false);
  assert.match(read.text, /Visible words of the message\./);
  assert.doesNotMatch(read.text, /Head words|color:red|window\.ran/);
  assert.equal(await page.evaluate(() => PelgoMailTest.messageText({ text: "plain", html: "<p>x</p>" })), "plain");
  assert.equal(await page.evaluate(() => PelgoMailTest.messageText({ text: null, html: null })), "");
  // The picture's error event has had its turn once a later task runs.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  assert.equal(await page.evaluate(() => window.ran === true), false);
  const handlerReports = /Executing inline event handler|script-src-attr blocked inline/;
  assert.deepEqual(session.problems.filter((p) => !handlerReports.test(p)), []);
});

test("text read from HTML breaks lines at every block, so the paragraphs of HTML-only mail become points", async (t) => {
  const { page } = await openPage(t);
  const cases = [
    ["<p>First one.</p><p>Second one.</p>", "First one.\n\nSecond one."],
    ["<div>a</div><div>b</div>c", "a\nb\nc"],
    ["line one <br> line two<br><br>three", "line one\nline two\n\nthree"],
    ["<ul><li>one</li><li>two</li></ul><ol><li>three</li></ol>", "one\ntwo\nthree"],
    ["<h2>Title</h2>Words <b>bold</b>  and\n   more ", "Title\n\nWords bold and more"],
    ["<table><tr><th>a</th><td>b</td></tr><tr><td>c</td></tr></table>after", "a\tb\nc\nafter"],
    ["<div><p> Nested </p></div><blockquote><div>Quote</div></blockquote>", "Nested\n\nQuote"],
    ["<pre>keep\r\n  this</pre>after", "keep\n  this\nafter"],
    ["<span>in</span><span>line</span> <i>words</i><template><p>never</p></template>", "inline words"],
    ["<p></p><div> </div>", ""],
  ];
  const read = await page.evaluate((cases) => cases.map(([html]) => PelgoMailTest.messageText({ text: "", html })), cases);
  assert.deepEqual(read, cases.map(([, text]) => text));

  // Six short paragraphs without a capital after each full stop: run
  // together they were one piece too long to be a sentence.
  const paragraphs = Array.from({ length: 6 }, (_, i) => `the budget line ${i} for the offsite is settled and the venue w${i} is booked for us all`);
  const html = paragraphs.map((p) => "<p>" + p + "</p>").join("");
  const items = await page.evaluate((html) => {
    PelgoMailTest.state.message = { id: "h1", text: null, html };
    PelgoMailTest.summarizeOpen();
    return [...document.querySelectorAll("#summary-list li")].map((li) => li.textContent);
  }, html);
  assert.equal(items.length, 3);
  for (const item of items) assert.ok(paragraphs.includes(item), item);
});
