// Recipient fields and address suggestions, and the attachment list, in
// Chromium with the fake shell; suggestions under Playwright's clock.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { serveWeb } = require("./support/server");
const { pageSuite } = require("./support/page-suite");
const { controllerShown, settle } = require("./support/browser");
const { composerShell, panel, loaded, toastIs, statusIs } = require("./support/composer");

const { bench, web } = pageSuite(() => serveWeb({ standIns: ["mail-commands.js", "mail-menu.js"] }));

const NOON = Date.UTC(2026, 6, 15, 11, 0);

// Files on disk for the real picker: Playwright sends large buffers only as paths.
function filesOnDisk(t, list) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "pelgo-pick-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return list.map(([name, bytes]) => {
    const file = path.join(dir, name);
    fs.writeFileSync(file, bytes);
    return file;
  });
}

// One more call through the shell: answers given before it have landed.
const roundTrip = (page) => page.evaluate(() => MailBackend.sync());

// Chooses files made in the page and runs `then` in the same turn, before
// any read can finish.
const pickInPage = (page, names, then) =>
  page.evaluate(([list, after]) => {
    const data = new DataTransfer();
    for (const name of list) data.items.add(new File([new Uint8Array(4 << 20)], name, { type: "text/plain" }));
    const picker = document.getElementById("file-picker");
    picker.files = data.files;
    picker.dispatchEvent(new Event("change"));
    if (after) document.getElementById(after).click();
  }, [names, then]);

async function openComposer(t, shell, options = {}) {
  // Held still from the start, so that only runFor moves the suggestion
  // wait on; the load's own timers have had their five seconds.
  const paused = options.clock !== undefined;
  const session = await bench.open(t, { url: web.url + "/", shell, paused, ...options });
  const { page } = session;
  await controllerShown(page);
  await loaded(page);
  if (paused) await page.clock.runFor(5000);
  await page.evaluate(() => PelgoMailTest.compose({}));
  return session;
}

const PEOPLE = [
  { name: "Ann Lee", address: "ann@x.org" },
  { name: "", address: "bare@x.org" },
  { name: "Bo", address: "bo@x.org" },
  { name: "Cy", address: "cy@x.org" },
  { name: "Di", address: "di@x.org" },
  { name: "Ed", address: "ed@x.org" },
  { name: "Flo", address: "flo@x.org" },
  { name: "Gus", address: "gus@x.org" },
];

const rows = (page) =>
  page.evaluate(() => {
    const list = document.getElementById("suggest");
    if (list.hidden) return null;
    return [...list.querySelectorAll(".suggest-row")].map((r) => [
      r.querySelector(".avatar") !== null,
      r.querySelector(".suggest-name").textContent,
      r.querySelector(".suggest-address") ? r.querySelector(".suggest-address").textContent : null,
      r.getAttribute("aria-selected"),
    ]);
  });

const fieldState = (page, id = "compose-to") =>
  page.evaluate((i) => {
    const f = document.getElementById(i);
    return { value: f.value, caret: f.selectionStart, expanded: f.getAttribute("aria-expanded"), focus: document.activeElement === f };
  }, id);

test("the address check on a table, hidden rows included, and the Cc Bcc button", async (t) => {
  const { page } = await openComposer(t, composerShell());
  const check = (to, cc = "", bcc = "") =>
    page.evaluate(([a, b, c]) => {
      document.getElementById("compose-to").value = a;
      document.getElementById("compose-cc").value = b;
      document.getElementById("compose-bcc").value = c;
      return PelgoMailTest.composer.badAddresses();
    }, [to, cc, bcc]);
  const cases = [
    [[""], null],
    [[" , ;  ,"], null],
    [['"Lee, Ann" <ann@x.org>'], null],
    [['"Smith, John" <j@x.org>; "O\\"Neil, Pat" <pat@x.org>, bo@x.org'], null],
    [['"Smith, John <j@x.org>'], '"Smith, John <j@x.org>'],
    [['ann@x.org', '"Lee, \\" <ann@x.org>'], '"Lee, \\" <ann@x.org>'],
    [['Lee, Ann <ann@x.org>'], "Lee, Ann <ann@x.org>"],
    [["root@localhost"], null],
    [["a@b@c.org"], "a@b@c.org"],
    [["ann@x.org, bo@x.org"], null],
    [["ann@x.org", "  nobody  "], "nobody"],
    [["ann@x.org", "", "bad@@x"], "bad@@x"],
  ];
  for (const [fields, answer] of cases) assert.equal(await check(...fields), answer, JSON.stringify(fields));
  assert.deepEqual(await page.evaluate(() => ["compose-to", "compose-cc", "compose-bcc"].map((i) => document.getElementById(i).getAttribute("role"))), ["combobox", "combobox", "combobox"]);
  await page.click("#compose-cc-toggle");
  const shown = await page.evaluate(() => [[...document.querySelectorAll("[data-cc]")].map((r) => r.hidden), document.activeElement.id]);
  assert.deepEqual(shown, [[false, false], "compose-cc"]);
});

