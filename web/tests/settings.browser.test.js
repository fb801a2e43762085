// The PelgoWorks account, Settings, the theme, tasks and saved views, in
// Chromium with the fake shell and emulated colour schemes.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { serveWeb } = require("./support/server");
const { pageSuite } = require("./support/page-suite");
const { FakeShell } = require("./support/fake-shell");
const { ANN, toastIs, settle } = require("./support/composer");
const { msg } = require("./support/mailbox");

const { bench, web } = pageSuite(() => serveWeb({ standIns: ["mail-commands.js", "mail-menu.js"] }));

function settingsShell(extra = {}) {
  const shell = new FakeShell();
  const state = { accounts: [ANN], folders: [], views: [{ id: "v-1", name: "Lists", icon: null, color: null, query: "is:list" }], agenda: [], settings: {}, ...extra };
  shell.answer("mail_state", () => state);
  shell.answer("mail_list", []);
  shell.answer("mail_sync", null);
  shell.answer("mail_set_setting", null);
  shell.answer("mail_account_state", { signedIn: false, name: null, offline: false });
  shell.state = state;
  return shell;
}

async function openPage(t, shell, options = {}) {
  const session = await bench.open(t, { url: web.url + "/", shell, ...options });
  await session.page.waitForFunction(() => window.PelgoMailTest && PelgoMailTest.state.accounts.length > 0);
  return session;
}

// The suite account's client, replaced by one the test steers.
const fakeAccount = (page) =>
  page.evaluate(() => {
    window.accountCalls = [];
    window.Account = {
      signIn: (...args) => {
        window.accountCalls.push(["signIn", ...args]);
        return window.signInAnswer ? window.signInAnswer() : Promise.resolve({ name: "Ann" });
      },
      signOut: () => {
        window.accountCalls.push(["signOut"]);
        return Promise.reject(new Error("The site could not be reached."));
      },
    };
  });

const section = (page) =>
  page.evaluate(() => [document.getElementById("settings-account-text").textContent, document.getElementById("settings-account-button").textContent]);

const SIGNED_OUT_TEXT = "Sign in to send messages to your tasks in PelgoList.";

test("the PelgoWorks section: drawn at once, again with the fresh answer, and signing out", async (t) => {
  const shell = settingsShell();
  shell.hold("mail_account_state");
  const { page } = await openPage(t, shell);
  await fakeAccount(page);
  await page.click("#open-settings");
  assert.deepEqual(await section(page), [SIGNED_OUT_TEXT, "Sign in"]);
  await shell.waitForCall("mail_account_state");
  shell.held("mail_account_state")[0].answer({ signedIn: true, name: "Ann", offline: true });
  await page.waitForFunction(() => document.getElementById("settings-account-button").textContent === "Sign out");
  assert.deepEqual(await section(page), [
    "Signed in as Ann. Messages you add to tasks go to your list in PelgoList. The site could not be reached, so this is the last answer.", "Sign out",
  ]);
  // Signing out ends signed out, whatever the network did.
  shell.answer("mail_account_state", { signedIn: false, name: null, offline: false });
  await page.click("#settings-account-button");
  await toastIs(page, "The site could not be reached.");
  await page.waitForFunction(() => document.getElementById("settings-account-button").textContent === "Sign in");
  assert.deepEqual(await page.evaluate(() => window.accountCalls), [["signOut"]]);

  // A failing state read counts as signed out.
  shell.answer("mail_account_state", { signedIn: true, name: null, offline: false });
  await page.evaluate(() => PelgoMailTest.settings.openSettings());
  await page.waitForFunction(() => document.getElementById("settings-account-button").textContent === "Sign out");
  assert.equal((await section(page))[0], "Signed in. Messages you add to tasks go to your list in PelgoList.");
  shell.reject("mail_account_state", "The account service stopped.");
  await page.evaluate(() => PelgoMailTest.settings.openSettings());
  await page.waitForFunction(() => document.getElementById("settings-account-button").textContent === "Sign in");
});

