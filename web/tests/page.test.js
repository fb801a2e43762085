// The mail page as written: every element the scripts fill, in the shape
// the window's parts expect, and nothing that would need the policy to
// allow inline code.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { JSDOM } = require("jsdom");
const { source } = require("./support/scripts");

const doc = new JSDOM(source("index.html")).window.document;

// [id, tag, classes, attributes, own text]. Attributes name their value;
// `hidden: ""` means the element starts hidden, `hidden: null` shown.
const ELEMENTS = [
  ["sidebar", "nav", "sidebar", { "aria-label": "Mailboxes" }],
  ["topbar", "header", "topbar", { "data-pw-caption-host": "" }],
  ["board", "main", "board"],
  ["rail", "aside", "rail", { "aria-label": "Today" }],
  ["brand-mark", "span", "brand-mark", { "data-art": "mark" }],
  ["brand-words", "div", "brand-words", {}, "MailMail for a brighter day"],
  ["add-account", "button", "link-button", {}, "Add"],
  ["account-list", "ul", "account-list"],
  ["no-accounts", "p", "side-empty", { hidden: "" }, "No accounts yet. Add one to start reading mail here."],
  ["inbox-tree", "ul", "nav-list", { "aria-label": "Inboxes" }, ""],
  ["smart-list", "ul", "nav-list", { "aria-label": "Folders" }, ""],
  ["view-list", "ul", "nav-list view-list", {}, ""],
  ["create-view", "button", "nav-row create-view", {}, "Create view"],
  ["side-more", "button", "nav-row side-more", { "aria-haspopup": "menu", "aria-label": "Views, accounts and settings", title: "Views, accounts and settings" }],
  ["motto", "div", "motto", { "aria-hidden": "true" }, "Clear mindBrighter days"],
  ["motto-art", "span", "motto-art", { "data-art": "hills" }],
  ["motto-sun", "span", "motto-sun", { "data-icon": "sun" }],
  ["search-box", "label", "search-box"],
  ["search", "input", "", { type: "search", placeholder: "Search mail, people, or ideas…", "aria-label": "Search mail", autocomplete: "off", spellcheck: "false" }],
  ["search-key", "kbd", "search-key", {}, "Ctrl K"],
  ["compose", "button", "compose-button", { title: "New message (C)" }, "New message"],
  ["top-spacer", "div", "top-spacer"],
  ["account-stack", "button", "account-stack", { "aria-label": "Accounts and settings" }, ""],
  ["list-pane", "section", "list-pane", { "aria-label": "Messages" }],
  ["account-pills", "div", "pills", { role: "group", "aria-label": "Show accounts" }],
  ["message-list", "div", "message-list", { role: "listbox", "aria-label": "Messages", tabindex: "0" }, ""],
  ["list-empty", "p", "list-empty", { hidden: "" }, ""],
  ["reader", "section", "reader", { "aria-label": "Message" }],
  ["filters", "div", "filters", { role: "group", "aria-label": "Filter messages" }],
  ["sort-button", "button", "icon-button", { "aria-label": "Sort", "aria-haspopup": "menu" }],
  ["step", "div", "step"],
  ["prev-message", "button", "icon-button", { "aria-label": "Previous message (K)" }],
  ["next-message", "button", "icon-button", { "aria-label": "Next message (J)" }],
  ["toolbar", "div", "toolbar", { role: "toolbar", "aria-label": "Message actions" }],
  ["reader-scroll", "div", "reader-scroll"],
  ["message", "article", "message", { hidden: "" }],
  ["message-subject", "h1", "message-subject", {}, ""],
  ["message-meta", "div", "message-meta"],
  ["message-avatar", "span", "avatar avatar-lg"],
  ["meta-lines", "div", "meta-lines"],
  ["meta-from", "div", "meta-from"],
  ["message-from-name", "strong", "", {}, ""],
  ["message-from-address", "span", "address", {}, ""],
  ["message-account", "span", "chip", {}, ""],
  ["details-toggle", "button", "icon-button small", { "aria-label": "Show details", "aria-expanded": "false", "aria-controls": "message-details" }],
  ["recipients-toggle", "button", "meta-to", { "aria-expanded": "false", "aria-controls": "message-details" }],
  ["message-to", "span", "", {}, ""],
  ["message-details", "dl", "message-details", { hidden: "" }],
  ["message-time", "span", "meta-time", {}, ""],
  ["message-star", "button", "star-button", { "aria-pressed": "false", "aria-label": "Star" }],
  ["remote-bar", "div", "remote-bar", { hidden: "" }, "Pictures from the web are hidden to protect your privacy.Show onceAlways show from this sender"],
  ["remote-once", "button", "link-button", {}, "Show once"],
  ["remote-always", "button", "link-button", {}, "Always show from this sender"],
  ["invite-card", "section", "invite-card", { hidden: "", "aria-labelledby": "invite-title" }],
  ["invite-head", "div", "invite-head"],
  ["invite-kind", "strong", "", {}, "Invitation"],
  ["invite-state", "span", "invite-state", { hidden: "" }],
  ["invite-title", "h3", "", {}, ""],
  ["invite-when", "p", "invite-line"],
  ["invite-where", "p", "invite-line", { hidden: "" }],
  ["invite-who", "p", "invite-line"],
  ["invite-clash", "p", "invite-clash", { hidden: "" }],
  ["invite-actions", "div", "invite-actions", { hidden: "" }, "AcceptMaybeDecline"],
  ["invite-note", "p", "", { role: "status", hidden: "" }],
  ["summary-card", "aside", "summary-card", { hidden: "", "aria-labelledby": "summary-title" }],
  ["summary-head", "div", "summary-head"],
  ["summary-title", "strong", "", {}, "Key points"],
  ["summary-close", "button", "icon-button small", { "aria-label": "Close key points" }],
  ["summary-list", "ul", ""],
  ["summary-note", "p", ""],
  ["message-body", "div", "message-body", {}, ""],
  ["gallery", "div", "gallery", { hidden: "" }],
  ["files", "ul", "files", { hidden: "" }],
  ["reply-actions", "div", "reply-actions"],
  ["continue-draft", "button", "pill-button", { hidden: "" }, "Continue writing"],
  ["reader-empty", "div", "reader-empty"],
  ["reader-empty-text", "p", "", {}, "Choose a message to read it here."],
  ["quick-reply", "form", "quick-reply", { hidden: "" }],
  ["sparkle", "span", "sparkle", { "data-icon": "sparkle" }],
  ["quick-reply-text", "textarea", "", { rows: "1", placeholder: "Write a reply…", "aria-label": "Write a reply" }],
  ["quick-attach", "button", "icon-button", { "aria-label": "Attach a file" }],
  ["quick-emoji", "button", "icon-button", { "aria-label": "Insert an emoji", "aria-haspopup": "menu" }],
  ["quick-send", "button", "icon-button send", { type: "submit", "aria-label": "Send reply (Ctrl+Enter)" }],
  ["today-date", "h2", "rail-date", {}, ""],
  ["agenda", "ol", "agenda", {}, ""],
  ["agenda-empty", "p", "rail-note", { hidden: "" }],
  ["agenda-next-head", "h3", "rail-subhead", { hidden: "" }, "Coming up"],
  ["agenda-next", "ol", "agenda", { hidden: "" }],
  ["rail-heading", "h2", "rail-heading", {}, "Quick actions"],
  ["quick-actions", "div", "quick-actions"],
  ["rail-art", "div", "rail-art", { "data-art": "peaks", "aria-hidden": "true" }],
  ["open-settings", "button", "settings-button", {}, "Settings"],
  ["composer", "section", "composer", { role: "dialog", "aria-labelledby": "composer-title", hidden: "" }],
  ["composer-head", "header", "composer-head", { role: "none" }],
  ["composer-title", "h2", "", {}, "New message"],
  ["composer-close", "button", "icon-button", { "aria-label": "Close" }],
  ["compose-form", "form", "compose-form"],
  ["compose-from", "select", ""],
  ["compose-to", "input", "", { type: "text", autocomplete: "off", spellcheck: "false" }],
  ["compose-cc-toggle", "button", "link-button", {}, "Cc Bcc"],
  ["compose-cc", "input", ""],
  ["compose-bcc", "input", ""],
  ["suggest", "ul", "suggest", { role: "listbox", "aria-label": "People", hidden: "" }],
  ["compose-subject", "input", ""],
  ["compose-tools", "div", "compose-tools", { role: "toolbar", "aria-label": "Formatting" }],
  ["compose-link", "button", "icon-button small", { title: "Link", "aria-label": "Link", "aria-haspopup": "menu" }],
  ["compose-body", "div", "compose-body", { contenteditable: "true", role: "textbox", "aria-multiline": "true", "aria-label": "Message", spellcheck: "true" }],
  ["compose-files", "ul", "files compose-files", { hidden: "" }],
  ["compose-foot", "footer", "compose-foot"],
  ["compose-send", "button", "primary", { type: "submit" }, "Send"],
  ["compose-attach", "button", "icon-button", { "aria-label": "Attach a file" }],
  ["compose-status", "span", "compose-status", { role: "status", "aria-live": "polite" }, ""],
  ["compose-discard", "button", "icon-button", { "aria-label": "Discard" }],
  ["password-form", "form", "", { method: "dialog" }],
  ["password-for", "p", ""],
  ["password-new", "input", "", { type: "password", required: "", autocomplete: "off" }],
  ["password-error", "p", "", { role: "alert", hidden: "" }],
  ["password-save", "button", "", { type: "submit" }, "Sign in"],
  ["task-form", "form", "", { method: "dialog", novalidate: "" }],
  ["task-title", "input", "", { type: "text", maxlength: "255", required: "" }],
  ["task-notes", "textarea", "", { rows: "6" }],
  ["task-priority", "select", "", {}, "LowMediumHigh"],
  ["task-due", "input", "", { type: "date" }],
  ["task-hint", "p", "", { role: "status", hidden: "" }, "Sign in to PelgoWorks in Settings to send this to List."],
  ["task-error", "p", "", { role: "alert", hidden: "" }],
  ["task-signin", "button", "", { hidden: "" }, "Sign in"],
  ["task-save", "button", "", { type: "submit" }, "Add task"],
  ["account-form", "form", "", { method: "dialog" }],
  ["acct-email", "input", "", { type: "email", required: "" }],
  ["acct-name", "input", ""],
  ["acct-label", "input", "", { placeholder: "Personal" }],
  ["acct-colours", "div", "swatches"],
  ["imap-fields", "div", "server-fields"],
  ["provider-note", "p", "", { hidden: "" }],
  ["acct-password", "input", ""],
  ["server-details", "details", ""],
  ["oauth-note", "p", "", { hidden: "" }],
  ["thunderbird-note", "div", "", { hidden: "" }],
  ["thunderbird-setup", "button", "link-button", {}, "Install the add-on in Thunderbird"],
  ["thunderbird-setup-note", "p", "", { role: "status" }],
  ["account-error", "p", "", { role: "alert", hidden: "" }],
  ["account-save", "button", "", { type: "submit" }, "Add account"],
  ["edit-form", "form", "", { method: "dialog" }],
  ["edit-for", "p", ""],
  ["edit-label", "input", ""],
  ["edit-colours", "div", ""],
  ["edit-name", "input", ""],
  ["edit-servers", "div", "server-fields"],
  ["edit-password", "input", ""],
  ["edit-server-details", "details", ""],
  ["edit-note", "p", "", { hidden: "" }],
  ["edit-error", "p", "", { role: "alert", hidden: "" }],
  ["edit-save", "button", "", { type: "submit" }, "Save"],
  ["settings-accounts", "ul", ""],
  ["settings-secrets", "p", "", { hidden: "" }],
  ["settings-account-text", "p", "", { role: "status" }],
  ["settings-account-button", "button", "", {}, "Sign in"],
  ["settings-thunderbird", "button", "", {}, "Install the add-on in Thunderbird"],
  ["settings-thunderbird-note", "p", "", { role: "status" }],
  ["setting-remote", "input", "", { type: "checkbox" }],
  ["about-fold", "details", "", {}, "About"],
  ["about-body", "div", "", {}, ""],
  ["view-form", "form", "", { method: "dialog" }],
  ["view-name", "input", "", { required: "" }],
  ["view-query", "input", "", { required: "", spellcheck: "false" }],
  ["menu", "div", "menu", { role: "menu", hidden: "" }, ""],
  ["update-bar", "div", "update-bar", { role: "status", hidden: "" }],
  ["update-text", "span", ""],
  ["update-actions", "span", ""],
  ["update-later", "button", "update-button", {}, "Later"],
  ["update-site", "button", "update-button", { hidden: "" }, "Open downloads"],
  ["update-install", "button", "primary", {}, "Update and restart"],
  ["toast", "div", "toast", { role: "status", "aria-live": "polite", hidden: "" }, ""],
  ["file-picker", "input", "", { type: "file", multiple: "", hidden: "" }],
];

