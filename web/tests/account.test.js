// The window's account script, run as the page runs it (a classic script
// in a fresh global) with a stand-in for the shell's command invoker.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const source = fs.readFileSync(path.join(__dirname, "..", "shell", "account.js"), "utf8");

// Objects made inside the script's own global have other prototypes.
const plain = (value) => JSON.parse(JSON.stringify(value));
const messageOf = (error) => (typeof error === "string" ? error : error && error.message);
const base64url = (buffer) => buffer.toString("base64").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");

// A page global holding the script, and the commands it called.
function page(handlers, { shell = true, platform = "Linux x86_64" } = {}) {
  const calls = [];
  const invoke = (command, args) => {
    calls.push({ command, args: plain(args) });
    const handler = handlers[command];
    if (!handler) return Promise.reject("no such command: " + command);
    return new Promise((resolve) => resolve(handler(args)));
  };
  const global = {
    crypto: globalThis.crypto,
    TextEncoder,
    btoa,
    navigator: { platform },
  };
  if (shell) global.shell = { core: { invoke } };
  const context = vm.createContext(global);
  new vm.Script(source, { filename: "account.js" }).runInContext(context);
  return { Account: context.Account, calls, context };
}

// Commands of a sign-in that goes well; `over` replaces any of them.
function signInCommands(over = {}) {
  const seen = {};
  const handlers = {
    get_setting: ({ key }) => (key === "accountSite" ? "https://site.example///" : null),
    begin_sign_in: () => 4321,
    open_in_browser: ({ url }) => {
      seen.url = new URL(url);
      seen.raw = url;
      return null;
    },
    await_sign_in: () => ({ code: "the-code", state: seen.url.searchParams.get("state"), error: null }),
    cancel_sign_in: () => null,
    account_exchange: () => null,
    account_whoami: () => ({ status: 200, body: { username: "ann@example.com", name: "Ann", id: 3 } }),
    set_setting: () => null,
    ...over,
  };
  return { handlers, seen };
}

test("a sign-in opens the authorize page with an S256 proof and exchanges the code", async () => {
  const { handlers, seen } = signInCommands();
  const { Account, calls } = page(handlers);
  const steps = [];
  const account = await Account.signIn("mail", "Mail", { onStep: (s) => steps.push(s) });

  assert.deepEqual(plain(account), { username: "ann@example.com", name: "Ann", id: 3 });
  assert.deepEqual(steps, ["Waiting for your browser...", "Finishing..."]);
  assert.match(seen.raw, /^https:\/\/site\.example\/account\/authorize\/\?redirect=/);
  assert.deepEqual([...seen.url.searchParams.keys()], ["redirect", "device", "app", "challenge", "state"]);
  assert.ok(seen.raw.includes("redirect=http%3A%2F%2F127.0.0.1%3A4321%2Fcallback&device=Mail%20on%20Linux&app=mail&"));

  const exchange = calls.find((c) => c.command === "account_exchange");
  const { code, verifier } = exchange.args;
  assert.equal(code, "the-code");
  assert.match(verifier, /^[A-Za-z0-9_-]{43}$/);
  assert.match(seen.url.searchParams.get("state"), /^[A-Za-z0-9_-]{22}$/);
  const expected = base64url(crypto.createHash("sha256").update(verifier, "utf8").digest());
  assert.equal(seen.url.searchParams.get("challenge"), expected);

  const write = calls.find((c) => c.command === "set_setting");
  assert.equal(write.args.key, "accountState");
  assert.equal(write.args.value.username, "ann@example.com");
  assert.equal(write.args.value.name, "Ann");
  assert.equal(typeof write.args.value.at, "number");
  assert.ok(calls.every((c) => !JSON.stringify(c.args).includes("accountToken")));
});

test("every sign-in is fresh, and the device name falls back", async () => {
  const states = new Set();
  for (const platform of ["", "Linux x86_64"]) {
    const { handlers, seen } = signInCommands({ get_setting: () => null });
    const { Account } = page(handlers, { platform });
    await Account.signIn("", "");
    states.add(seen.url.searchParams.get("state"));
    assert.equal(seen.url.origin, "https://account.pelgoworks.com");
    assert.equal(seen.url.searchParams.get("app"), "page");
    assert.equal(seen.url.searchParams.get("device"), platform ? "Linux" : "a computer");
  }
  assert.equal(states.size, 2);
});

