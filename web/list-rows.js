// The message list's rows on screen, apart from what a row shows. A short
// list is drawn whole. A long one is laid out whole but drawn only near the
// visible part: an empty row (the element alone, kept at a drawn row's
// height) gets its contents when it comes within a screen of the visible
// part. Ordered by date, each day's rows are a group of options labelled
// by its heading, as a listbox may hold; otherwise the rows stand alone.
// What a row shows and how it is filled are the controller's, handed to
// `create`.
(function (root) {
  "use strict";

  const dateOf = (m) => Number(m.date) || 0;
  const rowId = (id) => "row-" + encodeURIComponent(id);

  // A message's row in the list, drawn or not; null when it is not listed.
  function rowIn(list, id) {
    const r = id === null ? null : document.getElementById(rowId(id));
    return r && list.contains(r) ? r : null;
  }

  // `view(m)`: everything the row of message m shows, as plain data; a row
  // near the view is kept while its JSON stays the same. `fill(div, view)`
  // draws it into the empty row. `selected()` and `listed()`: the chosen
  // message's id (or null) and the messages shown, as the controller holds
  // them now.
  function create({ view: viewOf, fill, selected, listed }) {
    const DRAWN_WHOLE = 150;
    const FIRST_ROWS = 80;
    const drawnAs = new WeakMap(); // drawn row -> the JSON of its view
    let nearRows = new WeakSet(); // the rows the last look at the view found near it
    let rowHeightKnown = false;

    function draw(div, m) {
      const view = viewOf(m);
      fill(div, view);
      drawnAs.set(div, JSON.stringify(view));
      return div;
    }

    // Answers true when only the first screenfuls were placed, the rest
    // to follow once they are painted.
    function render(list, shown, groupAt, keepScroll) {
      const whole = shown.length <= DRAWN_WHOLE;
      let first = false;
      if (whole) {
        const scroll = list.scrollTop;
        const all = document.createDocumentFragment();
        let group = null;
        let into = all;
        for (const m of shown) {
          if (groupAt) {
            const g = groupAt(dateOf(m));
            if (g !== group) into = all.appendChild(groupBox(g));
            group = g;
          }
          into.appendChild(draw(rowShell(m), m));
        }
        list.replaceChildren(all);
        if (keepScroll) list.scrollTop = scroll;
      } else {
        // Reading the scroll position would lay out the page as it is now,
        // only for the rows changed next to lay it out again: rows kept keep
        // their place, and only a list built anew puts it back.
        first = list.firstElementChild === null && shown.length > FIRST_ROWS;
        placeRows(list, first ? shown.slice(0, FIRST_ROWS) : shown, groupAt, keepScroll);
      }
      list.classList.toggle("top", first);
      if (first) {
        drawTop(list, shown);
        return first;
      }
      if (!whole) drawNear(list);
      if (measureRow(list) && !whole) drawNear(list);
      return first;
    }

    // A list built anew stands at its top: the rows within two window
    // heights of it are drawn without a look at the layout, which the
    // next frame then does once; the rest follow that frame.
    const ROW_AT_LEAST = 68; // px: a drawn row's avatar and padding
    function drawTop(list, shown) {
      const count = Math.min(FIRST_ROWS, Math.ceil((2 * window.innerHeight) / ROW_AT_LEAST));
      const near = new WeakSet();
      for (const m of shown.slice(0, count)) {
        const r = rowIn(list, m.id);
        if (!r) continue;
        near.add(r);
        draw(r, m);
      }
      nearRows = near;
    }

    // A day's group: its heading, then its rows. The heading is the
    // group's name, not an item of the listbox of its own.
    function groupBox(g) {
      const box = document.createElement("div");
      box.className = "row-group";
      box.setAttribute("role", "group");
      const head = box.appendChild(document.createElement("h3"));
      head.className = "group-head";
      head.textContent = g;
      head.setAttribute("role", "presentation");
      head.id = "day-" + encodeURIComponent(g);
      box.setAttribute("aria-labelledby", head.id);
      return box;
    }

    // A long list is redrawn over the elements it has: a message still listed
    // keeps its row, emptied to be drawn again once in view, and a day still
    // shown keeps its group. New mail then costs the engine the layout of a
    // row or two instead of thousands.
    function placeRows(list, shown, groupAt, keepScroll) {
      const rowsBefore = new Map();
      const groupsBefore = new Map();
      // Attributes, not dataset and classList: those make an object per row.
      for (let child = list.firstElementChild; child; child = child.nextElementSibling) {
        if (child.getAttribute("role") !== "group") {
          rowsBefore.set(child.getAttribute("data-id"), child);
          continue;
        }
        const head = child.firstElementChild;
        groupsBefore.set(head.textContent, child);
        for (let r = head.nextElementSibling; r; r = r.nextElementSibling) rowsBefore.set(r.getAttribute("data-id"), r);
      }
      const wanted = [];
      const days = []; // each group shown, with what it holds in order
      let group = null;
      let into = wanted;
      for (const m of shown) {
        if (groupAt) {
          const g = groupAt(dateOf(m));
          if (g !== group) {
            const box = groupsBefore.get(g) || groupBox(g);
            groupsBefore.delete(g);
            wanted.push(box);
            into = [box.firstElementChild];
            days.push([box, into]);
          }
          group = g;
        }
        const old = rowsBefore.get(m.id);
        rowsBefore.delete(m.id);
        into.push(old ? emptied(old, m) : rowShell(m));
      }
      const scroll = { keep: keepScroll, at: null };
      for (const [box, rows] of days) arrange(box, rows, list, scroll);
      arrange(list, wanted, list, scroll);
      if (scroll.at !== null) list.scrollTop = scroll.at;
    }

    // A row near the view whose message would be drawn the same keeps its
    // contents, so the rows in view are not built and laid out again for
    // news that left them alone; rows further off are emptied as before.
    function emptied(div, m) {
      const className = m.seen ? "row read" : "row";
      if (div.className !== className) div.className = className;
      const chosen = m.id === selected() ? "true" : "false";
      if (div.getAttribute("aria-selected") !== chosen) div.setAttribute("aria-selected", chosen);
      if (div.firstChild && !(nearRows.has(div) && drawnAs.get(div) === JSON.stringify(viewOf(m)))) {
        div.replaceChildren();
        div.removeAttribute("aria-label");
        div.removeAttribute("aria-describedby");
      }
      return div;
    }

    // Puts the children of `box` (the list, or one of its groups) in the
    // order of `wanted` with few moves; when the order changed throughout
    // (another sort), or most rows go (a search narrowing thousands to a
    // few), it starts over instead: one change the engine lays out once
    // rather than thousands of removals. The list's scroll offset, read
    // once before the first such change, goes in `scroll.at`.
    const MOST_MOVES = 200;
    function arrange(box, wanted, list, scroll) {
      const kept = new Set(wanted);
      const startOver = () => {
        if (scroll.keep && scroll.at === null) scroll.at = list.scrollTop;
        // Emptied at once first: rows taken out one by one into the
        // fragment would each be a change of their own.
        box.replaceChildren();
        const all = document.createDocumentFragment();
        for (const w of wanted) all.appendChild(w);
        box.replaceChildren(all);
      };
      let staying = 0;
      for (const n of wanted) if (n.parentNode === box) staying++;
      if (box.childNodes.length - staying > MOST_MOVES) return startOver();
      let at = box.firstChild;
      let moves = 0;
      for (const n of wanted) {
        while (at && !kept.has(at)) {
          const next = at.nextSibling;
          at.remove();
          at = next;
        }
        if (n === at) {
          at = at.nextSibling;
          continue;
        }
        // A row from another group moves as much as one from further down.
        if (n.parentNode !== null && ++moves > MOST_MOVES) return startOver();
        box.insertBefore(n, at);
      }
      while (at) {
        const next = at.nextSibling;
        at.remove();
        at = next;
      }
    }

    // Children are in order down the list, and a group's down the group:
    // the index of the first one ending below `from`.
    function firstBelow(children, from) {
      let lo = 0;
      let hi = children.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (children[mid].getBoundingClientRect().bottom <= from) lo = mid + 1;
        else hi = mid;
      }
      return lo;
    }

    // Draws the empty rows within a screen above and below the visible part.
    function drawNear(list) {
      const tops = list.children;
      if (tops.length === 0 || list.clientHeight === 0) return;
      const box = list.getBoundingClientRect();
      const from = box.top - list.clientHeight;
      const to = box.bottom + list.clientHeight;
      const pending = [];
      const near = new WeakSet();
      // Answers false past the part to draw.
      const look = (r) => {
        if (r.getBoundingClientRect().top >= to) return false;
        near.add(r);
        if (r.classList.contains("row") && !r.firstChild) pending.push(r);
        return true;
      };
      down: for (let i = firstBelow(tops, from); i < tops.length; i++) {
        const top = tops[i];
        if (!look(top)) break;
        if (top.getAttribute("role") !== "group") continue;
        const rows = top.children;
        for (let j = firstBelow(rows, from); j < rows.length; j++) if (!look(rows[j])) break down;
      }
      nearRows = near;
      if (pending.length === 0) return;
      const byId = new Map(listed().map((m) => [m.id, m]));
      for (const r of pending) {
        const m = byId.get(r.dataset.id);
        if (m) draw(r, m);
      }
    }

    // A row out of sight stands in at the height of a drawn row's content;
    // rows are all one height. Measured once, on a row drawn for the purpose.
    // Answers whether the height was taken now.
    function measureRow(list) {
      const first = rowHeightKnown ? null : list.querySelector(".row:not(:empty)");
      if (!first) return false;
      first.style.contentVisibility = "visible";
      const style = getComputedStyle(first);
      const height =
        first.getBoundingClientRect().height - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
      first.style.contentVisibility = "";
      if (!(height > 0)) return false;
      list.style.setProperty("--row-height", height + "px");
      rowHeightKnown = true;
      return true;
    }

    // Thousands of rows a redraw: each a copy of one of two made-up rows.
    const shells = new Map();
    function rowShell(m) {
      const className = m.seen ? "row read" : "row";
      if (!shells.has(className)) {
        const div = document.createElement("div");
        div.className = className;
        div.setAttribute("role", "option");
        div.setAttribute("aria-selected", "false");
        shells.set(className, div);
      }
      const div = shells.get(className).cloneNode(false);
      div.setAttribute("data-id", m.id);
      div.id = rowId(m.id);
      if (m.id === selected()) div.setAttribute("aria-selected", "true");
      return div;
    }


    return { render, drawNear };
  }

  const MailRows = Object.freeze({ create, rowId, rowIn, dateOf });
  root.MailRows = MailRows;
  if (typeof module === "object" && module && module.exports) module.exports = MailRows;
})(typeof window !== "undefined" ? window : globalThis);
