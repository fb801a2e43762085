// The window's caption drawn by the page: minimise, maximise and close at
// the right end of the caption host row, the rest of the row dragging the
// window, a thin strip along the top resizing it, and the system caption
// whenever the native side cannot give the window an integrated one.
// Publishes PelgoTitlebar.
(function () {
  "use strict";

  const MODES = ["system", "integrated"];
  const INSTALL_FAILED = "Could not install integrated window controls";
  const HOVER_POLL_MS = 32;
  const MAXIMISED_INSET_PX = 8;
  const SVG_NS = "http://www.w3.org/2000/svg";
  const COLOUR = /rgba?\(\s*(\d+)[,\s]+(\d+)[,\s]+(\d+)/;
  // A press inside any of these is the control's own, never a drag.
  const NO_DRAG = [
    "button",
    "a[href]",
    "input",
    "select",
    "textarea",
    "label",
    "summary",
    "details",
    "[role=button]",
    "[role=textbox]",
    "[role=tab]",
    "[role=checkbox]",
    "[role=menuitem]",
    "[contenteditable]",
    "[data-pw-no-drag]",
    ".pw-caption-buttons",
  ].join(", ");
  const EDGES = [
    ["pw-resize-n", "North"],
    ["pw-resize-nw", "NorthWest"],
    ["pw-resize-ne", "NorthEast"],
  ];
  // 10 x 10 drawings stroked in currentColor: no icon font ships here.
  const GLYPHS = {
    min: [["path", { d: "M0 5h10" }]],
    max: [["rect", { x: "0.5", y: "0.5", width: "9", height: "9" }]],
    restore: [
      ["rect", { x: "0.5", y: "2.5", width: "7", height: "7" }],
      ["path", { d: "M2.5 2.5V0.5h7v7h-2" }],
    ],
    close: [["path", { d: "M0 0l10 10M10 0L0 10" }]],
  };

  const state = {
    appearance: { platform: "linux", style: "system", layout: ":minimize,maximize,close", icons: {}, cornerRadius: 0 },
    mode: "system",
    installed: false,
    hoverTimer: null,
    suppressed: false,
  };
  let currentWindow = null;
  let lastBackground = null;

  const root = () => document.documentElement;

  // Every call to the native side: a failure is written to the console and
  // the caller's fallback stands in for the answer.
  function guarded(name, run, fallback) {
    let pending;
    try {
      pending = Promise.resolve(run());
    } catch (error) {
      pending = Promise.reject(error);
    }
    return pending.catch((error) => {
      console.warn("[titlebar] " + name + " failed:", error);
      return typeof fallback === "function" ? fallback(error) : fallback;
    });
  }

  function command(name, args, fallback) {
    return guarded(
      name,
      () => {
        const shell = globalThis.shell;
        if (!shell || !shell.core || typeof shell.core.invoke !== "function") throw "The desktop shell is not here.";
        return shell.core.invoke(name, args || {});
      },
      fallback,
    );
  }

  function windowCall(name, fallback, ...args) {
    return guarded(
      name,
      () => {
        if (!currentWindow || typeof currentWindow[name] !== "function") throw "The window cannot " + name + ".";
        return currentWindow[name](...args);
      },
      fallback,
    );
  }

  function findWindow() {
    const shell = globalThis.shell;
    const part = shell && shell.window;
    if (!part || typeof part.getCurrentWindow !== "function") return null;
    try {
      return part.getCurrentWindow() || null;
    } catch (error) {
      console.warn("[titlebar] getCurrentWindow failed:", error);
      return null;
    }
  }

  async function chooseMode() {
    const stored = await command("get_setting", { key: "titlebar" }, null);
    if (MODES.includes(stored)) return stored;
    return (await command("titlebar_default", {}, false)) === true ? "integrated" : "system";
  }

  function glyph(name) {
    const svg = document.createElementNS(SVG_NS, "svg");
    for (const [key, value] of Object.entries({ viewBox: "0 0 10 10", width: "10", height: "10", fill: "none", stroke: "currentColor", "aria-hidden": "true", focusable: "false" }))
      svg.setAttribute(key, value);
    for (const [tag, attributes] of GLYPHS[name]) {
      const part = document.createElementNS(SVG_NS, tag);
      for (const [key, value] of Object.entries(attributes)) part.setAttribute(key, value);
      svg.append(part);
    }
    return svg;
  }

  function button(kind, label, glyphName) {
    const node = document.createElement("button");
    node.type = "button";
    node.tabIndex = -1;
    node.className = "pw-caption-btn pw-caption-" + kind;
    node.setAttribute("aria-label", label);
    node.append(glyph(glyphName));
    return node;
  }

  function buildButtons(host) {
    let group = Array.from(host.children).find((child) => child.classList.contains("pw-caption-buttons"));
    if (!group) {
      group = document.createElement("div");
      group.className = "pw-caption-buttons";
      group.append(button("min", "Minimise", "min"), button("max", "Maximise", "max"), button("close", "Close", "close"));
      host.append(group);
    }
    root().setAttribute("data-titlebar-mount", "host");
    return group;
  }

  const maxButton = () => document.querySelector(".pw-caption-buttons .pw-caption-max");

  async function repaintMax() {
    const maximised = (await windowCall("isMaximized", false)) === true;
    const node = maxButton();
    if (node) {
      node.replaceChildren(glyph(maximised ? "restore" : "max"));
      node.setAttribute("aria-label", maximised ? "Restore" : "Maximise");
    }
    root().setAttribute("data-window-maximized", String(maximised));
    // Whole device pixels, so the inset lands on the pixel grid.
    const ratio = globalThis.devicePixelRatio > 0 ? globalThis.devicePixelRatio : 1;
    const inset = maximised ? Math.round(MAXIMISED_INSET_PX * ratio) / ratio + "px" : "0px";
    root().style.setProperty("--pw-caption-inset", inset);
  }

  // Not awaited. Zeros withdraw the button while it is not on screen.
  function reportMaxButton() {
    const node = maxButton();
    if (!node) return;
    let box = { x: 0, y: 0, width: 0, height: 0 };
    if (!state.suppressed && state.mode === "integrated") {
      const r = node.getBoundingClientRect();
      box = { x: r.left, y: r.top, width: r.width, height: r.height };
    }
    command("titlebar_set_max_button", box, null);
  }

  function stopHoverPoll() {
    if (state.hoverTimer !== null) clearInterval(state.hoverTimer);
    state.hoverTimer = null;
    const node = maxButton();
    if (node) node.classList.remove("is-hovered");
  }

  function startHoverPoll() {
    if (state.hoverTimer !== null) return;
    const timer = setInterval(async () => {
      const hovered = (await command("titlebar_max_hovered", {}, false)) === true;
      // An answer that comes after the poll stopped changes nothing.
      if (state.hoverTimer !== timer) return;
      const node = maxButton();
      if (node) node.classList.toggle("is-hovered", hovered);
    }, HOVER_POLL_MS);
    state.hoverTimer = timer;
  }

  function onDragPress(event) {
    if (event.button !== 0) return;
    const target = event.target;
    if (target && typeof target.closest === "function" && target.closest(NO_DRAG)) return;
    if (event.detail === 2) windowCall("toggleMaximize", null);
    else windowCall("startDragging", null);
  }

  function resizeEdges() {
    for (const [kind, direction] of EDGES) {
      let edge = document.querySelector(".pw-resize-edge." + kind);
      if (!edge) {
        edge = document.createElement("div");
        edge.className = "pw-resize-edge " + kind;
        document.body.append(edge);
      }
      edge.addEventListener("mousedown", (event) => {
        if (event.button !== 0) return;
        event.preventDefault();
        event.stopPropagation();
        const selection = globalThis.getSelection && globalThis.getSelection();
        if (selection) selection.removeAllRanges();
        if (currentWindow && typeof currentWindow.startResizeDragging === "function")
          windowCall("startResizeDragging", null, direction);
      });
    }
  }

  async function wire(host, group) {
    currentWindow = findWindow();
    if (!currentWindow) return;
    host.addEventListener("mousedown", onDragPress);
    for (const marked of document.querySelectorAll("[data-pw-caption-drag]"))
      if (!host.contains(marked)) marked.addEventListener("mousedown", onDragPress);
    resizeEdges();
    group.querySelector(".pw-caption-min").addEventListener("click", () => windowCall("minimize", null));
    group.querySelector(".pw-caption-max").addEventListener("click", () => windowCall("toggleMaximize", null));
    group.querySelector(".pw-caption-close").addEventListener("click", () => windowCall("close", null));
    await repaintMax();
    windowCall("onResized", null, () => {
      repaintMax().then(reportMaxButton);
    });
    windowCall("onFocusChanged", null, (event) => {
      root().setAttribute("data-window-active", String(Boolean(event && event.payload)));
    });
    globalThis.addEventListener("resize", reportMaxButton);
    reportMaxButton();
    host.addEventListener("mouseenter", startHoverPoll);
    host.addEventListener("mouseleave", stopHoverPoll);
    globalThis.addEventListener("blur", stopHoverPoll);
  }

  function fallBack(host, error) {
    state.mode = "system";
    root().setAttribute("data-titlebar", "system");
    if (host) for (const group of host.querySelectorAll(".pw-caption-buttons")) group.remove();
    console.warn(INSTALL_FAILED, error);
  }

  // The window's own background shows where the view has not drawn yet, as
  // while the window grows: keep it the page's.
  function syncBackground() {
    if (!currentWindow || typeof currentWindow.setBackgroundColor !== "function" || !document.body) return;
    const match = COLOUR.exec(getComputedStyle(document.body).backgroundColor || "");
    if (!match) return;
    const colour = [Number(match[1]), Number(match[2]), Number(match[3]), 255];
    const key = colour.join(",");
    if (key === lastBackground) return;
    lastBackground = key;
    windowCall("setBackgroundColor", null, colour);
  }

  function keepBackground() {
    syncBackground();
    new MutationObserver(syncBackground).observe(root(), { attributes: true, attributeFilter: ["class", "data-theme", "style"] });
    if (typeof globalThis.matchMedia === "function") {
      const dark = globalThis.matchMedia("(prefers-color-scheme: dark)");
      if (dark && typeof dark.addEventListener === "function") dark.addEventListener("change", syncBackground);
    }
  }

  async function start() {
    if (state.installed) return;
    state.installed = true;
    state.mode = await chooseMode();
    root().setAttribute("data-titlebar", state.mode);
    if (state.mode !== "integrated") return;

    const appearance = await command("titlebar_appearance", {}, state.appearance);
    if (appearance && typeof appearance === "object") state.appearance = appearance;
    root().setAttribute("data-caption-platform", String(state.appearance.platform));
    root().setAttribute("data-caption-style", String(state.appearance.style));

    const host = document.querySelector("[data-pw-caption-host]");
    const failed = {};
    let outcome;
    try {
      if (!host) throw new Error("The page has no caption row.");
      await wire(host, buildButtons(host));
      outcome = await command("titlebar_install", {}, (error) => ({ failed, error }));
    } catch (error) {
      outcome = { failed, error };
    }
    if (outcome && outcome.failed === failed) {
      fallBack(host, outcome.error);
      return;
    }
    globalThis.addEventListener("pw-titlebar-layout", () => globalThis.dispatchEvent(new Event("resize")));
    keepBackground();
  }

  function setTitle(text) {
    const title = document.querySelector(".pw-titlebar-title");
    if (title) title.textContent = text === undefined || text === null ? "" : String(text);
  }

  function suppress(hide) {
    state.suppressed = Boolean(hide);
    root().setAttribute("data-caption-suppressed", String(state.suppressed));
    globalThis.dispatchEvent(new Event("pw-titlebar-layout"));
  }

  // The frame follows at the next start.
  function setMode(next) {
    if (!MODES.includes(next)) return;
    state.mode = next;
    command("set_setting", { key: "titlebar", value: next }, null);
  }

  const available = () => command("titlebar_default", {}, false).then((answer) => answer === true);

  globalThis.PelgoTitlebar = Object.freeze({ mode: () => state.mode, setTitle, suppress, setMode, available });

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start, { once: true });
  else start();
})();
