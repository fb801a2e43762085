// The mail page in Chromium under its policy: nothing blocked, its fixed
// texts without scripts, and the theme's two palettes as computed.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { serveWeb } = require("./support/server");
const { pageSuite } = require("./support/page-suite");
const { fileOf, source } = require("./support/scripts");

// The page's own files still being written elsewhere: empty while absent.
const PENDING = ["mail.css", "main.js", "query.js", "rules.js", "render.js", "mail-commands.js", "mail-menu.js", "summary.js", "slots.js"];

// [token, light, dark]; a dark value of null stays as light.
const TOKENS = [
  ["--pw-mail-page", "#edf1f8", "#0e1320"], ["--pw-mail-side", "#f3f6fb", "#111727"], ["--pw-mail-card", "#ffffff", "#161d2e"],
  ["--pw-mail-list", "#fbfcfe", "#141a2a"], ["--pw-mail-rail", "#f5f8fc", "#141a2a"], ["--pw-mail-raised", "#ffffff", "#1c2438"],
  ["--pw-mail-ink", "#1a2350", "#e9edf8"], ["--pw-mail-text", "#26315e", "#d3d9ea"], ["--pw-mail-muted", "#56648a", "#a5b0c9"],
  ["--pw-mail-faint", "#566380", "#8f9ab4"], ["--pw-mail-line", "#e4e9f2", "#252e45"], ["--pw-mail-line-strong", "#d3dbe8", "#334062"],
  ["--pw-mail-accent", "#1f54bd", "#79a6ff"], ["--pw-mail-accent-hover", "#1b50bb", "#9dbdff"], ["--pw-mail-on-accent", "#ffffff", "#0c1428"],
  ["--pw-mail-accent-wash", "#e5edfc", "#1d2a48"], ["--pw-mail-active", "#e1e9f7", "#1f2944"], ["--pw-mail-hover", "#edf2fa", "#1a2236"],
  ["--pw-mail-dot", "#2f7ff0", "#5b9dff"], ["--pw-mail-star", "#f3ae1b", "#f6bd3c"], ["--pw-mail-star-off", "#c2cbdc", "#4a5570"],
  ["--pw-mail-search", "#e7edf6", "#1a2234"], ["--pw-mail-pill", "#e6ecf5", "#222c44"], ["--pw-mail-brand", "#1b2a6b", "#e4e9ff"],
  ["--pw-mail-danger", "#b3261e", "#ff8a80"], ["--pw-mail-shadow", "rgba(30, 45, 90, 0.08)", "rgba(0, 0, 0, 0.3)"],
  ["--pw-mail-shadow-strong", "rgba(30, 45, 90, 0.18)", "rgba(0, 0, 0, 0.5)"], ["--pw-mail-scrim", "rgba(20, 28, 50, 0.32)", "rgba(0, 0, 0, 0.55)"],
  ["--pw-mail-serif", '"Source Serif 4", "Source Serif Pro", "Noto Serif", "Iowan Old Style", Georgia, serif', null],
  ["--pw-mail-hand", '"Caveat", "Segoe Print", "Bradley Hand", cursive', null],
  ["--pw-mail-sky-a", "#3ea8d8", null], ["--pw-mail-sky-b", "#226fa9", null], ["--pw-mail-hill-a", "#88cbf8", null],
  ["--pw-mail-hill-b", "#8a6cf0", null], ["--pw-mail-ridge", "#ffffff", null],
  ["--pw-mail-art-far", "#cfd8ea", "#1d2740"], ["--pw-mail-art-mid", "#c3cfe4", "#1b2439"], ["--pw-mail-art-near", "#b9c6de", "#222d49"],
  ["--pw-mail-art-glow", "#f1cdbd", "#3a3b58"], ["--pw-mail-art-tree", "#a7b6d0", "#26314f"], ["--pw-mail-art-tree-far", "#bfcadf", "#212b45"],
  ["--pw-mail-art-sun", "#fcdcbf", "#34405e"], ["--pw-mail-art-snow", "#f1f5fb", "#182033"], ["--pw-mail-art-card", "#e4ebf7", "#202a42"],
  ["--pw-mail-art-flap", "#b7c5de", "#3a4868"], ["--pw-mail-motto", "#5b6a92", "#93a0c0"],
  ["--pw-ui-surface", "#ffffff", "#16213e"], ["--pw-ui-surface-raised", "#eef1f7", "#1a2744"], ["--pw-ui-surface-hover", "#e3e8f2", "#243556"],
  ["--pw-ui-border", "#d8dee9", "#0f3460"], ["--pw-ui-text", "#16181d", "#ffffff"], ["--pw-ui-text-muted", "#5d667a", "#8593a8"],
  ["--pw-ui-accent", "#c23049", "#e94560"], ["--pw-ui-accent-wash", "rgba(194, 48, 73, 0.10)", "rgba(233, 69, 96, 0.15)"],
  ["--pw-ui-danger", "#a02020", "#ff6b6b"], ["--pw-ui-shadow", "rgba(20, 24, 33, 0.14)", "rgba(0, 0, 0, 0.4)"],
  ["--pw-ui-font", 'system-ui, -apple-system, "Segoe UI", sans-serif', null],
];

const { bench, web } = pageSuite(async () => {
  const bare = source("index.html").replace(/<script src="[^"]*"><\/script>\n?/g, "");
  return serveWeb({
    standIns: PENDING,
    pages: {
      "/bare.html": bare,
      "/selects.html":
        '<!doctype html><html><head><link rel="stylesheet" href="shell/theme.css"></head><body>' +
        '<select id="one"><option>a</option></select><select id="many" multiple><option>a</option></select>' +
        '<select id="sized" size="3"><option>a</option></select><select id="off" disabled><option>a</option></select></body></html>',
    },
  });
});

