// The editor's text conversions, in jsdom with only the renderer beside
// them: the plain-text copy every message carries, whether anything in it
// is formatted, the markup made from a text or from a message's body, and
// the address a typed link goes to.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { loadDom } = require("./support/scripts");

const win = loadDom(["render.js", "editor-text.js"], { html: "<!doctype html><html><head></head><body></body></html>" });
test.after(() => win.close());
const E = win.MailEditorText;

function tree(html) {
  const root = win.document.createElement("div");
  root.innerHTML = html;
  return root;
}

test("the plain-text copy of editor trees", () => {
  const nb = "\u00a0";
  const cases = [
    ["<p>One</p><p>Two</p>", "One\n\nTwo"],
    ["<div>One</div><div>Two</div>", "One\nTwo"],
    ["<div>One</div><div><br></div><div>Two</div>", "One\n\nTwo"],
    ["Top<ol><li>First<ul><li>inner a</li><li>inner b</li></ul></li><li>Second</li></ol>After",
      "Top\n1. First\n  - inner a\n  - inner b\n2. Second\n\nAfter"],
    ['<p><a href="https://example.org/">example.org</a> and <a href="HTTP://example.org">https://example.org/</a></p>', "example.org and https://example.org/"],
    ['<p><a href="mailto:ann@x.org">ann@x.org</a>, <a href="https://x.org/doc">the doc</a>, <a>bare</a></p>', "ann@x.org, the doc (https://x.org/doc), bare"],
    ['<p>See <img alt="chart" src="data:image/png;base64,AA"> <img src="data:image/png;base64,AA">here</p>', "See [chart] here"],
    ["<table><tr><td>a</td><td>b</td></tr><tr><th>c</th><td>d</td></tr></table><p>x</p>", "a  b\nc  d\n\nx"],
    ["<pre>line one\n   line   two</pre>", "line one line two"],
    ["<div>a" + nb + nb + "b</div>", "a  b"],
    ["<blockquote><p>q1</p><p>q2</p><blockquote><p>deeper</p></blockquote></blockquote><p>end</p>",
      "> q1\n>\n> q2\n>\n> > deeper\n\nend"],
    ["<div>  spaced \n  words </div>", "spaced words"],
    ["", ""],
  ];
  for (const [html, text] of cases) assert.equal(E.editorText(tree(html)), text, html);
});

test("formatted: only marks that plain text cannot carry count", () => {
  const plain = ["<div>a</div><p>b<br>c</p>", "<span>x</span>", "<s>x</s><code>y</code><hr>"];
  const rich = ["<b>bold</b>", '<span style="color: red">x</span>', '<div style="">x</div>', "<ul><li>x</li></ul>", '<a href="https://x.org">x</a>', "<h2>x</h2>", "<font>x</font>"];
  for (const html of plain) assert.equal(E.formatted(tree(html)), false, html);
  for (const html of rich) assert.equal(E.formatted(tree(html)), true, html);
});

test("textHtml and bodyHtml give editor markup", () => {
  assert.equal(E.textHtml("Hi https://x.org\nnext\n\n> quoted"),
    '<p>Hi <a href="https://x.org">https://x.org</a><br>next</p><blockquote type="cite"><p>quoted</p></blockquote>');
  assert.equal(E.textHtml(undefined), "");
  assert.equal(E.bodyHtml({ text: "From text" }), "<p>From text</p>");
  assert.equal(E.bodyHtml({ text: "", preview: "From preview" }), "<p>From preview</p>");
  assert.equal(E.bodyHtml({}), "");
  assert.equal(
    E.bodyHtml({ html: '<div><p style="color: red; position: fixed">Kept <b>bold</b></p><script>x()</script><img src="https://t.example/p.gif"></div>' }),
    '<div><p style="color: red;">Kept <b>bold</b></p></div>',
  );
});

test("a typed link's address", () => {
  const cases = [
    ["https://x.org/a", "https://x.org/a"],
    ["HTTP://x.org", "HTTP://x.org"],
    ["mailto:ann@x.org", "mailto:ann@x.org"],
    ["ann@x.org", "mailto:ann@x.org"],
    ["x.org/ann@home", "https://x.org/ann@home"],
    ["x.org", "https://x.org"],
    ["ftp://x.org", "https://ftp://x.org"],
  ];
  for (const [typed, address] of cases) assert.equal(E.linkAddress(typed), address, typed);
});
