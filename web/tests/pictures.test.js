// The icon set and the drawings, in a DOM.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { loadDom, plain } = require("./support/scripts");

const NAMES = [
  "search", "plus", "close", "chevronRight", "chevronLeft", "chevronDown", "mail", "today", "clock", "focus", "sent",
  "draft", "archive", "archiveDown", "trash", "junk", "folder", "tag", "more", "sort", "star", "reply", "replyAll",
  "forward", "sparkle", "paperclip", "smile", "send", "calendar", "task", "settings", "pencil", "sun", "image", "file",
  "download", "receipt", "newsletter", "bag", "view", "unread", "source", "sync", "person", "bold", "italic",
  "underline", "bullets", "numbering", "link", "clearFormat", "cut", "copy", "paste", "selectAll", "check",
];

function page(html = "<!doctype html><body></body>") {
  return loadDom(["icons.js", "art.js"], { html });
}

function parse(window, markup) {
  const holder = window.document.createElement("div");
  holder.innerHTML = markup;
  return holder.firstElementChild;
}

const shapes = (svg) =>
  [...svg.children].map((el) => [el.localName, ...el.getAttributeNames().sort().map((n) => n + "=" + el.getAttribute(n))].join(" "));

test("MailIcons: the set, its frame and its telling glyphs", () => {
  const window = page();
  const { MailIcons } = window;
  assert.deepEqual(plain(MailIcons.names), NAMES);
  assert.ok(Object.isFrozen(MailIcons) && Object.isFrozen(MailIcons.names));

  const svg = parse(window, MailIcons.svg("star", "big"));
  assert.equal(svg.namespaceURI, "http://www.w3.org/2000/svg");
  const frame = Object.fromEntries(svg.getAttributeNames().map((n) => [n, svg.getAttribute(n)]));
  assert.deepEqual(frame, {
    class: "icon big", viewBox: "0 0 24 24", fill: "none", stroke: "currentColor", "stroke-width": "1.7",
    "stroke-linecap": "round", "stroke-linejoin": "round", "aria-hidden": "true", focusable: "false",
  });
  assert.equal(parse(window, MailIcons.svg("star")).getAttribute("class"), "icon");
  assert.equal(MailIcons.svg("no-such-icon"), MailIcons.svg("mail"));
  assert.equal(MailIcons.svg("__proto__"), MailIcons.svg("mail"));
  assert.equal(MailIcons.svg("file"), MailIcons.svg("draft"));
  assert.notEqual(MailIcons.svg("mail"), MailIcons.svg("unread"));
  assert.ok(parse(window, MailIcons.svg("star", '" onload="x')).getAttributeNames().every((n) => !n.startsWith("on")));
  for (const name of NAMES) assert.ok(parse(window, MailIcons.svg(name)).children.length > 0, name);

  const glyph = (name) => shapes(parse(window, MailIcons.svg(name)));
  assert.deepEqual(glyph("chevronDown"), ["path d=m6 9 6 6 6-6"]);
  assert.deepEqual(glyph("more"), [5, 12, 19].map((x) => "circle cx=" + x + " cy=12 fill=currentColor r=1.3"));
  const sun = glyph("sun");
  assert.equal(sun[0], "circle cx=12 cy=12 fill=currentColor r=4.2 stroke=none");
  const rays = parse(window, MailIcons.svg("sun")).querySelector("path").getAttribute("d");
  assert.equal(rays.match(/M/g).length, 8);
  const unread = glyph("unread");
  assert.deepEqual(unread.slice(0, -1), glyph("mail"));
  assert.equal(unread.at(-1), "circle cx=19.5 cy=5.5 fill=currentColor r=3 stroke=none");
  const bullets = glyph("bullets");
  assert.equal(bullets[0], "path d=M9 6.5h11M9 12h11M9 17.5h11");
  assert.deepEqual(bullets.slice(1), [6.5, 12, 17.5].map((y) => "circle cx=4.5 cy=" + y + " fill=currentColor r=1.2 stroke=none"));
  const smile = parse(window, MailIcons.svg("smile"));
  assert.deepEqual(shapes(smile)[0], "circle cx=12 cy=12 r=9");
  const eyes = smile.children[2];
  assert.equal(eyes.getAttribute("stroke-width"), "2.4");
  assert.deepEqual(eyes.getAttribute("d").match(/h\.01/g), ["h.01", "h.01"]);

  // The right-click menu's own: each its own drawing, the tick a single stroke.
  const menu = ["cut", "copy", "paste", "selectAll", "check"].map((name) => MailIcons.svg(name));
  assert.equal(new Set([...menu, MailIcons.svg("mail")]).size, menu.length + 1);
  assert.deepEqual(glyph("check"), ["path d=m5 12.5 4.5 4.5L19 7.5"]);
  assert.deepEqual(glyph("cut").slice(0, 2).map((s) => s.split(" ")[0]), ["circle", "circle"]);
});

