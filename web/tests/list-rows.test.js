// The list's rows in jsdom: which rows are placed, grouped and drawn for
// short and long lists, what a redraw keeps, and which rows count as near
// the view under a laid-out stand-in (jsdom lays nothing out).
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { loadDom } = require("./support/scripts");

const ROW = 68; // px, each row of the stand-in layout
const HEAD = 30; // px, each group heading
const VIEW = 340; // px, the list's visible height

function page() {
  const win = loadDom(["list-rows.js"], { html: '<!doctype html><body><div id="list"></div></body>' });
  const doc = win.document;
  const list = doc.getElementById("list");
  const at = { shown: [], selected: null, filled: 0 };
  const rows = win.MailRows.create({
    view: (m) => ({ subject: m.subject, seen: Boolean(m.seen) }),
    fill: (div, view) => {
      at.filled++;
      div.textContent = view.subject;
      div.style.padding = "12px 0";
    },
    selected: () => at.selected,
    listed: () => at.shown,
  });
  const render = (shown, groupAt = null, keep = false) => {
    at.shown = shown;
    return rows.render(list, shown, groupAt, keep);
  };
  return { win, doc, list, at, rows, render };
}

const messages = (n, day = () => 0) =>
  Array.from({ length: n }, (_, i) => ({ id: "m" + i, subject: "S" + i, seen: i % 2 === 1, date: day(i) }));
const ids = (nodes) => [...nodes].map((r) => r.getAttribute("data-id"));
const drawn = (list) => ids([...list.querySelectorAll(".row")].filter((r) => r.firstChild));
const byDay = (t) => "day " + t;

// A stand-in layout: rows and headings stacked down the list in document
// order, the list `offset` pixels down; every box is measured afresh.
function layOut(win, list, offset) {
  Object.defineProperty(list, "clientHeight", { configurable: true, value: VIEW });
  const place = new Map();
  let y = -offset;
  for (const top of list.children) {
    const start = y;
    if (top.getAttribute("role") === "group") {
      for (const child of top.children) {
        const h = child.classList.contains("group-head") ? HEAD : ROW;
        place.set(child, [y, y + h]);
        y += h;
      }
    } else y += ROW;
    place.set(top, [start, y]);
  }
  win.Element.prototype.getBoundingClientRect = function () {
    const [top, bottom] = this === list ? [0, VIEW] : place.get(this) || [0, 0];
    return { top, bottom, height: bottom - top, left: 0, right: 100, width: 100, x: 0, y: top };
  };
}

test("a short list is drawn whole, in groups when given, with its rows' states", () => {
  const cases = [
    // [messages, groupAt, selected, groups expected]
    [messages(5), null, null, []],
    [messages(5, (i) => (i < 2 ? 1 : 2)), byDay, "m3", ["day 1", "day 2"]],
    [messages(150, (i) => Math.floor(i / 50)), byDay, "m149", ["day 0", "day 1", "day 2"]],
  ];
  for (const [shown, groupAt, selected, groups] of cases) {
    const { win, list, at, render } = page();
    at.selected = selected;
    assert.equal(render(shown, groupAt), false, "drawn at once");
    assert.deepEqual(ids(list.querySelectorAll(".row")), shown.map((m) => m.id));
    assert.equal(drawn(list).length, shown.length, "every row drawn");
    assert.equal(list.classList.contains("top"), false);
    const boxes = [...list.children].filter((c) => c.getAttribute("role") === "group");
    assert.deepEqual(boxes.map((b) => b.firstElementChild.textContent), groups);
    for (const box of boxes) {
      const head = box.firstElementChild;
      assert.equal(head.localName, "h3");
      assert.equal(head.getAttribute("role"), "presentation");
      assert.equal(box.getAttribute("aria-labelledby"), head.id);
    }
    for (const m of shown) {
      const r = win.MailRows.rowIn(list, m.id);
      assert.equal(r.id, win.MailRows.rowId(m.id));
      assert.equal(r.getAttribute("role"), "option");
      assert.equal(r.className, m.seen ? "row read" : "row");
      assert.equal(r.getAttribute("aria-selected"), m.id === selected ? "true" : "false", m.id);
    }
    win.close();
  }
});