test("suggestions wait, ask for the typed part only, and drop people already there", async (t) => {
  const shell = composerShell();
  shell.answer("mail_people", PEOPLE);
  const { page } = await openComposer(t, shell, { clock: NOON });
  await page.focus("#compose-to");
  await page.keyboard.type("BO@x.org, an");
  await page.clock.runFor(70);
  assert.equal(shell.callsOf("mail_people").length, 0);
  await page.clock.runFor(20);
  await shell.waitForCall("mail_people");
  assert.deepEqual(shell.callsOf("mail_people")[0].args, { prefix: "an", limit: 8 });
  await page.waitForFunction(() => !document.getElementById("suggest").hidden);
  assert.deepEqual(await rows(page), [
    [true, "Ann Lee", "ann@x.org", "true"],
    [true, "bare@x.org", null, "false"],
    [true, "Cy", "cy@x.org", "false"],
    [true, "Di", "di@x.org", "false"],
    [true, "Ed", "ed@x.org", "false"],
    [true, "Flo", "flo@x.org", "false"],
  ]);
  assert.equal((await fieldState(page)).expanded, "true");
  // The list hangs in the row of its field.
  assert.equal(await page.evaluate(() => document.getElementById("suggest").parentElement.contains(document.getElementById("compose-to"))), true);

  // What the caret is not after takes no part; empty, "<" and 81 characters ask nothing.
  for (const typed of ["", "Ann <", "x".repeat(81)]) {
    await page.evaluate((v) => {
      const f = document.getElementById("compose-to");
      f.value = "bo@x.org, " + v;
      f.dispatchEvent(new Event("input"));
    }, typed);
    await page.clock.runFor(100);
    assert.equal(await rows(page), null, typed);
  }
  assert.equal(shell.callsOf("mail_people").length, 1);
  await page.evaluate(() => {
    const f = document.getElementById("compose-to");
    f.value = "cy, later";
    f.setSelectionRange(2, 2);
    f.dispatchEvent(new Event("input"));
  });
  await page.clock.runFor(100);
  await shell.waitForCall("mail_people", 2);
  assert.equal(shell.callsOf("mail_people")[1].args.prefix, "cy");
});

test("an answer overtaken by newer typing, or after the field lost the focus, is dropped", async (t) => {
  const shell = composerShell();
  shell.hold("mail_people");
  const { page } = await openComposer(t, shell, { clock: NOON });
  await page.focus("#compose-to");
  await page.keyboard.type("a");
  await page.clock.runFor(100);
  await page.keyboard.type("n");
  await page.clock.runFor(100);
  await shell.waitForCall("mail_people", 2);
  const [first, second] = shell.held("mail_people");
  second.answer([PEOPLE[2]]);
  await page.waitForFunction(() => !document.getElementById("suggest").hidden);
  first.answer([PEOPLE[0]]);
  await roundTrip(page);
  assert.deepEqual((await rows(page)).map((r) => r[1]), ["Bo"]);

  await page.keyboard.type("n");
  await page.clock.runFor(100);
  await shell.waitForCall("mail_people", 3);
  await page.focus("#compose-subject");
  shell.held("mail_people")[0].answer([PEOPLE[3]]);
  await roundTrip(page);
  assert.equal(await rows(page), null);
  assert.equal((await fieldState(page)).expanded, "false");
});

