// The about box, the update gate and the update offer in Chromium: the
// mail page's markup with only these three scripts, a fake shell whose
// updater and process parts the test drives, a stand-in controller, and
// Playwright's clock for the timers.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { describe } = test;
const { serveWeb } = require("./support/server");
const { waitUntil } = require("./support/browser");
const { pageSuite } = require("./support/page-suite");
const { source } = require("./support/scripts");

const SCRIPTS = ["shell/about.js", "shell/update-gate.js", "updates.js"];
const WEBKIT_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";
const START = new Date("2026-12-16T09:00:00Z").getTime();

const RECORD = {
  app: "Mail",
  version: "0.8.0",
  suiteVersion: "0.8.0",
  release: "0.8.0-r19",
  build: "",
  commit: "7868b666b9",
  commitDate: "",
  modified: true,
  gitState: "clean",
  built: "",
  target: "x86_64-unknown-linux-gnu",
  profile: "debug",
  shellVersion: "2.44.1",
};

const { bench, web } = pageSuite(async () => {
  const page = source("index.html")
    .replace(/<script src="[^"]*"><\/script>\n?/g, "")
    .replace("</body>", SCRIPTS.map((s) => '<script src="' + s + '"></script>\n').join("") + "</body>");
  return serveWeb({ pages: { "/updates.html": page } });
});

// Runs in the page before its scripts: the shell's updater and process
// parts, the controller's toast and save, the clipboard and the user agent,
// all recorded in window.__bench and steered from the test.
function stage(ua) {
  const b = (window.__bench = {
    checks: 0,
    checkAnswer: null, // a version, or null for none
    checkFails: false,
    holdChecks: false,
    heldChecks: [], // resolvers of checks held back
    downloads: [], // each {onEvent, resolve, reject}
    relaunches: 0,
    saves: 0,
    saveFails: [], // by save number: a reason, or nothing
    toasts: [],
    copied: [],
    clipboardFails: false,
    logs: [],
  });
  Object.defineProperty(navigator, "userAgent", { get: () => ua });
  Object.defineProperty(navigator, "clipboard", {
    value: {
      writeText: async (text) => {
        if (b.clipboardFails) throw new Error("denied");
        b.copied.push(text);
      },
    },
  });
  const log = console.log.bind(console);
  console.log = (...args) => {
    b.logs.push(args.map(String).join(" "));
    log(...args);
  };
  if (window.shell) {
    window.shell.updater = {
      check: async () => {
        b.checks++;
        if (b.holdChecks) await new Promise((resolve) => b.heldChecks.push(resolve));
        if (b.checkFails) throw "The update server answered with status 500.";
        if (!b.checkAnswer) return null;
        return {
          version: b.checkAnswer,
          downloadAndInstall: (onEvent) =>
            new Promise((resolve, reject) => b.downloads.push({ onEvent, resolve, reject })),
        };
      },
    };
    window.shell.process = {
      relaunch: async () => {
        b.relaunches++;
      },
    };
  }
  window.PelgoMail = {
    toast: (message, tone) => b.toasts.push([message, tone]),
    saveBeforeUpdate: async () => {
      const reason = b.saveFails[b.saves++];
      if (reason) throw new Error(reason);
    },
  };
}

async function openPage(t, { shell = true, ua = WEBKIT_UA, setup } = {}) {
  // Time stands still from the start; the test moves it.
  const opened = await bench.open(t, { shell, clock: START, paused: true, init: { content: "(" + stage + ")(" + JSON.stringify(ua) + ");" } });
  if (setup) setup(opened.shell);
  await opened.page.goto(web.url + "/updates.html", { waitUntil: "load" });
  return opened;
}

// Polls from node, not from the page: the page's timers and frames belong
// to the paused clock.
const until = (page, predicate, arg) => waitUntil(() => page.evaluate(predicate, arg), String(predicate));

const benchState = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.__bench)));
const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s).textContent, selector);
const hidden = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);

// A click as the user's, without Playwright's waits for a stable frame.
const press = (page, selector) => page.evaluate((s) => document.querySelector(s).click(), selector);

async function openAbout(page) {
  await page.evaluate(() => {
    document.getElementById("about-fold").open = true;
  });
  await until(page, () => document.querySelector("#about-body .about-copy") !== null);
}

