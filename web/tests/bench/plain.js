// A 1 MB plain-text message in the reader's frame, in Chromium:
// node web/tests/bench/plain.js [the renderer to compare, as a file]
// For this renderer and the one given (main's, say: git show
// main:web/render.js > /tmp/render-main.js), alternated, the medians of the
// time to the first screen painted, to the whole text drawn, and the
// longest task meanwhile.
"use strict";

const fs = require("node:fs");
const { median } = require("./timing");
const { launch } = require("../support/browser");
const { serveWeb } = require("../support/server");

const RUNS = 7;

function report() {
  const lines = [];
  for (let n = 0, i = 0; n < 1024 * 1024; i++) {
    const line = i % 9 === 0 ? "" : i % 400 < 40 ? "> quoted line " + i : "Line " + i + " of the report, see https://x.example/" + i;
    lines.push(line);
    n += line.length + 1;
  }
  return lines.join("\n");
}

(async () => {
  const other = process.argv[2];
  const sides = { this: "render.js" };
  const pages = {};
  if (other) {
    sides.other = "render-other.js";
    pages["/render-other.js"] = fs.readFileSync(other, "utf8");
  }
  for (const [side, script] of Object.entries(sides)) {
    pages["/" + side + ".html"] = `<!doctype html><title>b</title><body style="margin:0"><div id="box" style="width:700px"></div><script src="${script}"></script>`;
  }
  const web = await serveWeb({ pages });
  const browser = await launch();
  const seen = Object.fromEntries(Object.keys(sides).map((s) => [s, { first: [], whole: [], longest: [] }]));
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    for (let run = 0; run < RUNS; run++) {
      for (const side of Object.keys(sides)) {
        await page.goto(web.url + "/" + side + ".html");
        const got = await page.evaluate(async (text) => {
          let longest = 0;
          new PerformanceObserver((l) => {
            for (const e of l.getEntries()) longest = Math.max(longest, e.duration);
          }).observe({ type: "longtask" });
          const frame = document.createElement("iframe");
          frame.style.cssText = "display:block;width:100%;border:0";
          document.getElementById("box").appendChild(frame);
          const start = performance.now();
          const loaded = new Promise((done) => frame.addEventListener("load", done, { once: true }));
          MailRender.mount(frame, { text, html: null }, {});
          await loaded;
          await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
          const first = performance.now() - start;
          const want = MailRender.textToHtml(text).replace(/<[^>]*>/g, "").replace(/&[a-z]+;/g, "_").length;
          const length = () => frame.contentDocument.body.textContent.length;
          while (length() < want - 10) await new Promise((done) => setTimeout(done, 5));
          await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
          const whole = performance.now() - start;
          await new Promise((done) => setTimeout(done, 50));
          return { first, whole, longest };
        }, report());
        for (const key of Object.keys(got)) seen[side][key].push(got[key]);
      }
    }
  } finally {
    await browser.close();
    await web.close();
  }
  for (const [side, s] of Object.entries(seen)) {
    console.log(
      `${side}: first screen ${median(s.first).toFixed(0)} ms, whole ${median(s.whole).toFixed(0)} ms, longest task ${median(s.longest).toFixed(0)} ms (medians of ${RUNS})`,
    );
  }
})();