test("each failure ends the sign-in with its sentence", async () => {
  const wrongState = (args, seen) => ({ code: "c", state: seen.url.searchParams.get("state").slice(0, -1) + "!", error: null });
  const cases = [
    { name: "no shell", shell: false, message: "this needs the desktop app" },
    { name: "begin fails", over: { begin_sign_in: () => Promise.reject("Could not listen: busy") }, message: "Could not listen: busy" },
    {
      name: "browser refused",
      over: { open_in_browser: () => Promise.reject("Only a secure web address can be opened") },
      message: "Only a secure web address can be opened",
    },
    {
      name: "wait times out",
      over: { await_sign_in: () => Promise.reject("Sign-in timed out. Nothing was changed.") },
      message: "The sign-in was not completed.",
      cancelled: true,
    },
    {
      name: "wait and cancel both fail",
      over: { await_sign_in: () => Promise.reject("the sign-in was not started"), cancel_sign_in: () => Promise.reject("poisoned lock: another task failed inside") },
      message: "The sign-in was not completed.",
      cancelled: true,
    },
    {
      name: "progress report throws",
      onStep: (s) => {
        if (s === "Finishing...") throw new Error("page gone");
      },
      message: "The sign-in was not completed.",
      cancelled: true,
    },
    { name: "browser error before state", over: { await_sign_in: () => ({ code: null, state: null, error: "access_denied" }) }, message: "access_denied" },
    { name: "no state", over: { await_sign_in: () => ({ code: "c", state: null, error: null }) }, message: "That sign-in did not match the one this app started." },
    { name: "other state", wait: wrongState, message: "That sign-in did not match the one this app started." },
    { name: "empty error is no error", wait: (a, seen) => ({ code: null, state: seen.url.searchParams.get("state"), error: "" }), message: "The browser came back without a code." },
    { name: "no code", wait: (a, seen) => ({ code: null, state: seen.url.searchParams.get("state"), error: null }), message: "The browser came back without a code." },
    { name: "exchange refused", over: { account_exchange: () => Promise.reject("That code has expired.") }, message: "That code has expired.", exchanged: true },
    { name: "exchange error object", over: { account_exchange: () => Promise.reject(new Error("boom")) }, message: "boom", exchanged: true },
    { name: "exchange without words", over: { account_exchange: () => Promise.reject({}) }, message: "The site would not issue a token.", exchanged: true },
    { name: "exchange empty words", over: { account_exchange: () => Promise.reject("") }, message: "The site would not issue a token.", exchanged: true },
  ];
  for (const c of cases) {
    const { handlers, seen } = signInCommands(c.over);
    if (c.wait) handlers.await_sign_in = (args) => c.wait(args, seen);
    const { Account, calls } = page(handlers, { shell: c.shell !== false });
    let failure;
    await Account.signIn("mail", "Mail", { onStep: c.onStep }).then(
      () => assert.fail(c.name + ": signed in"),
      (e) => (failure = e),
    );
    assert.equal(messageOf(failure), c.message, c.name);
    const called = (command) => calls.some((call) => call.command === command);
    assert.equal(called("cancel_sign_in"), Boolean(c.cancelled), c.name + ": cancel");
    assert.equal(called("account_exchange"), Boolean(c.exchanged), c.name + ": exchange");
  }
});