// The about box's rows as [label, value] pairs, in order.
const rows = (page) =>
  page.evaluate(() =>
    Array.from(document.querySelectorAll("#about-body dt")).map((dt) => [dt.textContent, dt.nextElementSibling.textContent]),
  );

describe("the about box", () => {
  test("shows the record's rows and sends only about_info", async (t) => {
    const { page, shell } = await openPage(t, { setup: (s) => s.answer("about_info", RECORD) });
    await openAbout(page);
    assert.equal(await textOf(page, ".about-app"), "Mail 0.8.0");
    assert.deepEqual(await rows(page), [
      ["Suite", "PelgoWorks 0.8.0"],
      ["Release", "0.8.0-r19"],
      ["Build", "not recorded"],
      ["Commit", "7868b666b9 (with uncommitted changes)"],
      ["Platform", "x86_64-unknown-linux-gnu, debug build"],
      ["WebKitGTK", "2.44.1"],
      ["Engine", "AppleWebKit 605.1.15"],
    ]);
    assert.equal(await textOf(page, ".about-build summary"), "Build details");
    assert.equal(await textOf(page, ".about-update"), "Check for updates");
    assert.deepEqual(
      shell.calls.map((c) => c.command),
      ["about_info"],
    );
  });

  test("words each kind of record", async (t) => {
    const cases = [
      {
        name: "a release build",
        record: { ...RECORD, build: "1234", modified: false, profile: "release", commitDate: "2026-12-01T10:30:00Z", built: "soon" },
        expect: {
          Build: "1234",
          Commit: "7868b666b9",
          Committed: "1 Dec 2026, 10:30",
          Built: "soon",
          Platform: "x86_64-unknown-linux-gnu",
        },
      },
      {
        name: "a development build where git failed",
        record: { ...RECORD, release: "", gitState: "git failed: not a repository", shellVersion: "" },
        expect: { Release: "Development build", Commit: "unknown (git failed: not a repository)", WebKitGTK: undefined },
      },
    ];
    for (const c of cases) {
      const { page } = await openPage(t, { setup: (s) => s.answer("about_info", c.record) });
      await openAbout(page);
      const got = Object.fromEntries(await rows(page));
      for (const [label, value] of Object.entries(c.expect)) assert.equal(got[label], value, c.name + ": " + label);
    }
  });

  test("copies six lines and says so for two seconds", async (t) => {
    const { page } = await openPage(t, { setup: (s) => s.answer("about_info", RECORD) });
    await openAbout(page);
    await press(page, ".about-copy");
    await until(page, () => document.querySelector(".about-copy").textContent === "Copied");
    assert.deepEqual((await benchState(page)).copied, [
      [
        "Mail 0.8.0",
        "PelgoWorks 0.8.0 (0.8.0-r19)",
        "Build not recorded, commit 7868b666b9 with uncommitted changes",
        "Built  for x86_64-unknown-linux-gnu (debug)",
        "WebKitGTK 2.44.1",
        WEBKIT_UA,
      ].join("\n"),
    ]);
    await page.clock.runFor(1999);
    assert.equal(await textOf(page, ".about-copy"), "Copied");
    await page.clock.runFor(1);
    assert.equal(await textOf(page, ".about-copy"), "Copy details");

    await page.evaluate(() => {
      window.__bench.clipboardFails = true;
    });
    await press(page, ".about-copy");
    await until(page, () => document.querySelector(".about-copy").textContent === "Could not reach the clipboard");
    await page.clock.runFor(2000);
    assert.equal(await textOf(page, ".about-copy"), "Copy details");
  });

  test("without a shell or a record it says why", async (t) => {
    const bare = await openPage(t, { shell: false });
    await bare.page.evaluate(() => {
      document.getElementById("about-fold").open = true;
    });
    await until(bare.page, () => document.getElementById("about-body").textContent !== "");
    assert.equal(await textOf(bare.page, "#about-body"), "Build details are available in the desktop app.");

    const failing = await openPage(t, { setup: (s) => s.reject("about_info", "The about record is broken.") });
    await failing.page.evaluate(() => {
      document.getElementById("about-fold").open = true;
    });
    await until(failing.page, () => document.getElementById("about-body").textContent !== "");
    assert.equal(await textOf(failing.page, "#about-body"), "The build details could not be read: The about record is broken.");
  });

  test("checks on request once however fast the clicks, and words the outcome", async (t) => {
    const { page } = await openPage(t, {
      setup: (s) => s.answer("about_info", RECORD).answer("package_managed", false),
    });
    await openAbout(page);
    await page.evaluate(() => {
      window.__bench.holdChecks = true;
      const button = document.querySelector(".about-update");
      button.click();
      button.click();
    });
    await until(page, () => window.__bench.heldChecks.length === 1);
    assert.equal(await textOf(page, ".about-update-status"), "Checking for updates...");
    await press(page, ".about-update");
    await page.evaluate(() => {
      window.__bench.holdChecks = false;
      window.__bench.heldChecks[0]();
    });
    await until(page, () => !document.querySelector(".about-update").disabled);
    assert.equal(await textOf(page, ".about-update-status"), "You have the latest version");
    assert.equal((await benchState(page)).checks, 1);

    await page.evaluate(() => {
      window.__bench.checkAnswer = "0.9.0";
    });
    await press(page, ".about-update");
    await until(page, () => document.querySelector(".about-update-status").textContent.startsWith("Version"));
    assert.equal(await textOf(page, ".about-update-status"), "Version 0.9.0 is available");
    // The settings dialog is not open on this page, so the offer shows at once.
    assert.equal(await hidden(page, "update-bar"), false);
  });

  test("offers no check for Android", async (t) => {
    for (const [record, ua] of [
      [{ ...RECORD, target: "aarch64-linux-android" }, WEBKIT_UA],
      [RECORD, "Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Mobile Safari/537.36"],
    ]) {
      const { page } = await openPage(t, { ua, setup: (s) => s.answer("about_info", record) });
      await openAbout(page);
      assert.equal(await page.locator(".about-update").count(), 0);
      assert.equal(await page.locator(".about-copy").count(), 1);
    }
  });
});