const DIALOGS = [
  ["password-dialog", "Enter the password", "password-form", true],
  ["task-dialog", "Add to tasks", "task-form", true],
  ["account-dialog", "Add an account", "account-form", true],
  ["edit-dialog", "Edit account", "edit-form", true],
  ["settings-dialog", "Settings", null, false],
  ["view-dialog", "Create a view", "view-form", true],
];

const SCRIPTS = [
  "shell/titlebar.js", "shell/about.js", "shell/account.js", "shell/context-menu.js", "shell/registry-menu.js",
  "mail-commands.js", "mail-menu.js", "icons.js", "art.js", "query.js", "rules.js", "summary.js", "slots.js", "purify.js", "render.js",
  "sample.js", "backend.js", "list-rows.js", "editor-text.js", "main.js", "shell/update-gate.js", "updates.js",
];

const byId = (id) => doc.getElementById(id);
const text = (el) => el.textContent.replace(/\s+/g, " ").trim();
// The text without the line breaks and indents that only lay the markup out.
const squeezed = (el) => el.textContent.split(/\n\s*/).join("").trim();

test("every element is there with its tag, classes, attributes and fixed text", () => {
  for (const [id, tag, classes, attributes = {}, own] of ELEMENTS) {
    const el = byId(id);
    assert.ok(el, id + " is missing");
    assert.equal(el.localName, tag, id);
    for (const c of classes.split(" ").filter(Boolean)) assert.ok(el.classList.contains(c), id + " lacks class " + c);
    if (!("hidden" in attributes)) assert.equal(el.hasAttribute("hidden"), false, id + " starts hidden");
    for (const [name, value] of Object.entries(attributes)) assert.equal(el.getAttribute(name), value, id + " " + name);
    if (own !== undefined) assert.equal(squeezed(el), own, id + " text");
  }
  assert.deepEqual(
    [...doc.body.children].map((el) => el.id || el.className || el.localName).slice(0, 12),
    ["app", "composer", ...DIALOGS.map(([id]) => id), "menu", "update-bar", "toast", "file-picker"],
  );
  assert.deepEqual([...byId("app").children].map((el) => el.id), ["sidebar", "topbar", "board", "rail"]);
});

