// The reader's frame in Chromium: hostile mail mounted as the reader
// mounts it, and the frame's fitting, links and keys.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { before, after } = test;
const { serveWeb, serveTracker } = require("./support/server");
const { browserBench } = require("./support/browser");
const { hostileCorpus, twoParseCorpus, hiddenAddressCorpus } = require("./fixtures/hostile-mail");

const bench = browserBench();
let web;
let tracker;
before(async () => {
  await bench.start();
  tracker = await serveTracker();
  web = await serveWeb({
    pages: { "/frame.html": '<!doctype html><title>frame</title><body><script src="purify.js"></script><script src="render.js"></script></body>' },
  });
});
after(async () => {
  await bench.stop();
  await web.close();
  await tracker.close();
});

// Mounts every message into a frame of its own and waits for each load,
// then a little longer for refreshes, media and late fetches to show.
async function mountAll(page, corpus, allowRemote) {
  return page.evaluate(
    async ({ corpus, allowRemote }) => {
      window.ran = [];
      window.__ran = (id) => window.ran.push(id);
      const mounted = [];
      for (const item of corpus) {
        const frame = document.createElement("iframe");
        frame.dataset.id = item.id;
        document.body.appendChild(frame);
        const record = { id: item.id, frame, loads: 0 };
        const loaded = new Promise((resolve) =>
          frame.addEventListener("load", () => {
            record.loads++;
            resolve();
          }),
        );
        record.answer = MailRender.mount(frame, { html: item.html }, { allowRemote, onLink() {}, onKey() {} });
        await loaded;
        mounted.push(record);
      }
      await new Promise((resolve) => setTimeout(resolve, 1000));
      return {
        ran: window.ran,
        frames: mounted.map((r) => ({
          id: r.id,
          href: r.frame.contentWindow.location.href,
          loads: r.loads,
          blocked: r.answer.blocked,
          body: r.frame.contentDocument.body.innerHTML,
        })),
      };
    },
    { corpus, allowRemote },
  );
}

// Policy refusals are the frame doing its work; anything else is a fault.
function unexpected(problems) {
  return problems.filter((p) => !/policy violation|Content Security Policy|Unsafe attempt to load URL/.test(p));
}

for (const allowRemote of [false, true]) {
  test(`hostile mail runs nothing and fetches ${allowRemote ? "only pictures" : "nothing"} (pictures ${allowRemote ? "allowed" : "held back"})`, async () => {
    const host = new URL(tracker.url).host;
    const corpus = hostileCorpus(tracker.url, host);
    const opened = await bench.open(null, { url: web.url + "/frame.html", shell: false });
    const { page, problems } = opened;
    const popups = [];
    page.context().on("page", (p) => popups.push(p.url()));
    const dialogs = [];
    page.on("dialog", (d) => {
      dialogs.push(d.message());
      d.dismiss();
    });
    tracker.hits.length = 0;
    try {
      const { ran, frames } = await mountAll(page, corpus, allowRemote);
      assert.deepEqual(ran, [], "scripts ran");
      assert.deepEqual(dialogs, []);
      assert.deepEqual(popups, []);
      for (const f of frames) {
        assert.equal(f.href, "about:srcdoc", f.id);
        assert.equal(f.loads, 1, `${f.id} loaded again`);
      }
      const hits = tracker.hits.map((h) => h.split("?")[0]);
      if (!allowRemote) {
        assert.deepEqual(hits, [], "the tracker saw the reader");
        const counted = frames.filter((f) => f.blocked > 0).map((f) => f.id);
        for (const id of ["pic-img", "pic-img-sized", "pic-srcset", "pic-source", "pic-style-attr", "pic-sheet", "pic-svg-image", "pic-svg-xlink", "pic-table-bg", "no-body-bg"]) {
          assert.ok(counted.includes(id), `${id} not counted`);
        }
      } else {
        const stray = hits.filter((h) => !h.startsWith("/pic-"));
        assert.deepEqual(stray, [], "more than pictures reached the tracker");
        for (const id of ["pic-img", "pic-img-sized", "pic-srcset", "pic-sheet", "pic-style-attr", "pic-svg-image", "pic-svg-xlink"]) {
          assert.ok(hits.includes("/" + id), `${id} did not load once allowed`);
        }
      }
      assert.deepEqual(unexpected(problems), []);
    } finally {
      await page.context().close();
    }
  });
}