test("rowIn finds only the list's own rows, and rowId makes any id a safe element id", () => {
  const { win, doc, list, render } = page();
  render([{ id: "a b/<c>", subject: "odd" }]);
  const R = win.MailRows;
  assert.equal(R.rowId("a b/<c>"), "row-a%20b%2F%3Cc%3E");
  assert.equal(R.rowIn(list, "a b/<c>").textContent, "odd");
  assert.equal(R.rowIn(list, null), null);
  assert.equal(R.rowIn(list, "absent"), null);
  const other = doc.body.appendChild(doc.createElement("div"));
  other.id = R.rowId("elsewhere");
  assert.equal(R.rowIn(list, "elsewhere"), null);
  assert.deepEqual([R.dateOf({ date: 5 }), R.dateOf({ date: "7" }), R.dateOf({}), R.dateOf({ date: "x" })], [5, 7, 0, 0]);
  win.close();
});

test("a long list is placed a screenful first, then whole, keeping the rows it has", () => {
  const { win, list, render } = page();
  const shown = messages(400, (i) => Math.floor(i / 100));
  assert.equal(render(shown, byDay), true, "the rest follows the first paint");
  assert.equal(list.classList.contains("top"), true);
  assert.equal(list.querySelectorAll(".row").length, 80);
  const top = Math.ceil((2 * win.innerHeight) / 68);
  assert.deepEqual(drawn(list), shown.slice(0, top).map((m) => m.id));
  const first = win.MailRows.rowIn(list, "m0");
  const day = list.firstElementChild;

  assert.equal(render(shown, byDay, true), false);
  assert.equal(list.classList.contains("top"), false);
  assert.deepEqual(ids(list.querySelectorAll(".row")), shown.map((m) => m.id));
  assert.equal(win.MailRows.rowIn(list, "m0"), first, "a row still listed keeps its element");
  assert.equal(list.firstElementChild, day, "a day still shown keeps its group");
  assert.deepEqual(drawn(list), shown.slice(0, top).map((m) => m.id), "rows near the view, unchanged, keep their contents");

  // Another order, and most rows gone: the same rows, in the new order.
  const orders = [
    [...shown].reverse(),
    shown.filter((m, i) => i % 40 === 0),
    shown.slice(0, 200).concat(messages(3).map((m) => ({ ...m, id: "new" + m.id }))),
  ];
  for (const order of orders) {
    render(order, null, true);
    assert.deepEqual(ids(list.children), order.map((m) => m.id));
  }
  win.close();
});

test("drawing near the view fills the rows within a screen of it, and only those", () => {
  // [offset, grouped, the rows expected drawn after the look]
  const cases = [
    [0, false, [0, 10]],
    [ROW * 100, false, [95, 110]],
    [ROW * 100 + 34, false, [95, 111]],
    [ROW * 299, false, [294, 300]],
    [0, true, [0, 10]],
    [(ROW * 100 + HEAD) * 2, true, [195, 210]],
  ];
  for (const [offset, grouped, [from, to]] of cases) {
    const { win, list, render, rows } = page();
    const shown = messages(300, (i) => Math.floor(i / 100));
    render(shown, grouped ? byDay : null);
    render(shown, grouped ? byDay : null, true);
    for (const r of list.querySelectorAll(".row")) r.replaceChildren();
    layOut(win, list, offset);
    rows.drawNear(list);
    const want = shown.slice(from, to).map((m) => m.id);
    assert.deepEqual(drawn(list), want, "offset " + offset + (grouped ? " grouped" : ""));
    win.close();
  }
});

test("a redraw keeps a near row drawn the same, and draws a changed one again", () => {
  const { win, list, at, render, rows } = page();
  const shown = messages(200);
  render(shown);
  render(shown, null, true);
  layOut(win, list, 0);
  rows.drawNear(list);
  const kept = win.MailRows.rowIn(list, "m2").firstChild;
  const changed = shown.map((m) => (m.id === "m3" ? { ...m, subject: "new words" } : m));
  const before = at.filled;
  at.selected = "m4";
  render(changed, null, true);
  assert.equal(win.MailRows.rowIn(list, "m2").firstChild, kept);
  assert.equal(win.MailRows.rowIn(list, "m3").textContent, "new words");
  assert.equal(win.MailRows.rowIn(list, "m4").getAttribute("aria-selected"), "true");
  assert.equal(at.filled - before, 1, "only the changed row is drawn again");
  assert.equal(list.style.getPropertyValue("--row-height"), ROW - 24 + "px", "a row's height less its padding");
  win.close();
});