test("signing in: the waiting button, the two outcomes and a failure", async (t) => {
  const shell = settingsShell();
  const { page } = await openPage(t, shell);
  await fakeAccount(page);
  await page.click("#open-settings");
  await page.evaluate(() => {
    window.signInAnswer = () => new Promise((resolve) => (window.finishSignIn = resolve));
  });
  await page.click("#settings-account-button");
  assert.deepEqual(await page.evaluate(() => [document.getElementById("settings-account-button").disabled, document.getElementById("settings-account-button").textContent]),
    [true, "Waiting for your browser…"]);
  shell.answer("mail_account_state", { signedIn: true, name: "Ann", offline: false });
  await page.evaluate(() => window.finishSignIn({}));
  await toastIs(page, "Signed in to PelgoWorks as Ann.");
  assert.deepEqual(await page.evaluate(() => [document.getElementById("settings-account-button").disabled, window.accountCalls[0]]), [false, ["signIn", "mail", "Mail"]]);
  assert.equal((await section(page))[1], "Sign out");

  shell.answer("mail_account_state", { signedIn: false, name: null, offline: false });
  await page.evaluate(() => PelgoMailTest.settings.openSettings());
  await page.waitForFunction(() => document.getElementById("settings-account-button").textContent === "Sign in");
  await page.evaluate(() => {
    window.signInAnswer = () => Promise.resolve({});
  });
  await page.click("#settings-account-button");
  await toastIs(page, "The sign-in did not finish.");
  await page.evaluate(() => {
    window.signInAnswer = () => Promise.reject(new Error("The browser came back without a code."));
  });
  await page.click("#settings-account-button");
  await toastIs(page, "The browser came back without a code.");
  assert.deepEqual(await page.evaluate(() => [document.getElementById("settings-account-button").disabled, document.getElementById("settings-account-button").textContent]), [false, "Sign in"]);
});

test("in the preview: signing in needs the application, and the about fold says so", async (t) => {
  const { page } = await bench.open(t, { url: web.url + "/", shell: false });
  await page.waitForFunction(() => window.PelgoMailTest && PelgoMailTest.state.accounts.length > 0);
  await page.evaluate(() => { delete window.Account; });
  await page.click("#open-settings");
  assert.equal(await page.evaluate(() => document.getElementById("about-body").textContent), "Design preview with the sample mailbox.");
  await page.click("#settings-account-button");
  await toastIs(page, "Signing in needs the desktop application.");
});

test("the theme follows the choice and the system; stores are told, refusals toasted", async (t) => {
  const shell = settingsShell();
  const { page } = await openPage(t, shell);
  await page.emulateMedia({ colorScheme: "light" });
  const theme = () => page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  assert.equal(await theme(), "light");
  await page.click("#open-settings");
  assert.equal(await page.evaluate(() => document.querySelector('input[name="theme"]:checked').value), "system");
  // On the desktop the about module fills the fold, even with its own trouble.
  await page.waitForFunction(() => document.getElementById("about-body").textContent !== "");
  assert.notEqual(await page.evaluate(() => document.getElementById("about-body").textContent), "Design preview with the sample mailbox.");
  await page.emulateMedia({ colorScheme: "dark" });
  await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "dark");

  await page.click('.segmented label:has(input[value="light"])');
  assert.equal(await theme(), "light");
  await shell.waitForCall("mail_set_setting");
  assert.deepEqual(shell.callsOf("mail_set_setting")[0].args, { key: "theme", value: "light" });
  await page.emulateMedia({ colorScheme: "light" });
  await page.emulateMedia({ colorScheme: "dark" });
  await settle(page);
  assert.equal(await theme(), "light");

  shell.reject("mail_set_setting", "That setting could not be kept.");
  await page.click('.segmented label:has(input[value="dark"])');
  assert.equal(await theme(), "dark");
  await toastIs(page, "That setting could not be kept.");
  assert.equal(await page.evaluate(() => PelgoMailTest.state.settings.theme), "dark");
  shell.answer("mail_set_setting", null);
  await page.click("#setting-remote");
  await shell.waitForCall("mail_set_setting", 3);
  assert.deepEqual(shell.callsOf("mail_set_setting")[2].args, { key: "remoteAlways", value: true });
  assert.equal(await page.evaluate(() => PelgoMailTest.state.settings.remoteAlways), true);

  // A stored theme checks its radio when Settings opens again.
  await page.evaluate(() => PelgoMailTest.settings.openSettings());
  assert.deepEqual(await page.evaluate(() => [document.querySelector('input[name="theme"]:checked').value, document.getElementById("setting-remote").checked]), ["dark", true]);
});

