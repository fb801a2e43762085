// The sidebar on the real page in Chromium: the account rows, the inbox,
// smart and view rows with their counts, the avatar stack, the account
// menu, the password prompt and going to a place, against the fake shell.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { until } = require("./support/browser");
const { pageSuite } = require("./support/page-suite");
const { WEDNESDAY, HOUR, DAY, ANN, BOB, msg, mailShell, settle, openWindow, rowsOf, serveMailPage } = require("./support/mailbox");

const { bench, web } = pageSuite(serveMailPage);

// Each nav row as "label count" with "*" when current.
const navRows = (page, list) =>
  page.evaluate(
    (list) =>
      [...document.querySelectorAll("#" + list + " .nav-row")].map((b) => {
        const count = b.querySelector(".count");
        return b.querySelector(".label").textContent + (count ? " " + count.textContent : "") + (b.getAttribute("aria-current") === "page" ? "*" : "");
      }),
    list,
  );

const CAROL = { ...BOB, id: "a3", email: "carol@x.example", label: "Club", color: "#22b35e" };
const DAN = { ...BOB, id: "a4", email: "dan@x.example", label: "Dan", color: "#f08a24" };

test("rows and counts follow the whole mailbox; the filter only marks the current row", async (t) => {
  const messages = [
    msg("m1"),
    msg("m2", { snoozedUntil: WEDNESDAY + HOUR }),
    msg("m3", { seen: true, snoozedUntil: WEDNESDAY + 2 * HOUR }),
    msg("m4", { account: "a2", list: true }),
    msg("m5", { date: WEDNESDAY - DAY }),
    msg("m6", { seen: true }),
    msg("m7", { snoozedUntil: WEDNESDAY - HOUR }),
  ];
  const folders = [
    { account: "a1", folders: [{ role: "drafts", name: "Drafts", path: "Drafts", total: 3, unread: 0 }, { role: "drafts", name: "Old drafts", path: "Old", total: 10, unread: 0 }] },
    { account: "a2", folders: [{ role: "drafts", name: "Drafts", path: "Drafts", total: 2, unread: 0 }] },
  ];
  const shell = mailShell({ accounts: [ANN, BOB], messages, folders });
  const { page } = await openWindow(bench, t, web, { shell });
  assert.deepEqual(await navRows(page, "inbox-tree"), ["Unified Inbox 4*", "Home Inbox 3", "Work Inbox 1"]);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#inbox-tree > li")].map((li) => li.className)), ["", "nav-sub", "nav-sub"]);
  assert.equal(await page.evaluate(() => document.querySelector("#inbox-tree .nav-row").classList.contains("nav-primary")), true);
  const smart = ["Today 3", "Snoozed 2", "Focus 3", "Sent", "Drafts 5", "Archive", "Trash"];
  assert.deepEqual(await navRows(page, "smart-list"), smart);

  await page.click("#account-pills >> text=Work");
  assert.deepEqual(await navRows(page, "inbox-tree"), ["Unified Inbox 4", "Home Inbox 3", "Work Inbox 1*"]);
  assert.deepEqual(await navRows(page, "smart-list"), smart);
  await page.click("#smart-list >> text=Focus");
  assert.deepEqual(await navRows(page, "smart-list"), smart.map((s) => (s.startsWith("Focus") ? s + "*" : s)));
  assert.equal(await page.evaluate(() => PelgoMailTest.state.accountFilter), "a2");
  await page.click("#inbox-tree >> text=Unified Inbox");
  assert.equal(await page.evaluate(() => PelgoMailTest.state.accountFilter), null);

  // One account: "Inbox" alone; nothing unseen: no number.
  await page.evaluate(() => {
    PelgoMailTest.state.accounts.pop();
    for (const m of PelgoMailTest.state.inbox) m.seen = true;
  });
  await page.clock.runFor(60000);
  assert.deepEqual(await navRows(page, "inbox-tree"), ["Inbox*"]);
  assert.deepEqual((await navRows(page, "smart-list")).slice(0, 3), ["Today", "Snoozed 2", "Focus"]);
});

