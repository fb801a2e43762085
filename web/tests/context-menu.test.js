// The right-click menu's pure rules and the registry menus, in node.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { loadScripts, loadDom, plain } = require("./support/scripts");

const { ContextMenu: M, RegistryMenu } = loadScripts(["shell/context-menu.js", "shell/registry-menu.js"]);

test("placement keeps the menu inside the window and flips it at the edges", () => {
  const at = (x, y, w = 220, h = 300, beside) => plain(M.place(x, y, w, h, 1280, 800, beside));
  assert.deepEqual(at(100, 120), { left: 100, top: 120 });
  assert.equal(at(1200, 100).left, 980);
  assert.equal(at(100, 700).top, 400);
  assert.deepEqual(at(2, 2), { left: 4, top: 4 });
  assert.deepEqual(at(1270, 790), { left: 1050, top: 490 });
  assert.equal(at(300, 400, 220, 2000).top, 4);
  assert.deepEqual(at(0, 0, 200, 150, { left: 400, right: 620, top: 200 }), { left: 618, top: 196 });
  assert.equal(at(0, 0, 200, 150, { left: 1000, right: 1220, top: 200 }).left, 802);
  assert.deepEqual(at(100.4, 120.6), { left: 100, top: 121 });
});

test("stepping passes over separators and wraps; the first focus skips disabled items", () => {
  const items = [{ label: "a" }, { separator: true }, { label: "b" }, { label: "c" }];
  assert.deepEqual(
    [M.step(items, 0, 1), M.step(items, 3, 1), M.step(items, 0, -1), M.step(items, 2, -1)],
    [2, 0, 3, 0],
  );
  assert.equal(M.step([{ separator: true }, { separator: true }], 0, 1), -1);
  assert.equal(M.step([], 0, 1), -1);
  const off = (why) => ({ label: why, disabled: why });
  assert.equal(M.firstUsable([{ separator: true }, off("Select some text."), { label: "Paste", disabled: false }]), 2);
  assert.equal(M.firstUsable([{ separator: true }, off("x"), off("y")]), 1);
  assert.equal(M.firstUsable([]), -1);
});

test("shortcuts read as the keyboard in front of the user", () => {
  const cases = [
    ["Mod+C", false, "Ctrl+C"],
    ["Mod+C", true, "\u2318C"],
    ["Shift+Delete", true, "\u21e7\u232b"],
    ["Mod+Shift+Delete", true, "\u2318\u21e7\u232b"],
    ["Mod+Shift+Delete", false, "Ctrl+Shift+Delete"],
    ["Alt+Ctrl+K", true, "\u2325\u2303K"],
    ["", false, ""],
  ];
  for (const [keys, mac, read] of cases) assert.equal(M.shortcut(keys, mac), read, keys);
});

test("text fields and the state the text menu is built from", () => {
  const html =
    '<input id="t" value="hello"><input id="s" type="SEARCH"><input id="r" readonly value="hello">' +
    '<input id="p" type="password" value="pw"><input id="d" disabled value="x"><input id="c" type="checkbox">' +
    '<button id="b">b</button><textarea id="a">text</textarea><input id="n" type="number" value="4">' +
    '<div id="e" contenteditable="true"><p id="ep">one <b id="eb">two</b></p><span id="off" contenteditable="false">x</span>' +
    '<input id="ec" type="checkbox"></div>';
  const w = loadDom(["shell/context-menu.js"], { html });
  const C = w.ContextMenu;
  const $ = (id) => w.document.getElementById(id);
  const field = (id) => (C.editableFrom($(id)) ? C.editableFrom($(id)).id : null);
  assert.deepEqual(
    ["t", "s", "r", "p", "d", "c", "b", "a", "n", "e", "ep", "eb", "off", "ec"].map(field),
    ["t", "s", "r", "p", "d", null, null, "a", "n", "e", "e", "e", null, null],
  );
  assert.equal(C.editableFrom($("eb").firstChild).id, "e", "a text node stands for its parent");

  const sentences = (id) => plain(C.textItems($(id), w.document).filter((i) => !i.separator).map((i) => [i.label, i.disabled, i.shortcut]));
  $("t").setSelectionRange(0, 5);
  assert.deepEqual(sentences("t"), [["Cut", false, "Mod+X"], ["Copy", false, "Mod+C"], ["Paste", false, "Mod+V"], ["Select All", false, "Mod+A"]]);
  $("t").setSelectionRange(2, 2);
  assert.deepEqual(sentences("t").map((s) => s[1]), ["Select some text to cut it.", "Select some text to copy it.", false, false]);
  $("r").setSelectionRange(0, 3);
  assert.deepEqual(sentences("r").map((s) => s[1]), ["This field cannot be edited.", false, "This field cannot be edited.", false]);
  $("p").setSelectionRange(0, 2);
  assert.deepEqual(sentences("p").map((s) => s[1]), ["A password is not copied out of its field.", "A password is not copied out of its field.", false, false]);
  assert.deepEqual(sentences("d").map((s) => typeof s[1]), ["string", "string", "string", "boolean"]);
  assert.deepEqual(plain(C.textState($("n"), w.document)), { writable: true, selected: false, password: false });

  const sel = w.document.getSelection();
  const range = w.document.createRange();
  range.selectNodeContents($("eb"));
  sel.removeAllRanges();
  sel.addRange(range);
  assert.deepEqual(plain(C.textState($("e"), w.document)), { writable: true, selected: true, password: false });
  range.collapse(true);
  sel.removeAllRanges();
  sel.addRange(range);
  assert.deepEqual(plain(C.textState($("e"), w.document)), { writable: true, selected: false, password: false });
});