test("ids are unique and every reference names an element", () => {
  const ids = [...doc.querySelectorAll("[id]")].map((el) => el.id);
  assert.deepEqual(ids.filter((id, i) => ids.indexOf(id) !== i), []);
  for (const el of doc.querySelectorAll("[aria-labelledby], [aria-controls]")) {
    for (const ref of [el.getAttribute("aria-labelledby"), el.getAttribute("aria-controls")].filter(Boolean)) {
      assert.ok(byId(ref), el.id + " names " + ref);
    }
  }
});

test("the six dialogs: heading, close, body, and a footer with Cancel where there is a form", () => {
  assert.equal(doc.querySelectorAll("dialog").length, 6);
  for (const [id, heading, form, hasFoot] of DIALOGS) {
    const dialog = byId(id);
    assert.ok(dialog.classList.contains("dialog"), id);
    assert.equal(dialog.hasAttribute("open"), false, id + " starts closed");
    const title = byId(dialog.getAttribute("aria-labelledby"));
    assert.equal(title.textContent, heading, id);
    assert.equal(title.parentElement.localName, "header");
    assert.ok(title.parentElement.classList.contains("dialog-head"), id);
    const close = title.parentElement.querySelector("button[data-close]");
    assert.equal(close.getAttribute("aria-label"), "Close", id);
    assert.equal(close.querySelector("[data-icon]").getAttribute("data-icon"), "close");
    assert.ok(dialog.querySelector(".dialog-body"), id);
    if (form) assert.equal(byId(form).closest("dialog"), dialog, id);
    const foot = dialog.querySelector("footer.dialog-foot");
    assert.equal(Boolean(foot), hasFoot, id);
    if (foot) {
      const cancel = foot.querySelector("button.bordered[data-close]");
      assert.equal(cancel.textContent, "Cancel", id);
      assert.ok(foot.querySelector('button[type="submit"]'), id);
    }
  }
  assert.equal(byId("view-dialog").querySelector('button[type="submit"]').textContent, "Create view");
  assert.equal(
    text(byId("view-dialog").querySelector(".dialog-note")),
    "Words match the sender, subject and preview. from:, to:, subject:, account:, has:attachment, is:unread, is:starred and is:list narrow it, a leading - excludes, and OR takes either side.",
  );
  assert.equal(byId("view-dialog").querySelectorAll(".dialog-note code").length, 10);
  assert.match(byId("view-query").placeholder, /^from:\S+ invoice$/);
  assert.deepEqual(
    [...byId("settings-dialog").querySelectorAll("h3.dialog-sub")].map((h) => h.textContent),
    ["Accounts", "PelgoWorks account", "Thunderbird", "Appearance", "Pictures from the web"],
  );
  const themes = [...doc.querySelectorAll('input[name="theme"]')];
  assert.deepEqual(themes.map((r) => [r.value, r.parentElement.textContent, r.checked]), [
    ["system", "System", true], ["light", "Light", false], ["dark", "Dark", false],
  ]);
  assert.equal(themes[0].closest(".segmented").getAttribute("aria-label"), "Theme");
  assert.match(byId("setting-remote").parentElement.textContent, /^Show them in every message\. Senders can tell/);
  assert.equal(byId("task-priority").value, "2");
});