test("cleaning the body the frame parsed removes nothing more", async (t) => {
  const corpus = hostileCorpus(tracker.url, new URL(tracker.url).host);
  const opened = await bench.open(null, { url: web.url + "/frame.html", shell: false });
  t.after(() => opened.page.context().close());
  for (const allowRemote of [false, true]) {
    const { frames } = await mountAll(opened.page, corpus, allowRemote);
    const again = await opened.page.evaluate(
      ({ frames, allowRemote }) => frames.map((f) => ({ id: f.id, body: MailRender.clean(f.body, {}, allowRemote).body })),
      { frames, allowRemote },
    );
    for (const [i, f] of frames.entries()) assert.equal(again[i].body, f.body, `${f.id}, pictures ${allowRemote ? "allowed" : "held back"}`);
  }
  assert.deepEqual(unexpected(opened.problems), []);
});

// Each message is built so that the clean-up's parse and the frame's would
// differ. The frame must hold exactly the tree the clean-up kept, with
// nothing in it that refreshes, posts or animates an address, and cleaning
// that tree again must change nothing.
test("markup two parses would read two ways reaches the frame as the tree the clean-up kept", async (t) => {
  const { page } = await bench.open(t, { url: web.url + "/frame.html", shell: false });
  const popups = [];
  page.context().on("page", (p) => popups.push(p.url()));
  const corpus = twoParseCorpus();
  const seen = await page.evaluate(async (corpus) => {
    const out = [];
    for (const item of corpus) {
      const frame = document.createElement("iframe");
      document.body.appendChild(frame);
      const loaded = new Promise((resolve) => frame.addEventListener("load", resolve, { once: true }));
      MailRender.mount(frame, { html: item.html }, { onLink() {}, onKey() {} });
      await loaded;
      const cleaned = MailRender.clean(item.html, {}, false).body;
      let doc = null;
      try {
        doc = frame.contentDocument;
      } catch {
        // Another origin: the frame was taken elsewhere.
      }
      out.push({
        id: item.id,
        url: doc ? doc.URL : null,
        parsed: doc ? doc.body.innerHTML : null,
        cleaned,
        again: MailRender.clean(cleaned, {}, false).body,
        acting: doc ? [...doc.body.querySelectorAll("meta, form, input, animate, set, [href^='data:']")].map((el) => el.localName) : null,
      });
    }
    return out;
  }, corpus);
  for (const [i, f] of seen.entries()) {
    const what = `${f.id} (${corpus[i].kind})`;
    assert.equal(f.url, "about:srcdoc", what + ": the frame left its document");
    assert.equal(f.parsed, f.cleaned, what + ": the frame parsed another tree");
    assert.equal(f.again, f.cleaned, what + ": cleaning again changed it");
    assert.deepEqual(f.acting, [], what);
  }
  const invoice = seen.find((f) => f.id === "mtext-tr-noembed");
  assert.match(invoice.parsed, /Invoice attached\./, "the harmless rest is kept");
  assert.deepEqual(popups, []);
});

test("styles that hide a web address are held back and counted, and load once allowed", async (t) => {
  const corpus = hiddenAddressCorpus(tracker.url, new URL(tracker.url).host);
  // The frame's policy refuses the held pictures, as it should: those
  // refusals are sorted out below.
  const opened = await bench.open(null, { url: web.url + "/frame.html", shell: false });
  t.after(() => opened.page.context().close());
  tracker.hits.length = 0;
  const held = await mountAll(opened.page, corpus, false);
  assert.deepEqual(tracker.hits, [], "the tracker saw the reader");
  for (const f of held.frames) assert.equal(f.blocked, 1, f.id + " is not counted, so nothing offers to show it");
  await mountAll(opened.page, corpus, true);
  const hits = new Set(tracker.hits.map((h) => h.split("?")[0]));
  for (const { id } of corpus) assert.ok(hits.has("/" + id), id + " did not load once allowed");
  assert.deepEqual(unexpected(opened.problems), []);
});

