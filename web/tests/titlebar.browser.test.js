// The integrated caption's page side in Chromium: the mail page's markup
// and sheets with only the caption's script, and a fake shell whose window
// part sends the window plugin's commands, so every call is recorded.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { describe } = test;
const { serveWeb } = require("./support/server");
const { waitUntil } = require("./support/browser");
const { pageSuite } = require("./support/page-suite");
const { FakeShell } = require("./support/fake-shell");
const { source } = require("./support/scripts");

const START = new Date("2026-12-16T09:00:00Z").getTime();
const DARK_SHEET = "@media (prefers-color-scheme: dark) { body { background: rgb(1, 2, 3) !important; } }";

const { bench, web } = pageSuite(async () => {
  const page = source("index.html")
    .replace(/<script src="[^"]*"><\/script>\n?/g, "")
    .replace("</body>", '<script src="shell/titlebar.js"></script>\n</body>');
  return serveWeb({
    pages: {
      "/caption.html": page,
      "/caption-dark.html": page.replace("</head>", '<link rel="stylesheet" href="dark.css">\n</head>'),
      "/dark.css": DARK_SHEET,
    },
  });
});

// A shell that answers as the native side does for an integrated window,
// with `answers` (command -> value, or Error to refuse) on top.
function shellWith(answers = {}) {
  const shell = new FakeShell();
  const base = {
    get_setting: null,
    titlebar_default: true,
    titlebar_appearance: { platform: "linux", style: "system", layout: ":minimize,maximize,close", icons: {}, cornerRadius: 0 },
    titlebar_install: null,
    titlebar_set_max_button: null,
    titlebar_max_hovered: false,
    set_setting: null,
    "plugin:window|is_maximized": false,
    "plugin:window|minimize": null,
    "plugin:window|toggle_maximize": null,
    "plugin:window|close": null,
    "plugin:window|start_dragging": null,
    "plugin:window|start_resize_dragging": null,
    "plugin:window|set_background_color": null,
  };
  for (const [command, value] of Object.entries({ ...base, ...answers })) {
    if (value instanceof Error) shell.reject(command, value.message);
    else shell.answer(command, value);
  }
  return shell;
}

// Opens the caption page; answers once the script has settled its mode.
async function openCaption(t, { shell = shellWith(), page = "/caption.html", ratio, clock } = {}) {
  const init = ratio === undefined ? undefined : { content: "Object.defineProperty(window, 'devicePixelRatio', { get: () => " + ratio + " });" };
  const opened = await bench.open(t, { shell, init, clock, paused: clock !== undefined });
  const warnings = [];
  opened.page.on("console", (m) => {
    if (m.type() === "warning") warnings.push(m.text());
  });
  await opened.page.goto(web.url + page, { waitUntil: "load" });
  await until(opened.page, () => document.documentElement.hasAttribute("data-titlebar"));
  if (shell && (await attr(opened.page, "data-titlebar")) === "integrated" && shell.rules.has("titlebar_install")) {
    await shell.waitForCall("titlebar_install");
  }
  return { ...opened, warnings };
}

const until = (page, predicate, arg) => waitUntil(() => page.evaluate(predicate, arg), String(predicate));

const attr = (page, name) => page.evaluate((n) => document.documentElement.getAttribute(n), name);
const commands = (shell) => shell.calls.map((c) => c.command);
const buttons = (page) =>
  page.evaluate(() =>
    Array.from(document.querySelectorAll("#topbar .pw-caption-buttons button")).map((b) => [b.className, b.getAttribute("aria-label"), b.tabIndex]),
  );
const centre = (page, selector) =>
  page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }, selector);