test("the sign-in choices and both server folds", () => {
  const radios = [...doc.querySelectorAll('input[name="backend"]')];
  assert.deepEqual(radios.map((r) => [r.value, r.checked, r.closest("label.backend").querySelector("strong").textContent]), [
    ["imap", true, "A password"], ["microsoft", false, "Microsoft"], ["google", false, "Google"], ["thunderbird", false, "Thunderbird"],
  ]);
  assert.equal(radios[0].closest("label").querySelector("small").textContent, "IMAP and SMTP with the account's password or an app password");
  assert.equal(radios.every((r) => r.closest("dialog").id === "account-dialog"), true);
  for (const [prefix, fold, imapPort, smtpPort] of [["acct", "server-details", "993", "465"], ["edit", "edit-server-details", "", ""]]) {
    const details = byId(fold);
    assert.equal(details.querySelector("summary").textContent, "Servers");
    const field = (name) => details.querySelector("." + prefix + "-" + name);
    const label = (name) => field(name).closest("label").querySelector("span").textContent;
    assert.deepEqual(
      ["imap-host", "imap-port", "imap-security", "smtp-host", "smtp-port", "smtp-security", "user"].map(label),
      ["IMAP server", "Port", "Encryption", "SMTP server", "Port", "Encryption", "User name"],
    );
    assert.deepEqual([field("imap-port").type, field("imap-port").value, field("smtp-port").value], ["number", imapPort, smtpPort]);
    for (const security of ["imap-security", "smtp-security"]) {
      assert.deepEqual([...field(security).options].map((o) => [o.value, o.textContent]), [
        ["", "From the port"], ["tls", "SSL / TLS"], ["starttls", "STARTTLS"], ["none", "None (local)"],
      ]);
    }
  }
  assert.equal(
    byId("thunderbird-note").querySelector("p").textContent,
    "Mail reads this account through Thunderbird, which keeps signing in as itself. Thunderbird has to be running, with the Mail add-on.",
  );
  assert.equal(
    byId("edit-servers").querySelector(".dialog-note").textContent,
    "Leave the servers and the password empty to keep them as they are. A change is tried on the server before it is kept.",
  );
});