// One frame on the page, mounted from inside it; `setup` runs before render.js.
async function framePage(t, init) {
  const opened = await bench.open(t, { url: web.url + "/frame.html", shell: false, init });
  await opened.page.evaluate(() => {
    window.links = [];
    window.keys = [];
    const frame = document.createElement("iframe");
    frame.id = "f";
    // Below the floor, as the reader's sheet leaves it short until fitted.
    frame.style.height = "10px";
    document.body.appendChild(frame);
    window.mountMessage = (message, options = {}) => {
      const frame = document.getElementById("f");
      const loaded = new Promise((resolve) => frame.addEventListener("load", resolve, { once: true }));
      const answer = MailRender.mount(frame, message, {
        onLink: (href) => window.links.push(href),
        onKey: (event) => window.keys.push(event.key),
        ...options,
      });
      // What the reader knows at once, before the frame has loaded.
      const doc = frame.contentDocument;
      const early = { blocked: answer.blocked, plain: answer.plain, shown: doc && doc.body ? doc.body.textContent : "" };
      return loaded.then(() => early);
    };
  });
  return opened;
}

const frameHeight = (page) => page.evaluate(() => document.getElementById("f").style.height);

test("a frame taken to another document gets its message back, then an empty one, and opens nothing", async (t) => {
  const { page } = await framePage(t);
  const popups = [];
  page.context().on("page", (p) => popups.push(p.url()));
  await page.evaluate(() => mountMessage({ html: '<p id="m">The real message</p>' }));
  // What the frame shows, once it is the reader's own document again.
  const shown = () =>
    page.evaluate(() => {
      try {
        const doc = document.getElementById("f").contentDocument;
        return doc && doc.URL === "about:srcdoc" && doc.readyState === "complete" ? doc.body.textContent : null;
      } catch {
        return null;
      }
    });
  const away = (address) =>
    page.evaluate((address) => {
      document.getElementById("f").contentWindow.location.href = address;
    }, address);
  const settledOn = async (text, what) => {
    await page.waitForFunction(
      (text) => {
        try {
          const doc = document.getElementById("f").contentDocument;
          return doc && doc.URL === "about:srcdoc" && doc.readyState === "complete" && doc.body.textContent === text;
        } catch {
          return false;
        }
      },
      text,
      { timeout: 10000 },
    ).catch(() => assert.fail(what));
  };

  // A page of the window's own origin, then a planted data page.
  await away(web.url + "/frame.html?planted");
  await settledOn("The real message", "the message put back after a page of our origin");
  await away("data:text/html,<h1>Sign in again</h1><a href='https://x.example/'>go</a>");
  await settledOn("", "an empty frame after the second departure");
  assert.equal(await shown(), "");

  // A new message starts afresh.
  await page.evaluate(() => mountMessage({ html: '<p id="m">The next message</p>' }));
  await away("about:blank");
  await settledOn("The next message", "the next message put back");
  assert.deepEqual(await page.evaluate(() => window.links), []);
  assert.deepEqual(popups, []);
});

test("mount fits the frame to its content and refits when it grows", async (t) => {
  const { page } = await framePage(t);
  assert.deepEqual(await page.evaluate(() => mountMessage({ html: "", text: "" })), { blocked: 0, plain: true, shown: "" });
  assert.equal(await frameHeight(page), "40px");

  const early = await page.evaluate(() =>
    mountMessage({ html: '<div id="box" style="height:600px">tall</div><img style="display:block" src="http://127.0.0.1:9/x.png" width="50" height="20">' }),
  );
  // The count was answered while the frame still showed the old message.
  assert.deepEqual(early, { blocked: 1, plain: false, shown: "" });
  assert.equal(await frameHeight(page), "620px");
  await page.frames()[1].evaluate(() => (document.getElementById("box").style.height = "900px"));
  await page.waitForFunction(() => document.getElementById("f").style.height === "920px");
});