describe("the mode", () => {
  test("the stored choice, then the default, decide; install runs only for the integrated caption", async (t) => {
    const cases = [
      { what: "stored system beats the default", stored: "system", dflt: true, mode: "system" },
      { what: "stored integrated", stored: "integrated", dflt: false, mode: "integrated" },
      { what: "another text is ignored", stored: "compact", dflt: true, mode: "integrated" },
      { what: "a number is ignored", stored: 7, dflt: true, mode: "integrated" },
      { what: "no choice and no default", stored: null, dflt: false, mode: "system" },
      { what: "a failing default", stored: null, dflt: new Error("Command titlebar_default not found"), mode: "system" },
    ];
    for (const c of cases) {
      const shell = shellWith({ get_setting: c.stored, titlebar_default: c.dflt });
      const { page } = await openCaption(t, { shell });
      assert.equal(await attr(page, "data-titlebar"), c.mode, c.what);
      assert.equal(await page.evaluate(() => PelgoTitlebar.mode()), c.mode, c.what);
      assert.deepEqual(shell.callsOf("get_setting")[0].args, { key: "titlebar" });
      if (c.mode === "system") {
        assert.deepEqual(await buttons(page), [], c.what);
        assert.ok(!commands(shell).includes("titlebar_install"), c.what);
        assert.ok(!commands(shell).includes("titlebar_appearance"), c.what);
      } else {
        assert.deepEqual(await buttons(page), [
          ["pw-caption-btn pw-caption-min", "Minimise", -1],
          ["pw-caption-btn pw-caption-max", "Maximise", -1],
          ["pw-caption-btn pw-caption-close", "Close", -1],
        ], c.what);
        assert.equal(await attr(page, "data-titlebar-mount"), "host");
        assert.equal(await attr(page, "data-caption-platform"), "linux");
        assert.equal(await attr(page, "data-caption-style"), "system");
        assert.equal(shell.callsOf("titlebar_install").length, 1);
        // Close is the row's last child and reaches the window's right edge.
        const edge = await page.evaluate(() => [document.querySelector(".pw-caption-close").getBoundingClientRect().right, innerWidth]);
        assert.equal(edge[0], edge[1], c.what);
      }
    }
  });

  test("without the shell nothing is built", async (t) => {
    const { page, warnings } = await openCaption(t, { shell: false });
    assert.equal(await attr(page, "data-titlebar"), "system");
    assert.deepEqual(await buttons(page), []);
    assert.ok(warnings.some((w) => w.startsWith("[titlebar] get_setting failed:")), warnings.join("\n"));
  });

  test("a failing install falls back to the system caption and says so", async (t) => {
    const shell = shellWith({ titlebar_install: new Error("This window has no integrated caption.") });
    const { page, warnings } = await openCaption(t, { shell });
    await until(page, () => document.documentElement.getAttribute("data-titlebar") === "system");
    assert.equal(await page.evaluate(() => document.querySelectorAll(".pw-caption-buttons").length), 0);
    assert.equal(await page.evaluate(() => PelgoTitlebar.mode()), "system");
    assert.ok(warnings.some((w) => w.startsWith("[titlebar] titlebar_install failed:")), warnings.join("\n"));
    assert.ok(warnings.some((w) => w.startsWith("Could not install integrated window controls") && w.includes("no integrated caption")), warnings.join("\n"));
  });

  test("setMode stores only the two modes; available is the default's answer", async (t) => {
    const shell = shellWith({ titlebar_default: new Error("gone") });
    const { page } = await openCaption(t, { shell });
    await page.evaluate(() => {
      PelgoTitlebar.setMode("fancy");
      PelgoTitlebar.setMode("integrated");
    });
    await shell.waitForCall("set_setting");
    assert.deepEqual(shell.callsOf("set_setting").map((c) => c.args), [{ key: "titlebar", value: "integrated" }]);
    assert.equal(await page.evaluate(() => PelgoTitlebar.mode()), "integrated");
    assert.equal(await page.evaluate(() => PelgoTitlebar.available()), false);
  });
});

