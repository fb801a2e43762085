// The window's sheet in Chromium: the grid at each breakpoint, the states
// the scripts switch, both themes, and the components the controller
// builds, laid out on the page as the controller would build them.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { serveWeb } = require("./support/server");
const { pageSuite } = require("./support/page-suite");
const { source } = require("./support/scripts");

const AVATAR_PAIRS = [
  ["#8ab4f8", "#4f79e0"], ["#f6a57c", "#e0645a"], ["#9fd8b4", "#3a9b6c"], ["#c3a6fa", "#7d5ae6"],
  ["#f7c873", "#e39a2d"], ["#7fd3d8", "#2b92a8"], ["#f59fc0", "#d34f86"], ["#aab6cf", "#63729a"],
];

const { bench, web } = pageSuite(() => serveWeb({ pages: { "/bare.html": source("index.html").replace(/<script src="[^"]*"><\/script>\n?/g, "") } }), { scrollbars: true });

// The page without its controller, its pictures painted.
async function open(t, width = 1440) {
  const session = await bench.open(t, { url: web.url + "/bare.html", shell: false, viewport: { width, height: 900 } });
  await session.page.addScriptTag({ url: "/icons.js" });
  await session.page.addScriptTag({ url: "/art.js" });
  await session.page.evaluate(() => {
    MailIcons.paint();
    MailArt.paint();
  });
  return session;
}

// "rgb(1, 2, 3)" or "color(srgb 0.1 0.2 0.3)" as 0-255 channels.
function channels(text) {
  let m = /^rgba?\(([\d.]+), ([\d.]+), ([\d.]+)/.exec(text);
  if (m) return [Number(m[1]), Number(m[2]), Number(m[3])];
  m = /^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)/.exec(text);
  if (m) return [m[1], m[2], m[3]].map((v) => Number(v) * 255);
  throw new Error("not a colour: " + text);
}

function hex(text) {
  return [1, 3, 5].map((i) => parseInt(text.slice(i, i + 2), 16));
}

function luminance([r, g, b]) {
  const lin = (c) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

const whiteContrast = (rgb) => 1.05 / (luminance(rgb) + 0.05);
const mix = (a, share, b) => a.map((v, i) => v * share + b[i] * (1 - share));
const close = (actual, expected, label) =>
  assert.ok(actual.every((v, i) => Math.abs(v - expected[i]) < 1.5), label + ": " + actual.map(Math.round) + " vs " + expected.map(Math.round));

test("the grid at each window width, and a body that never scrolls", async (t) => {
  const { page } = await open(t);
  const cases = [
    [1440, { side: 252, top: 66, rail: 206, list: 412, padRight: "18px", railShown: true, icons: false }],
    [1321, { side: 252, top: 66, rail: 206, list: 412, padRight: "18px", railShown: true, icons: false }],
    [1320, { side: 252, top: 66, rail: 206, list: 340, padRight: "18px", railShown: true, icons: false }],
    [1240, { side: 232, top: 66, rail: 0, list: 340, padRight: "14px", railShown: false, icons: false }],
    [1020, { side: 76, top: 66, rail: 0, list: 340, padRight: "14px", railShown: false, icons: true }],
  ];
  for (const [width, expected] of cases) {
    await page.setViewportSize({ width, height: 800 });
    const seen = await page.evaluate(() => {
      const box = (sel) => document.querySelector(sel).getBoundingClientRect();
      const shown = (sel) => [...document.querySelectorAll(sel)].some((el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden");
      window.scrollTo(0, 500);
      document.body.scrollTop = 500;
      return {
        side: box(".sidebar").width,
        top: box(".topbar").height,
        rail: shown(".rail") ? box(".rail").width : 0,
        list: box(".list-pane").width,
        padRight: getComputedStyle(document.querySelector(".topbar")).paddingRight,
        railShown: shown(".rail"),
        icons: !shown(".brand-words") && !shown(".side-heading") && !shown(".side-section.views") && !shown(".motto p") && shown("#side-more"),
        anyNames: shown(".brand-words") || shown(".side-heading"),
        scrolled: window.scrollY + document.scrollingElement.scrollTop + document.body.scrollTop,
        boardRight: box(".board").right,
        railLeft: shown(".rail") ? box(".rail").left : null,
        reader: box(".reader").width,
      };
    });
    for (const key of Object.keys(expected)) assert.equal(seen[key], expected[key], width + " " + key);
    assert.equal(seen.scrolled, 0, width + ": the body scrolled");
    if (seen.railShown) assert.equal(seen.railLeft - seen.boardRight, 8, width + ": gap to the board");
    if (!expected.icons) assert.equal(seen.anyNames, true, width);
    assert.ok(seen.reader > 0, width);
  }
});

test("the hidden attribute wins over every display the sheet gives", async (t) => {
  const css = source("mail.css").replace(/\/\*[\s\S]*?\*\//g, "");
  const classes = new Set();
  for (const m of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    if (!/(^|;)\s*display\s*:\s*(?!none)/.test(m[2])) continue;
    for (const c of m[1].matchAll(/\.([\w-]+)/g)) classes.add(c[1]);
  }
  assert.ok(classes.size > 40, "read " + classes.size + " classes");
  const { page } = await open(t);
  for (const width of [1440, 1020]) {
    await page.setViewportSize({ width, height: 800 });
    const shown = await page.evaluate((names) => {
      const out = [];
      for (const name of names) {
        for (const parent of [document.body, document.querySelector(".sidebar"), document.querySelector(".reader")]) {
          const el = document.createElement(name === "menu" || name === "toast" ? "div" : "span");
          el.className = name;
          el.hidden = true;
          parent.appendChild(el);
          if (getComputedStyle(el).display !== "none") out.push(name);
          el.remove();
        }
      }
      return out;
    }, [...classes]);
    assert.deepEqual(shown, [], width);
  }
  const sideMore = await page.evaluate(() => {
    const b = document.getElementById("side-more");
    b.hidden = true;
    return getComputedStyle(b).display;
  });
  assert.equal(sideMore, "none");
});

test("loading dims after 0.2 s over 0.15 s, and comes back at once", async (t) => {
  const { page } = await open(t);
  const seen = await page.evaluate(() => {
    const message = document.getElementById("message");
    message.hidden = false;
    const opacity = () => getComputedStyle(message).opacity;
    opacity();
    message.classList.add("loading");
    const [fade] = message.getAnimations();
    const timing = fade.effect.getComputedTiming();
    fade.pause();
    const at = (ms) => {
      fade.currentTime = ms;
      return Number(opacity());
    };
    const out = { delay: timing.delay, duration: timing.duration, property: fade.transitionProperty, at0: at(0), at199: at(199), at275: at(275), at350: at(350), events: getComputedStyle(message).pointerEvents };
    message.classList.remove("loading");
    out.after = opacity();
    out.running = message.getAnimations().length;
    out.eventsAfter = getComputedStyle(message).pointerEvents;
    return out;
  });
  assert.ok(seen.at275 > 0.5 && seen.at275 < 1, "half way: " + seen.at275);
  delete seen.at275;
  assert.deepEqual(seen, { delay: 200, duration: 150, property: "opacity", at0: 1, at199: 1, at350: 0.5, events: "none", after: "1", running: 0, eventsAfter: "auto" });
  const quick = await page.evaluate(() => {
    const q = document.getElementById("quick-reply");
    q.hidden = false;
    getComputedStyle(q).opacity;
    q.classList.add("loading");
    const [fade] = q.getAnimations();
    return [fade.effect.getComputedTiming().delay, getComputedStyle(q).pointerEvents];
  });
  assert.deepEqual(quick, [200, "none"]);
});

test("the states the scripts switch", async (t) => {
  const { page } = await open(t);
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
  const seen = await page.evaluate(() => {
    const style = (el) => getComputedStyle(el);
    const token = (name) => {
      const probe = document.createElement("i");
      probe.style.color = "var(" + name + ")";
      document.body.appendChild(probe);
      const value = getComputedStyle(probe).color;
      probe.remove();
      return value;
    };
    const add = (parent, html) => {
      parent.insertAdjacentHTML("beforeend", html);
      return parent.lastElementChild;
    };
    const out = {};

    const body = document.getElementById("message-body");
    document.getElementById("message").hidden = false;
    body.classList.add("paper");
    const frame = add(body, "<iframe></iframe>");
    document.documentElement.setAttribute("data-theme", "dark");
    out.paper = [style(body).backgroundColor, style(body).borderRadius, style(body).padding, style(frame).colorScheme];
    document.documentElement.setAttribute("data-theme", "light");

    const list = document.getElementById("message-list");
    const rows = [0, 1, 2, 3].map((i) => add(list, '<div class="row' + (i === 3 ? " read" : "") + '" role="option" aria-selected="' + (i === 1) + '"><span class="avatar"></span><div class="row-lines"><span class="who">Ann</span><span class="when">9:00</span><span class="subject">S</span><span></span><span class="preview">p</span><span class="marks"></span></div></div>'));
    const line = (row) => {
      const s = getComputedStyle(row, "::before");
      return s.content !== "none" && s.visibility !== "hidden" ? s.left + " " + s.right + " " + s.height : null;
    };
    out.separators = rows.map(line);
    out.weights = [rows[0], rows[3]].map((r) => [style(r.querySelector(".who")).fontWeight, style(r.querySelector(".subject")).fontWeight, style(r.querySelector(".subject")).color]);
    out.selected = style(rows[1]).backgroundColor;

    const star = add(rows[0].querySelector(".marks"), '<button class="star-button" aria-pressed="true"></button>');
    star.appendChild(MailIcons.node("star"));
    out.star = [style(star).color, style(star.querySelector("svg")).fill];
    const filter = document.querySelector('[data-filter="unread"]');
    filter.setAttribute("aria-pressed", "true");
    out.filter = [style(filter).backgroundColor, style(filter).color];
    const pill = add(document.getElementById("account-pills"), '<button class="pill" aria-pressed="true">All accounts</button>');
    out.pill = [style(pill).backgroundColor, style(pill).color, style(pill).fontWeight];
    const swatch = add(document.getElementById("acct-colours"), '<button type="button" aria-pressed="true"></button>');
    swatch.style.setProperty("--dot", "rgb(34, 179, 94)");
    out.swatch = [style(swatch).width, style(swatch).borderRadius, style(swatch).boxShadow];
    const tool = document.querySelector('[data-format="bold"]');
    tool.setAttribute("aria-pressed", "true");
    document.getElementById("composer").hidden = false;
    out.tool = [style(tool).backgroundColor, style(tool).color];
    const answer = document.querySelector('[data-answer="accept"]');
    answer.setAttribute("aria-pressed", "true");
    out.answer = [style(answer).backgroundColor, style(answer).color];

    const entry = add(document.getElementById("agenda"), '<li class="past"><div class="agenda-open"><time>9:00</time><span class="agenda-title">T</span></div></li>');
    out.past = style(entry).opacity;

    const menu = document.getElementById("menu");
    menu.className = "menu emoji";
    menu.hidden = false;
    for (let i = 0; i < 24; i += 1) add(menu, '<button type="button" role="menuitem"><span>☺</span></button>');
    out.emoji = [style(menu).display, style(menu).gridTemplateColumns, style(menu.firstElementChild).fontSize];

    const quick = document.querySelector('[data-quick="summarize"]');
    quick.setAttribute("aria-disabled", "true");
    out.quick = style(quick).cursor;
    const composer = document.getElementById("composer");
    composer.classList.add("saving");
    const attach = document.getElementById("compose-attach");
    attach.setAttribute("aria-disabled", "true");
    out.saving = [style(attach).cursor, style(attach).opacity, style(document.getElementById("compose-subject")).cursor];

    const status = document.getElementById("compose-status");
    status.classList.add("error");
    out.error = style(status).color;
    const card = document.getElementById("invite-card");
    card.hidden = false;
    card.classList.add("cancelled");
    const title = document.getElementById("invite-title");
    out.cancelled = [style(card).borderLeftColor, style(card).borderLeftWidth, style(title).color];
    card.classList.remove("cancelled");
    title.classList.add("struck");
    out.struck = [style(title).textDecorationLine, style(title).color];

    const button = document.getElementById("prev-message");
    button.disabled = true;
    out.disabled = [style(button).opacity, style(button).cursor];
    const primary = document.getElementById("compose-send");
    primary.disabled = true;
    out.primaryDisabled = [style(primary).opacity, style(primary).cursor];

    out.tokens = Object.fromEntries(["--pw-mail-star", "--pw-mail-accent-wash", "--pw-mail-accent", "--pw-mail-pill", "--pw-mail-ink", "--pw-mail-card", "--pw-mail-text", "--pw-mail-danger", "--pw-mail-muted"].map((n) => [n, token(n)]));
    return out;
  });
  const tk = seen.tokens;
  assert.deepEqual(seen.paper, ["rgb(255, 255, 255)", "12px", "18px 20px", "light"]);
  assert.deepEqual(seen.separators, [null, null, null, "76px 12px 1px"]);
  assert.deepEqual(seen.weights, [["500", "500", tk["--pw-mail-ink"]], ["400", "400", tk["--pw-mail-text"]]]);
  assert.equal(seen.selected, tk["--pw-mail-accent-wash"]);
  assert.deepEqual(seen.star, [tk["--pw-mail-star"], tk["--pw-mail-star"]]);
  assert.deepEqual(seen.filter, [tk["--pw-mail-accent-wash"], tk["--pw-mail-accent"]]);
  assert.deepEqual(seen.pill, [tk["--pw-mail-pill"], tk["--pw-mail-ink"], "500"]);
  assert.deepEqual(seen.swatch, ["24px", "50%", tk["--pw-mail-card"] + " 0px 0px 0px 2px, rgb(34, 179, 94) 0px 0px 0px 4px"]);
  assert.deepEqual(seen.tool, [tk["--pw-mail-accent-wash"], tk["--pw-mail-accent"]]);
  assert.deepEqual(seen.answer, [tk["--pw-mail-accent"], "rgb(255, 255, 255)"]);
  assert.equal(seen.past, "0.55");
  assert.deepEqual(seen.emoji, ["grid", Array(8).fill("34px").join(" "), "19px"]);
  assert.equal(seen.quick, "default");
  assert.deepEqual(seen.saving, ["default", "0.45", "default"]);
  assert.equal(seen.error, tk["--pw-mail-danger"]);
  assert.deepEqual(seen.cancelled, [tk["--pw-mail-danger"], "4px", tk["--pw-mail-danger"]]);
  assert.deepEqual(seen.struck, ["line-through", tk["--pw-mail-muted"]]);
  assert.deepEqual(seen.disabled, ["0.4", "default"]);
  assert.deepEqual(seen.primaryDisabled, ["0.6", "default"]);
});

test("dark repaints every themed colour, the drawings too; the mark keeps its five", async (t) => {
  const { page } = await open(t);
  const read = (theme) =>
    page.evaluate((theme) => {
      document.documentElement.setAttribute("data-theme", theme);
      const of = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
      const paints = {};
      for (const sel of ["body", ".sidebar", ".board", ".list-pane", ".rail", ".search-box", ".compose-button", ".filter", ".brand-words strong", ".motto"]) {
        paints[sel] = [of(sel, "backgroundColor"), of(sel, "color")].join(" / ");
      }
      for (const cls of ["art-far", "art-mid", "art-near", "art-glow", "art-tree", "art-tree-far", "art-sun", "art-snow", "art-card"]) paints[cls] = of("." + cls, "fill");
      paints["art-flap"] = of(".art-flap", "stroke");
      const mark = {};
      for (const cls of ["stop-sky-a", "stop-sky-b", "stop-hill-a", "stop-hill-b"]) mark[cls] = of("." + cls, "stopColor");
      mark.ridge = of(".mark-ridge", "stroke");
      return { paints, mark, flap: [of(".art-flap", "fill"), of(".art-flap", "strokeWidth"), of(".art-flap", "strokeLinecap")] };
    }, theme);
  const light = await read("light");
  const dark = await read("dark");
  for (const key of Object.keys(light.paints)) assert.notEqual(light.paints[key], dark.paints[key], key);
  const five = { "stop-sky-a": "rgb(62, 168, 216)", "stop-sky-b": "rgb(34, 111, 169)", "stop-hill-a": "rgb(136, 203, 248)", "stop-hill-b": "rgb(138, 108, 240)", ridge: "rgb(255, 255, 255)" };
  assert.deepEqual(light.mark, five);
  assert.deepEqual(dark.mark, five);
  assert.deepEqual(light.flap, ["none", "4px", "round"]);
  assert.equal(light.paints["art-far"], "rgb(207, 216, 234)");
  assert.equal(dark.paints["art-far"], "rgb(29, 39, 64)");
});

test("the sheet's own colours: only its fixed ones, and the chips' one dark rule", () => {
  const css = source("mail.css").replace(/\/\*[\s\S]*?\*\//g, "");
  const literals = [...css.matchAll(/#[0-9a-fA-F]{3,8}\b|\b(?:rgba?|hsla?|hwb|lab|lch|oklab|oklch)\(/g)].map((m) => m[0].toLowerCase());
  assert.deepEqual([...new Set(literals)].sort(), ["#0b1b44", "#3b8beb", "#4a6fd8", "#7aa7f7"]);
  const named = /\b(?:black|red|blue|green|gray|grey|silver|yellow|orange|purple|navy|teal|maroon|olive|lime|aqua|fuchsia|pink|brown)\b/i;
  const values = [...css.matchAll(/:\s*([^;{}]+);/g)].map((m) => m[1]);
  assert.deepEqual(values.filter((v) => named.test(v)), []);
  const themed = [...css.matchAll(/([^{}]*data-theme[^{}]*)\{/g)].map((m) => m[1].trim());
  assert.deepEqual(themed, [':root[data-theme="dark"] .chip']);
});

test("account chips: 62 % with ink over 13 % card, and in dark 55 % with white over 22 %", async (t) => {
  const { page } = await open(t);
  const read = (theme) =>
    page.evaluate((theme) => {
      document.documentElement.setAttribute("data-theme", theme);
      let chip = document.getElementById("probe-chip");
      if (!chip) {
        chip = document.createElement("span");
        chip.id = "probe-chip";
        chip.className = "chip";
        chip.textContent = "Work";
        chip.style.setProperty("--chip", "#e0457b");
        document.body.appendChild(chip);
      }
      const plain = document.createElement("span");
      plain.className = "chip";
      document.body.appendChild(plain);
      const s = getComputedStyle(chip);
      const out = [s.color, s.backgroundColor, getComputedStyle(plain).color, s.height, s.borderRadius, s.fontSize, s.fontWeight];
      plain.remove();
      return out;
    }, theme);
  const chip = hex("#e0457b");
  const fallback = hex("#3b8beb");
  const [lc, lb, lf, ...shape] = await read("light");
  close(channels(lc), mix(chip, 0.62, hex("#1a2350")), "light text");
  close(channels(lb), mix(chip, 0.13, hex("#ffffff")), "light ground");
  close(channels(lf), mix(fallback, 0.62, hex("#1a2350")), "fallback");
  assert.deepEqual(shape, ["24px", "12px", "13px", "500"]);
  const [dc, db] = await read("dark");
  close(channels(dc), mix(chip, 0.55, [255, 255, 255]), "dark text");
  close(channels(db), mix(chip, 0.22, hex("#161d2e")), "dark ground");
});

test("white initials read above 5:1 on both ends of every avatar pair", async (t) => {
  const { page } = await open(t);
  const gradients = await page.evaluate((pairs) =>
    pairs.map(([a1, a2]) => {
      const avatar = document.createElement("span");
      avatar.className = "avatar";
      avatar.style.setProperty("--a1", a1);
      avatar.style.setProperty("--a2", a2);
      avatar.textContent = "AB";
      document.body.appendChild(avatar);
      const s = getComputedStyle(avatar);
      return [s.backgroundImage, s.color];
    }), AVATAR_PAIRS);
  for (const [i, [image, color]] of gradients.entries()) {
    assert.equal(color, "rgb(255, 255, 255)");
    assert.match(image, /^linear-gradient\(135deg, /);
    const ends = [...image.matchAll(/color\(srgb [^)]+\)|rgba?\([^)]+\)/g)].map((m) => channels(m[0]));
    assert.equal(ends.length, 2, image);
    for (const end of ends) {
      const ratio = whiteContrast(end);
      assert.ok(ratio > 5, AVATAR_PAIRS[i] + ": " + ratio.toFixed(2));
    }
  }
  // The mix read the other way round fails: the test tells the two apart.
  assert.ok(whiteContrast(mix(hex("#f7c873"), 0.55, hex("#0b1b44"))) < 5);
});

test("toolbar gaps, stacking, the focus ring and scroll bars", async (t) => {
  const { page } = await open(t);
  const gaps = await page.evaluate(() => {
    const bar = document.querySelector(".toolbar");
    return [216, 226, 300, 400, 600].map((w) => {
      bar.style.width = w + "px";
      const [a, b] = [...bar.children].map((el) => el.getBoundingClientRect());
      return Math.round((b.left - a.right) * 10) / 10;
    });
  });
  assert.deepEqual(gaps, [2, 2, 16.8, 22, 22]);

  const layers = await page.evaluate(() =>
    ["quick-actions", "composer", "suggest", "menu", "update-bar", "toast"].map((c) => getComputedStyle(document.querySelector("." + c)).zIndex));
  assert.deepEqual(layers, ["1", "20", "20", "40", "49", "50"]);

  // Past "Skip to messages", the first stop, to the first button.
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  const ring = await page.evaluate(() => {
    const s = getComputedStyle(document.activeElement);
    const probe = document.createElement("i");
    probe.style.color = "var(--pw-mail-accent)";
    document.body.appendChild(probe);
    return [document.activeElement.id, s.outlineStyle, s.outlineWidth, s.outlineOffset, s.outlineColor === getComputedStyle(probe).color];
  });
  assert.deepEqual(ring, ["add-account", "solid", "2px", "2px", true]);

  const bars = await page.evaluate(() => {
    const fill = (el, tall) => {
      const inner = document.createElement("div");
      inner.style.cssText = tall ? "height: 3000px; flex: none" : "width: 3000px; height: 1px; flex: none";
      el.appendChild(inner);
    };
    const list = document.getElementById("message-list");
    const side = document.querySelector(".sidebar");
    const pills = document.getElementById("account-pills");
    fill(list, true);
    fill(side, true);
    fill(pills, false);
    return [list.offsetWidth - list.clientWidth, side.offsetWidth - side.clientWidth, pills.offsetHeight - pills.clientHeight, side.scrollHeight > side.clientHeight];
  });
  assert.deepEqual(bars, [10, 0, 0, true]);
});

test("the Caveat face loads under the policy and sets the motto", async (t) => {
  const { page } = await open(t, 1440);
  const seen = await page.evaluate(async () => {
    await document.fonts.ready;
    const faces = [...document.fonts].filter((f) => f.family.replace(/"/g, "") === "Caveat");
    const motto = getComputedStyle(document.querySelector(".motto p"));
    return {
      faces: faces.map((f) => [f.status, f.weight, f.display, f.style]),
      family: motto.fontFamily.split(",")[0].replace(/"/g, ""),
      size: motto.fontSize,
      usable: document.fonts.check('24px "Caveat"'),
    };
  });
  assert.deepEqual(seen, { faces: [["loaded", "400 700", "swap", "normal"]], family: "Caveat", size: "24px", usable: true });
  assert.ok(web.requests.includes("/fonts/caveat-latin.woff2"));
});