test("mount refits when a picture finishes loading, without size observers", async (t) => {
  const { page } = await framePage(t, () => delete window.ResizeObserver);
  await page.evaluate(() => mountMessage({ html: "<p>short</p>" }, { allowRemote: true }));
  const before = parseInt(await frameHeight(page), 10);
  assert.ok(before < 100, String(before));
  await page.frames()[1].evaluate(() => {
    const img = document.createElement("img");
    img.src = "data:image/svg+xml," + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="10" height="700"/>');
    document.body.appendChild(img);
  });
  await page.waitForFunction((h) => parseInt(document.getElementById("f").style.height, 10) >= h + 700, before);
});

test("mounting again disconnects the old size observer", async (t) => {
  const { page } = await framePage(t, () => {
    const Native = window.ResizeObserver;
    window.observers = [];
    window.ResizeObserver = class extends Native {
      constructor(fn) {
        super(fn);
        this.disconnected = 0;
        window.observers.push(this);
      }
      disconnect() {
        this.disconnected++;
        super.disconnect();
      }
    };
  });
  await page.evaluate(() => mountMessage({ html: "<p>one</p>" }));
  await page.evaluate(() => mountMessage({ html: "<p>two</p>" }));
  // The first frame's observer is gone and the old load handler made no second one.
  assert.deepEqual(await page.evaluate(() => window.observers.map((o) => o.disconnected)), [1, 0]);
});

test("links hand their raw address to onLink and keys reach onKey, whatever the message names", async (t) => {
  const { page } = await framePage(t);
  const popups = [];
  page.context().on("page", (p) => popups.push(p.url()));
  // Named pictures shadow the frame document's own members.
  const shadows = '<img name="addEventListener"><img name="documentElement"><img name="querySelectorAll"><img name="defaultView">';
  await page.evaluate(
    (shadows) =>
      mountMessage({
        html:
          shadows +
          '<p><a id="a" href="  https://x.example/a?b=1&amp;c=2 "><span id="inner">inner text</span></a></p>' +
          '<p><a id="m" href="mailto:ann@x.example">mail</a> <a id="h" href="#top">here</a></p>' +
          '<img id="map" usemap="#m1" width="100" height="40" src="data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7">' +
          '<map name="m1"><area shape="rect" coords="0,0,100,40" href="https://x.example/area"></map>' +
          '<svg width="100" height="30"><a id="s" href="https://x.example/svg"><rect width="100" height="30"></rect></a></svg>' +
          '<svg width="100" height="30"><a id="x" xlink:href="https://x.example/xlink"><rect width="100" height="30"></rect></a></svg>',
      }),
    shadows,
  );
  const frame = page.frames()[1];
  await frame.click("#inner");
  await frame.click("#m");
  await frame.click("#h");
  // Playwright's element click lands on the picture, not the area over it.
  const map = await frame.locator("#map").boundingBox();
  await page.mouse.click(map.x + 50, map.y + 20);
  await frame.click("#s rect");
  await frame.click("#x rect");
  await frame.click("#inner", { button: "middle" });
  await frame.click("#inner", { modifiers: ["Control"] });
  await frame.click("#inner", { modifiers: ["Shift"] });
  await frame.click("#inner", { button: "right" });
  await page.waitForFunction(() => window.links.length >= 9, null, { timeout: 5000 }).catch(async () => {
    assert.fail("links seen: " + JSON.stringify(await page.evaluate(() => window.links)));
  });
  // The clean-up trims the blanks around an address; the rest is as written.
  assert.deepEqual(await page.evaluate(() => window.links), [
    "https://x.example/a?b=1&c=2",
    "mailto:ann@x.example",
    "#top",
    "https://x.example/area",
    "https://x.example/svg",
    "https://x.example/xlink",
    "https://x.example/a?b=1&c=2",
    "https://x.example/a?b=1&c=2",
    "https://x.example/a?b=1&c=2",
  ]);
  assert.equal(await frame.evaluate(() => location.href), "about:srcdoc");
  assert.deepEqual(popups, []);

  await frame.focus("body");
  await page.evaluate(() => (window.keys = []));
  await page.keyboard.press("j");
  await page.keyboard.press("Escape");
  await page.keyboard.press("Control+k");
  await page.waitForFunction(() => window.keys.length >= 3);
  assert.deepEqual(await page.evaluate(() => window.keys.filter((k) => k !== "Control")), ["j", "Escape", "k"]);
});
