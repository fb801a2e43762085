// context-menu.js: ContextMenu, the window's own right-click menu. The
// engine's menu never shows; the page is asked for items for what was
// clicked, and a text field it has nothing for gets Cut, Copy, Paste and
// Select All. Menus are drawn in the page, work from the keyboard, open
// submenus to the side, stay inside the window and give the focus back.
(function (root) {
  "use strict";

  const GAP = 4;
  const TEXT_TYPES = ["text", "search", "email", "url", "tel", "password", "number"];
  const NOT_EDITABLE = "This field cannot be edited.";
  const NO_PASSWORD = "A password is not copied out of its field.";
  const MAC_KEYS = { Mod: "\u2318", Shift: "\u21e7", Alt: "\u2325", Ctrl: "\u2303", Delete: "\u232b" };

  // The open tree: { stack, returnFocus, touch, width, stop }.
  let tree = null;
  // The selection at the right-click: opening the menu moves the focus,
  // and an editable area loses its selection with it.
  let remembered = null;
  let offers = 0;
  const menus = new WeakMap(); // menu element -> { entries, current, depth, opener }

  function isMac() {
    const nav = root.navigator || {};
    const platform = (nav.userAgentData && nav.userAgentData.platform) || nav.platform || nav.userAgent || "";
    return /mac/i.test(platform);
  }

  function isSeparator(entry) {
    return !entry || entry.separator === true || (entry.item !== undefined && entry.item.separator === true);
  }

  function itemOf(entry) {
    return entry && entry.item !== undefined ? entry.item : entry;
  }

  function isDisabled(item) {
    return !!(item && item.disabled);
  }

  function place(x, y, w, h, vw, vh, beside) {
    let left;
    let top;
    if (beside) {
      left = beside.right - 2;
      if (left + w > vw - GAP) left = beside.left - w + 2;
      top = beside.top - 4;
    } else {
      left = x;
      top = y;
      if (left + w > vw - GAP) left = x - w;
      if (top + h > vh - GAP) top = y - h;
    }
    left = Math.max(GAP, Math.min(left, vw - w - GAP));
    top = Math.max(GAP, Math.min(top, vh - h - GAP));
    return { left: Math.round(left), top: Math.round(top) };
  }

  function step(items, from, delta) {
    const n = items.length;
    for (let i = 1; i <= n; i++) {
      const k = (((from + delta * i) % n) + n) % n;
      if (!isSeparator(items[k])) return k;
    }
    return -1;
  }

  function firstUsable(items) {
    let first = -1;
    for (let i = 0; i < items.length; i++) {
      if (isSeparator(items[i])) continue;
      if (!isDisabled(itemOf(items[i]))) return i;
      if (first < 0) first = i;
    }
    return first;
  }

  function shortcut(keys, mac) {
    if (!keys) return "";
    const parts = String(keys).split("+");
    if (mac === undefined ? isMac() : mac) return parts.map((k) => MAC_KEYS[k] || k).join("");
    return parts.map((k) => (k === "Mod" ? "Ctrl" : k)).join("+");
  }

  function keyShortcuts(keys) {
    const mod = isMac() ? "Meta" : "Control";
    return String(keys)
      .split("+")
      .map((k) => (k === "Mod" ? mod : k))
      .join("+");
  }

  // Text fields.

  function isFormField(el) {
    return !!el && (el.localName === "input" || el.localName === "textarea");
  }

  // The outermost content-editable element around `el`, read from the
  // attribute so that it holds where isContentEditable is missing.
  function editingHost(el) {
    let host = null;
    for (let e = el; e && e.nodeType === 1; e = e.parentElement) {
      const value = e.getAttribute("contenteditable");
      if (value === null) continue;
      const v = value.toLowerCase();
      if (v === "false") break;
      if (v === "" || v === "true" || v === "plaintext-only") host = e;
    }
    return host;
  }

  function editableFrom(target) {
    const el = target && target.nodeType === 3 ? target.parentElement : target;
    if (!el || el.nodeType !== 1) return null;
    if (el.localName === "input") return TEXT_TYPES.includes((el.getAttribute("type") || "text").toLowerCase()) ? el : null;
    if (el.localName === "textarea") return el;
    return editingHost(el);
  }

  function selectionRange(field) {
    try {
      const start = field.selectionStart;
      const end = field.selectionEnd;
      return typeof start === "number" && typeof end === "number" ? [start, end] : null;
    } catch {
      return null;
    }
  }

  function textState(field, doc) {
    const d = doc || field.ownerDocument;
    if (isFormField(field)) {
      const range = selectionRange(field);
      return {
        writable: !field.disabled && !field.readOnly,
        selected: range !== null && range[0] !== range[1],
        password: field.localName === "input" && (field.getAttribute("type") || "").toLowerCase() === "password",
      };
    }
    const sel = d && d.getSelection ? d.getSelection() : null;
    const selected = !!sel && sel.rangeCount > 0 && !sel.isCollapsed && field.contains(sel.getRangeAt(0).startContainer);
    return { writable: editingHost(field) !== null, selected, password: false };
  }

  function textItems(field, doc) {
    const d = doc || field.ownerDocument;
    const s = textState(field, d);
    const cut = !s.writable ? NOT_EDITABLE : s.password ? NO_PASSWORD : !s.selected ? "Select some text to cut it." : false;
    const copy = s.password ? NO_PASSWORD : !s.selected ? "Select some text to copy it." : false;
    return [
      { label: "Cut", icon: "cut", shortcut: "Mod+X", disabled: cut, action: () => cutText(field, d) },
      { label: "Copy", icon: "copy", shortcut: "Mod+C", disabled: copy, action: () => copyText(field, d) },
      { label: "Paste", icon: "paste", shortcut: "Mod+V", disabled: s.writable ? false : NOT_EDITABLE, action: () => pasteText(field, d) },
      { separator: true },
      { label: "Select All", icon: "selectAll", shortcut: "Mod+A", disabled: false, action: () => selectAll(field, d) },
    ];
  }

  function restoreSelection(field, doc) {
    if (isFormField(field) || !remembered) return;
    const sel = doc.getSelection();
    sel.removeAllRanges();
    sel.addRange(remembered);
  }

  function takeFocus(field, doc) {
    field.focus({ preventScroll: true });
    restoreSelection(field, doc);
  }

  function command(doc, name, value) {
    try {
      return doc.execCommand(name, false, value) === true;
    } catch {
      return false;
    }
  }

  function clipboard() {
    const nav = root.navigator;
    return nav && nav.clipboard ? nav.clipboard : null;
  }

  function selectedText(field, doc) {
    if (isFormField(field)) {
      const range = selectionRange(field);
      return range ? field.value.slice(range[0], range[1]) : "";
    }
    return String(doc.getSelection());
  }

  // Replaces the selection; a form field hears it as a paste.
  function insert(field, doc, text) {
    if (!isFormField(field)) {
      restoreSelection(field, doc);
      command(doc, "insertText", text);
      return;
    }
    const range = selectionRange(field);
    if (range) field.setRangeText(text, range[0], range[1], "end");
    else field.value += text;
    field.dispatchEvent(new field.ownerDocument.defaultView.InputEvent("input", { bubbles: true, inputType: "insertFromPaste", data: text }));
  }

  function writeOut(field, doc, thenEmpty) {
    const text = selectedText(field, doc);
    const board = clipboard();
    if (!board || typeof board.writeText !== "function") return;
    board.writeText(text).then(
      () => {
        if (thenEmpty) insert(field, doc, "");
      },
      () => {},
    );
  }

  function cutText(field, doc) {
    takeFocus(field, doc);
    if (!command(doc, "cut")) writeOut(field, doc, true);
  }

  function copyText(field, doc) {
    takeFocus(field, doc);
    if (!command(doc, "copy")) writeOut(field, doc, false);
  }

  function pasteText(field, doc) {
    takeFocus(field, doc);
    const unreadable = () => {
      if (command(doc, "paste")) return;
      announce("This window cannot read the clipboard. Paste with " + shortcut("Mod+V") + ".");
    };
    const board = clipboard();
    if (!board || typeof board.readText !== "function") {
      unreadable();
      return;
    }
    let reading;
    try {
      reading = Promise.resolve(board.readText());
    } catch {
      reading = Promise.reject(new Error("refused"));
    }
    reading.then((text) => {
      takeFocus(field, doc);
      // The reading interface sees only typed text: a clipboard that offers
      // bare X strings (a terminal's, xclip's) reads as empty, while the
      // engine's own paste still finds it and fires the same input event.
      if (String(text) === "" && command(doc, "paste")) return;
      insert(field, doc, String(text));
    }, unreadable);
  }

  function selectAll(field, doc) {
    field.focus({ preventScroll: true });
    if (isFormField(field)) {
      field.select();
      return;
    }
    const range = doc.createRange();
    range.selectNodeContents(field);
    const sel = doc.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  }

  function announce(message) {
    const doc = root.document;
    let live = doc.getElementById("context-menu-live");
    if (!live) {
      live = doc.createElement("div");
      live.id = "context-menu-live";
      live.className = "context-menu-live";
      live.setAttribute("role", "status");
      live.setAttribute("aria-live", "polite");
      doc.body.appendChild(live);
    }
    live.textContent = message;
  }

  // Drawing.

  function iconTable() {
    const table = root.ShellIcons || root.Icons;
    return table && table.ICONS ? table.ICONS : {};
  }

  function span(doc, className, text) {
    const s = doc.createElement("span");
    s.className = className;
    if (text) s.textContent = text;
    return s;
  }

  function itemElement(item, doc) {
    const button = doc.createElement("button");
    button.type = "button";
    button.tabIndex = -1;
    button.className = "context-menu-item" + (item.danger ? " danger" : "");
    if (typeof item.checked === "boolean") {
      button.setAttribute("role", "menuitemcheckbox");
      button.setAttribute("aria-checked", item.checked ? "true" : "false");
    } else {
      button.setAttribute("role", "menuitem");
    }
    const sub = Array.isArray(item.submenu);
    if (sub) {
      button.setAttribute("aria-haspopup", "menu");
      button.setAttribute("aria-expanded", "false");
    }
    if (isDisabled(item)) {
      button.setAttribute("aria-disabled", "true");
      if (typeof item.disabled === "string") {
        button.title = item.disabled;
        button.setAttribute("aria-description", item.disabled);
      }
    }
    const icon = span(doc, "context-menu-icon");
    icon.setAttribute("aria-hidden", "true");
    if (item.swatch) {
      const dot = span(doc, "context-menu-swatch");
      dot.style.background = String(item.swatch);
      icon.appendChild(dot);
    } else {
      const name = item.checked === true ? "check" : item.icon;
      const table = iconTable();
      // Markup only ever comes from the page's own table.
      if (typeof name === "string" && Object.prototype.hasOwnProperty.call(table, name)) icon.innerHTML = table[name];
    }
    button.appendChild(icon);
    button.appendChild(span(doc, "context-menu-label", item.label === undefined ? "" : String(item.label)));
    if (sub) button.appendChild(span(doc, "context-menu-arrow", "\u203a"));
    else button.appendChild(span(doc, "context-menu-shortcut", item.shortcut ? shortcut(item.shortcut) : item.swatch && item.checked === true ? "\u2713" : ""));
    if (item.shortcut && !sub) button.setAttribute("aria-keyshortcuts", keyShortcuts(item.shortcut));
    return button;
  }

  function build(items, depth, label, doc) {
    const entries = [];
    for (const item of items || []) {
      if (!item) continue;
      if (item.separator === true) {
        if (entries.length === 0 || entries[entries.length - 1].separator) continue;
        const rule = doc.createElement("div");
        rule.className = "context-menu-separator";
        rule.setAttribute("role", "separator");
        entries.push({ separator: true, element: rule });
        continue;
      }
      entries.push({ item, element: itemElement(item, doc) });
    }
    while (entries.length > 0 && entries[entries.length - 1].separator) entries.pop();
    if (entries.length === 0) return null;
    const menu = doc.createElement("div");
    menu.className = "context-menu";
    menu.setAttribute("role", "menu");
    if (label) menu.setAttribute("aria-label", String(label));
    menu.dataset.depth = String(depth);
    for (const e of entries) menu.appendChild(e.element);
    menus.set(menu, { entries, current: -1, depth, opener: null });
    return menu;
  }

  function viewport() {
    const doc = root.document;
    const el = doc.documentElement;
    return { w: el.clientWidth || root.innerWidth, h: el.clientHeight || root.innerHeight };
  }

  function position(menu, x, y, beside) {
    const box = menu.getBoundingClientRect();
    const view = viewport();
    const at = place(x, y, box.width, box.height, view.w, view.h, beside);
    menu.style.left = at.left + "px";
    menu.style.top = at.top + "px";
  }

  function focusEntry(menu, i) {
    const d = menus.get(menu);
    if (!d || i < 0 || i >= d.entries.length) return;
    d.entries[i].element.focus();
  }

  // Closes the menus at `depth` and deeper.
  function truncate(depth) {
    while (tree && tree.stack.length > depth) {
      const menu = tree.stack.pop();
      const d = menus.get(menu);
      if (d && d.opener) d.opener.setAttribute("aria-expanded", "false");
      menu.remove();
    }
  }

  function openSub(menu, i, focusFirst) {
    const d = menus.get(menu);
    const entry = d.entries[i];
    if (!tree || !entry || entry.separator || !Array.isArray(entry.item.submenu) || isDisabled(entry.item)) return;
    const open = tree.stack[d.depth + 1];
    if (open && menus.get(open).opener === entry.element) {
      if (focusFirst) focusEntry(open, firstUsable(menus.get(open).entries));
      return;
    }
    truncate(d.depth + 1);
    const doc = root.document;
    const sub = build(entry.item.submenu, d.depth + 1, entry.item.label, doc);
    if (!sub) return;
    menus.get(sub).opener = entry.element;
    doc.body.appendChild(sub);
    wire(sub);
    position(sub, 0, 0, entry.element.getBoundingClientRect());
    entry.element.setAttribute("aria-expanded", "true");
    tree.stack.push(sub);
    if (focusFirst) focusEntry(sub, firstUsable(menus.get(sub).entries));
  }

  function leave(menu) {
    const d = menus.get(menu);
    const opener = d.opener;
    truncate(d.depth);
    if (opener) opener.focus();
  }

  function choose(menu, i) {
    const d = menus.get(menu);
    const entry = d.entries[i];
    if (!entry || entry.separator || isDisabled(entry.item)) return;
    if (Array.isArray(entry.item.submenu)) {
      openSub(menu, i, true);
      return;
    }
    close(true);
    if (typeof entry.item.action === "function") entry.item.action();
  }

  function typeAhead(menu, ch) {
    const d = menus.get(menu);
    const n = d.entries.length;
    const wanted = ch.toLowerCase();
    for (let k = 1; k <= n; k++) {
      const i = (((d.current + k) % n) + n) % n;
      const entry = d.entries[i];
      if (entry.separator) continue;
      if (String(entry.item.label || "").toLowerCase().startsWith(wanted)) {
        focusEntry(menu, i);
        return;
      }
    }
  }

  function onKey(menu, e) {
    const d = menus.get(menu);
    const n = d.entries.length;
    const key = e.key;
    if (key === "ArrowDown") focusEntry(menu, step(d.entries, d.current < 0 ? n - 1 : d.current, 1));
    else if (key === "ArrowUp") focusEntry(menu, step(d.entries, d.current < 0 ? 0 : d.current, -1));
    else if (key === "Home") focusEntry(menu, step(d.entries, n - 1, 1));
    else if (key === "End") focusEntry(menu, step(d.entries, 0, -1));
    else if (key === "Enter" || key === " " || key === "Spacebar") choose(menu, d.current);
    else if (key === "ArrowRight") openSub(menu, d.current, true);
    else if (key === "ArrowLeft") {
      if (d.depth > 0) leave(menu);
    } else if (key === "Escape" || key === "Esc") {
      if (d.depth > 0) leave(menu);
      else close(true);
    } else if (key === "Tab" || e.keyCode === 9) close(true);
    else if (typeof key === "string" && [...key].length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) typeAhead(menu, key);
    else return;
    e.preventDefault();
    e.stopPropagation();
  }

  function wire(menu) {
    const d = menus.get(menu);
    menu.addEventListener("keydown", (e) => onKey(menu, e));
    d.entries.forEach((entry, i) => {
      if (entry.separator) return;
      const el = entry.element;
      el.addEventListener("focus", () => {
        d.current = i;
      });
      el.addEventListener("click", (e) => {
        e.preventDefault();
        choose(menu, i);
      });
      el.addEventListener("pointerenter", () => {
        el.focus();
        if (Array.isArray(entry.item.submenu) && !isDisabled(entry.item)) openSub(menu, i, false);
        else truncate(d.depth + 1);
      });
    });
  }

  function inMenus(target) {
    return !!tree && tree.stack.some((m) => target instanceof root.Node && m.contains(target));
  }

  function open(items, options) {
    const o = options || {};
    const doc = root.document;
    close(false);
    const menu = build(items, 0, o.label, doc);
    if (!menu) return null;
    doc.body.appendChild(menu);
    const returnFocus = o.returnFocus !== undefined ? o.returnFocus : doc.activeElement;
    const onPress = (e) => {
      if (!inMenus(e.target)) close(false);
    };
    // Only a scroll that moves what the menu was opened on leaves it
    // adrift: the reader going back to its top as a row is chosen does not.
    const onScroll = (e) => {
      if (!tree || tree.touch || inMenus(e.target)) return;
      if (o.target && e.target instanceof root.Node && !e.target.contains(o.target)) return;
      close(false);
    };
    const onResize = () => {
      if (tree && tree.touch && viewport().w === tree.width) return;
      close(false);
    };
    const onBlur = () => {
      if (tree && !tree.touch) close(false);
    };
    doc.addEventListener("pointerdown", onPress, true);
    doc.addEventListener("scroll", onScroll, true);
    root.addEventListener("resize", onResize);
    root.addEventListener("blur", onBlur);
    const stop = () => {
      doc.removeEventListener("pointerdown", onPress, true);
      doc.removeEventListener("scroll", onScroll, true);
      root.removeEventListener("resize", onResize);
      root.removeEventListener("blur", onBlur);
    };
    tree = { stack: [menu], returnFocus, touch: !!o.touch, width: viewport().w, stop };
    wire(menu);
    position(menu, Number(o.x) || 0, Number(o.y) || 0, null);
    focusEntry(menu, firstUsable(menus.get(menu).entries));
    return menu;
  }

  function close(restore) {
    if (!tree) return;
    const t = tree;
    truncate(0);
    tree = null;
    t.stop();
    const el = t.returnFocus;
    if (restore && el && el.isConnected && typeof el.focus === "function") el.focus({ preventScroll: true });
  }

  function isOpen() {
    return tree !== null;
  }

  function install(options) {
    const o = options || {};
    const doc = o.doc || root.document;

    const toWindow = (x, y) => {
      if (!o.frame) return { x, y };
      const box = o.frame.getBoundingClientRect();
      const sx = o.frame.clientWidth ? box.width / o.frame.clientWidth : 1;
      const sy = o.frame.clientHeight ? box.height / o.frame.clientHeight : 1;
      return { x: box.left + x * sx, y: box.top + y * sy };
    };

    const offer = (event, target, x, y, touch) => {
      const number = ++offers;
      let answer = null;
      let refused = false;
      try {
        answer = typeof o.provide === "function" ? o.provide(event, target) : null;
      } catch {
        refused = true;
      }
      const field = editableFrom(target);
      const fallback = field ? textItems(field, doc) : null;
      const sel = doc.getSelection ? doc.getSelection() : null;
      const range = sel && sel.rangeCount > 0 ? sel.getRangeAt(0).cloneRange() : null;
      const focused = doc.activeElement;
      const at = toWindow(x, y);
      const show = (items) => {
        if (number !== offers) return;
        remembered = range;
        const list = Array.isArray(items) && items.length > 0 ? items : fallback;
        if (list) open(list, { x: at.x, y: at.y, label: o.label, returnFocus: focused, touch, target: o.frame || target });
      };
      if (refused) show(null);
      else if (answer && typeof answer.then === "function") answer.then(show, () => show(null));
      else show(answer);
    };

    const onContext = (e) => {
      if (e.defaultPrevented) return;
      e.preventDefault();
      const touch = e.pointerType === "touch" || !!(e.sourceCapabilities && e.sourceCapabilities.firesTouchEvents);
      offer(e, e.target, e.clientX, e.clientY, touch);
    };
    // A widget that keeps the focus and names its current item (a listbox
    // and its chosen option) offers that item's menu, at the item, held
    // inside the widget's box when the item is scrolled out of sight.
    const currentItem = (focused) => {
      const id = focused.getAttribute("aria-activedescendant");
      const item = id ? doc.getElementById(id) : null;
      return item && item !== focused && focused.contains(item) ? item : null;
    };
    const onKeyDown = (e) => {
      if (!((e.key === "F10" && e.shiftKey) || e.key === "ContextMenu")) return;
      const active = doc.activeElement;
      const focused = active && active !== doc.documentElement ? active : doc.body;
      if (inMenus(focused)) return;
      e.preventDefault();
      const item = currentItem(focused);
      const target = item || focused;
      const box = target.getBoundingClientRect();
      let x = box.left + Math.min(24, box.width / 2);
      let y = box.top + Math.min(box.height, 24);
      if (item) {
        const outer = focused.getBoundingClientRect();
        x = Math.max(outer.left, Math.min(x, outer.right));
        y = Math.max(outer.top, Math.min(y, outer.bottom));
      }
      offer(e, target, x, y, false);
    };
    doc.addEventListener("contextmenu", onContext);
    doc.addEventListener("keydown", onKeyDown);
    return () => {
      doc.removeEventListener("contextmenu", onContext);
      doc.removeEventListener("keydown", onKeyDown);
    };
  }

  root.ContextMenu = Object.freeze({
    install,
    open,
    close,
    isOpen,
    place,
    step,
    firstUsable,
    shortcut,
    textItems,
    textState,
    editableFrom,
  });
})(typeof window !== "undefined" ? window : globalThis);
