// The composer's tests share one page set-up: two accounts on the fake
// shell, lists that answer empty unless a test says otherwise, and a few
// readers of what the panel shows.
"use strict";

const { FakeShell } = require("./fake-shell");
const { pageShows, settle } = require("./browser");

const ANN = {
  id: "a1", email: "ann@example.org", name: "Ann Lee", label: "Home", color: "#3b8beb",
  aliases: ["ann@alias.example"], backend: "imap",
};
const WORK = { id: "a2", email: "desk@work.example", name: "", label: "Work", color: "#8b5cf6", aliases: [], backend: "imap" };

const FOLDERS = (id) => ({ account: id, folders: [{ role: "inbox", name: "Inbox" }, { role: "sent", name: "Sent" }] });

// A shell with the two accounts; `state` overrides keys of the state answer.
function composerShell(state = {}) {
  const shell = new FakeShell();
  const answer = { accounts: [ANN, WORK], folders: [FOLDERS("a1"), FOLDERS("a2")], views: [], agenda: [], settings: {}, ...state };
  shell.answer("mail_state", () => answer);
  shell.answer("mail_list", []);
  shell.answer("mail_sync", null);
  shell.answer("mail_save_draft", null);
  shell.answer("mail_send", { id: "sent-1" });
  return shell;
}

// What the composer shows, read in the page.
function panel(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const toast = $("toast");
    return {
      shown: !$("composer").hidden,
      title: $("composer-title").textContent,
      status: $("compose-status").textContent,
      statusClass: $("compose-status").className,
      toast: toast.hidden ? null : toast.querySelector("span").textContent,
      toastButton: toast.hidden || !toast.querySelector("button") ? null : toast.querySelector("button").textContent,
      focus: document.activeElement ? document.activeElement.id : null,
      to: $("compose-to").value,
      cc: $("compose-cc").value,
      subject: $("compose-subject").value,
      body: $("compose-body").innerHTML,
      files: [...$("compose-files").querySelectorAll("strong")].map((s) => s.textContent),
      draft: PelgoMailTest.state.draft,
    };
  });
}

// The page has loaded its first state.
const loaded = (page) =>
  pageShows(page, "the window's first state with its accounts", () => window.PelgoMailTest && PelgoMailTest.state.accounts.length > 0);

// Waits for the composer's status line to read `text`.
const statusIs = (page, text) =>
  pageShows(page, "the composer's status to read " + JSON.stringify(text), (t) => document.getElementById("compose-status").textContent === t, text);

const toastIs = (page, text) =>
  pageShows(page, "the toast " + JSON.stringify(text), (t) => {
    const box = document.getElementById("toast");
    return !box.hidden && box.querySelector("span").textContent === t;
  }, text);

module.exports = { ANN, WORK, FOLDERS, composerShell, panel, settle, loaded, statusIs, toastIs };