describe("the row", () => {
  test("a press drags, a double click toggles, controls and other buttons do neither", async (t) => {
    const shell = shellWith();
    const { page } = await openCaption(t, { shell });
    const spacer = await centre(page, "#top-spacer");
    await page.mouse.click(spacer.x, spacer.y, { clickCount: 2 });
    await shell.waitForCall("plugin:window|toggle_maximize");
    assert.equal(shell.callsOf("plugin:window|start_dragging").length, 1, "the first press of the double click drags");
    await page.mouse.click(spacer.x, spacer.y, { button: "right" });
    for (const selector of ["#search", "#search-key", "#compose", ".pw-caption-min"]) {
      const at = await centre(page, selector);
      await page.mouse.move(at.x, at.y);
      await page.mouse.down();
      await page.mouse.up();
    }
    // A last drag proves the presses above were seen and sent nothing.
    await page.mouse.click(spacer.x, spacer.y);
    await shell.waitForCall("plugin:window|start_dragging", 2);
    assert.equal(shell.callsOf("plugin:window|start_dragging").length, 2);
    assert.equal(shell.callsOf("plugin:window|toggle_maximize").length, 1);
  });

  test("the buttons and the top strip call the window", async (t) => {
    const shell = shellWith();
    const { page } = await openCaption(t, { shell });
    for (const [selector, command] of [
      [".pw-caption-min", "plugin:window|minimize"],
      [".pw-caption-max", "plugin:window|toggle_maximize"],
      [".pw-caption-close", "plugin:window|close"],
    ]) {
      const at = await centre(page, selector);
      await page.mouse.click(at.x, at.y);
      await shell.waitForCall(command);
    }
    const width = await page.evaluate(() => innerWidth);
    for (const [x, direction] of [[width / 2, "North"], [3, "NorthWest"], [width - 3, "NorthEast"]]) {
      await page.mouse.click(x, 2);
      await waitUntil(() => shell.callsOf("plugin:window|start_resize_dragging").some((c) => c.args.value === direction), direction);
    }
    assert.deepEqual(shell.callsOf("plugin:window|start_resize_dragging").map((c) => c.args.value), ["North", "NorthWest", "NorthEast"]);
    assert.equal(shell.callsOf("plugin:window|start_dragging").length, 0, "the strip is not the row");
    assert.equal(shell.callsOf("plugin:window|toggle_maximize").length, 1);
  });

  test("a maximised window shows Restore, hides the strip and pads by whole device pixels", async (t) => {
    const cases = [
      { ratio: 1.25, inset: "8px" },
      { ratio: 1.5, inset: "8px" },
      { ratio: 1.75, inset: "8px" },
      { ratio: 1.1, inset: 9 / 1.1 + "px" },
    ];
    for (const c of cases) {
      let maximised = false;
      const shell = shellWith({ "plugin:window|is_maximized": () => maximised });
      const { page } = await openCaption(t, { shell, ratio: c.ratio });
      assert.equal(await attr(page, "data-window-maximized"), "false");
      assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue("--pw-caption-inset")), "0px");
      maximised = true;
      await shell.emit("shell://resized", { width: 1, height: 1 });
      await until(page, () => document.documentElement.getAttribute("data-window-maximized") === "true");
      const seen = await page.evaluate(() => ({
        inset: document.documentElement.style.getPropertyValue("--pw-caption-inset"),
        label: document.querySelector(".pw-caption-max").getAttribute("aria-label"),
        glyph: document.querySelectorAll(".pw-caption-max svg > *").length,
        strip: getComputedStyle(document.querySelector(".pw-resize-n")).display,
      }));
      assert.deepEqual(seen, { inset: c.inset, label: "Restore", glyph: 2, strip: "none" }, "ratio " + c.ratio);
    }
  });

  test("a failing isMaximized counts as not maximised and is logged", async (t) => {
    const shell = shellWith({ "plugin:window|is_maximized": new Error("The window is gone.") });
    const { page, warnings } = await openCaption(t, { shell });
    assert.equal(await attr(page, "data-window-maximized"), "false");
    assert.equal(await page.evaluate(() => document.querySelector(".pw-caption-max").getAttribute("aria-label")), "Maximise");
    assert.ok(warnings.some((w) => w.startsWith("[titlebar] isMaximized failed:") && w.includes("The window is gone.")), warnings.join("\n"));
    assert.equal(await attr(page, "data-titlebar"), "integrated");
  });

  test("focus changes mark the window active or not", async (t) => {
    const shell = shellWith();
    const { page } = await openCaption(t, { shell });
    for (const [payload, expect] of [[false, "false"], [true, "true"]]) {
      await shell.emit("shell://focus", payload);
      assert.equal(await attr(page, "data-window-active"), expect);
    }
  });
});

