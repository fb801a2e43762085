// MailBackend's desktop side: the command each method sends, the answers
// and refusals it passes on, and when it is chosen.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { loadScripts, plain } = require("./support/scripts");
const { FakeShell } = require("./support/fake-shell");

const UNAVAILABLE = "This is not available in this version of Mail yet.";

function desktop(globals = {}) {
  const fake = new FakeShell();
  const page = loadScripts(["backend.js"], { shell: fake.pageObject(), ...globals });
  return { fake, backend: page.MailBackend, page };
}

const turn = () => new Promise((resolve) => queueMicrotask(resolve));

test("the desktop backend exactly when the shell has its core part", async () => {
  const listen = () => assert.fail("the preview listened through the shell");
  const cases = [
    ["no shell", {}, false],
    ["a shell without core", { shell: { event: { listen } } }, false],
    ["a core set to null", { shell: { core: null, event: { listen } } }, false],
    ["a shell with core", { shell: { core: { invoke: () => Promise.resolve(null) } } }, true],
  ];
  for (const [name, globals, expected] of cases) {
    const { MailBackend } = loadScripts(["sample.js", "backend.js"], globals);
    assert.equal(MailBackend.desktop, expected, name);
    assert.ok(Object.isFrozen(MailBackend), name);
    if (expected) continue;
    // The preview answers and notifies on a later turn, never at once.
    let answered = false;
    let notified = false;
    await MailBackend.onChange(() => (notified = true));
    const flags = MailBackend.setFlags(["personal:inbox:1"], { seen: true }).then(() => (answered = true));
    await turn();
    await turn();
    assert.deepEqual([answered, notified], [false, false], name);
    await flags;
    await new Promise((resolve) => setTimeout(resolve, 0));
    assert.deepEqual([answered, notified], [true, true], name);
  }
});

test("each method sends its command with its arguments unchanged", async () => {
  const { fake, backend } = desktop();
  const scope = { role: "inbox", accounts: null };
  const flags = { seen: true, labels: ["a"] };
  const target = { account: "a1", role: "archive" };
  const draft = { account: "a1", to: [{ name: "", address: "x@y.example" }], subject: "Hi", text: "t", html: null, files: [] };
  const view = { id: "v1", name: "V", icon: null, color: "#123456", query: "is:list" };
  const config = { email: "e@x.example", imap: { host: "h", port: 993 } };
  const cases = [
    ["state", [], "mail_state", {}],
    ["list", [scope], "mail_list", { scope }],
    ["message", ["a1:2:3"], "mail_message", { id: "a1:2:3" }],
    ["setFlags", [["m1", "m2"], flags], "mail_set_flags", { ids: ["m1", "m2"], flags }],
    ["move", [["m1"], target], "mail_move", { ids: ["m1"], target }],
    ["syncFolder", ["a1", "INBOX/Sub"], "mail_sync_folder", { account: "a1", path: "INBOX/Sub" }],
    ["delete", [["m1"]], "mail_delete", { ids: ["m1"] }],
    ["snooze", [["m1"], 1767225600000], "mail_snooze", { ids: ["m1"], until: 1767225600000 }],
    ["send", [draft], "mail_send", { draft }],
    ["saveDraft", [draft], "mail_save_draft", { draft }],
    ["saveView", [view], "mail_save_view", { view }],
    ["deleteView", ["v1"], "mail_delete_view", { id: "v1" }],
    ["addAccount", [config], "mail_add_account", { config }],
    ["removeAccount", ["a1"], "mail_remove_account", { id: "a1" }],
    ["people", ["an", 5], "mail_people", { prefix: "an", limit: 5 }],
    ["updateAccount", ["a1", { label: "L" }], "mail_update_account", { id: "a1", patch: { label: "L" } }],
    ["respondToInvite", ["m1", "tentative"], "mail_respond_to_invite", { id: "m1", answer: "tentative" }],
    ["setPassword", ["a1", "pw"], "mail_set_password", { id: "a1", password: "pw" }],
    ["setSetting", ["theme", "dark"], "mail_set_setting", { key: "theme", value: "dark" }],
    ["saveAttachment", ["m1", "f2"], "mail_save_attachment", { messageId: "m1", fileId: "f2" }],
    ["openLink", ["https://example.org/"], "mail_open_link", { url: "https://example.org/" }],
    ["sync", [], "mail_sync", {}],
    ["thunderbirdSetup", [], "mail_thunderbird_setup", {}],
    ["accountState", [], "mail_account_state", {}],
  ];
  for (const [method, args, command] of cases) fake.answer(command, { from: command });
  for (const [method, args, command, sent] of cases) {
    const before = fake.calls.length;
    assert.deepEqual(plain(await backend[method](...args)), { from: command }, method);
    assert.equal(fake.calls.length, before + 1, method);
    assert.deepEqual(fake.calls.at(-1), { command, args: sent }, method);
  }
});