test("refresh follows the site, the session notice and the remembered account", async () => {
  let whoami = () => ({ status: 401, body: { detail: "gone" } });
  const settings = { accountState: { username: "kept@example.com", name: "Kept", at: 1 }, accountCache: null };
  let writes = 0;
  const { Account } = page({
    account_whoami: () => whoami(),
    get_setting: ({ key }) => settings[key] ?? null,
    set_setting: ({ key, value }) => {
      writes += 1;
      settings[key] = value;
      return null;
    },
  });

  assert.equal(await Account.refresh(), null);
  const notice = plain(Account.sessionEnded());
  assert.equal(notice.reason, "The site no longer recognises this device.");
  assert.deepEqual(plain(Account.sessionEnded()), notice);  // reading does not clear it

  whoami = () => Promise.reject("Could not reach account.pelgoworks.com.");
  assert.equal((await Account.refresh()).name, "Kept");
  assert.deepEqual(plain(Account.sessionEnded()), notice);  // an unreachable site leaves it

  whoami = () => ({ status: 500, body: { detail: "boom" } });
  assert.equal((await Account.refresh()).name, "Kept");
  assert.equal(writes, 0);

  whoami = () => ({ status: 0, body: null });
  assert.equal(await Account.refresh(), null);

  whoami = () => ({ status: 200, body: { username: "new@example.com" } });
  assert.deepEqual(plain(await Account.refresh()), { username: "new@example.com" });
  assert.equal(Account.sessionEnded(), null);
  assert.equal(settings.accountState.username, "new@example.com");
  assert.equal(settings.accountState.name, "");

  whoami = () => ({ status: 401, body: null });
  await Account.refresh();
  whoami = () => ({ status: 204, body: null });  // cleared first, then falls back
  assert.equal((await Account.refresh()).username, "new@example.com");
  assert.equal(Account.sessionEnded(), null);
});

test("the remembered account: state, then cache, and a failed read ends it", async () => {
  const cases = [
    { settings: { accountState: "text", accountCache: { name: "Cached" } }, expected: { name: "Cached" } },
    { settings: { accountState: ["a"], accountCache: { name: "Cached" } }, expected: ["a"] },
    { settings: { accountState: null, accountCache: 5 }, expected: null },
    { fail: "accountState", settings: { accountCache: { name: "Cached" } }, expected: null, reads: 1 },
  ];
  for (const c of cases) {
    const reads = [];
    const { Account } = page({
      account_whoami: () => ({ status: 503, body: null }),
      get_setting: ({ key }) => {
        reads.push(key);
        return key === c.fail ? Promise.reject("no") : c.settings[key] ?? null;
      },
    });
    assert.deepEqual(plain(await Account.refresh()), c.expected);
    if (c.reads) assert.equal(reads.length, c.reads);
  }
});

test("sign-out never fails and clears the notice", async () => {
  let signedOut = 0;
  const { Account } = page({
    account_whoami: () => ({ status: 401, body: null }),
    account_sign_out: () => {
      signedOut += 1;
      return Promise.reject("Could not reach account.pelgoworks.com.");
    },
  });
  await Account.refresh();
  assert.notEqual(Account.sessionEnded(), null);
  assert.equal(await Account.signOut(), undefined);
  assert.equal(signedOut, 1);
  assert.equal(Account.sessionEnded(), null);
  await page({}, { shell: false }).Account.signOut();
});

test("the site setting, trimmed of its slashes or the default", async () => {
  const cases = [
    [() => "https://site.example///", "https://site.example"],
    [() => "http://127.0.0.1:8000/", "http://127.0.0.1:8000"],
    [() => "   ", "https://account.pelgoworks.com"],
    [() => null, "https://account.pelgoworks.com"],
    [() => 5, "https://account.pelgoworks.com"],
    [() => Promise.reject("That setting is not available to the window."), "https://account.pelgoworks.com"],
  ];
  for (const [answer, expected] of cases) {
    const { Account } = page({ get_setting: answer });
    assert.equal(await Account.site(), expected);
  }
  assert.equal(await page({}, { shell: false }).Account.site(), "https://account.pelgoworks.com");
});

test("display names", () => {
  const { Account } = page({});
  const cases = [
    [null, ""],
    [undefined, ""],
    [{}, ""],
    [{ name: "  Ann  ", username: "x@y" }, "Ann"],
    [{ name: " ", username: " bob@example.com " }, "bob"],
    [{ username: "@example.com" }, ""],
    [{ username: "carol" }, "carol"],
    [{ name: 5, username: 6 }, ""],
  ];
  for (const [account, expected] of cases) assert.equal(Account.displayName(account), expected);
});

test("a classic script that publishes one frozen global", () => {
  const { context } = page({}, { shell: false });
  const before = ["crypto", "TextEncoder", "btoa", "navigator"];
  assert.deepEqual(Object.keys(context).filter((k) => !before.includes(k)), ["Account"]);
  assert.ok(Object.isFrozen(context.Account));
  assert.deepEqual(Object.keys(context.Account).sort(), ["displayName", "refresh", "sessionEnded", "signIn", "signOut", "site"]);
});