test("without mail_people the page asks once; other failures leave a plain field", async (t) => {
  const shell = composerShell();
  const { page } = await openComposer(t, shell, { clock: NOON });
  await page.focus("#compose-to");
  await page.keyboard.type("a");
  await page.clock.runFor(100);
  await shell.waitForCall("mail_people", 1);
  await settle(page, 0);
  for (const letter of ["b", "c"]) {
    await page.keyboard.type(letter);
    await page.clock.runFor(100);
  }
  await roundTrip(page);
  assert.equal(shell.callsOf("mail_people").length, 1);
  assert.equal(await rows(page), null);

  // A failure landing after the next letter, before its pause ends, does
  // not cancel that letter's lookup.
  const other = composerShell().hold("mail_people");
  const second = await openComposer(t, other, { clock: NOON });
  await second.page.focus("#compose-to");
  await second.page.keyboard.type("a");
  await second.page.clock.runFor(100);
  await other.waitForCall("mail_people", 1);
  await second.page.keyboard.type("b");
  other.held("mail_people")[0].fail("The local copy of your mail could not be read: locked");
  await settle(second.page, 0);
  await second.page.clock.runFor(100);
  const calls = await other.waitForCall("mail_people", 2);
  assert.equal(calls[1].args.prefix, "ab");
  other.held("mail_people")[0].fail("The local copy of your mail could not be read: locked");
  await settle(second.page, 0);
  assert.equal(await rows(second.page), null);
  assert.equal((await panel(second.page)).toast, null);
});

test("keys with the list open: arrows wrap, Enter and Tab take, Escape closes only the list", async (t) => {
  const shell = composerShell();
  shell.answer("mail_people", PEOPLE.slice(2, 5));
  const { page } = await openComposer(t, shell, { clock: NOON });
  const open = async (text) => {
    await page.focus("#compose-to");
    await page.evaluate((v) => {
      const f = document.getElementById("compose-to");
      f.value = v;
      f.setSelectionRange(f.value.indexOf("|"), f.value.indexOf("|") + 1);
      f.setRangeText("", f.selectionStart, f.selectionEnd, "start");
      f.dispatchEvent(new Event("input"));
    }, text);
    await page.clock.runFor(100);
    await page.waitForFunction(() => !document.getElementById("suggest").hidden);
  };
  // The highlighted row, which the field names as its active option.
  const highlighted = async () => {
    const at = (await rows(page)).findIndex((r) => r[3] === "true");
    const named = await page.evaluate(() => {
      const id = document.getElementById("compose-to").getAttribute("aria-activedescendant");
      const row = id && document.getElementById(id);
      return row ? [...row.parentNode.children].indexOf(row) : null;
    });
    assert.equal(named, at, "aria-activedescendant names the highlighted row");
    return at;
  };

  await open("ann@x.org ,  x|  ; rest@x.org");
  await page.keyboard.press("ArrowUp");
  assert.equal(await highlighted(), 2);
  await page.keyboard.press("ArrowDown");
  assert.equal(await highlighted(), 0);
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  let field = await fieldState(page);
  const head = 'ann@x.org , "Cy" <cy@x.org>, ';
  assert.deepEqual(field, { value: head + "rest@x.org", caret: head.length, expanded: "false", focus: true });

  await open("x|");
  await page.keyboard.press("Tab");
  field = await fieldState(page);
  assert.deepEqual([field.value, field.focus], ['"Bo" <bo@x.org>, ', true]);
  await open("x|");
  await page.keyboard.press("Shift+Tab");
  assert.equal((await fieldState(page)).focus, true);

  await open("x|");
  assert.equal(await highlighted(), 0);
  await page.keyboard.press("Escape");
  assert.equal(await rows(page), null);
  assert.equal(await page.getAttribute("#compose-to", "aria-activedescendant"), null, "no active option once the list is shut");
  assert.equal((await panel(page)).shown, true);
  // Escape also ends a lookup still waiting out its pause.
  await open("x|");
  await page.evaluate(() => {
    const f = document.getElementById("compose-to");
    f.value += "y";
    f.dispatchEvent(new Event("input"));
  });
  await page.keyboard.press("Escape");
  await page.clock.runFor(100);
  await roundTrip(page);
  assert.equal(await rows(page), null);
  // A press on a row takes it without taking the focus.
  await open("x|");
  await page.click(".suggest-row:nth-child(3)");
  field = await fieldState(page);
  assert.deepEqual([field.value, field.focus], ['"Di" <di@x.org>, ', true]);
  assert.equal(shell.callsOf("mail_send").length, 0);
});