test("the buttons chosen by data attributes, with their icons", () => {
  const pick = (attr) =>
    [...doc.querySelectorAll("[" + attr + "]")].map((el) => [
      el.getAttribute(attr), el.getAttribute("title") || el.getAttribute("aria-label") || text(el),
      el.querySelector("[data-icon]") && el.querySelector("[data-icon]").getAttribute("data-icon"),
    ]);
  assert.deepEqual(pick("data-filter"), [["unread", "Unread", null], ["mentions", "Mail addressed to you by name, not through a list", null], ["attachments", "Attachments", null]]);
  for (const f of doc.querySelectorAll("[data-filter]")) assert.deepEqual([f.className, f.getAttribute("aria-pressed")], ["filter", "false"]);
  assert.deepEqual(pick("data-action"), [
    ["archive", "Archive (E)", "archive"], ["trash", "Delete (#)", "trash"], ["move", "Move to folder (V)", "folder"],
    ["label", "Label (L)", "tag"], ["snooze", "Snooze (B)", "clock"], ["more", "More", "more"],
    ["reply", "Reply", "reply"], ["replyAll", "Reply all", "replyAll"], ["forward", "Forward", "forward"], ["task", "Add to tasks", "task"],
  ]);
  const menus = [...byId("toolbar").children].map((b) => b.getAttribute("aria-haspopup"));
  assert.deepEqual(menus, [null, null, "menu", "menu", "menu", "menu"]);
  assert.deepEqual(pick("data-answer"), [["accept", "Accept", null], ["tentative", "Maybe", null], ["decline", "Decline", null]]);
  assert.deepEqual(pick("data-quick"), [["summarize", "Summarize", "sparkle"], ["findTime", "Find a time", "calendar"], ["addTask", "Add to tasks", "task"], ["snooze", "Snooze", "clock"]]);
  assert.equal(doc.querySelector('[data-quick="findTime"]').getAttribute("aria-haspopup"), "menu");
  assert.deepEqual(pick("data-format"), [
    ["bold", "Bold (Ctrl+B)", "bold"], ["italic", "Italic (Ctrl+I)", "italic"], ["underline", "Underline (Ctrl+U)", "underline"],
    ["insertUnorderedList", "Bulleted list", "bullets"], ["insertOrderedList", "Numbered list", "numbering"], ["removeFormat", "Clear formatting", "clearFormat"],
  ]);
  assert.deepEqual([...byId("compose-tools").children].map((el) => el.getAttribute("data-format") || el.id || el.className), [
    "bold", "italic", "underline", "tool-gap", "insertUnorderedList", "insertOrderedList", "compose-link", "tool-gap", "removeFormat",
  ]);
  const cc = [...doc.querySelectorAll("[data-cc]")];
  assert.deepEqual(cc.map((row) => [row.localName, row.hidden, row.querySelector("span").textContent]), [["label", true, "Cc"], ["label", true, "Bcc"]]);
  assert.deepEqual([...byId("compose-form").querySelectorAll(".compose-row > :first-child")].map((s) => s.textContent), ["From", "To", "Cc", "Bcc", "Subject"]);
  assert.deepEqual([...byId("reply-actions").children].map((b) => b.className), Array(5).fill("pill-button"));
  const icons = (id) => [...byId(id).querySelectorAll("[data-icon]")].map((el) => el.getAttribute("data-icon"));
  assert.deepEqual(icons("remote-bar"), ["image"]);
  assert.deepEqual(icons("quick-reply"), ["sparkle", "paperclip", "smile", "send"]);
  assert.deepEqual(icons("compose-foot"), ["send", "paperclip", "trash"]);
  assert.deepEqual(icons("recipients-toggle"), ["chevronDown"]);
  assert.deepEqual([...doc.querySelectorAll("[data-art]")].map((el) => el.getAttribute("data-art")), ["mark", "hills", "envelope", "peaks"]);
  for (const slot of doc.querySelectorAll("[data-icon], [data-art]")) assert.equal(slot.childNodes.length, 0);
});

