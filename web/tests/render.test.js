// The message renderer in node: the string helpers on a bare global, the
// clean-up, the frame document and the composer import in jsdom.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { loadScripts, loadDom, plain } = require("./support/scripts");

const R = loadScripts(["render.js"]).MailRender;
const page = loadDom(["purify.js", "render.js"], { html: "<!doctype html><html><head></head><body></body></html>" });
const D = page.MailRender;

const ONE_PIXEL = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";

// The cleaned body as elements, to read attributes without string matching.
function body(markup) {
  const doc = new page.DOMParser().parseFromString("<body>" + markup, "text/html");
  return doc.body;
}

// The SVG inside a placeholder address.
function placeholderSvg(src) {
  const prefix = "data:image/svg+xml;charset=utf-8,";
  assert.ok(src.startsWith(prefix), src);
  const doc = new page.DOMParser().parseFromString(decodeURIComponent(src.slice(prefix.length)), "image/svg+xml");
  return doc.documentElement;
}

test("the frame's policy, with and without pictures from the web", () => {
  assert.equal(
    R.policy(false),
    "default-src 'none'; img-src data: blob:; style-src 'unsafe-inline'; font-src data:; form-action 'none'; base-uri 'none'",
  );
  assert.equal(
    R.policy(true),
    "default-src 'none'; img-src data: blob: https: http:; style-src 'unsafe-inline'; font-src data: https:; form-action 'none'; base-uri 'none'",
  );
});