test("MailIcons paints empty slots once, and builds slots", () => {
  const window = page('<!doctype html><body><p><span id="a" data-icon="star"></span><span id="b" data-icon="trash">kept</span>' +
    '<span id="c" data-icon="nonsense"></span></p><div id="apart"><span id="d" data-icon="plus"></span></div></body>');
  const { MailIcons, document } = window;
  const markup = (name, extra) => parse(window, MailIcons.svg(name, extra)).outerHTML;
  MailIcons.paint(document.querySelector("p"));
  assert.equal(document.getElementById("d").childNodes.length, 0, "outside the scope");
  MailIcons.paint();
  const a = document.getElementById("a");
  assert.ok(a.classList.contains("icon-slot"));
  assert.equal(a.innerHTML, markup("star"));
  assert.equal(document.getElementById("b").innerHTML, "kept");
  assert.equal(document.getElementById("c").innerHTML, markup("mail"));
  const before = document.body.innerHTML;
  MailIcons.paint();
  assert.equal(document.body.innerHTML, before);

  const slot = MailIcons.node("reply", "small");
  assert.equal(slot.localName, "span");
  assert.equal(slot.className, "icon-slot");
  assert.equal(slot.innerHTML, markup("reply", "small"));
});

test("MailArt: four drawings with their boxes, parts and classes", () => {
  const window = page('<!doctype html><body><span data-art="mark"></span><span data-art="mark"></span>' +
    '<div data-art="hills"></div><div data-art="peaks"></div><span data-art="envelope"></span><span data-art="comet"></span></body>');
  const { MailArt, document } = window;
  MailArt.paint();
  const art = (name, n = 0) => document.querySelectorAll('[data-art="' + name + '"]')[n].firstElementChild;
  const cases = [
    ["mark", "0 0 64 64", null],
    ["hills", "0 0 240 150", "xMaxYMax slice"],
    ["peaks", "0 0 190 300", "xMidYMax slice"],
    ["envelope", "0 0 120 90", null],
  ];
  for (const [name, box, aspect] of cases) {
    const svg = art(name);
    assert.equal(svg.getAttribute("viewBox"), box, name);
    assert.equal(svg.getAttribute("preserveAspectRatio"), aspect, name);
    assert.equal(svg.getAttribute("aria-hidden"), "true", name);
    assert.equal(svg.getAttribute("focusable"), "false", name);
  }
  assert.equal(document.querySelector('[data-art="comet"]').childNodes.length, 0);

  // The mark: one set of definitions in the page, used by every mark.
  for (const id of ["mark-clip", "mark-sky", "mark-hill"]) assert.equal(document.querySelectorAll("#" + id).length, 1, id);
  assert.equal(art("mark", 1).querySelector("defs"), null);
  assert.equal(art("mark", 1).querySelector("g").getAttribute("clip-path"), "url(#mark-clip)");
  const clip = document.querySelector("#mark-clip circle");
  assert.deepEqual(["cx", "cy", "r"].map((a) => clip.getAttribute(a)), ["32", "32", "27"]);
  const sky = document.getElementById("mark-sky");
  assert.deepEqual(["x1", "y1", "x2", "y2"].map((a) => sky.getAttribute(a)), ["0", "0", "0", "1"]);
  assert.deepEqual([...sky.children].map((s) => s.getAttribute("class")), ["stop-sky-a", "stop-sky-b"]);
  const hill = document.getElementById("mark-hill");
  assert.deepEqual(["x1", "y1", "x2", "y2"].map((a) => hill.getAttribute(a)), ["0.25", "0", "0.8", "1"]);
  assert.deepEqual([...hill.children].map((s) => s.getAttribute("class")), ["stop-hill-a", "stop-hill-b"]);
  const ridge = art("mark").querySelector(".mark-ridge");
  assert.deepEqual([ridge.getAttribute("fill"), ridge.getAttribute("stroke-width")], ["none", "3.4"]);
  const hillShape = art("mark").querySelector('path[fill="url(#mark-hill)"]').getAttribute("d");
  assert.ok(hillShape.startsWith(ridge.getAttribute("d")), "the ridge is the hill's crest");
  assert.match(ridge.getAttribute("d"), /^M0 47.*32 20.*64 47$/);

  const classes = (name) => [...art(name).querySelectorAll("[class]")].map((el) => el.getAttribute("class"));
  const count = (list, c) => list.filter((x) => x === c).length;
  const hills = classes("hills");
  assert.deepEqual(["art-far", "art-glow", "art-near", "art-tree"].map((c) => count(hills, c)), [1, 1, 1, 3]);
  const peaks = classes("peaks");
  assert.deepEqual(["art-sun", "art-far", "art-glow", "art-mid", "art-tree-far", "art-tree", "art-snow"].map((c) => count(peaks, c)), [1, 1, 1, 1, 3, 2, 1]);
  const sun = art("peaks").querySelector(".art-sun");
  assert.deepEqual(["cx", "cy", "r"].map((a) => sun.getAttribute(a)), ["128", "62", "22"]);
  const envelope = art("envelope");
  const card = envelope.querySelector(".art-card");
  assert.deepEqual(["x", "y", "width", "height", "rx"].map((a) => card.getAttribute(a)), ["14", "18", "92", "60", "10"]);
  const flap = envelope.querySelector(".art-flap");
  assert.equal(flap.getAttribute("d").replace(/[ML]/g, " ").trim().split(/[\s,]+/).join(" "), "18 24 60 54 102 24");
  const envSun = envelope.querySelector(".art-sun");
  assert.deepEqual(["cx", "cy", "r"].map((a) => envSun.getAttribute(a)), ["96", "20", "10"]);

  const before = document.body.innerHTML;
  MailArt.paint();
  assert.equal(document.body.innerHTML, before);
});