test("the head, the scripts, and nothing inline", () => {
  assert.equal(doc.documentElement.lang, "en-GB");
  assert.equal(doc.characterSet, "UTF-8");
  assert.equal(doc.title, "Mail");
  assert.equal(doc.querySelector('meta[name="viewport"]').content, "width=device-width, initial-scale=1");
  assert.deepEqual([...doc.querySelectorAll('link[rel="stylesheet"]')].map((l) => [l.getAttribute("href"), l.parentElement.localName]), [
    ["shell/theme.css", "head"], ["shell/titlebar.css", "head"], ["shell/context-menu.css", "head"], ["mail.css", "head"],
  ]);
  const scripts = [...doc.querySelectorAll("script")];
  assert.deepEqual(scripts.map((s) => s.getAttribute("src")), SCRIPTS);
  for (const s of scripts) {
    assert.equal(s.parentElement, doc.body);
    assert.deepEqual(s.getAttributeNames(), ["src"], s.src);
    assert.equal(s.textContent, "");
  }
  assert.deepEqual([...doc.body.children].slice(-SCRIPTS.length), scripts, "the scripts close the body");
  assert.equal(doc.querySelectorAll("style").length, 0);
  for (const el of doc.querySelectorAll("*")) {
    for (const name of el.getAttributeNames()) assert.ok(!name.startsWith("on"), el.localName + " " + name);
    assert.equal(el.hasAttribute("style"), false, el.id || el.localName);
  }
  assert.ok(!/javascript:/i.test(source("index.html")));
});