test("account rows, views and the avatar stack", async (t) => {
  const accounts = [{ ...ANN, error: "The server refused the password." }, BOB, CAROL, DAN];
  const views = [
    { id: "v1", name: "Money", icon: "receipt", color: null, query: "statement OR budget" },
    { id: "v2", name: "Work", icon: null, color: "#e0457b", query: "account:" + BOB.id + " -ACCOUNT:" + CAROL.id + " account:nobody is:unread" },
    { id: "v3", name: "Plain", icon: null, color: null, query: "is:list" },
  ];
  const shell = mailShell({ accounts, views, messages: [msg("m1")] });
  const { page } = await openWindow(bench, t, web, { shell });
  const seen = await page.evaluate(() => ({
    accounts: [...document.querySelectorAll("#account-list > li > .account-row")].map((b) => ({
      title: b.title,
      name: b.getAttribute("aria-label"),
      popup: b.getAttribute("aria-haspopup"),
      dot: b.style.getPropertyValue("--dot"),
      parts: [...b.children].map((c) => c.className),
      names: [...b.querySelector(".names").children].map((c) => c.localName + (c.className ? "." + c.className : "") + ":" + c.textContent),
    })),
    noAccounts: document.getElementById("no-accounts").hidden,
    views: [...document.querySelectorAll("#view-list .nav-row")].map((b) => ({
      view: b.dataset.view,
      title: b.title,
      icon: b.firstElementChild.className + (b.firstElementChild.classList.contains("swatch") ? " " + b.firstElementChild.style.getPropertyValue("--dot") : ""),
      svg: b.firstElementChild.innerHTML,
    })),
    stack: [...document.getElementById("account-stack").children].map((c) => c.className + ":" + c.textContent),
    svgs: { receipt: MailIcons.node("receipt").innerHTML, view: MailIcons.node("view").innerHTML },
  }));
  assert.deepEqual(seen.accounts[0], {
    title: "Home, ann@example.org",
    name: null,
    popup: null,
    dot: "#3b8beb",
    parts: ["avatar avatar-sm", "dot", "names", "icon-slot"],
    names: ["strong:Home", "span:ann@example.org", "span.state:The server refused the password."],
  });
  assert.deepEqual(seen.accounts[1].names, ["strong:Work", "span:bob@work.example"]);
  assert.equal(seen.noAccounts, true);
  assert.deepEqual(seen.views.map((v) => [v.view, v.title, v.icon]), [
    ["v1", "statement OR budget", "icon-slot"],
    ["v2", "account:Work -account:Club account:nobody is:unread", "swatch #e0457b"],
    ["v3", "is:list", "icon-slot"],
  ]);
  assert.deepEqual([seen.views[0].svg, seen.views[2].svg], [seen.svgs.receipt, seen.svgs.view]);
  assert.deepEqual(seen.stack, ["avatar:H", "avatar:W", "avatar:C", "more:+1"]);

  await page.click("#view-list >> text=Plain");
  assert.equal(await page.getAttribute('#view-list [data-view="v3"]', "aria-current"), "page");

  const none = await openWindow(bench, t, web, { shell: mailShell({ accounts: [] }), rows: false });
  assert.deepEqual(
    await none.page.evaluate(() => [
      document.getElementById("no-accounts").hidden,
      document.querySelectorAll("#account-list li").length,
      [...document.getElementById("account-stack").children].map((c) => c.className + ":" + c.textContent),
    ]),
    [false, 0, ["avatar:?"]],
  );
});

