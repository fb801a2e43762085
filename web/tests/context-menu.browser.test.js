// The right-click menu in Chromium: drawing, keys and focus, the pointer,
// slow and refused providers, touch, and the text menu of a field.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { serveWeb } = require("./support/server");
const { pageSuite } = require("./support/page-suite");

// The provider answers what `window.answer` says: items, a promise the
// test settles through `window.pending`, or a refusal.
const FIXTURE = `
window.ShellIcons = { ICONS: { star: '<svg class="star-svg"></svg>', check: '<svg class="check-svg"></svg>' } };
window.ran = [];
window.pending = [];
window.remove = ContextMenu.install({
  label: "Fixture",
  provide: (event, target) => {
    const mode = window.answer;
    if (mode === "slow") return new Promise((resolve, reject) => window.pending.push({ target: target.id, resolve, reject }));
    if (mode === "refuse") return Promise.reject(new Error("no"));
    if (mode === "throw") throw new Error("no");
    if (!target.closest || !target.closest("#target")) return null;
    return window.items();
  },
});
window.items = () => [
  { separator: true },
  { label: "Alpha", icon: "star", shortcut: "Mod+C", action: () => window.ran.push("Alpha") },
  { separator: true },
  { separator: true },
  { label: "Bravo", submenu: [{ label: "Sub one", action: () => window.ran.push("Sub one") }, { label: "Sub two", checked: true }] },
  { label: "Charlie", disabled: "Charlie is resting.", action: () => window.ran.push("Charlie") },
  { label: "Delta", danger: true, checked: false, action: () => window.ran.push("Delta") },
  { label: "Echo", swatch: "#e0457b", checked: true },
  { label: "Nameless", icon: "missing" },
  { separator: true },
];
document.getElementById("stop").addEventListener("contextmenu", (e) => e.preventDefault());
`;
const PAGE =
  '<!doctype html><html><head><link rel="stylesheet" href="shell/theme.css"><link rel="stylesheet" href="shell/context-menu.css"></head><body style="margin:0">' +
  '<button id="target" style="position:absolute;left:300px;top:300px;width:120px;height:30px">target</button>' +
  '<div id="plain" style="position:absolute;left:600px;top:300px;width:80px;height:30px">plain</div>' +
  '<div id="stop" style="position:absolute;left:700px;top:300px;width:80px;height:30px">stop</div>' +
  '<input id="field" value="hello" style="position:absolute;left:100px;top:50px;width:300px;height:40px;box-sizing:border-box;margin:0">' +
  '<input id="ro" readonly value="read only" style="position:absolute;left:100px;top:120px">' +
  '<input id="box" type="checkbox" style="position:absolute;left:100px;top:170px">' +
  '<script src="shell/context-menu.js"></script><script src="fixture.js"></script></body></html>';

const { bench, web } = pageSuite(() => serveWeb({ pages: { "/menu.html": PAGE, "/fixture.js": FIXTURE } }));

async function openFixture(t, options = {}) {
  const session = await bench.open(t, { url: web.url + "/menu.html", shell: false, viewport: { width: 1280, height: 800 }, ...options });
  await session.page.waitForFunction(() => window.remove);
  return session;
}

const menuState = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll(".context-menu")].map((m) => ({
      depth: m.dataset.depth,
      label: m.getAttribute("aria-label"),
      entries: [...m.children].map((c) => (c.classList.contains("context-menu-separator") ? "-" : c.querySelector(".context-menu-label").textContent)),
      focus: m.contains(document.activeElement) ? document.activeElement.querySelector(".context-menu-label").textContent : null,
      box: [Math.round(m.getBoundingClientRect().left), Math.round(m.getBoundingClientRect().top)],
    })),
  );
const focused = (page) => page.evaluate(() => (document.activeElement.querySelector(".context-menu-label") || document.activeElement).textContent || document.activeElement.id);

