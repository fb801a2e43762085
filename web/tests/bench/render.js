// Timings of the renderer: node web/tests/bench/render.js
// The text helpers over long runs of blanks that end in something else
// (the ratio between the two sizes shows whether they stay linear), in
// node; the clean-up of a 2 MB newsletter in Chromium.
"use strict";

const { time } = require("./timing");

const { loadScripts } = require("../support/scripts");
const { launch } = require("../support/browser");
const { serveWeb } = require("../support/server");

const R = loadScripts(["render.js"]).MailRender;

// Each input is built and flattened before the clock starts.
const inputs = {
  cssHasRemote: (blank) => "a{background:url(" + blank + "x)}",
  quoteSplit: (blank) => ">" + blank + "x",
  tidyText: (blank) => ["a" + blank + "x", blank + "y", "z" + blank],
  textToHtml: (blank) => "> a" + blank + "x\n" + blank + "y\nhttp://x.example/" + blank + "z",
};
const flat = (value) => (Array.isArray(value) ? value.map(flat) : (value.charCodeAt(value.length - 1), value));

for (const [label, ch] of [["blanks", " "], ["no-break spaces", "\u00a0"]]) {
  for (const name of Object.keys(inputs)) {
    const small = flat(inputs[name](ch.repeat(10000)));
    const large = flat(inputs[name](ch.repeat(100000)));
    const a = time(41, () => R[name](small));
    const b = time(21, () => R[name](large));
    console.log(`${name} over ${label}: 10,000 ${a.toFixed(3)} ms, 100,000 ${b.toFixed(3)} ms, ratio ${(b / a).toFixed(1)}`);
  }
}

function newsletter(size) {
  const parts = ["<html><head><style>.c{color:#333}td{padding:4px}.hero{background:url(https://t.example/hero.png)}</style></head><body background=\"https://t.example/bg.png\">"];
  let total = parts[0].length;
  for (let i = 0; total < size; i++) {
    const block =
      `<table width="600" cellpadding="0" style="margin:0 auto"><tr><td class="c" style="font-family:Arial;color:#222">` +
      `<a href="https://t.example/click?i=${i}&amp;u=abc" onclick="track(${i})"><img src="https://t.example/p/${i}.png" width="520" height="120" alt="Story ${i}"></a>` +
      `<h2 style="font-size:20px">Story number ${i}</h2><p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor ` +
      `incididunt ut labore et dolore magna aliqua. <b>Ut enim</b> ad minim veniam, <a href="mailto:desk@t.example">write to us</a>.</p>` +
      `<img src="https://t.example/open/${i}.gif" width="1" height="1"><div style="background-image:url('https://t.example/bg/${i}.png')">x</div>` +
      `</td></tr></table>`;
    parts.push(block);
    total += block.length;
  }
  parts.push("</body></html>");
  return parts.join("");
}

(async () => {
  const html = newsletter(2 * 1024 * 1024);
  const web = await serveWeb({ pages: { "/bench.html": '<!doctype html><title>b</title><script src="purify.js"></script><script src="render.js"></script>' } });
  const browser = await launch();
  try {
    const page = await browser.newPage();
    await page.goto(web.url + "/bench.html");
    const result = await page.evaluate((html) => {
      const times = [];
      let blocked = 0;
      for (let i = 0; i < 7; i++) {
        const start = performance.now();
        blocked = MailRender.clean(html, {}, false).blocked;
        times.push(performance.now() - start);
      }
      times.sort((a, b) => a - b);
      return { median: times[3], blocked };
    }, html);
    console.log(`clean of a ${(html.length / 1048576).toFixed(1)} MB newsletter in Chromium: median ${result.median.toFixed(1)} ms (${result.blocked} held back)`);
  } finally {
    await browser.close();
    await web.close();
  }
})();