describe("the gate", () => {
  test("asks once, and only the JSON true stops the checks", async (t) => {
    const cases = [
      { answer: true, managed: true },
      { answer: false, managed: false },
      { answer: "1", managed: false },
      { answer: 1, managed: false },
      { answer: "true", managed: false },
      { answer: undefined, managed: false }, // no such command
    ];
    for (const c of cases) {
      const { page, shell } = await openPage(t, {
        setup: (s) => {
          if (c.answer !== undefined) s.answer("package_managed", c.answer);
        },
      });
      const reports = await page.evaluate(async () => {
        const seen = [];
        for (let i = 0; i < 3; i++) await window.checkForUpdates({ interactive: true, report: (k, d) => seen.push([k, d]) });
        return seen;
      });
      const label = "package_managed " + JSON.stringify(c.answer);
      assert.equal(shell.callsOf("package_managed").length, 1, label);
      assert.deepEqual(shell.callsOf("package_managed")[0].args, {}, label);
      const state = await benchState(page);
      if (c.managed) {
        assert.equal(state.checks, 0, label);
        assert.deepEqual(reports[0], ["managed", "Updates for this copy come from your system's package manager"]);
      } else {
        assert.equal(state.checks, 3, label);
        assert.deepEqual(reports[0], ["latest", "Mail is up to date."]);
      }
    }
  });

  test("a managed copy tells so as a toast on request", async (t) => {
    const { page } = await openPage(t, { setup: (s) => s.answer("package_managed", true) });
    assert.equal(await page.evaluate(() => window.checkForUpdates({ interactive: true })), null);
    const state = await benchState(page);
    assert.deepEqual(state.toasts, [["Updates for this copy come from your system's package manager", "info"]]);
    assert.equal(state.checks, 0);
  });
});

