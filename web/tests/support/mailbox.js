// A small mailbox behind the fake shell for the window's tests: accounts,
// message summaries and details, folders and views, with `mail_list`
// answered by scope the way the native side narrows it.
"use strict";

const { FakeShell } = require("./fake-shell");
const { serveWeb } = require("./server");
const { controllerShown, pageShows, settle } = require("./browser");

// Wednesday 15 July 2026, 10:00 in London.
const WEDNESDAY = Date.UTC(2026, 6, 15, 9, 0);
const MINUTE = 60000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

const ANN = { id: "a1", email: "ann@example.org", name: "Ann", label: "Home", color: "#3b8beb", aliases: ["ann@alias.example"], backend: "imap", error: null, needsPassword: false };
const BOB = { id: "a2", email: "bob@work.example", name: "Bob", label: "Work", color: "#e0457b", aliases: [], backend: "imap", error: null, needsPassword: false };

// The page's own scripts still being written elsewhere: empty while absent.
const PENDING = ["mail-commands.js", "mail-menu.js"];

// `pages`: extra files served beside the page (see serveWeb).
function serveMailPage({ pages } = {}) {
  return serveWeb({ standIns: PENDING, pages });
}

// A summary with every field the list reads; `over` replaces any of them.
function msg(id, over = {}) {
  return {
    id,
    account: "a1",
    role: "inbox",
    folder: "INBOX",
    from: { name: "Sender " + id, address: id + "@sender.example" },
    to: [{ name: "", address: "ann@example.org" }],
    cc: [],
    subject: "Subject " + id,
    preview: "Preview " + id,
    date: WEDNESDAY - HOUR,
    seen: false,
    flagged: false,
    answered: false,
    draft: false,
    attachments: 0,
    list: false,
    labels: [],
    snoozedUntil: null,
    messageId: "<" + id + "@example>",
    ...over,
  };
}

function foldersOf(accounts, extra = {}) {
  return accounts.map((a) => ({
    account: a.id,
    folders: extra[a.id] || [
      { role: "inbox", name: "Inbox", path: "INBOX", total: 0, unread: 0 },
      { role: "archive", name: "Archive", path: "Archive", total: 0, unread: 0 },
      { role: "trash", name: "Trash", path: "Trash", total: 0, unread: 0 },
    ],
  }));
}

// `messages`: summaries; `details`: id -> extra fields of the detail.
function mailShell({ accounts = [ANN], messages = [], folders, views = [], agenda = [], settings = {}, details = {} } = {}) {
  const shell = new FakeShell();
  const box = { accounts, messages, folders: folders || foldersOf(accounts), views, agenda, settings };
  shell.box = box;
  shell.answer("mail_state", () => ({
    accounts: box.accounts,
    folders: box.folders,
    views: box.views,
    agenda: box.agenda,
    settings: box.settings,
  }));
  shell.answer("mail_list", ({ scope }) => {
    const wanted = scope.accounts ? new Set(scope.accounts) : null;
    return box.messages.filter((m) => {
      if (wanted && !wanted.has(m.account)) return false;
      if (scope.folder) return m.folder === scope.folder;
      return scope.role ? m.role === scope.role : true;
    });
  });
  shell.answer("mail_message", ({ id }) => {
    const m = box.messages.find((x) => x.id === id);
    if (!m) throw new Error("That message is no longer here.");
    return { replyTo: [], html: null, text: "Text of " + id, invites: [], files: [], ...m, ...(details[id] || {}) };
  });
  shell.answer("mail_set_flags", null);
  shell.answer("mail_sync", null);
  shell.answer("mail_sync_folder", null);
  shell.answer("mail_set_setting", null);
  return shell;
}


// Opens the window and waits for its first list to be drawn.
async function openWindow(bench, t, web, { shell, clock = WEDNESDAY, viewport, init, rows = true } = {}) {
  const session = await bench.open(t, { url: web.url + "/", shell, clock, viewport, init });
  const { page } = session;
  await controllerShown(page);
  await shell.waitForCall("mail_list");
  // A long list's first drawing places its first rows, then the rest.
  if (rows) await pageShows(page, "the first list's rows, every one placed", () => {
    const placed = document.querySelectorAll("#message-list .row").length;
    return placed > 0 && placed === PelgoMailTest.state.shown.length;
  });
  await settle(page);
  return session;
}

// What the list shows: its rows' ids, and headings as "# text" (a day's
// heading leads its group of rows).
function listed(page) {
  return page.evaluate(() =>
    [...document.getElementById("message-list").children]
      .flatMap((e) => (e.getAttribute("role") === "group" ? [...e.children] : [e]))
      .map((e) => (e.classList.contains("group-head") ? "# " + e.textContent : e.dataset.id)),
  );
}

const rowsOf = (page) => page.evaluate(() => [...document.querySelectorAll("#message-list .row")].map((r) => r.dataset.id));

module.exports = { WEDNESDAY, MINUTE, HOUR, DAY, ANN, BOB, msg, foldersOf, mailShell, settle, openWindow, listed, rowsOf, serveMailPage };
