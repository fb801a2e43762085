// Adding and editing accounts, the Accounts section of Settings and the
// add-on buttons, in Chromium with the fake shell.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { serveWeb } = require("./support/server");
const { pageSuite } = require("./support/page-suite");
const { FakeShell } = require("./support/fake-shell");
const { loaded, toastIs, settle } = require("./support/composer");
const { controllerShown } = require("./support/browser");

const { bench, web } = pageSuite(() => serveWeb({ standIns: ["mail-commands.js", "mail-menu.js"] }));

const COLOURS = ["#3b8beb", "#8b5cf6", "#22b35e", "#f08a24", "#e0457b", "#14a3a3", "#6d7fa8", "#c2410c"];
// The swatches of those colours as a screen reader names them: in words, each its own.
const NAMED = ["Colour blue", "Colour violet", "Colour green", "Colour orange", "Colour pink", "Colour teal", "Colour slate", "Colour rust"];

const PASSWORD = {
  id: "a1", email: "ann@example.org", name: "Ann", label: "Home", color: "#3b8beb", backend: "imap", provider: null, aliases: [],
  error: null, needsPassword: false, user: "ann", imap: { host: "imap.example.org", port: 993, security: "tls" }, smtp: { host: "smtp.example.org", port: 465, security: "" },
};
const GOOGLE = { ...PASSWORD, id: "a2", email: "bo@gmail.com", label: "Gmail", color: "#123456", provider: "google", name: "", imap: null, smtp: null, user: "bo@gmail.com" };
const THUNDERBIRD = { ...PASSWORD, id: "a3", email: "cy@work.example", label: "Work", color: "#22b35e", backend: "thunderbird", needsPassword: false };

function accountShell(accounts, extra = {}) {
  const shell = new FakeShell();
  const state = { accounts, folders: [], views: [], agenda: [], settings: {}, ...extra };
  shell.answer("mail_state", () => state);
  shell.answer("mail_list", []);
  shell.answer("mail_sync", null);
  shell.answer("mail_account_state", { signedIn: false, name: null, offline: false });
  shell.state = state;
  return shell;
}

async function openPage(t, shell) {
  const session = await bench.open(t, { url: web.url + "/", shell });
  await controllerShown(session.page);
  if (shell.state.accounts.length > 0) await loaded(session.page);
  else await shell.waitForCall("mail_list");
  return session;
}

const addForm = (page) =>
  page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      backend: document.querySelector('input[name="backend"]:checked').value,
      user: $("acct-user").value,
      imap: $("acct-imap-host").value,
      smtp: $("acct-smtp-host").value,
      smtpPort: $("acct-smtp-port").value,
      note: $("provider-note").hidden ? null : $("provider-note").textContent,
      passwordShown: !$("imap-fields").hidden,
      oauth: $("oauth-note").hidden ? null : $("oauth-note").textContent,
      save: $("account-save").textContent,
    };
  });

test("opening the add dialog picks a free colour and a placeholder by the count", async (t) => {
  const cases = [
    [[], COLOURS[0], "Personal"],
    [[{ ...PASSWORD, color: COLOURS[0] }, { ...GOOGLE, color: COLOURS[1] }], COLOURS[2], "Research"],
    [COLOURS.map((c, i) => ({ ...PASSWORD, id: "x" + i, color: c })), COLOURS[0], "Other"],
  ];
  for (const [accounts, colour, placeholder] of cases) {
    const shell = accountShell(accounts);
    const { page } = await openPage(t, shell);
    await page.click("#add-account");
    const seen = await page.evaluate(() => ({
      open: document.getElementById("account-dialog").open,
      focus: document.activeElement.id,
      placeholder: document.getElementById("acct-label").placeholder,
      swatches: [...document.querySelectorAll("#acct-colours button")].map((b) => [b.style.getPropertyValue("--dot"), b.getAttribute("aria-label"), b.getAttribute("aria-pressed")]),
    }));
    assert.deepEqual([seen.open, seen.focus, seen.placeholder], [true, "acct-email", placeholder]);
    assert.deepEqual(seen.swatches.map((s) => s[0]), COLOURS);
    assert.deepEqual(seen.swatches.filter((s) => s[2] === "true").map((s) => s[0]), [colour]);
    assert.deepEqual(seen.swatches.map((s) => s[1]), NAMED);
  }
});