test("drawing: separators trimmed, roles, sentences, icons, shortcuts and swatches", async (t) => {
  const { page } = await openFixture(t);
  await page.mouse.click(310, 310, { button: "right" });
  const [menu] = await menuState(page);
  assert.deepEqual(menu.entries, ["Alpha", "-", "Bravo", "Charlie", "Delta", "Echo", "Nameless"]);
  assert.deepEqual([menu.depth, menu.label, menu.focus, menu.box], ["0", "Fixture", "Alpha", [310, 310]]);
  const drawn = await page.evaluate(() =>
    [...document.querySelectorAll(".context-menu-item")].map((b) => ({
      role: b.getAttribute("role"),
      cls: b.className,
      checked: b.getAttribute("aria-checked"),
      disabled: [b.getAttribute("aria-disabled"), b.title, b.getAttribute("aria-description")],
      popup: [b.getAttribute("aria-haspopup"), b.getAttribute("aria-expanded")],
      icon: b.querySelector(".context-menu-icon").innerHTML,
      right: [b.lastElementChild.className, b.lastElementChild.textContent],
      keys: b.getAttribute("aria-keyshortcuts"),
      tab: b.tabIndex,
    })),
  );
  assert.deepEqual(drawn[0], {
    role: "menuitem", cls: "context-menu-item", checked: null, disabled: [null, "", null], popup: [null, null],
    icon: '<svg class="star-svg"></svg>', right: ["context-menu-shortcut", "Ctrl+C"], keys: "Control+C", tab: -1,
  });
  assert.deepEqual([drawn[1].popup, drawn[1].right], [["menu", "false"], ["context-menu-arrow", "\u203a"]]);
  assert.deepEqual(drawn[2].disabled, ["true", "Charlie is resting.", "Charlie is resting."]);
  assert.deepEqual([drawn[3].role, drawn[3].cls, drawn[3].checked], ["menuitemcheckbox", "context-menu-item danger", "false"]);
  assert.match(drawn[4].icon, /context-menu-swatch/);
  assert.deepEqual([drawn[4].checked, drawn[4].right[1]], ["true", "\u2713"]);
  assert.equal(drawn[5].icon, "");
  // The colours come from the suite's tokens.
  const colours = await page.evaluate(() => {
    const probe = document.createElement("div");
    probe.style.color = "var(--pw-ui-danger)";
    probe.style.background = "var(--pw-ui-surface)";
    document.body.appendChild(probe);
    const want = [getComputedStyle(probe).color, getComputedStyle(probe).backgroundColor];
    return [want, [getComputedStyle(document.querySelector(".context-menu-item.danger")).color, getComputedStyle(document.querySelector(".context-menu")).backgroundColor]];
  });
  assert.deepEqual(colours[1], colours[0]);
  assert.equal(await page.evaluate(() => ContextMenu.open([{ separator: true }, { separator: true }])), null);
  assert.equal(await page.evaluate(() => ContextMenu.isOpen()), false);
});