test("picked files: base64 byte for byte, the type, the 25 MB limit, and picking twice", async (t) => {
  const shell = composerShell();
  const { page } = await openComposer(t, shell);
  const bytes = Buffer.from(Array.from({ length: 300 }, (_, i) => (i * 37) % 256));
  const [notes, big, exact] = filesOnDisk(t, [
    ["notes.pelgo-unknown", bytes],
    ["big.txt", Buffer.alloc(26214401)],
    ["exact.txt", Buffer.alloc(26214400, 1)],
  ]);
  await page.setInputFiles("#file-picker", [notes, big, exact]);
  // The refusal shows while the last file is still being read.
  await toastIs(page, "big.txt is over 25 MB, which most mail servers refuse.");
  await page.waitForFunction(() => PelgoMailTest.state.draft.files.length === 2, null, { timeout: 120000 });
  const files = await page.evaluate(() => PelgoMailTest.state.draft.files.map((f) => [f.name, f.type, f.size, f.data.length]));
  assert.deepEqual(files, [["notes.pelgo-unknown", "application/octet-stream", 300, 400], ["exact.txt", "text/plain", 26214400, 34952536]]);
  const data = await page.evaluate(() => PelgoMailTest.state.draft.files[0].data);
  assert.deepEqual(Buffer.from(data, "base64"), bytes);

  await page.setInputFiles("#file-picker", [notes]);
  await page.waitForFunction(() => PelgoMailTest.state.draft.files.length === 3);
  await page.setInputFiles("#file-picker", [notes]);
  await page.waitForFunction(() => PelgoMailTest.state.draft.files.length === 4);
  const shown = await page.evaluate(() => [...document.querySelectorAll("#compose-files .file-chip")].map((c) => [c.querySelector("strong").textContent, c.querySelector("small").textContent, c.querySelector(".remove").getAttribute("aria-label")]));
  assert.deepEqual(shown[0], ["notes.pelgo-unknown", "300 B", "Remove notes.pelgo-unknown"]);
  assert.equal(shown.length, 4);
});

test("files read while the message is saved or replaced, and removals", async (t) => {
  const shell = composerShell();
  const { page } = await openComposer(t, shell);
  await page.evaluate(() => PelgoMailTest.compose({ subject: "Fwd", forwardOf: "m1", forwardFiles: [{ id: "f1", name: "fwd.pdf", type: "application/pdf", size: 5 }] }));
  // A large file is still being read when the message closes. The save is
  // held so that its own toast cannot come before the test looks.
  shell.hold("mail_save_draft");
  await pickInPage(page, ["slow.bin"], "composer-close");
  await toastIs(page, "slow.bin was not attached, because the message was saved or replaced while it was read. Attach it again.");
  assert.deepEqual(shell.callsOf("mail_save_draft")[0].args.draft.files.map((f) => f.name), ["fwd.pdf"]);
  shell.held("mail_save_draft")[0].answer(null);
  await page.waitForFunction(() => document.getElementById("composer").hidden);

  // A pick during a save, and Attach and remove during a save.
  await page.evaluate(() => PelgoMailTest.compose({ subject: "Again", forwardOf: "m1", forwardFiles: [{ id: "f1", name: "fwd.pdf", type: "application/pdf", size: 5 }] }));
  shell.hold("mail_save_draft");
  await page.evaluate(() => document.getElementById("composer-close").click());
  await statusIs(page, "Saving to Drafts…");
  await pickInPage(page, ["late.txt"]);
  await toastIs(page, "The message is being saved to Drafts, so the file was not attached. Attach it again when it has been saved.");
  shell.held("mail_save_draft")[0].fail("Offline.");
  await statusIs(page, "Not saved: Offline. Close again to leave it unsaved for now.");

  // Removing the forwarded reference leaves it out of the record.
  await page.click("#compose-files .remove");
  const after = await page.evaluate(() => [PelgoMailTest.readDraft().files, document.getElementById("compose-files").hidden]);
  assert.deepEqual(after, [[], true]);
});
