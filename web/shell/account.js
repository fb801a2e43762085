// shell/account.js: the window's sign-in to the PelgoWorks account site.
// The browser does the signing in; the code it brings back is exchanged
// for the account's token by native code, so the token never reaches the
// page. Every native call goes through the shell's command invoker.
(function () {
  "use strict";

  const defaultSite = "https://account.pelgoworks.com";
  const needsApp = "this needs the desktop app";
  const notCompleted = "The sign-in was not completed.";
  const notMatched = "That sign-in did not match the one this app started.";
  const noCode = "The browser came back without a code.";
  const noToken = "The site would not issue a token.";
  const notRecognised = "The site no longer recognises this device.";

  // The session-ended notice: none, or { reason, at }.
  let ended = null;

  function call(command, args) {
    const core = globalThis.shell && globalThis.shell.core;
    if (!core || typeof core.invoke !== "function") return Promise.reject(new Error(needsApp));
    try {
      return Promise.resolve(core.invoke(command, args || {}));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function base64url(bytes) {
    let binary = "";
    for (const b of bytes) binary += String.fromCharCode(b);
    return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }

  function randomText(n) {
    const bytes = new Uint8Array(n);
    globalThis.crypto.getRandomValues(bytes);
    return base64url(bytes);
  }

  async function challengeOf(verifier) {
    const digest = await globalThis.crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier));
    return base64url(new Uint8Array(digest));
  }

  function platformName() {
    const nav = globalThis.navigator;
    const hint = nav && nav.userAgentData && nav.userAgentData.platform;
    if (typeof hint === "string" && hint !== "") return hint;
    const word = nav && typeof nav.platform === "string" ? nav.platform.split(" ")[0] : "";
    return word || "a computer";
  }

  function deviceName(appName) {
    return appName ? appName + " on " + platformName() : platformName();
  }

  async function site() {
    try {
      const value = await call("get_setting", { key: "accountSite" });
      if (typeof value === "string" && value.trim() !== "") return value.replace(/\/+$/, "");
    } catch (_) {
      // The default site below.
    }
    return defaultSite;
  }

  async function remembered() {
    for (const key of ["accountState", "accountCache"]) {
      let value;
      try {
        value = await call("get_setting", { key });
      } catch (_) {
        return null;
      }
      if (value !== null && typeof value === "object") return value;
    }
    return null;
  }

  function text(value) {
    return typeof value === "string" ? value : "";
  }

  async function refresh() {
    let answer;
    try {
      answer = await call("account_whoami");
    } catch (_) {
      return remembered();
    }
    if (!answer || answer.status === 0) return null;
    if (answer.status === 401) {
      ended = { reason: notRecognised, at: Date.now() };
      return null;
    }
    if (!(answer.status >= 200 && answer.status <= 299)) return remembered();
    ended = null;
    const body = answer.body;
    if (body === null || body === undefined) return remembered();
    const record = { username: text(body.username), name: text(body.name), at: Date.now() };
    try {
      await call("set_setting", { key: "accountState", value: record });
    } catch (_) {
      return remembered();
    }
    return body;
  }

  async function signIn(app, appName, options) {
    const onStep = options && typeof options.onStep === "function" ? options.onStep : function () {};
    const base = await site();
    const port = await call("begin_sign_in");
    const redirect = "http://127.0.0.1:" + port + "/callback";
    const verifier = randomText(32);
    const challenge = await challengeOf(verifier);
    const state = randomText(16);
    const query = [
      ["redirect", redirect],
      ["device", deviceName(appName)],
      ["app", app || "page"],
      ["challenge", challenge],
      ["state", state],
    ]
      .map(([name, value]) => name + "=" + encodeURIComponent(value))
      .join("&");
    await call("open_in_browser", { url: base + "/account/authorize/?" + query });
    onStep("Waiting for your browser...");

    let callback;
    try {
      callback = await call("await_sign_in");
      onStep("Finishing...");
    } catch (_) {
      try {
        await call("cancel_sign_in");
      } catch (_) {
        // Nothing more to undo.
      }
      throw new Error(notCompleted);
    }
    const result = callback !== null && typeof callback === "object" ? callback : {};
    if (typeof result.error === "string" && result.error !== "") throw new Error(result.error);
    if (typeof result.state !== "string" || result.state !== state) throw new Error(notMatched);
    if (typeof result.code !== "string" || result.code === "") throw new Error(noCode);

    try {
      await call("account_exchange", { code: result.code, verifier });
    } catch (error) {
      // An empty sentence would tell the user nothing.
      if (typeof error === "string" && error !== "") throw new Error(error);
      if (error && typeof error.message === "string" && error.message !== "") throw new Error(error.message);
      throw new Error(noToken);
    }
    return refresh();
  }

  async function signOut() {
    try {
      await call("account_sign_out");
    } catch (_) {
      // The native side forgets the account whatever the site does.
    }
    ended = null;
  }

  function displayName(account) {
    if (account === null || typeof account !== "object") return "";
    const name = text(account.name).trim();
    if (name !== "") return name;
    const user = text(account.username).trim();
    const at = user.indexOf("@");
    return at >= 0 ? user.slice(0, at) : user;
  }

  function sessionEnded() {
    return ended ? { reason: ended.reason, at: ended.at } : null;
  }

  globalThis.Account = Object.freeze({ signIn, signOut, refresh, site, displayName, sessionEnded });
})();