test("keys: moving, type-ahead, submenus, choosing, Escape and Tab give the focus back", async (t) => {
  const { page } = await openFixture(t);
  await page.focus("#field");
  const openMenu = async () => {
    await page.evaluate(() => ContextMenu.open(window.items(), { x: 50, y: 50, label: "Keys" }));
    assert.equal(await focused(page), "Alpha");
  };
  await openMenu();
  const walk = [
    ["ArrowDown", "Bravo"], ["ArrowDown", "Charlie"], ["ArrowDown", "Delta"], ["End", "Nameless"], ["ArrowDown", "Alpha"],
    ["ArrowUp", "Nameless"], ["Home", "Alpha"], ["c", "Charlie"], ["e", "Echo"], ["a", "Alpha"], ["N", "Nameless"], ["z", "Nameless"],
  ];
  for (const [key, label] of walk) {
    await page.keyboard.press(key);
    assert.equal(await focused(page), label, key);
  }
  // Choosing a disabled item does nothing.
  await page.keyboard.press("c");
  await page.keyboard.press("Enter");
  assert.deepEqual([await focused(page), await page.evaluate(() => window.ran)], ["Charlie", []]);

  await page.keyboard.press("b");
  await page.keyboard.press("ArrowRight");
  let menus = await menuState(page);
  assert.deepEqual(menus.map((m) => [m.depth, m.label, m.focus]), [["0", "Keys", null], ["1", "Bravo", "Sub one"]]);
  assert.equal(await page.getAttribute(".context-menu-item[aria-haspopup]", "aria-expanded"), "true");
  // The submenu opens beside its item.
  const bravo = await page.locator(".context-menu-item[aria-haspopup]").boundingBox();
  assert.deepEqual(menus[1].box, [Math.round(bravo.x + bravo.width - 2), Math.round(bravo.y - 4)]);
  await page.keyboard.press("ArrowLeft");
  assert.deepEqual([(await menuState(page)).length, await focused(page)], [1, "Bravo"]);
  assert.equal(await page.getAttribute(".context-menu-item[aria-haspopup]", "aria-expanded"), "false");
  await page.keyboard.press("ArrowLeft");
  assert.deepEqual([(await menuState(page)).length, await focused(page)], [1, "Bravo"]);
  await page.keyboard.press("Enter");
  await page.keyboard.press("Escape");
  assert.deepEqual([(await menuState(page)).length, await focused(page)], [1, "Bravo"]);
  await page.keyboard.press("Escape");
  assert.deepEqual([await page.evaluate(() => ContextMenu.isOpen()), await page.evaluate(() => document.activeElement.id)], [false, "field"]);

  await openMenu();
  await page.keyboard.press("Tab");
  assert.deepEqual([await page.evaluate(() => ContextMenu.isOpen()), await page.evaluate(() => document.activeElement.id)], [false, "field"]);
  await openMenu();
  await page.keyboard.press("d");
  await page.keyboard.press(" ");
  assert.deepEqual([await page.evaluate(() => [ContextMenu.isOpen(), window.ran]), await page.evaluate(() => document.activeElement.id)], [[false, ["Delta"]], "field"]);
  // The submenu's own item runs its action and closes everything.
  await openMenu();
  await page.keyboard.press("b");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Enter");
  assert.deepEqual(await page.evaluate(() => [ContextMenu.isOpen(), window.ran, document.querySelectorAll(".context-menu").length]), [false, ["Delta", "Sub one"], 0]);
});

test("the pointer: hovering opens submenus, a click chooses, a press outside closes", async (t) => {
  const { page } = await openFixture(t);
  await page.click("#target", { button: "right" });
  await page.hover(".context-menu-item[aria-haspopup]");
  const menus = await menuState(page);
  assert.deepEqual(menus.map((m) => [m.depth, m.focus]), [["0", "Bravo"], ["1", null]]);
  await page.hover(".context-menu-item >> text=Delta");
  assert.equal((await menuState(page)).length, 1);
  await page.click(".context-menu-item >> text=Alpha");
  assert.deepEqual(await page.evaluate(() => [ContextMenu.isOpen(), window.ran]), [false, ["Alpha"]]);
  await page.click("#target", { button: "right" });
  await page.mouse.click(900, 700);
  assert.equal(await page.evaluate(() => ContextMenu.isOpen()), false);
  // A scroll elsewhere closes it too.
  await page.evaluate(() => {
    ContextMenu.open(window.items(), { x: 10, y: 10 });
    document.dispatchEvent(new Event("scroll"));
  });
  assert.equal(await page.evaluate(() => ContextMenu.isOpen()), false);
});