test("every token a sheet reads without a fallback is one the theme or the sheet itself defines", () => {
  const fs = require("node:fs");
  const path = require("node:path");
  const { WEB } = require("./support/scripts");
  const sheets = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory() && entry.name !== "tests" && entry.name !== "node_modules") walk(full);
      else if (entry.name.endsWith(".css")) sheets.push(full);
    }
  };
  walk(WEB);
  const strip = (css) => css.replace(/\/\*[\s\S]*?\*\//g, "");
  const theme = strip(source("shell/theme.css"));
  const defined = new Set([...theme.matchAll(/(--[\w-]+)\s*:/g)].map((m) => m[1]));
  assert.ok(sheets.some((s) => s.endsWith("theme.css")));
  const undefinedReads = [];
  for (const sheet of sheets) {
    const css = strip(fs.readFileSync(sheet, "utf8"));
    // A sheet's own scale, defined for the whole page.
    const own = new Set([...css.matchAll(/:root\s*\{([^}]*)\}/g)].flatMap((m) => [...m[1].matchAll(/(--[\w-]+)\s*:/g)].map((d) => d[1])));
    for (const m of css.matchAll(/var\(\s*(--[\w-]+)\s*\)/g)) {
      if (!defined.has(m[1]) && !own.has(m[1])) undefinedReads.push(path.relative(WEB, sheet) + ": " + m[1]);
    }
  }
  assert.deepEqual(undefinedReads, []);
});