test("escapeHtml and quoteSplit", () => {
  assert.equal(R.escapeHtml(`<a href="x">Tom & Jerry's</a>`), "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  assert.equal(R.escapeHtml(null), "");
  const cases = [
    ["plain", 0, "plain"],
    ["> one", 1, "one"],
    ["> > two", 2, "two"],
    [">> two", 2, "two"],
    [">>  spaced", 2, " spaced"],
    [">\tx", 1, "x"],
    [" > not", 0, " > not"],
    [">", 1, ""],
    ["> a\u2028b", 1, "a\u2028b"],
    [">\u2028b", 1, "b"],
  ];
  for (const [raw, level, rest] of cases) {
    const got = R.quoteSplit(raw);
    assert.deepEqual([got.level, got.rest], [level, rest], JSON.stringify(raw));
  }
});

test("textPieces cuts a long text where its markup parts cleanly", () => {
  const line = (i) => "line " + String(i).padStart(6, "0") + " " + "x".repeat(50); // 64 characters
  const lines = (n, make = line) => Array.from({ length: n }, (_, i) => make(i));
  const quoted = (i) => "> " + line(i);
  const cases = [
    // [what, text, pieces expected (null: only more than one), joins expected]
    ["short", "a\nb", 1, [false]],
    ["one long line", "x".repeat(100000), 1, [false]],
    ["every line quoted", lines(2000, quoted).join("\n"), 1, [false]],
    ["one paragraph", lines(2000).join("\n"), null, true],
    ["paragraphs", lines(2000, (i) => (i % 5 === 4 ? "" : line(i))).join("\n"), null, null],
    ["quotes between", lines(2000, (i) => (i % 300 < 200 ? quoted(i) : line(i))).join("\r\n"), null, null],
  ];
  const inner = (html) => html.slice('<div class="pelgo-text">'.length, -"</div>".length);
  for (const [what, text, count, joins] of cases) {
    const pieces = plain(R.textPieces(text));
    if (count !== null) assert.equal(pieces.length, count, what);
    else assert.ok(pieces.length > 1, what + ": cut");
    if (Array.isArray(joins)) assert.deepEqual(pieces.map((p) => p.joins), joins, what);
    else if (joins !== null) assert.ok(pieces.slice(1).every((p) => p.joins === joins), what);
    assert.equal(pieces[0].joins, false);
    assert.equal(pieces.map((p) => p.text).join("\n"), text.replace(/\r\n/g, "\n"), what + ": every line kept");
    if (pieces.length > 1) assert.ok(pieces[0].text.length < 20000, what + ": a first piece of a screen or so");
    // The pieces' markup, a piece that carries on a paragraph joined to it
    // by a line break, is the markup of the whole text.
    let html = "";
    for (const p of pieces) {
      const part = inner(R.textToHtml(p.text));
      html = p.joins ? html.slice(0, -"</p>".length) + "<br>" + part.slice("<p>".length) : html + part;
    }
    assert.equal(html, inner(R.textToHtml(text)), what + ": the same markup");
  }
});

test("textToHtml makes paragraphs, quotes and links", () => {
  const wrap = (inner) => `<div class="pelgo-text">${inner}</div>`;
  const quote = (inner) => `<blockquote class="pelgo-quote">${inner}</blockquote>`;
  const cases = [
    ["", wrap("")],
    [null, wrap("")],
    ["> quoted\nplain", wrap(quote("<p>quoted</p>") + "<p>plain</p>")],
    ["one\n\n\ntwo", wrap("<p>one</p><p>two</p>")],
    ["a\r\nb\rc", wrap("<p>a<br>b<br>c</p>")],
    ["  \n\t\nx", wrap("<p>x</p>")],
    ["> a\n>> b\n> c\nd", wrap(quote("<p>a</p>" + quote("<p>b</p>") + "<p>c</p>") + "<p>d</p>")],
    [">> deep", wrap(quote(quote("<p>deep</p>")))],
    ["> \n> x", wrap(quote("<p>x</p>"))],
    ["1 < 2 & \"q\"", wrap("<p>1 &lt; 2 &amp; &quot;q&quot;</p>")],
    ["line\u2028more", wrap("<p>line\u2028more</p>")],
    ["See http://x.example/a.", wrap('<p>See <a href="http://x.example/a">http://x.example/a</a>.</p>')],
    ["(https://x.example/b)", wrap('<p>(<a href="https://x.example/b">https://x.example/b</a>)</p>')],
    ["[https://x.example/c?d=1&e=2]", wrap('<p>[<a href="https://x.example/c?d=1&amp;e=2">https://x.example/c?d=1&amp;e=2</a>]</p>')],
    ["go https://x.example/d!?", wrap('<p>go <a href="https://x.example/d">https://x.example/d</a>!?</p>')],
    ["xhttps://x.example/", wrap("<p>xhttps://x.example/</p>")],
    ["Write ann.lee+mail@x-y.example.", wrap('<p>Write <a href="mailto:ann.lee+mail@x-y.example">ann.lee+mail@x-y.example</a>.</p>')],
    ["(bo@x.example)", wrap('<p>(<a href="mailto:bo@x.example">bo@x.example</a>)</p>')],
    ["mail:bo@x.example", wrap("<p>mail:bo@x.example</p>")],
    ["bo@x.e", wrap("<p>bo@x.e</p>")],
  ];
  for (const [text, html] of cases) assert.equal(R.textToHtml(text), html, JSON.stringify(text));
});

test("tidyText trims line ends, keeps at most one blank line, drops leading breaks", () => {
  const cases = [
    [["", "", "Hi  ", "", "", "", "there\t", "  ", ""], "Hi\n\nthere"],
    [["a", "", "b"], "a\n\nb"],
    [["  indented"], "  indented"],
    [["a\u00a0\u00a0", "b"], "a\nb"],
    [[], ""],
  ];
  for (const [lines, text] of cases) assert.equal(R.tidyText(lines), text, JSON.stringify(lines));
});

test("cssHasRemote finds web addresses in style text", () => {
  const cases = [
    ["background:url(http://t.example/x)", true],
    ["background:URL( 'https://t.example/x')", true],
    ['background:url(" //t.example/x")', true],
    ["background:url(  \t //t.example/x)", true],
    ["src:url(data:font/woff2;base64,AA)", false],
    ["background:url(img/x.png)", false],
    ["color:red", false],
    [null, false],
    // As CSS reads it: escapes decoded, comments dropped, image-set's strings.
    ["background:\\75rl(https://t.example/x)", true],
    ["background:u\\72 l(https://t.example/x)", true],
    ["background:url(\\68ttps://t.example/x)", true],
    ["background-image:image-set('img/a.png' 1x, \"https://t.example/b.png\" 2x)", true],
    ["background-image:image-set(/* two */ 'https://t.example/b.png' 2x)", true],
    ["background-image:image-set('img/a.png' 1x)", false],
    ["content:'//';background:url(img/x.png)", false],
    ["background:\\75rl(img/x.png) /* https://t.example/x", false],
    ["image-set(", false],
    ["\\0 \\110000 \\d800", false],
  ];
  for (const [css, remote] of cases) assert.equal(R.cssHasRemote(css), remote, css);
});

test("clean holds pictures from the web back behind placeholders, with a count", () => {
  const banner = '<img src="https://t.example/banner.png" width="520" height="120" srcset="https://t.example/b2.png 2x">';
  const held = D.clean(banner, {}, false);
  assert.equal(held.blocked, 1);
  const img = body(held.body).querySelector("img");
  assert.equal(img.getAttribute("data-remote-src"), "https://t.example/banner.png");
  assert.equal(img.hasAttribute("srcset"), false);
  const svg = placeholderSvg(img.getAttribute("src"));
  assert.equal(svg.namespaceURI, "http://www.w3.org/2000/svg");
  assert.equal(svg.getAttribute("viewBox"), "0 0 520 120");
  const rect = svg.querySelector("rect");
  assert.deepEqual(
    ["width", "height", "rx", "fill"].map((a) => rect.getAttribute(a)),
    ["520", "120", "6", "#eef2f8"],
  );

  const allowed = D.clean(banner, {}, true);
  assert.equal(allowed.blocked, 0);
  const kept = body(allowed.body).querySelector("img");
  assert.equal(kept.getAttribute("src"), "https://t.example/banner.png");
  assert.equal(kept.getAttribute("srcset"), "https://t.example/b2.png 2x");
  assert.equal(kept.hasAttribute("data-remote-src"), false);

  const sizes = [
    ['width="1" height="1"', ONE_PIXEL],
    ['width="300"', ONE_PIXEL],
    ['width="auto" height="50"', ONE_PIXEL],
    ["", ONE_PIXEL],
  ];
  for (const [attrs, src] of sizes) {
    const out = D.clean(`<img src="http://t.example/p.gif" ${attrs}>`, {}, false);
    assert.equal(body(out.body).querySelector("img").getAttribute("src"), src, attrs);
  }
  const px = body(D.clean('<img src="http://t.example/p.gif" width="64px" height=" 32">', {}, false).body).querySelector("img");
  assert.equal(placeholderSvg(px.getAttribute("src")).getAttribute("viewBox"), "0 0 64 32");
});

test("clean fills inline pictures, drops unusable sources and counts srcsets", () => {
  const inline = { "<logo@x>": "data:image/png;base64,TE9HTw==", "chart@x": "blob:http://127.0.0.1/abc" };
  const cases = [
    // [markup, allowRemote, expected src (null for none), blocked]
    ['<img src="cid:logo@x">', false, "data:image/png;base64,TE9HTw==", 0],
    ['<img src=" CID:chart@x ">', false, "blob:http://127.0.0.1/abc", 0],
    ['<img src="cid:missing@x" width="40" height="30">', false, "placeholder", 0],
    ['<img src="cid:">', false, null, 0],
    ['<img src="javascript:alert(1)">', true, null, 0],
    ['<img src="images/logo.png">', true, null, 0],
    ['<img src="//t.example/x.png">', true, null, 0],
    ['<img src="//t.example/x.png">', false, ONE_PIXEL, 1],
    ['<img src="data:image/png;base64,AA">', false, "data:image/png;base64,AA", 0],
    ['<img src="data:text/html,x">', false, null, 0],
    ['<img srcset="data:image/png;base64,AA 1x, data:image/png;base64,BB 2x">', false, null, 1],
    ['<picture><source srcset="https://t.example/a.webp"><img src="https://t.example/a.png"></picture>', false, ONE_PIXEL, 2],
  ];
  for (const [markup, allowRemote, src, blocked] of cases) {
    const out = D.clean(markup, inline, allowRemote);
    const img = body(out.body).querySelector("img");
    const got = img.getAttribute("src");
    if (src === "placeholder") placeholderSvg(got);
    else assert.equal(got, src, markup);
    assert.equal(img.hasAttribute("srcset"), allowRemote && img.hasAttribute("srcset"), markup);
    assert.equal(out.blocked, blocked, markup);
  }
});

test("clean takes out scripts, event attributes and script addresses", () => {
  const out = D.clean(
    `<p ONCLICK="a()" onMouseOver="b()" title="t">x</p>` +
      `<a id="js" href="  JaVaScRiPt:alert(1)">js</a>` +
      `<a id="tab" href="java&#9;script:alert(1)">tab</a>` +
      `<a id="vb" href="vbscript:x">vb</a><a id="data" href="data:text/html,x">data</a><a id="file" href="file:///etc/passwd">file</a>` +
      `<a id="web" href="https://ok.example/p" target="_blank">web</a>` +
      `<svg><a id="svg" xlink:href="javascript:alert(1)"><text>s</text></a></svg>` +
      `<div srcdoc="x" ping="http://t.example/" formaction="x" http-equiv="refresh">d</div>` +
      `<script>alert(1)</script><iframe src="http://t.example/"></iframe><form action="x"><input name="q"></form>` +
      `<template><img src="http://t.example/"></template><noscript><p>ns</p></noscript><meta http-equiv="refresh" content="0">` +
      `<base href="http://t.example/"><link rel="prefetch" href="http://t.example/"><object data="x"></object><embed src="x">`,
    {},
    false,
  );
  const b = body(out.body);
  assert.deepEqual(
    [...b.querySelectorAll("*")].map((e) => e.localName),
    ["p", "a", "a", "a", "a", "a", "a", "svg", "a", "text", "div"],
  );
  assert.deepEqual(
    [...b.querySelectorAll("*")].flatMap((e) => [...e.attributes].map((a) => a.name)).filter((n) => /^on|srcdoc|ping|formaction|http-equiv/i.test(n)),
    [],
  );
  for (const id of ["js", "tab", "vb", "data", "file"]) assert.equal(b.querySelector("#" + id).hasAttribute("href"), false, id);
  assert.equal(b.querySelector("#svg").hasAttribute("xlink:href"), false);
  const web = b.querySelector("#web");
  assert.equal(web.getAttribute("href"), "https://ok.example/p");
  assert.equal(web.getAttribute("rel"), "noreferrer noopener");
  assert.equal(b.querySelector("#js").getAttribute("rel"), "noreferrer noopener");
  assert.equal(out.blocked, 0);
});

test("clean counts web addresses in sheets, styles and backgrounds", () => {
  const cases = [
    // [markup, held back, allowed, sheets]
    ["<style>p{background:url(https://t.example/bg.png)}</style><p>x</p>", 1, 0, "p{background:url(https://t.example/bg.png)}"],
    ["<style>a{}</style><style>b{}</style>", 0, 0, "a{}\nb{}"],
    ['<body background="http://t.example/bg.png"><p>x</p></body>', 1, 0, ""],
    ['<table><tr><td background="//t.example/bg.png">x</td></tr></table>', 1, 0, ""],
    ['<table background="bg.png"><tr><td>x</td></tr></table>', 0, 0, ""],
    ['<p style="background-image:url(&quot;http://t.example/x&quot;)">x</p>', 1, 0, ""],
    ['<svg><style>rect{fill:url(http://t.example/f)}</style></svg>', 1, 0, "rect{fill:url(http://t.example/f)}"],
  ];
  for (const [markup, held, allowed, sheets] of cases) {
    const out = D.clean(markup, {}, false);
    assert.equal(out.blocked, held, markup);
    assert.equal(out.styles, sheets, markup);
    assert.doesNotMatch(out.body, /<style/i, markup);
    assert.equal(D.clean(markup, {}, true).blocked, allowed, markup);
  }
  // A style attribute with a web address stays: the frame's policy holds it.
  assert.match(D.clean('<p style="background:url(http://t.example/x)">x</p>', {}, false).body, /style=/);
  // The body's own attributes never reach the frame; only its content does.
  const b = D.clean('<html lang="x"><body class="c" background="http://t.example/b"><p>in</p></body></html>', {}, false);
  assert.equal(b.body, "<p>in</p>");
  assert.deepEqual(plain(D.clean("", {}, false)), { body: "", styles: "", blocked: 0 });
  assert.deepEqual(plain(D.clean(null, null, false)), { body: "", styles: "", blocked: 0 });
});

test("frameDocument writes the whole frame document", () => {
  const html = D.frameDocument({ html: "<style>p{color:red}</style><p>Hi</p>", text: "ignored" }, {});
  assert.equal(html.plain, false);
  assert.equal(html.blocked, 0);
  const doc = new page.DOMParser().parseFromString(html.srcdoc, "text/html");
  assert.ok(html.srcdoc.startsWith('<!DOCTYPE html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="'));
  assert.equal(doc.querySelector("meta[http-equiv]").getAttribute("content"), D.policy(false));
  const styles = doc.querySelectorAll("head style");
  assert.equal(styles.length, 2);
  assert.equal(styles[1].textContent, "p{color:red}");
  assert.match(styles[0].textContent, /^:root\{color-scheme:light\}\n/);
  assert.match(styles[0].textContent, /body\{font:16px\/1\.7 system-ui, sans-serif;color:#1b2352;overflow-wrap:anywhere\}/);
  assert.match(styles[0].textContent, /\.pelgo-quote\{[^}]*border-left:2px solid #d7deeb;color:#5d6b8a\}/);
  assert.equal(doc.body.className, "");
  assert.equal(doc.body.innerHTML, "<p>Hi</p>");

  const text = D.frameDocument({ html: "", text: "> q\nHello" }, { allowRemote: true, dark: true, font: "Inter", ink: "#eee", link: "#9cf", rule: "#444", muted: "#aaa" });
  assert.equal(text.plain, true);
  const tdoc = new page.DOMParser().parseFromString(text.srcdoc, "text/html");
  assert.equal(tdoc.querySelectorAll("head style").length, 1);
  assert.equal(tdoc.body.className, "pelgo-plain");
  assert.equal(tdoc.querySelector("meta[http-equiv]").getAttribute("content"), D.policy(true));
  const sheet = tdoc.querySelector("style").textContent;
  for (const part of [":root{color-scheme:dark}", "font:16px/1.7 Inter;color:#eee", "a{color:#9cf}", "solid #444;color:#aaa"]) assert.ok(sheet.includes(part), part);
  assert.equal(tdoc.querySelector(".pelgo-text blockquote.pelgo-quote p").textContent, "q");

  const held = D.frameDocument({ html: '<img src="http://t.example/x">' }, { allowRemote: false });
  assert.equal(held.blocked, 1);
  assert.equal(D.frameDocument({ text: null }, undefined).plain, true);
});

test("a sheet cannot close its style element inside the frame", () => {
  const message = { html: '<svg><style>&lt;/style&gt;&lt;meta http-equiv=refresh content="0;url=https://t.example/"&gt;</style></svg><p>body</p>' };
  const out = D.frameDocument(message, {});
  const doc = new page.DOMParser().parseFromString(out.srcdoc, "text/html");
  assert.equal(doc.querySelectorAll("meta").length, 2);
  assert.equal(doc.querySelectorAll("head style").length, 2);
  assert.match(doc.querySelectorAll("head style")[1].textContent, /^<\\\/style>/);
  assert.equal(doc.body.innerHTML, "<svg></svg><p>body</p>");
  const upper = D.frameDocument({ html: "<style>a{}</STYLE ></style><p>x</p>" }, {});
  assert.doesNotMatch(upper.srcdoc, /<\/STYLE/);
});

function imported(markup) {
  const holder = page.document.createElement("div");
  holder.appendChild(D.composerContent(markup));
  return holder.innerHTML;
}

test("composerContent rebuilds an allow-listed copy", () => {
  const cases = [
    ['<div class="pelgo-mail-body"><p>Hi</p></div>', "<p>Hi</p>"],
    [' <!-- c --> <div class="pelgo-mail-body x"><p>Hi</p></div>\n', "<p>Hi</p>"],
    ['<div class="pelgo-mail-body"><p>Hi</p></div><p>after</p>', '<div><p>Hi</p></div><p>after</p>'],
    ['<div class="other"><p>Hi</p></div>', "<div><p>Hi</p></div>"],
    ['<p>A <font color="red" face="x">red</font> word</p>', "<p>A red word</p>"],
    ['<p style="color: red; position: absolute; top: 0">x</p>', '<p style="color: red;">x</p>'],
    ['<p style="font-weight: bold; background-color: url(x); text-align: center">x</p>', '<p style="font-weight: bold; text-align: center;">x</p>'],
    ['<span style="color: var(--x)">v</span>', "<span>v</span>"],
    ['<img src="https://t.example/x.png" alt="x">', ""],
    ['<img src=" data:image/PNG;base64,AA " alt="dot" width="10" height="12345" title="t">', '<img src="data:image/PNG;base64,AA" alt="dot" width="10">'],
    ['<img src="data:image/svg+xml;base64,AA">', ""],
    ['<p>a<svg><text>hidden</text><foreignObject><p>deep</p></foreignObject></svg>b</p>', "<p>ab</p>"],
    ['<a href="javascript:alert(1)" onclick="x">keep text</a>', "<a>keep text</a>"],
    ['<a href=" HTTPS://ok.example/ " class="c" id="i" target="_blank">ok</a>', '<a href="HTTPS://ok.example/">ok</a>'],
    ['<a href="mailto:ann@x.example">ann</a>', '<a href="mailto:ann@x.example">ann</a>'],
    ['<table><tr><td colspan="2" rowspan="1234" width="9">c</td></tr></table>', '<table><tbody><tr><td colspan="2">c</td></tr></tbody></table>'],
    ['<ol start="3" type="a"><li>x</li></ol><ol start="1234567"><li>y</li></ol>', '<ol start="3"><li>x</li></ol><ol><li>y</li></ol>'],
    ['<blockquote type="cite" cite="x">q</blockquote><blockquote type="Cite">r</blockquote>', '<blockquote type="cite">q</blockquote><blockquote>r</blockquote>'],
    ["<script>alert(1)</script><style>p{}</style><form><input value=v><button>b</button></form><p>kept</p>", "<p>kept</p>"],
    ["<math><mi>x</mi></math><video><source></video><label>l</label>t", "t"],
    ["<custom-el><b>bold</b></custom-el><center>c</center>", "<b>bold</b>c"],
    ["<p>one<!-- note -->two</p>", "<p>onetwo</p>"],
    ["", ""],
  ];
  for (const [markup, html] of cases) assert.equal(imported(markup), html, markup);
});

test("composerContent builds its nodes for the given document", () => {
  const other = new page.DOMParser().parseFromString("<!doctype html><body></body>", "text/html");
  const fragment = D.composerContent("<p>x</p>", other);
  assert.equal(fragment.ownerDocument, other);
  assert.equal(fragment.firstChild.ownerDocument, other);
});