test("offers: Shift+F10 at the field, slow and refused providers, prevented right-clicks", async (t) => {
  const { page } = await openFixture(t);
  await page.focus("#field");
  await page.keyboard.press("Shift+F10");
  let [menu] = await menuState(page);
  assert.deepEqual([menu.box, menu.entries], [[124, 74], ["Cut", "Copy", "Paste", "-", "Select All"]]);
  await page.keyboard.press("Escape");

  // The menu key opens it for the focused element too.
  await page.focus("#target");
  await page.keyboard.press("ContextMenu");
  [menu] = await menuState(page);
  assert.equal(menu.entries[0], "Alpha");
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => document.activeElement.id), "target");

  // Two quick right-clicks: only the later answer is drawn.
  await page.evaluate(() => (window.answer = "slow"));
  await page.click("#target", { button: "right" });
  await page.click("#plain", { button: "right" });
  await page.evaluate(() => {
    window.pending[1].resolve([{ label: "Second" }]);
    window.pending[0].resolve([{ label: "First" }]);
  });
  await page.waitForFunction(() => ContextMenu.isOpen());
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.deepEqual((await menuState(page)).map((m) => m.entries), [["Second"]]);
  await page.keyboard.press("Escape");

  // A refusal: the text menu in a field, nothing elsewhere.
  for (const mode of ["refuse", "throw"]) {
    await page.evaluate((mode) => (window.answer = mode), mode);
    await page.click("#field", { button: "right" });
    await page.waitForFunction(() => ContextMenu.isOpen());
    assert.deepEqual((await menuState(page))[0].entries, ["Cut", "Copy", "Paste", "-", "Select All"], mode);
    await page.keyboard.press("Escape");
    await page.click("#target", { button: "right" });
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal(await page.evaluate(() => ContextMenu.isOpen()), false, mode);
  }
  await page.evaluate(() => (window.answer = null));
  await page.click("#box", { button: "right" });
  await page.click("#stop", { button: "right" });
  assert.equal(await page.evaluate(() => ContextMenu.isOpen()), false);
  // The engine's own menu stays away: the right-click's default was prevented.
  const prevented = await page.evaluate(() => {
    const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 5, clientY: 5 });
    document.getElementById("plain").dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(prevented, true);
});

test("touch: a height change and a blur keep the menu; a width change or a press outside close it", async (t) => {
  const { page } = await openFixture(t);
  const openTouch = () => page.evaluate(() => ContextMenu.open(window.items(), { x: 40, y: 40, touch: true }) !== null);
  assert.equal(await openTouch(), true);
  await page.setViewportSize({ width: 1280, height: 500 });
  await page.evaluate(() => window.dispatchEvent(new Event("blur")));
  await page.evaluate(() => document.dispatchEvent(new Event("scroll")));
  assert.equal(await page.evaluate(() => ContextMenu.isOpen()), true);
  await page.setViewportSize({ width: 1000, height: 500 });
  await page.waitForFunction(() => !ContextMenu.isOpen());
  assert.equal(await openTouch(), true);
  await page.mouse.click(900, 450);
  assert.equal(await page.evaluate(() => ContextMenu.isOpen()), false);
  // Without touch a blur closes it.
  await page.evaluate(() => {
    ContextMenu.open(window.items(), { x: 40, y: 40 });
    window.dispatchEvent(new Event("blur"));
  });
  assert.equal(await page.evaluate(() => ContextMenu.isOpen()), false);
});

