// The window drawn with this mail.css and with another, in Chromium, for a
// change meant to show nothing: node web/tests/bench/screens.js OTHER.css DIR
// (main's sheet, say: git show main:web/mail.css > /tmp/mail-main.css).
// Each state at 1440x940 and 900x600, light and dark, is taken with both
// sheets, and with this one again for the engine's noise; the pictures go to
// DIR, and the pixels that differ are counted.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const zlib = require("node:zlib");
const { browserBench } = require("../support/browser");
const { serveWeb } = require("../support/server");
const { mailShell, msg, WEDNESDAY, HOUR } = require("../support/mailbox");

// The pixels of a PNG as Chromium writes them: 8-bit RGB or RGBA, not
// interlaced.
function pixels(png) {
  const chunks = [];
  let width = 0, height = 0, channels = 4;
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    const type = png.toString("latin1", at + 4, at + 8);
    const data = png.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      channels = data[9] === 6 ? 4 : 3;
    } else if (type === "IDAT") chunks.push(data);
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(chunks));
  const stride = width * channels;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? out[y * stride + x - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? out[(y - 1) * stride + x - channels] : 0;
      const p = a + b - c;
      const near = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
      const add = [0, a, b, (a + b) >> 1, near][filter];
      out[y * stride + x] = (line[x] + add) & 255;
    }
  }
  return { width, height, channels, out };
}

// How many pixels differ, and the box around them.
function difference(one, two) {
  const a = pixels(one);
  const b = pixels(two);
  let count = 0, left = Infinity, top = Infinity, right = -1, bottom = -1;
  for (let y = 0; y < a.height; y++) {
    for (let x = 0; x < a.width; x++) {
      const i = (y * a.width + x) * a.channels;
      if (a.out.compare(b.out, i, i + 3, i, i + 3) === 0) continue;
      count++;
      left = Math.min(left, x);
      top = Math.min(top, y);
      right = Math.max(right, x);
      bottom = Math.max(bottom, y);
    }
  }
  return count === 0 ? null : `${count} px in ${left},${top} to ${right},${bottom}`;
}

const STATES = {
  reading: async () => {},
  composing: async (page) => {
    await page.evaluate(() => PelgoMailTest.compose({ subject: "Plans", to: [{ name: "Bo", address: "bo@x.org" }], text: "Hello,\n\nsee you." }));
  },
  menu: async (page) => page.click("#sort-button"),
  settings: async (page) => page.evaluate(() => document.getElementById("open-settings").click()),
};

async function draw(bench, web, viewport, theme, state, file) {
  const shell = mailShell({
    messages: [
      msg("m1", { subject: "Budget for the spring", preview: "The numbers are in", flagged: true }),
      msg("m2", { subject: "Lunch?", seen: true, date: WEDNESDAY - 3 * HOUR, attachments: 2 }),
      msg("m3", { subject: "Trip", date: WEDNESDAY - 30 * HOUR }),
    ],
  });
  shell.answer("mail_message", (args) => ({ ...msg(args.id), replyTo: [], html: null, text: "Hi,\n\nthe numbers are in.\n\n> earlier words", invites: [], files: [] }));
  shell.answer("mail_account_state", { signedIn: false, name: null, offline: false });
  const { page } = await bench.open(null, { url: web.url + "/", shell, clock: WEDNESDAY, viewport });
  try {
    await page.waitForFunction(() => window.PelgoMailTest && document.querySelectorAll("#message-list .row").length === 3);
    await page.waitForFunction(() => PelgoMailTest.state.message);
    await page.evaluate((theme) => {
      document.documentElement.setAttribute("data-theme", theme);
      PelgoMailTest.reader.showMessage(PelgoMailTest.state.message);
    }, theme);
    await page.waitForFunction(() => {
      const frame = PelgoMailTest.state.message && document.querySelector("#message-body iframe");
      return frame && frame.contentDocument && frame.contentDocument.readyState === "complete" && frame.contentDocument.body;
    });
    await page.evaluate(() => document.fonts.ready);
    await STATES[state](page);
    // Taken again until two in a row agree: the frame fits its text and
    // the fades end a few frames after the state is set.
    let shot = null;
    for (let tries = 0; tries < 50; tries++) {
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 50))));
      const next = await page.screenshot({ animations: "disabled", caret: "hide" });
      if (shot && next.equals(shot)) break;
      shot = next;
    }
    fs.writeFileSync(file, shot);
    return shot;
  } finally {
    await page.context().close();
  }
}

(async () => {
  const [other, dir] = process.argv.slice(2);
  if (!other || !dir) throw new Error("usage: screens.js OTHER.css DIR");
  fs.mkdirSync(dir, { recursive: true });
  const here = await serveWeb({ standIns: ["mail-commands.js", "mail-menu.js"] });
  const there = await serveWeb({ standIns: ["mail-commands.js", "mail-menu.js"], pages: { "/mail.css": fs.readFileSync(other, "utf8") } });
  const bench = browserBench();
  await bench.start();
  const differ = [];
  let taken = 0;
  try {
    for (const [width, height] of [[1440, 940], [900, 600]]) {
      for (const theme of ["light", "dark"]) {
        for (const state of Object.keys(STATES)) {
          const name = `${state}-${theme}-${width}x${height}`;
          // This sheet twice: what differs between two drawings of one
          // sheet is the engine's own noise (blurred shadows over edges).
          const a = await draw(bench, here, { width, height }, theme, state, path.join(dir, name + "-this.png"));
          const b = await draw(bench, there, { width, height }, theme, state, path.join(dir, name + "-other.png"));
          const again = await draw(bench, here, { width, height }, theme, state, path.join(dir, name + "-this-again.png"));
          taken++;
          const changed = difference(a, b);
          const noise = difference(a, again);
          console.log(`${name}: ${changed || "the same"} (this sheet against itself: ${noise || "the same"})`);
          if (changed) differ.push(name);
        }
      }
    }
  } finally {
    await bench.stop();
    await here.close();
    await there.close();
  }
  console.log(`${taken} states taken with both sheets; ${differ.length ? differ.length + " differ" : "every picture the same"}`);
})();