test("typing the address fills the servers and the sign-in of its provider", async (t) => {
  const shell = accountShell([]);
  const { page } = await openPage(t, shell);
  await page.click("#add-account");
  await page.fill("#acct-email", "me@smallhost.example");
  assert.deepEqual(await addForm(page), {
    backend: "imap", user: "me@smallhost.example", imap: "imap.smallhost.example", smtp: "smtp.smallhost.example", smtpPort: "465",
    note: null, passwordShown: true, oauth: null, save: "Add account",
  });
  await page.fill("#acct-email", "me@gmail.com");
  let form = await addForm(page);
  assert.deepEqual([form.backend, form.passwordShown, form.imap, form.smtp, form.smtpPort, form.save], ["google", false, "imap.gmail.com", "smtp.gmail.com", "465", "Sign in with Google"]);
  assert.match(form.oauth, /^Mail opens your browser to sign in with Google\. Your password stays with Google;/);
  await page.fill("#acct-email", "me@icloud.com");
  form = await addForm(page);
  assert.deepEqual([form.backend, form.passwordShown, form.smtpPort], ["imap", true, "587"]);
  assert.match(form.note, /^iCloud needs an app-specific password/);
  await page.fill("#acct-email", "student@cs.uni.ac.uk");
  form = await addForm(page);
  assert.deepEqual([form.imap, form.smtp], ["imap.cs.uni.ac.uk", "smtp.cs.uni.ac.uk"]);
  assert.match(form.note, /^University accounts usually sign in/);
  await page.fill("#acct-email", "me@hotmail.co.uk");
  assert.equal((await addForm(page)).backend, "microsoft");
  // The provider's sign-in comes back with the next character typed.
  await page.check('input[name="backend"][value="imap"]');
  assert.deepEqual([(await addForm(page)).passwordShown, (await addForm(page)).save], [true, "Add account"]);
  await page.type("#acct-email", "x");
  assert.equal((await addForm(page)).backend, "imap");
  await page.fill("#acct-email", "me@outlook.com");
  await page.check('input[name="backend"][value="imap"]');
  await page.type("#acct-email", "m");
  assert.equal((await addForm(page)).backend, "imap");
  await page.fill("#acct-email", "me@outlook.de");
  await page.check('input[name="backend"][value="imap"]');
  await page.press("#acct-email", "End");
  await page.keyboard.press("Backspace");
  await page.keyboard.type("e");
  assert.equal((await addForm(page)).backend, "microsoft");
  await page.check('input[name="backend"][value="thunderbird"]');
  assert.equal((await addForm(page)).save, "Connect through Thunderbird");
});

test("the server fields keep their widths and neither dialog scrolls sideways, wide and small", async (t) => {
  const shell = accountShell([PASSWORD]);
  const { page } = await openPage(t, shell);
  const measure = (dialog, prefix) =>
    page.evaluate(([d, p]) => {
      const body = document.querySelector(`#${d} .dialog-body`);
      const width = (id) => Math.round(document.getElementById(id).closest(".field").getBoundingClientRect().width);
      const input = (id) => Math.round(document.getElementById(id).getBoundingClientRect().width);
      return {
        ports: [width(p + "-imap-port"), width(p + "-smtp-port"), input(p + "-imap-port")],
        security: [width(p + "-imap-security"), width(p + "-smtp-security"), input(p + "-smtp-security")],
        hostWide: input(p + "-imap-host") > 150,
        sideways: body.scrollWidth - body.clientWidth,
      };
    }, [dialog, prefix]);
  const fitted = { ports: [90, 90, 90], security: [132, 132, 132], hostWide: true, sideways: 0 };
  for (const [width, height] of [[1440, 940], [900, 600]]) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => PelgoMailTest.accounts.openAccountDialog());
    await page.click("#server-details summary");
    assert.deepEqual(await measure("account-dialog", "acct"), fitted, `adding at ${width}x${height}`);
    // A click in the port's box lands in its text, not on its spin button.
    await page.locator("#acct-smtp-port").scrollIntoViewIfNeeded();
    const box = await page.locator("#acct-smtp-port").boundingBox();
    await page.mouse.click(box.x + 20, box.y + box.height / 2);
    assert.deepEqual(await page.evaluate(() => [document.activeElement.id, document.getElementById("acct-smtp-port").value]), ["acct-smtp-port", "465"]);
    await page.evaluate(() => document.getElementById("account-dialog").close());

    await page.evaluate(() => PelgoMailTest.accounts.openEditAccount(PelgoMailTest.state.accounts[0]));
    await page.click("#edit-server-details summary");
    assert.deepEqual(await measure("edit-dialog", "edit"), fitted, `editing at ${width}x${height}`);
    await page.evaluate(() => document.getElementById("edit-dialog").close());
  }
});