test("the text menu: the selection decides, Paste takes the focus, read-only fields copy", async (t) => {
  const { page } = await openFixture(t);
  // Pressed on the selected word, as a user does to keep the selection.
  const textMenu = async (selector) => {
    await page.click(selector, { button: "right", position: { x: 12, y: 12 } });
    const items = await page.evaluate(() =>
      [...document.querySelectorAll(".context-menu-item")].map((b) => [b.querySelector(".context-menu-label").textContent, b.getAttribute("aria-disabled") ? b.title : ""]),
    );
    const focus = await focused(page);
    await page.keyboard.press("Escape");
    return { items, focus };
  };
  await page.evaluate(() => {
    document.getElementById("field").focus();
    document.getElementById("field").setSelectionRange(0, 5);
  });
  let seen = await textMenu("#field");
  assert.deepEqual(seen, { items: [["Cut", ""], ["Copy", ""], ["Paste", ""], ["Select All", ""]], focus: "Cut" });
  await page.evaluate(() => document.getElementById("field").setSelectionRange(5, 5));
  seen = await textMenu("#field");
  assert.deepEqual(seen, { items: [["Cut", "Select some text to cut it."], ["Copy", "Select some text to copy it."], ["Paste", ""], ["Select All", ""]], focus: "Paste" });
  await page.evaluate(() => {
    document.getElementById("ro").focus();
    document.getElementById("ro").setSelectionRange(0, 4);
  });
  seen = await textMenu("#ro");
  assert.deepEqual(seen.items, [["Cut", "This field cannot be edited."], ["Copy", ""], ["Paste", "This field cannot be edited."], ["Select All", ""]]);

  // Select All, then paste through a clipboard that reads.
  await page.evaluate(() => {
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { readText: () => Promise.resolve("pasted"), writeText: () => Promise.resolve() } });
    window.inputs = [];
    document.getElementById("field").addEventListener("input", (e) => window.inputs.push([e.inputType, e.data, e.bubbles]));
  });
  await page.click("#field", { button: "right" });
  await page.click(".context-menu-item >> text=Select All");
  assert.deepEqual(await page.evaluate(() => [document.activeElement.id, document.getElementById("field").selectionStart, document.getElementById("field").selectionEnd]), ["field", 0, 5]);
  await page.click("#field", { button: "right" });
  await page.click(".context-menu-item >> text=Paste");
  await page.waitForFunction(() => document.getElementById("field").value === "pasted");
  assert.deepEqual(await page.evaluate(() => window.inputs), [["insertFromPaste", "pasted", true]]);

  // A clipboard that refuses: the live region says how to paste instead.
  await page.evaluate(() => Object.defineProperty(navigator, "clipboard", { configurable: true, value: { readText: () => Promise.reject(new Error("denied")) } }));
  await page.click("#field", { button: "right" });
  await page.click(".context-menu-item >> text=Paste");
  await page.waitForFunction(() => document.getElementById("context-menu-live"));
  assert.deepEqual(
    await page.evaluate(() => {
      const live = document.getElementById("context-menu-live");
      return [live.className, live.getAttribute("role"), live.getAttribute("aria-live"), live.textContent];
    }),
    ["context-menu-live", "status", "polite", "This window cannot read the clipboard. Paste with Ctrl+V."],
  );
});

test("an empty read hands the paste to the engine's own command, which fires the one input", async (t) => {
  const { page } = await openFixture(t);
  // The engine's paste stands in as the window's does: it finds text the
  // reading interface missed and fires its own input event.
  await page.evaluate(() => {
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { readText: () => Promise.resolve("") } });
    window.engine = "as the engine reads it";
    window.commands = [];
    window.inputs = [];
    const own = document.execCommand.bind(document);
    document.execCommand = (name, ui, value) => {
      window.commands.push(name);
      if (name !== "paste") return own(name, ui, value);
      if (window.engine === null) return false;
      const field = document.activeElement;
      field.setRangeText(window.engine, field.selectionStart, field.selectionEnd, "end");
      field.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertFromPaste", data: window.engine }));
      return true;
    };
    addEventListener("input", (e) => window.inputs.push([e.inputType, e.data, e.target.id]));
    const field = document.getElementById("field");
    field.focus();
    field.setSelectionRange(5, 5);
  });
  const paste = async () => {
    await page.click("#field", { button: "right" });
    await page.click(".context-menu-item >> text=Paste");
    await page.waitForFunction(() => window.inputs.length > 0);
    return page.evaluate(() => {
      const seen = { value: document.getElementById("field").value, commands: window.commands, inputs: window.inputs };
      window.commands = [];
      window.inputs = [];
      return seen;
    });
  };
  assert.deepEqual(await paste(), {
    value: "helloas the engine reads it",
    commands: ["paste"],
    inputs: [["insertFromPaste", "as the engine reads it", "field"]],
  });

  // With the engine's paste refused too, the empty text is what arrived.
  await page.evaluate(() => {
    window.engine = null;
    document.getElementById("field").value = "hello";
    document.getElementById("field").setSelectionRange(5, 5);
  });
  assert.deepEqual(await paste(), { value: "hello", commands: ["paste"], inputs: [["insertFromPaste", "", "field"]] });
  assert.equal(await page.evaluate(() => document.getElementById("context-menu-live")), null);
});
