// The editor's plain-text copy of a quoted reply as the composer opens it,
// in jsdom with the whole page; the conversions alone are editor-text's.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { loadDom } = require("./support/scripts");

const SCRIPTS = ["icons.js", "art.js", "query.js", "rules.js", "summary.js", "slots.js", "purify.js", "render.js", "sample.js", "backend.js", "list-rows.js", "editor-text.js", "main.js"];

const win = loadDom(SCRIPTS);
test.after(() => win.close());
const T = win.PelgoMailTest;

test("a quoted reply with one typed line reads it, a blank line, the introduction and the quote", () => {
  const html = T.composer.replyDraft(
    "reply",
    { id: "m1", account: "personal", from: { name: "Bo", address: "bo@x.org" }, subject: "Hi", date: Date.UTC(2026, 0, 5, 9), text: "Line one\nLine two\n\nSecond para" },
    "",
  ).html;
  const root = win.document.createElement("div");
  root.innerHTML = html;
  root.firstChild.replaceChildren(win.document.createTextNode("Sounds good."));
  const lines = T.editorText(root).split("\n");
  assert.equal(lines[0], "Sounds good.");
  assert.equal(lines[1], "");
  assert.match(lines[2], /^On .*2026.*, Bo wrote:$/);
  assert.deepEqual(lines.slice(3), ["> Line one", "> Line two", ">", "> Second para"]);
});