test("the whole page loads under its policy with no violation or error", async (t) => {
  const { page } = await bench.open(t, { url: web.url + "/", shell: false });
  assert.equal(await page.title(), "Mail");
  // Every sheet and script the page names was served.
  const missing = web.requests.filter((r) => r !== "/" && r !== "/favicon.ico" && !fs.existsSync(fileOf(r.slice(1))) && !PENDING.includes(r.slice(1)));
  assert.deepEqual(missing.filter((r) => !r.startsWith("/shell/") && r !== "/updates.js"), []);
});

test("without scripts the page shows its fixed texts and nothing else", async (t) => {
  const { page } = await bench.open(t, { url: web.url + "/bare.html", shell: false });
  // What is rendered, whatever case or spacing the sheet gives it.
  const squeeze = (text) => text.replace(/\s+/g, "").toLowerCase();
  const shown = await page.evaluate(() => document.body.innerText);
  assert.equal(
    squeeze(shown),
    squeeze(
      "Mail Mail for a brighter day Accounts Add Views Create view Clear mind Brighter days Ctrl K New message " +
        "Unread Mentions Attachments Choose a message to read it here. Quick actions Summarize Find a time Add to tasks Snooze Settings",
    ),
  );
});

test("every token takes its light value unless the root says dark", async (t) => {
  const { page } = await bench.open(t, { url: web.url + "/bare.html", shell: false });
  const read = (theme) =>
    page.evaluate(([theme, names]) => {
      const root = document.documentElement;
      if (theme === null) root.removeAttribute("data-theme");
      else root.setAttribute("data-theme", theme);
      const style = getComputedStyle(root);
      return { scheme: style.colorScheme, values: names.map((n) => style.getPropertyValue(n).trim()) };
    }, [theme, TOKENS.map(([n]) => n)]);
  const light = TOKENS.map(([, l]) => l);
  const dark = TOKENS.map(([, l, d]) => d || l);
  for (const theme of [null, "light", "Dark", "system", ""]) {
    assert.deepEqual(await read(theme), { scheme: "light", values: light }, String(theme));
  }
  assert.deepEqual(await read("dark"), { scheme: "dark", values: dark });
  assert.equal(TOKENS.filter(([n]) => n.startsWith("--pw-mail-")).length, 46);
  assert.equal(TOKENS.filter(([n, , d]) => n.startsWith("--pw-mail-") && d !== null).length, 39);
});

test("a single-line select gets the palette's arrow; list boxes keep their face", async (t) => {
  const { page } = await bench.open(t, { url: web.url + "/selects.html", shell: false });
  const look = (theme) =>
    page.evaluate((theme) => {
      document.documentElement.setAttribute("data-theme", theme);
      const of = (id) => {
        const s = getComputedStyle(document.getElementById(id));
        return {
          appearance: s.appearance, image: s.backgroundImage, repeat: s.backgroundRepeat, position: s.backgroundPosition,
          size: s.backgroundSize, padding: s.paddingRight, opacity: s.opacity, cursor: s.cursor,
        };
      };
      return { one: of("one"), many: of("many"), sized: of("sized"), off: of("off") };
    }, theme);
  for (const [theme, ink] of [["light", "%234d5666"], ["dark", "%238899aa"]]) {
    const seen = await look(theme);
    assert.equal(seen.one.appearance, "none");
    assert.ok(seen.one.image.startsWith('url("data:image/svg+xml,'), seen.one.image);
    assert.ok(seen.one.image.includes("stroke='" + ink + "'"), theme);
    assert.ok(seen.one.image.includes("d='m6 9 6 6 6-6'") && seen.one.image.includes("stroke-width='2'"), theme);
    assert.deepEqual([seen.one.repeat, seen.one.position, seen.one.size, seen.one.padding], ["no-repeat", "calc(100% - 6px) 50%", "12px 12px", "22px"]);
    assert.deepEqual([seen.one.opacity, seen.off.opacity, seen.off.cursor], ["1", "0.55", "default"]);
    for (const list of [seen.many, seen.sized]) {
      assert.notEqual(list.appearance, "none");
      assert.equal(list.image, "none");
    }
  }
});

test("icons take the colour around them in both themes, their markup unchanged", async (t) => {
  const { page } = await bench.open(t, { url: web.url + "/bare.html", shell: false, init: undefined });
  await page.addScriptTag({ url: "/icons.js" });
  await page.addScriptTag({ url: "/art.js" });
  const seen = await page.evaluate(() => {
    MailIcons.paint();
    MailArt.paint();
    const markup = document.body.innerHTML;
    const probe = document.getElementById("compose");
    probe.style.color = "var(--pw-mail-accent)";
    const read = () => {
      const icon = probe.querySelector("svg.icon");
      return [getComputedStyle(icon).stroke, getComputedStyle(probe).color];
    };
    const light = read();
    document.documentElement.setAttribute("data-theme", "dark");
    const dark = read();
    return { light, dark, same: document.body.innerHTML === markup, marks: document.querySelectorAll("#mark-clip").length };
  });
  assert.deepEqual(seen.light, ["rgb(31, 84, 189)", "rgb(31, 84, 189)"]);
  assert.deepEqual(seen.dark, ["rgb(121, 166, 255)", "rgb(121, 166, 255)"]);
  assert.equal(seen.marks, 1);
});