describe("the checks", () => {
  test("the timed check runs once, at 45 seconds, silently", async (t) => {
    const { page, shell } = await openPage(t, {
      setup: (s) => s.answer("package_managed", false).answer("can_update_in_place", true),
    });
    await page.clock.runFor(43000);
    assert.equal((await benchState(page)).checks, 0);
    assert.equal(shell.callsOf("can_update_in_place").length, 0);
    await page.clock.runFor(2000);
    await until(page, () => window.__bench.checks === 1);
    await page.clock.runFor(10 * 60 * 1000);
    const state = await benchState(page);
    assert.equal(state.checks, 1);
    assert.deepEqual(state.toasts, []);
    assert.equal(shell.callsOf("can_update_in_place").length, 1);
    assert.equal(await hidden(page, "update-bar"), true);
  });

  test("on request each outcome is told", async (t) => {
    const { page } = await openPage(t, { setup: (s) => s.answer("package_managed", false) });
    await page.evaluate(() => window.checkForUpdates({ interactive: true }));
    await page.evaluate(() => {
      window.__bench.checkFails = true;
    });
    await page.evaluate(() => window.checkForUpdates({ interactive: true }));
    await page.evaluate(() => window.checkForUpdates({ interactive: false }));
    const state = await benchState(page);
    assert.deepEqual(state.toasts, [
      ["Mail is up to date.", "success"],
      ["Could not reach pelgoworks.com to check for updates.", "error"],
    ]);
    assert.deepEqual(
      state.logs.filter((l) => l.startsWith("[updates] check failed:")),
      ["[updates] check failed: The update server answered with status 500.", "[updates] check failed: The update server answered with status 500."],
    );

    await page.evaluate(() => {
      delete window.shell.updater;
    });
    assert.equal(await page.evaluate(() => window.checkForUpdates({ interactive: true })), null);
    assert.deepEqual((await benchState(page)).toasts.at(-1), ["This build cannot update itself.", "info"]);
  });

  test("when in-place updates cannot be asked, the offer sends to the download page", async (t) => {
    const { page, shell } = await openPage(t, {
      setup: (s) =>
        s.answer("package_managed", false).reject("can_update_in_place", "Command can_update_in_place not found").answer("mail_open_link", null),
    });
    await page.evaluate(() => {
      window.__bench.checkAnswer = "0.9.0";
    });
    await page.clock.runFor(45000);
    await until(page, () => !document.getElementById("update-bar").hidden);
    assert.equal(await textOf(page, "#update-text"), "Mail 0.9.0 is available.");
    assert.equal(await hidden(page, "update-site"), false);
    assert.equal(await hidden(page, "update-install"), true);
    assert.deepEqual((await benchState(page)).toasts, []);

    await press(page, "#update-site");
    assert.equal(await hidden(page, "update-bar"), true);
    await shell.waitForCall("mail_open_link");
    assert.deepEqual(shell.callsOf("mail_open_link")[0].args, { url: "https://pelgoworks.com/download/" });
  });
});