test("a theme change draws the open message again; a saved view takes the list to it", async (t) => {
  const shell = settingsShell();
  const messages = [msg("m1", { subject: "Unread one", date: Date.now() - 3600000 }), msg("m2", { seen: true, date: Date.now() - 7200000 })];
  shell.answer("mail_list", messages);
  shell.answer("mail_message", ({ id }) => ({ replyTo: [], html: "<p>Body</p>", text: "Body", invites: [], files: [], ...messages.find((m) => m.id === id) }));
  shell.answer("mail_save_view", ({ view }) => {
    shell.state.views = [...shell.state.views, { color: null, ...view }];
    return view;
  });
  const { page } = await openPage(t, shell);
  await page.emulateMedia({ colorScheme: "light" });
  await page.waitForFunction(() => PelgoMailTest.state.message && PelgoMailTest.state.message.id === "m1");
  // A fresh frame each time the message is drawn; a markup message sits on paper in the dark.
  const drawn = () =>
    page.evaluate(() => {
      const frame = document.querySelector("#message-body iframe");
      const fresh = frame.dataset.old !== "1";
      frame.dataset.old = "1";
      return [fresh, document.getElementById("message-body").classList.contains("paper")];
    });
  assert.deepEqual(await drawn(), [true, false]);
  await page.click("#open-settings");
  await page.click('.segmented label:has(input[value="dark"])');
  assert.deepEqual(await drawn(), [true, true]);
  await page.click('.segmented label:has(input[value="system"])');
  assert.deepEqual(await drawn(), [true, false]);
  await page.emulateMedia({ colorScheme: "dark" });
  await page.waitForFunction(() => document.getElementById("message-body").classList.contains("paper"));
  assert.deepEqual(await drawn(), [true, true]);
  await page.evaluate(() => document.getElementById("settings-dialog").close());

  await page.evaluate(() => document.getElementById("create-view").click());
  await page.fill("#view-name", "Unread");
  await page.fill("#view-query", "is:unread");
  await page.evaluate(() => document.getElementById("view-form").requestSubmit());
  await page.waitForFunction(() => PelgoMailTest.state.place.kind === "view");
  const where = await page.evaluate(() => {
    const s = PelgoMailTest.state;
    const row = document.querySelector('#view-list [data-view="' + s.place.id + '"]');
    return [s.place.id === s.views.at(-1).id, row.getAttribute("aria-current"), [...document.querySelectorAll("#message-list .row")].map((r) => r.dataset.id)];
  });
  assert.deepEqual(where, [true, "page", ["m1"]]);
});