test("the encryption choice moves the usual ports only", async (t) => {
  const { page } = await openPage(t, accountShell([]));
  await page.click("#add-account");
  await page.click("#server-details summary");
  const choose = async (kind, port, security) => {
    await page.fill(`#acct-${kind}-port`, port);
    await page.selectOption(`#acct-${kind}-security`, security);
    return page.inputValue(`#acct-${kind}-port`);
  };
  assert.equal(await choose("imap", "143", "tls"), "993");
  assert.equal(await choose("imap", "993", "starttls"), "143");
  assert.equal(await choose("smtp", "465", "starttls"), "587");
  assert.equal(await choose("smtp", "587", "tls"), "465");
  assert.equal(await choose("smtp", "2525", "starttls"), "2525");
  assert.equal(await choose("imap", "993", ""), "993");
});

test("adding sends the record, waits once, and shows refusals", async (t) => {
  const shell = accountShell([PASSWORD]);
  shell.hold("mail_add_account");
  const { page } = await openPage(t, shell);
  await page.click("#add-account");
  await page.fill("#acct-email", "  me@smallhost.example ");
  await page.fill("#acct-name", " Me ");
  await page.fill("#acct-password", " secret ");
  await page.click("#server-details summary");
  await page.fill("#acct-imap-port", "");
  await page.fill("#acct-smtp-port", "");
  await page.fill("#acct-user", "  ");
  await page.click("#acct-colours button:nth-child(4)");
  await page.click("#account-save");
  const [call] = await shell.waitForCall("mail_add_account");
  assert.deepEqual(call.args.config, {
    email: "me@smallhost.example", name: "Me", label: "Work", color: COLOURS[3], backend: "imap", auth: "", provider: null,
    imap: { host: "imap.smallhost.example", port: 993, security: "" }, smtp: { host: "smtp.smallhost.example", port: 465, security: "" },
    user: "me@smallhost.example", password: " secret ",
  });
  assert.deepEqual(await page.evaluate(() => [document.getElementById("account-save").disabled, document.getElementById("account-save").textContent]), [true, "Signing in…"]);
  await page.evaluate(() => document.getElementById("account-form").requestSubmit());
  await settle(page);
  assert.equal(shell.callsOf("mail_add_account").length, 1);

  await page.evaluate(() => document.getElementById("server-details").open = false);
  shell.held("mail_add_account")[0].fail("Mail could not reach smtp.smallhost.example on port 465.");
  await page.waitForFunction(() => !document.getElementById("account-error").hidden);
  let seen = await page.evaluate(() => [document.getElementById("account-error").textContent, document.getElementById("server-details").open, document.getElementById("account-save").textContent, document.getElementById("account-save").disabled]);
  assert.deepEqual(seen, ["Mail could not reach smtp.smallhost.example on port 465.", true, "Add account", false]);

  // A browser sign-in: its record, its waiting text, and a refusal that
  // does not open the Servers fold.
  await page.evaluate(() => document.getElementById("server-details").open = false);
  await page.fill("#acct-email", "me@gmail.com");
  await page.click("#account-save");
  const [, google] = await shell.waitForCall("mail_add_account", 2);
  assert.deepEqual([google.args.config.backend, google.args.config.auth, google.args.config.provider], ["imap", "oauth", "google"]);
  assert.equal(await page.evaluate(() => document.getElementById("account-save").textContent), "Finish signing in in your browser…");
  shell.held("mail_add_account")[0].fail("Port 8 could not be opened for the sign-in.");
  await page.waitForFunction(() => document.getElementById("account-save").textContent === "Sign in with Google");
  assert.equal(await page.evaluate(() => document.getElementById("server-details").open), false);

  await page.check('input[name="backend"][value="thunderbird"]');
  await page.click("#account-save");
  await shell.waitForCall("mail_add_account", 3);
  assert.equal(await page.evaluate(() => document.getElementById("account-save").textContent), "Looking for Thunderbird…");
  shell.state.accounts = [PASSWORD, { ...PASSWORD, id: "a9", email: "me@gmail.com" }];
  shell.held("mail_add_account")[0].answer({ id: "a9" });
  await toastIs(page, "Added me@gmail.com. The first copy of the mailbox can take a few minutes.");
  assert.equal(await page.evaluate(() => document.getElementById("account-dialog").open), false);
  await page.waitForFunction(() => PelgoMailTest.state.accounts.length === 2);
});