test("addTask sends a due date or null, and a priority only when there is one", async () => {
  const { fake, backend } = desktop();
  fake.answer("mail_add_task", { id: 7 });
  const cases = [
    [{ title: "T", notes: "N", priority: 3, dueDate: "2026-10-30" }, { title: "T", notes: "N", priority: 3, dueDate: "2026-10-30" }],
    [{ title: "T", notes: "", priority: 1, dueDate: "" }, { title: "T", notes: "", priority: 1, dueDate: null }],
    [{ title: "T", notes: "N" }, { title: "T", notes: "N", dueDate: null }],
  ];
  for (const [task, sent] of cases) {
    assert.deepEqual(plain(await backend.addTask(task)), { id: 7 });
    assert.deepEqual(fake.calls.at(-1), { command: "mail_add_task", args: sent });
  }
});

test("calls answered in reverse order settle each with its own answer", async () => {
  const { fake, backend } = desktop();
  fake.hold("mail_message");
  const first = backend.message("one");
  const second = backend.message("two");
  await fake.waitForCall("mail_message", 2);
  const [a, b] = fake.held("mail_message");
  b.answer({ id: "two" });
  assert.deepEqual(plain(await second), { id: "two" });
  a.fail("That message is no longer here.");
  await assert.rejects(first, (e) => e === "That message is no longer here.");
});

test("refusals pass unchanged, except the shell's refusal of that very command", async () => {
  const cases = [
    ["Command mail_people not found", "unavailable"],
    ["  command MAIL_PEOPLE Not Found ", "unavailable"],
    ["Command mail_people not allowed by ACL", "unavailable"],
    [{ message: "Command mail_people not found" }, "unavailable"],
    ["550 5.1.10 Recipient not found", "same"],
    ["Relaying not allowed", "same"],
    ["Command mail_state not found", "same"],
    ["Command mail_people not found, try later", "same"],
    [{ code: 3, detail: "odd" }, "same"],
    ["", "same"],
  ];
  for (const [refusal, expected] of cases) {
    const { fake, backend } = desktop();
    fake.reject("mail_people", refusal);
    const failure = await backend.people("a", 3).then(
      () => assert.fail("answered"),
      (e) => e,
    );
    if (expected === "unavailable") {
      // An Error of the page's own global, with its flag.
      assert.equal(failure.constructor.name, "Error", JSON.stringify(refusal));
      assert.equal(failure.message, UNAVAILABLE);
      assert.equal(failure.unavailable, true);
    } else {
      assert.deepEqual(plain(failure), refusal, JSON.stringify(refusal));
      assert.equal(typeof failure, typeof refusal);
    }
  }
  // A string thrown by the shell at once is a rejection too.
  const { refused } = new FakeShell().pageObject().core;
  const { backend } = desktop({ shell: { core: { invoke: () => { throw "Command mail_state not found"; }, refused } } });
  await assert.rejects(backend.state(), (e) => e.message === UNAVAILABLE && e.unavailable === true);
});

test("signing in and out go to the account script when there is one", async () => {
  const seen = [];
  const Account = {
    signIn: (...args) => {
      seen.push(["signIn", ...args]);
      return Promise.resolve({ name: "Ann" });
    },
    signOut: () => {
      seen.push(["signOut"]);
      return Promise.resolve();
    },
  };
  const withAccount = desktop({ Account });
  assert.deepEqual(plain(await withAccount.backend.signIn()), { name: "Ann" });
  await withAccount.backend.signOut();
  assert.deepEqual(seen, [["signIn", "mail", "Mail"], ["signOut"]]);
  assert.equal(withAccount.fake.calls.length, 0);

  const without = desktop();
  await assert.rejects(without.backend.signIn(), (e) => e.message === "Signing in needs the desktop application.");
  assert.equal(await without.backend.signOut(), undefined);
});

test("onChange hands the payload, or {} when there is none, and answers the listen promise", async () => {
  const { fake, backend } = desktop();
  const seen = [];
  const listening = backend.onChange((payload) => seen.push(plain(payload)));
  assert.equal(typeof listening.then, "function");
  const stop = await listening;
  fake.emit("mail://changed", { ids: ["m1"] });
  fake.emit("mail://changed", undefined);
  fake.emit("mail://changed", null);
  fake.emit("mail://other", { accounts: true });
  stop();
  fake.emit("mail://changed", { accounts: true });
  assert.deepEqual(seen, [{ ids: ["m1"] }, {}, {}]);
});