test("the account menu: folders, keeping sent copies, the password, checking and settings", async (t) => {
  const folders = [
    {
      account: "a1",
      folders: [
        { role: null, name: "Receipts", path: "Archive/Receipts", total: 4, unread: 2 },
        { role: "inbox", name: "Inbox", path: "INBOX", total: 9, unread: 3 },
        { role: "junk", name: "Junk", path: "Junk", total: 1, unread: 0 },
        { role: "sent", name: "Sent", path: "Sent", total: 1, unread: 0 },
      ],
    },
    { account: "a2", folders: [{ role: "inbox", name: "Inbox", path: "INBOX", total: 0, unread: 0 }] },
  ];
  const accounts = [ANN, { ...BOB, needsPassword: true }];
  const shell = mailShell({ accounts, folders, settings: { "copySent:a1": "no", "copySent:a2": "no" }, messages: [msg("m1")] });
  shell.hold("mail_set_setting");
  const { page } = await openWindow(bench, t, web, { shell });
  const menu = () =>
    page.evaluate(() =>
      [...document.getElementById("menu").children].map((c) => {
        if (c.localName === "hr") return "-";
        const svg = c.querySelector(".icon-slot").innerHTML;
        return c.textContent + " [" + MailIcons.names.find((n) => MailIcons.node(n).innerHTML === svg) + "]";
      }),
    );
  const openFor = async (n) => {
    await page.locator("#account-list .account-row").nth(n).click();
    await page.waitForSelector("#menu:not([hidden])");
  };
  await openFor(0);
  assert.deepEqual(await menu(), [
    "Receipts  \u00b7  2 [folder]", "Inbox  \u00b7  3 [mail]", "Junk [junk]", "Sent [sent]", "-", "Check for mail [sync]", "Account settings [settings]",
  ]);
  await page.click("#menu >> text=Junk");
  assert.deepEqual(await page.evaluate(() => [PelgoMailTest.state.place, PelgoMailTest.state.accountFilter]), [{ kind: "folder", account: "a1", path: "Junk", name: "Junk", role: "junk" }, "a1"]);
  await openFor(0);
  await page.click("#menu >> text=Inbox");
  assert.deepEqual(await page.evaluate(() => [PelgoMailTest.state.place, PelgoMailTest.state.accountFilter]), [{ kind: "inbox" }, "a1"]);
  await openFor(0);
  await page.click("#menu >> text=Sent");
  assert.deepEqual(await page.evaluate(() => PelgoMailTest.state.place), { kind: "smart", id: "sent" });
  assert.equal(shell.callsOf("mail_sync_folder").length, 0);
  shell.reject("mail_sync_folder", "That folder is no longer on the server.");
  await openFor(0);
  await page.click("#menu >> text=Receipts");
  const [sync] = await shell.waitForCall("mail_sync_folder");
  assert.deepEqual(sync.args, { account: "a1", path: "Archive/Receipts" });
  await page.waitForFunction(() => document.querySelector("#toast span").textContent === "That folder is no longer on the server.");
  assert.deepEqual(await page.evaluate(() => PelgoMailTest.state.place), { kind: "folder", account: "a1", path: "Archive/Receipts", name: "Receipts", role: null });

  // No Sent folder and copies refused: offered; the setting is written only once kept.
  await openFor(1);
  assert.deepEqual(await menu(), ["Inbox [mail]", "-", "Keep a copy of what I send [sent]", "Enter the password again [settings]", "Check for mail [sync]", "Account settings [settings]"]);
  await page.click("#menu >> text=Keep a copy of what I send");
  await shell.waitForCall("mail_set_setting");
  assert.deepEqual(shell.held("mail_set_setting")[0].args, { key: "copySent:a2", value: "keep" });
  assert.equal(await page.evaluate(() => PelgoMailTest.state.settings["copySent:a2"]), "no");
  shell.held("mail_set_setting")[0].answer(null);
  await page.waitForFunction(() => document.querySelector("#toast span").textContent === "A Sent folder is made on the server with the next message you send.");
  assert.equal(await page.evaluate(() => PelgoMailTest.state.settings["copySent:a2"]), "keep");

  await openFor(1);
  await page.click("#menu >> text=Check for mail");
  await shell.waitForCall("mail_sync");
  await page.waitForFunction(() => document.querySelector("#toast span").textContent === "Checked bob@work.example");
  shell.reject("mail_sync", "The mail service stopped.");
  await openFor(1);
  await page.click("#menu >> text=Check for mail");
  await page.waitForFunction(() => document.querySelector("#toast span").textContent === "The mail service stopped.");

  await openFor(1);
  await page.click("#menu >> text=Enter the password again");
  assert.equal(await page.evaluate(() => document.getElementById("password-dialog").open), true);
});