test("the edit dialog: what each kind of account shows and what a change sends", async (t) => {
  const shell = accountShell([PASSWORD, GOOGLE, THUNDERBIRD]);
  shell.answer("mail_update_account", (args) => ({ ...PASSWORD, ...args.patch }));
  const { page } = await openPage(t, shell);
  const openEdit = async (id) => {
    await page.evaluate((i) => {
      document.getElementById("open-settings").click();
    }, id);
    const row = ["a1", "a2", "a3"].indexOf(id) + 1;
    await page.click(`#settings-accounts li:nth-child(${row}) button:has-text("Edit")`);
    return page.evaluate(() => ({
      open: document.getElementById("edit-dialog").open,
      settings: document.getElementById("settings-dialog").open,
      focus: document.activeElement.id,
      servers: !document.getElementById("edit-servers").hidden,
      note: document.getElementById("edit-note").hidden ? null : document.getElementById("edit-note").textContent,
      swatches: [...document.querySelectorAll("#edit-colours button")].map((b) => b.getAttribute("aria-label")),
      pressed: [...document.querySelectorAll('#edit-colours button[aria-pressed="true"]')].map((b) => b.style.getPropertyValue("--dot")),
      fields: ["edit-label", "edit-name", "edit-imap-host", "edit-imap-port", "edit-imap-security", "edit-smtp-port", "edit-user"].map((i) => document.getElementById(i).value),
    }));
  };
  let seen = await openEdit("a1");
  assert.deepEqual(seen, {
    open: true, settings: false, focus: "edit-label", servers: true, note: null, swatches: NAMED, pressed: ["#3b8beb"],
    fields: ["Home", "Ann", "imap.example.org", "993", "tls", "465", "ann"],
  });
  const patchOf = () => page.evaluate(() => PelgoMailTest.accounts.editPatch(PelgoMailTest.state.accounts[0]));
  assert.deepEqual(await patchOf(), {});
  await page.click("#edit-server-details summary");
  await page.fill("#edit-label", "  ");
  await page.fill("#edit-name", "");
  await page.fill("#edit-imap-port", "");
  await page.fill("#edit-smtp-host", "mail.example.org");
  await page.fill("#edit-smtp-port", "");
  await page.fill("#edit-password", " new ");
  assert.deepEqual(await patchOf(), { name: "", smtp: { host: "mail.example.org", port: 465, security: "" }, password: " new " });

  // Colour alone: "Saving…", then "Saved <label>.".
  await page.fill("#edit-name", "Ann");
  await page.fill("#edit-smtp-host", "smtp.example.org");
  await page.fill("#edit-password", "");
  await page.fill("#edit-label", "Home");
  await page.click("#edit-colours button:nth-child(5)");
  shell.hold("mail_update_account");
  await page.click("#edit-save");
  const [call] = await shell.waitForCall("mail_update_account");
  assert.deepEqual(call.args, { id: "a1", patch: { color: COLOURS[4] } });
  assert.equal(await page.evaluate(() => document.getElementById("edit-save").textContent), "Saving…");
  shell.held("mail_update_account")[0].answer(PASSWORD);
  await toastIs(page, "Saved Home.");

  // A password: "Trying the server…", and a server refusal opens Servers.
  seen = await openEdit("a1");
  await page.fill("#edit-password", "pw");
  await page.click("#edit-save");
  await shell.waitForCall("mail_update_account", 2);
  assert.equal(await page.evaluate(() => document.getElementById("edit-save").textContent), "Trying the server…");
  shell.held("mail_update_account")[0].fail("The server stopped answering.");
  await page.waitForFunction(() => !document.getElementById("edit-error").hidden);
  assert.deepEqual(await page.evaluate(() => [document.getElementById("edit-error").textContent, document.getElementById("edit-server-details").open, document.getElementById("edit-save").textContent]),
    ["The server stopped answering.", true, "Save"]);
  await page.click("#edit-dialog [data-close]");

  // A Google account with a colour outside the eight, and a Thunderbird one.
  seen = await openEdit("a2");
  assert.deepEqual([seen.servers, seen.note, seen.swatches, seen.pressed], [false, "This account signs in with Google, so there is no password or server to change here.", [...NAMED, "Colour navy"], ["#123456"]]);
  // Hidden server fields filled anyway stay out of the record.
  await page.evaluate(() => {
    document.getElementById("edit-password").value = "x";
    document.getElementById("edit-user").value = "someone";
    document.getElementById("edit-imap-host").value = "imap.gmail.com";
  });
  await page.fill("#edit-label", "Mail");
  assert.deepEqual(await page.evaluate(() => PelgoMailTest.accounts.editPatch(PelgoMailTest.state.accounts[1])), { label: "Mail" });
  await page.click("#edit-dialog [data-close]");
  seen = await openEdit("a3");
  assert.equal(seen.note, "Thunderbird keeps this account's servers and sign-in. Change them in Thunderbird.");
  // Nothing changed: the dialog closes and nothing is sent.
  await page.click("#edit-save");
  assert.equal(await page.evaluate(() => document.getElementById("edit-dialog").open), false);
  assert.equal(shell.callsOf("mail_update_account").length, 2);
});

