// The program's icon for the desktop: the page's brand mark as a file of
// its own, with the colours the window's sheets give its parts written in,
// since an icon theme has no style sheet. `node app-icon.js` prints it
// (scripts/draw-app-icon writes it into app/data).
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { loadDom } = require("./scripts");

const WEB = path.resolve(__dirname, "..", "..");

// `.name { property: var(--token); }` rules of the sheet, by class.
function classRules(css) {
  const rules = new Map();
  for (const m of css.matchAll(/^\.([\w-]+)\s*\{\s*([\w-]+):\s*var\((--[\w-]+)\);\s*\}/gm)) {
    rules.set(m[1], { property: m[2], token: m[3] });
  }
  return rules;
}

// The light palette: the tokens of the bare root.
function rootTokens(css) {
  const root = /:root\s*\{([^}]*)\}/.exec(css);
  const tokens = new Map();
  for (const m of root[1].matchAll(/(--[\w-]+):\s*([^;]+);/g)) tokens.set(m[1], m[2].trim());
  return tokens;
}

function appIconSvg() {
  const window = loadDom(["art.js"], { html: '<!doctype html><body><span data-art="mark"></span></body>' });
  window.MailArt.paint();
  const svg = window.document.querySelector("[data-art] > svg");
  const rules = classRules(fs.readFileSync(path.join(WEB, "mail.css"), "utf8"));
  const tokens = rootTokens(fs.readFileSync(path.join(WEB, "shell", "theme.css"), "utf8"));
  for (const el of svg.querySelectorAll("[class]")) {
    const rule = rules.get(el.getAttribute("class"));
    if (!rule || !tokens.has(rule.token)) throw new Error("no colour for the mark's part ." + el.getAttribute("class"));
    el.setAttribute(rule.property, tokens.get(rule.token));
    el.removeAttribute("class");
  }
  for (const name of ["class", "aria-hidden", "focusable"]) svg.removeAttribute(name);
  return new window.XMLSerializer().serializeToString(svg) + "\n";
}

module.exports = { appIconSvg };

if (require.main === module) process.stdout.write(appIconSvg());