test("the password prompt: one sign-in at a time, refusals in the dialog, the password nowhere else", async (t) => {
  const account = { ...BOB, id: "a1", needsPassword: true, error: "The server refused the user name or password." };
  const shell = mailShell({ accounts: [account], messages: [msg("m1")] });
  shell.hold("mail_set_password");
  const { page } = await openWindow(bench, t, web, { shell });
  await page.locator("#account-list .account-row").click();
  await page.click("#menu >> text=Enter the password again");
  const dialog = () =>
    page.evaluate(() => ({
      open: document.getElementById("password-dialog").open,
      for: document.getElementById("password-for").textContent,
      field: document.getElementById("password-new").value,
      focus: document.activeElement.id,
      error: document.getElementById("password-error").hidden ? null : document.getElementById("password-error").textContent,
      button: [document.getElementById("password-save").disabled, document.getElementById("password-save").textContent],
    }));
  assert.deepEqual(await dialog(), {
    open: true, for: "bob@work.example: The server refused the user name or password.", field: "", focus: "password-new", error: null, button: [false, "Sign in"],
  });
  await page.fill("#password-new", "s3cret-pass");
  await page.press("#password-new", "Enter");
  await shell.waitForCall("mail_set_password");
  assert.deepEqual((await dialog()).button, [true, "Signing in\u2026"]);
  await page.evaluate(() => document.getElementById("password-form").requestSubmit());
  await settle(page);
  assert.equal(shell.callsOf("mail_set_password").length, 1, "a second submit sends nothing");
  assert.deepEqual(shell.held("mail_set_password")[0].args, { id: "a1", password: "s3cret-pass" });

  shell.held("mail_set_password")[0].fail("This account does not sign in with a password.");
  await page.waitForFunction(() => !document.getElementById("password-error").hidden);
  const refused = await dialog();
  assert.deepEqual([refused.open, refused.field, refused.error, refused.button], [true, "s3cret-pass", "This account does not sign in with a password.", [false, "Sign in"]]);

  const states = shell.callsOf("mail_state").length;
  await page.click("#password-save");
  await shell.waitForCall("mail_set_password", 2);
  shell.held("mail_set_password")[0].answer(null);
  await page.waitForFunction(() => !document.getElementById("toast").hidden);
  assert.equal(await page.textContent("#toast span"), "Signed in to bob@work.example.");
  assert.equal(shell.callsOf("mail_state").length, states + 1, "everything read again");
  const done = await dialog();
  assert.deepEqual([done.open, done.field], [false, ""]);
  const anywhere = await page.evaluate(() => document.documentElement.outerHTML.includes("s3cret-pass") || JSON.stringify(PelgoMailTest.state).includes("s3cret-pass"));
  assert.equal(anywhere, false);
});

test("going to a place: the filter kept, cleared or set, and the first row chosen", async (t) => {
  const messages = [msg("m1"), msg("m2", { account: "a2", date: WEDNESDAY - 2 * HOUR }), msg("s1", { role: "sent" }), msg("s2", { role: "sent", account: "a2", date: WEDNESDAY - 2 * HOUR })];
  const shell = mailShell({ accounts: [ANN, BOB], messages, views: [{ id: "v1", name: "All", query: "" }] });
  const { page } = await openWindow(bench, t, web, { shell });
  const where = () => page.evaluate(() => [PelgoMailTest.state.place, PelgoMailTest.state.accountFilter, PelgoMailTest.state.selected]);
  // The first row is chosen once the place's list has come.
  const goesTo = (expected) => until(where, expected, "the place, filter and first row " + JSON.stringify(expected));
  await page.click("#inbox-tree >> text=Work Inbox");
  await goesTo([{ kind: "inbox" }, "a2", "m2"]);
  await page.click("#smart-list >> text=Sent");
  await goesTo([{ kind: "smart", id: "sent" }, "a2", "s2"]);
  await page.click("#view-list >> text=All");
  await goesTo([{ kind: "view", id: "v1" }, "a2", "m2"]);
  await page.evaluate(() => PelgoMailTest.go({ kind: "smart", id: "sent" }, null));
  await goesTo([{ kind: "smart", id: "sent" }, null, "s1"]);
  assert.deepEqual(await rowsOf(page), ["s1", "s2"]);
  await page.click("#inbox-tree >> text=Unified Inbox");
  await goesTo([{ kind: "inbox" }, null, "m1"]);
});