describe("the offer", () => {
  const offered = async (t, setup) => {
    const opened = await openPage(t, {
      setup: (s) => {
        s.answer("package_managed", false).answer("can_update_in_place", true);
        if (setup) setup(s);
      },
    });
    await opened.page.evaluate(() => {
      window.__bench.checkAnswer = "0.9.0";
    });
    return opened;
  };

  test("waits while a dialog is open, looking again every minute", async (t) => {
    const { page } = await offered(t);
    await page.evaluate(() => document.getElementById("settings-dialog").showModal());
    await page.evaluate(() => window.checkForUpdates({ interactive: false }));
    assert.equal(await hidden(page, "update-bar"), true);
    await page.clock.runFor(60000);
    assert.equal(await hidden(page, "update-bar"), true);
    await page.evaluate(() => document.getElementById("settings-dialog").close());
    await page.clock.runFor(59000);
    assert.equal(await hidden(page, "update-bar"), true);
    await page.clock.runFor(1000);
    assert.equal(await hidden(page, "update-bar"), false);
    assert.equal(await textOf(page, "#update-text"), "Mail 0.9.0 is available.");
    assert.equal(await hidden(page, "update-install"), false);
    assert.equal(await hidden(page, "update-site"), true);
    const waits = (await benchState(page)).logs.filter((l) => l === "[updates] a dialog is open; the offer waits until it closes");
    assert.ok(waits.length >= 2, waits.join("\n")); // the timed check at 45 s waited too

    await press(page, "#update-later");
    assert.equal(await hidden(page, "update-bar"), true);
  });

  test("a failed first save downloads nothing", async (t) => {
    const { page } = await offered(t);
    await page.evaluate(() => {
      window.__bench.saveFails = ["A message is being sent."];
    });
    await page.evaluate(() => window.checkForUpdates({ interactive: false }));
    await press(page, "#update-install");
    await until(page, () => window.__bench.toasts.length === 1);
    const state = await benchState(page);
    assert.equal(state.downloads.length, 0);
    assert.deepEqual(state.toasts, [["Could not install the update: Could not save your work, so the update was not applied", "error"]]);
    assert.equal(await textOf(page, "#update-text"), "That update could not be installed.");
    assert.equal(await page.evaluate(() => document.getElementById("update-install").disabled), false);
  });

  test("shows the download's progress, saves again and restarts once", async (t) => {
    const { page } = await offered(t);
    await page.evaluate(() => window.checkForUpdates({ interactive: false }));
    await press(page, "#update-install");
    await until(page, () => window.__bench.downloads.length === 1);
    const disabled = () => page.evaluate(() => document.getElementById("update-install").disabled);
    const emit = (e) => page.evaluate((ev) => window.__bench_emit(ev), e);
    await page.evaluate(() => {
      window.__bench_emit = (e) => window.__bench.downloads[0].onEvent(e);
    });
    await emit({ event: "Started", data: { contentLength: 100 } });
    assert.equal(await textOf(page, "#update-text"), "Downloading...");
    await emit({ event: "Progress", data: { chunkLength: 42 } });
    assert.equal(await textOf(page, "#update-text"), "Downloading... 42%");
    assert.equal(await disabled(), true);
    await emit({ event: "Progress", data: { chunkLength: 58 } });
    assert.equal(await textOf(page, "#update-text"), "Downloading... 100%");
    await emit({ event: "Finished", data: {} });
    assert.equal(await textOf(page, "#update-text"), "Installing...");
    await press(page, "#update-install"); // disabled: nothing happens
    await page.evaluate(() => window.__bench.downloads[0].resolve());
    await until(page, () => window.__bench.relaunches === 1);
    assert.equal(await textOf(page, "#update-text"), "Restarting into the new version...");
    const state = await benchState(page);
    assert.equal(state.saves, 2);
    assert.equal(state.downloads.length, 1);
    assert.equal(await disabled(), true);
  });

  test("without a size the download shows no percentage", async (t) => {
    const { page } = await offered(t);
    await page.evaluate(() => window.checkForUpdates({ interactive: false }));
    await press(page, "#update-install");
    await until(page, () => window.__bench.downloads.length === 1);
    for (const e of [{ event: "Started", data: {} }, { event: "Progress", data: { chunkLength: 4096 } }]) {
      await page.evaluate((ev) => window.__bench.downloads[0].onEvent(ev), e);
      assert.equal(await textOf(page, "#update-text"), "Downloading...");
    }
  });

  test("a failed second save keeps the installed update for the next start", async (t) => {
    const { page } = await offered(t);
    await page.evaluate(() => {
      window.__bench.saveFails = [undefined, "The draft could not be saved."];
    });
    await page.evaluate(() => window.checkForUpdates({ interactive: false }));
    await press(page, "#update-install");
    await until(page, () => window.__bench.downloads.length === 1);
    await page.evaluate(() => window.__bench.downloads[0].resolve());
    await until(page, () => window.__bench.saves === 2);
    await until(page, () => document.getElementById("update-install").hidden);
    assert.equal(
      await textOf(page, "#update-text"),
      "The update is installed and applies when the app next starts. Your changes are still open here.",
    );
    const state = await benchState(page);
    assert.equal(state.relaunches, 0);
    assert.deepEqual(state.toasts, []);
  });

  test("a failed download can be tried again", async (t) => {
    const { page } = await offered(t);
    await page.evaluate(() => window.checkForUpdates({ interactive: false }));
    await press(page, "#update-install");
    await until(page, () => window.__bench.downloads.length === 1);
    await page.evaluate(() => window.__bench.downloads[0].reject("The update's signature does not match its file."));
    await until(page, () => !document.getElementById("update-install").disabled);
    assert.equal(await textOf(page, "#update-text"), "That update could not be installed.");
    assert.deepEqual((await benchState(page)).toasts, [
      ["Could not install the update: The update's signature does not match its file.", "error"],
    ]);
    await press(page, "#update-install");
    await until(page, () => window.__bench.downloads.length === 2);
  });
});