describe("the maximise rectangle", () => {
  test("each resize reports it; while suppressed the report is zeros; unsuppressed at once", async (t) => {
    const shell = shellWith();
    const { page } = await openCaption(t, { shell });
    await shell.waitForCall("titlebar_set_max_button");
    const box = await page.evaluate(() => {
      const r = document.querySelector(".pw-caption-max").getBoundingClientRect();
      return { x: r.left, y: r.top, width: r.width, height: r.height };
    });
    assert.deepEqual({ width: box.width, height: box.height }, { width: 46, height: 32 });
    assert.deepEqual(shell.callsOf("titlebar_set_max_button").at(-1).args, box);
    const zeros = { x: 0, y: 0, width: 0, height: 0 };
    const count = () => shell.callsOf("titlebar_set_max_button").length;
    let before = count();
    await page.evaluate(() => PelgoTitlebar.suppress(true));
    await shell.waitForCall("titlebar_set_max_button", before + 1);
    assert.equal(await attr(page, "data-caption-suppressed"), "true");
    before = count();
    await page.evaluate(() => dispatchEvent(new Event("resize")));
    await shell.waitForCall("titlebar_set_max_button", before + 1);
    assert.deepEqual(shell.callsOf("titlebar_set_max_button").slice(-2).map((c) => c.args), [zeros, zeros]);
    before = count();
    await page.evaluate(() => PelgoTitlebar.suppress(false));
    await shell.waitForCall("titlebar_set_max_button", before + 1);
    assert.deepEqual(shell.callsOf("titlebar_set_max_button").at(-1).args, box);
    // After a switch to the system caption the button is withdrawn.
    before = count();
    await page.evaluate(() => {
      PelgoTitlebar.setMode("system");
      dispatchEvent(new Event("resize"));
    });
    await shell.waitForCall("titlebar_set_max_button", before + 1);
    assert.deepEqual(shell.callsOf("titlebar_set_max_button").at(-1).args, zeros);
  });
});

describe("the hover poll", () => {
  test("runs only while the pointer is over the row and stops on blur", async (t) => {
    const shell = shellWith({ titlebar_max_hovered: true });
    const { page } = await openCaption(t, { shell, clock: START });
    const polls = () => shell.callsOf("titlebar_max_hovered").length;
    await page.mouse.move(600, 600);
    await page.clock.runFor(500);
    assert.equal(polls(), 0, "an idle window asks nothing");
    const spacer = await centre(page, "#top-spacer");
    await page.mouse.move(spacer.x, spacer.y);
    await page.clock.runFor(100);
    await waitUntil(() => polls() >= 3, "three polls");
    await until(page, () => document.querySelector(".pw-caption-max").classList.contains("is-hovered"));
    await page.evaluate(() => dispatchEvent(new Event("blur")));
    assert.equal(await page.evaluate(() => document.querySelector(".pw-caption-max").classList.contains("is-hovered")), false);
    const stopped = polls();
    await page.clock.runFor(500);
    assert.equal(polls(), stopped, "no poll after blur");
    // Leaving the row stops a poll as well.
    await page.mouse.move(spacer.x + 1, spacer.y);
    await page.mouse.move(600, 600);
    await page.mouse.move(spacer.x, spacer.y);
    await page.clock.runFor(100);
    await waitUntil(() => polls() > stopped, "a poll again");
    await page.mouse.move(600, 600);
    const left = polls();
    await page.clock.runFor(500);
    assert.equal(polls(), left, "no poll after leaving the row");
  });
});

describe("the window's background", () => {
  test("follows the page's colour, once per colour, and the system's dark mode", async (t) => {
    const shell = shellWith();
    const { page } = await openCaption(t, { shell, page: "/caption-dark.html" });
    await shell.waitForCall("plugin:window|set_background_color");
    const first = shell.callsOf("plugin:window|set_background_color")[0].args.value;
    const expected = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal("rgb(" + first.slice(0, 3).join(", ") + ")", expected);
    assert.equal(first[3], 255);
    await page.evaluate(() => document.documentElement.setAttribute("class", "same-colour"));
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
    await shell.waitForCall("plugin:window|set_background_color", 2);
    const dark = shell.callsOf("plugin:window|set_background_color")[1].args.value;
    assert.notDeepEqual(dark, first);
    await page.emulateMedia({ colorScheme: "dark" });
    await shell.waitForCall("plugin:window|set_background_color", 3);
    assert.deepEqual(shell.callsOf("plugin:window|set_background_color")[2].args.value, [1, 2, 3, 255]);
    assert.equal(shell.callsOf("plugin:window|set_background_color").length, 3);
  });
});