test("tasks: title, notes, the sign-in hint, a blank title, success and refusals", async (t) => {
  const shell = settingsShell();
  const { page } = await openPage(t, shell);
  await fakeAccount(page);
  const m = {
    id: "m1", subject: "x".repeat(300), from: { name: "Bo", address: "bo@x.org" }, date: Date.UTC(2026, 4, 2, 9, 30), messageId: "<m1@x.org>",
  };
  const dialog = () => page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return { open: $("task-dialog").open, title: $("task-title").value, notes: $("task-notes").value, priority: $("task-priority").value,
      hint: !$("task-hint").hidden, signIn: !$("task-signin").hidden, save: $("task-save").disabled, error: $("task-error").hidden ? null : $("task-error").textContent };
  });
  await page.evaluate((msg) => PelgoMailTest.settings.openTask(msg), m);
  let seen = await dialog();
  assert.equal(seen.title.length, 255);
  const date = await page.evaluate((d) => new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" }).format(d), m.date);
  assert.equal(seen.notes, "From: Bo <bo@x.org>\nSubject: " + m.subject + "\nDate: " + date + "\nMessage-ID: <m1@x.org>");
  assert.deepEqual([seen.priority, seen.hint, seen.signIn, seen.save], ["2", true, true, true]);
  assert.deepEqual(await page.evaluate(() => [PelgoMailTest.settings.taskNotes({}), PelgoMailTest.settings.taskNotes({ from: { name: "", address: "a@x" } })]), ["", "From: a@x"]);

  // Signing in from the dialog enables Add task without reopening.
  shell.answer("mail_account_state", { signedIn: true, name: "Ann", offline: false });
  await page.click("#task-signin");
  await toastIs(page, "Signed in to PelgoWorks as Ann.");
  seen = await dialog();
  assert.deepEqual([seen.hint, seen.signIn, seen.save], [false, false, false]);

  await page.fill("#task-title", "   ");
  await page.click("#task-save");
  seen = await dialog();
  assert.equal(seen.error, "Give the task a title.");
  assert.equal(shell.callsOf("mail_add_task").length, 0);

  shell.reject("mail_add_task", "A task's priority is 1 (low), 2 (medium) or 3 (high).");
  await page.fill("#task-title", " Pay the bill ");
  await page.selectOption("#task-priority", "3");
  await page.click("#task-save");
  await page.waitForFunction(() => !document.getElementById("task-error").hidden && document.getElementById("task-error").textContent.startsWith("A task"));
  seen = await dialog();
  assert.deepEqual([seen.open, seen.title, seen.priority, seen.save], [true, " Pay the bill ", "3", false]);
  assert.deepEqual(shell.callsOf("mail_add_task")[0].args, { title: "Pay the bill", notes: seen.notes, priority: 3, dueDate: null });

  shell.answer("mail_add_task", { id: 7 });
  await page.fill("#task-due", "2026-10-30");
  await page.click("#task-save");
  await toastIs(page, "Added to your tasks.");
  assert.equal((await dialog()).open, false);
  assert.equal(shell.callsOf("mail_add_task")[1].args.dueDate, "2026-10-30");

  // Signed out again: a refusal turns the dialog back into its sign-in form.
  await page.evaluate(() => PelgoMailTest.settings.openTask({ id: "m2" }));
  assert.equal((await dialog()).title, "(no subject)");
  shell.answer("mail_account_state", { signedIn: false, name: null, offline: false });
  shell.reject("mail_add_task", "Sign in with your PelgoWorks account to add tasks.");
  await page.click("#task-save");
  await page.waitForFunction(() => !document.getElementById("task-hint").hidden);
  seen = await dialog();
  assert.deepEqual([seen.error, seen.signIn, seen.save], ["Sign in with your PelgoWorks account to add tasks.", true, true]);
});

test("views: created from the search box, sent as a view, and the narrow sidebar's menu", async (t) => {
  const shell = settingsShell();
  shell.hold("mail_save_view");
  const { page } = await openPage(t, shell);
  await page.evaluate(() => {
    PelgoMailTest.state.query = " is:unread ";
  });
  await page.evaluate(() => document.getElementById("create-view").click());
  assert.deepEqual(await page.evaluate(() => [document.getElementById("view-dialog").open, document.getElementById("view-query").value, document.activeElement.id]),
    [true, "is:unread", "view-name"]);
  await page.fill("#view-name", "   ");
  await page.evaluate(() => document.getElementById("view-form").requestSubmit());
  await settle(page);
  assert.equal(shell.callsOf("mail_save_view").length, 0);
  await page.fill("#view-name", " Unread ");
  const before = Date.now();
  await page.evaluate(() => document.getElementById("view-form").requestSubmit());
  const [call] = await shell.waitForCall("mail_save_view");
  const { id, ...rest } = call.args.view;
  assert.deepEqual(rest, { name: "Unread", icon: "view", query: "is:unread" });
  assert.match(id, /^v-[0-9a-z]+$/);
  assert.ok(Math.abs(parseInt(id.slice(2), 36) - before) < 60000);
  shell.held("mail_save_view")[0].fail("A view needs a name.");
  await toastIs(page, "A view needs a name.");
  assert.equal(await page.evaluate(() => document.getElementById("view-dialog").open), true);
  shell.answer("mail_save_view", (args) => args.view);
  const states = shell.callsOf("mail_state").length;
  await page.evaluate(() => document.getElementById("view-form").requestSubmit());
  await page.waitForFunction(() => !document.getElementById("view-dialog").open);
  await shell.waitForCall("mail_state", states + 1);

  await page.evaluate(() => document.getElementById("side-more").click());
  const items = await page.evaluate(() => [...document.getElementById("menu").children].map((c) => c.localName === "hr" ? "-" : c.textContent));
  assert.deepEqual(items, ["Lists", "-", "Create view", "Add account", "Settings"]);
  await page.click('#menu button:has-text("Add account")');
  assert.equal(await page.evaluate(() => document.getElementById("account-dialog").open), true);
});