test("registry menus: contexts, all, blocked and active, overrides, groups, sections and items", () => {
  const registry = [
    { id: "bold", label: "Bold", icon: "bold", contexts: ["text", "table"], phone: true },
    { id: "bullets", label: "Bulleted list", icon: "bullets", contexts: ["text"] },
    { id: "row-above", label: "Row above", icon: "rowAbove", contexts: ["table"] },
    { id: "paste", label: "Paste", icon: "paste", contexts: ["any"] },
    { id: "chart", label: "Chart", icon: "chart", contexts: ["text"], phone: false },
  ];
  const ran = [];
  const act = { run: (id) => ran.push(id), blocked: (id) => (id === "row-above" ? "No table here." : false), active: (id) => id === "bold" };
  const build = (context, spec, extra = {}) => RegistryMenu.build({ registry, context, spec, act, ...extra });
  const labels = (items) => [...items].map((i) => (i.separator ? "-" : i.label + (i.submenu ? "(" + labels(i.submenu).join(",") + ")" : "")));
  const section = [["bold", "bullets", "row-above", "paste"]];
  assert.deepEqual(labels(build("text", section)), ["Bold", "Bulleted list", "Paste"]);
  const table = build("table", section);
  assert.deepEqual(labels(table), ["Bold", "Row above", "Paste"]);
  assert.deepEqual(labels(build("text", [["chart"]])), []);
  assert.deepEqual(labels(build("text", [["chart"]], { all: true })), ["Chart"]);

  assert.deepEqual([table[0].icon, table[0].checked, table[0].disabled], ["bold", true, false]);
  assert.deepEqual([table[1].disabled, "checked" in table[1]], ["No table here.", false]);
  table[0].action();
  assert.deepEqual(ran, ["bold"]);

  const [strong] = build("text", [[{ command: "bold", label: "Strong", shortcut: "Mod+B", danger: true }]]);
  assert.deepEqual([strong.label, strong.shortcut, strong.danger, strong.icon, "command" in strong], ["Strong", "Mod+B", true, "bold", false]);

  assert.deepEqual(labels(build("text", [[{ group: "Font", icon: "font", commands: ["bold", "row-above"] }]])), ["Font(Bold)"]);
  assert.deepEqual(labels(build("text", [[{ group: "Table", icon: "table", commands: ["row-above"] }]])), []);

  const spread = [["paste"], ["row-above"], [null, false], ["bold"]];
  assert.deepEqual(labels(build("text", spread)), ["Paste", "-", "Bold"]);
  assert.deepEqual(labels(build("table", spread)), ["Paste", "-", "Row above", "-", "Bold"]);
  const own = { label: "Mine", action: () => {} };
  assert.equal(build("text", [[{ item: own }]])[0], own);

  // Without blocked and active every usable item is enabled and unchecked.
  const bare = RegistryMenu.build({ registry, context: "text", spec: section, act: { run: () => {} } });
  assert.deepEqual([...bare].map((i) => [i.disabled, "checked" in i]), [[false, false], [false, false], [false, false]]);
  // Two commands with one id: the later one counts.
  assert.deepEqual(labels(RegistryMenu.build({ registry: [...registry, { id: "paste", label: "Paste here", contexts: ["any"] }], context: "text", spec: [["paste"]] })), ["Paste here"]);
});