test("the Accounts section: rows, the password button, removing in two clicks, the secret store", async (t) => {
  const shell = accountShell([{ ...PASSWORD, needsPassword: true }, GOOGLE, THUNDERBIRD, { ...PASSWORD, id: "s", backend: "sample", email: "s@x" }], { secretStore: "file" });
  shell.answer("mail_remove_account", null);
  shell.answer("mail_thunderbird_setup", "The add-on is in Thunderbird's profile.");
  const { page } = await openPage(t, shell);
  await page.click("#open-settings");
  const rows = await page.evaluate(() => [...document.querySelectorAll("#settings-accounts li")].map((li) => [
    li.querySelector(".avatar") !== null, li.querySelector("strong") ? li.querySelector("strong").textContent : null,
    li.querySelector("small") ? li.querySelector("small").textContent : null, [...li.querySelectorAll("button")].map((b) => b.textContent)]));
  assert.deepEqual(rows, [
    [true, "Home", "ann@example.org · IMAP with a password", ["Enter the password", "Edit", "Remove"]],
    [true, "Gmail", "bo@gmail.com · signed in with Google", ["Edit", "Remove"]],
    [true, "Work", "cy@work.example · through Thunderbird", ["Edit", "Remove"]],
    [true, "Home", "s@x · sample", ["Edit", "Remove"]],
    [false, null, null, ["Add an account"]],
  ]);
  assert.equal(await page.evaluate(() => document.getElementById("settings-secrets").textContent),
    "Passwords and sign-ins are kept in a file only your user account can read, because this computer's keyring did not answer.");

  const remove = '#settings-accounts li:nth-child(2) button:has-text("Remove")';
  await page.click(remove);
  assert.equal(await page.evaluate(() => document.querySelector("#settings-accounts li:nth-child(2) button:last-child").textContent), "Remove from Mail?");
  assert.equal(shell.callsOf("mail_remove_account").length, 0);
  shell.state.accounts = shell.state.accounts.filter((a) => a.id !== "a2");
  shell.state.secretStore = "keyring";
  await page.click('#settings-accounts li:nth-child(2) button:has-text("Remove from Mail?")');
  await toastIs(page, "Removed bo@gmail.com. The mail on the server is untouched.");
  assert.deepEqual(shell.callsOf("mail_remove_account")[0].args, { id: "a2" });
  const after = await page.evaluate(() => [document.getElementById("settings-dialog").open, document.querySelectorAll("#settings-accounts li").length,
    document.getElementById("settings-secrets").textContent, [...document.querySelectorAll("#settings-accounts button")].some((b) => b.dataset.confirm === "1")]);
  assert.deepEqual(after, [true, 4, "Passwords and sign-ins are kept in this computer's keyring.", false]);

  shell.hold("mail_thunderbird_setup");
  await page.click("#settings-thunderbird");
  assert.equal(await page.evaluate(() => document.getElementById("settings-thunderbird-note").textContent), "Installing…");
  shell.held("mail_thunderbird_setup")[0].answer("The add-on is in Thunderbird's profile.");
  await page.waitForFunction(() => document.getElementById("settings-thunderbird-note").textContent === "The add-on is in Thunderbird's profile.");

  await page.click('#settings-accounts li:nth-child(1) button:has-text("Enter the password")');
  assert.deepEqual(await page.evaluate(() => [document.getElementById("settings-dialog").open, document.getElementById("password-dialog").open]), [false, true]);
  await page.click("#password-dialog [data-close]");
  await page.click("#open-settings");
  await page.click('#settings-accounts button:has-text("Add an account")');
  assert.deepEqual(await page.evaluate(() => [document.getElementById("settings-dialog").open, document.getElementById("account-dialog").open]), [false, true]);
  shell.reject("mail_thunderbird_setup", "Registering the bridge is not done yet on this system.");
  await page.check('input[name="backend"][value="thunderbird"]');
  await page.click("#thunderbird-setup");
  await page.waitForFunction(() => document.getElementById("thunderbird-setup-note").textContent === "Registering the bridge is not done yet on this system.");
});
