// main.js: the mail window's controller. One closure over one state object;
// everything shown comes from MailBackend and every change goes back
// through it. The native side announces changes with mail://changed and
// the controller reads again. Each section below has its own region, in
// the window's order; a function one section calls in another is declared
// in the region that owns it.
(function () {
  "use strict";

  const B = window.MailBackend;
  const Q = window.MailQuery;
  const R = window.MailRender;
  const I = window.MailIcons;
  const el = (id) => document.getElementById(id);

  const SMART_ROWS = [
    { id: "today", label: "Today", icon: "today" },
    { id: "snoozed", label: "Snoozed", icon: "clock" },
    { id: "focus", label: "Focus", icon: "focus" },
    { id: "sent", label: "Sent", icon: "sent" },
    { id: "drafts", label: "Drafts", icon: "draft" },
    { id: "archive", label: "Archive", icon: "archive" },
    { id: "trash", label: "Trash", icon: "trash" },
  ];
  const COLOURS = ["#3b8beb", "#8b5cf6", "#22b35e", "#f08a24", "#e0457b", "#14a3a3", "#6d7fa8", "#c2410c"];
  const AVATAR_PAIRS = [
    ["#8ab4f8", "#4f79e0"],
    ["#f6a57c", "#e0645a"],
    ["#9fd8b4", "#3a9b6c"],
    ["#c3a6fa", "#7d5ae6"],
    ["#f7c873", "#e39a2d"],
    ["#7fd3d8", "#2b92a8"],
    ["#f59fc0", "#d34f86"],
    ["#aab6cf", "#63729a"],
  ];
  const EMOJI = [
    0x1f600, 0x1f602, 0x1f60a, 0x1f60d, 0x1f64f, 0x1f44d, 0x1f44f, 0x1f389, [0x2764, 0xfe0f], 0x1f525, 0x2728, 0x1f305,
    0x1f332, 0x2615, 0x1f35c, 0x1f642, 0x1f605, 0x1f914, 0x1f440, 0x2705, 0x1f4ce, 0x1f4c5, 0x1f680, 0x1f4a1,
  ].map((c) => String.fromCodePoint(...[].concat(c)));
  const DAY = 86400000;
  const EVERYTHING = Object.freeze({ role: null, folder: null, accounts: null });

  const format = (options) => new Intl.DateTimeFormat(undefined, options);
  const timeFmt = format({ hour: "numeric", minute: "2-digit" });
  const dayFmt = format({ weekday: "short" });
  const dateFmt = format({ day: "numeric", month: "short" });
  const yearFmt = format({ day: "numeric", month: "short", year: "numeric" });
  const fullFmt = format({ dateStyle: "full", timeStyle: "short" });
  const railFmt = format({ weekday: "short", month: "short", day: "numeric" });
  const monthFmt = format({ month: "long", year: "numeric" });
  const backFmt = format({ weekday: "short", hour: "numeric", minute: "2-digit" });
  const backDateFmt = format({ month: "short", day: "numeric", hour: "numeric", minute: "2-digit" });

  const state = {
    accounts: [],
    folders: [],
    views: [],
    agenda: [],
    settings: {},
    place: { kind: "inbox" },
    accountFilter: null,
    filters: { unread: false, mentions: false, attachments: false },
    sort: "newest",
    query: "",
    inbox: [],
    items: [],
    shown: [],
    selected: null,
    message: null,
    remoteOnce: new Set(),
    readTimer: 0,
    listToken: 0,
    messageToken: 0,
    everything: null,
    searchToken: 0,
    draft: null,
  };

  // Shared helpers.

  function node(tag, className, text) {
    const element = document.createElement(tag);
    if (className) element.className = className;
    if (text !== undefined && text !== null) element.textContent = text;
    return element;
  }

  // 32-bit FNV-1a over the code points.
  function hash(s) {
    let h = 2166136261;
    for (const ch of String(s === undefined || s === null ? "" : s)) {
      h ^= ch.codePointAt(0);
      h = Math.imul(h, 16777619);
    }
    return h >>> 0;
  }

  function initials(name, address) {
    const firstOf = (text) => [...text][0] || "";
    let text = String(name || "").replace(/["'()<>]/g, "").trim();
    if (!text) {
      const local = String(address || "").split("@")[0];
      text = local || "?";
    }
    const pieces = text.split(/[\s._-]+/).filter(Boolean);
    const letters = pieces.length > 1 ? firstOf(pieces[0]) + firstOf(pieces[pieces.length - 1]) : firstOf(text);
    return letters.toLocaleUpperCase();
  }

  function avatar(person, size) {
    const p = person || {};
    const span = node("span", "avatar" + (size ? " avatar-" + size : ""), initials(p.name, p.address));
    const [a1, a2] = AVATAR_PAIRS[hash(p.address || "") % AVATAR_PAIRS.length];
    span.style.setProperty("--a1", a1);
    span.style.setProperty("--a2", a2);
    span.setAttribute("aria-hidden", "true");
    return span;
  }

  function accountAvatar(account, size) {
    const a = account || {};
    const colour = a.color || COLOURS[0];
    const span = node("span", "avatar" + (size ? " avatar-" + size : ""), [...initials(a.label, a.email)][0] || "");
    span.style.setProperty("--a1", colour);
    span.style.setProperty("--a2", "color-mix(in srgb, " + colour + " 70%, #10204a)");
    span.setAttribute("aria-hidden", "true");
    return span;
  }

  function accountOf(id) {
    return state.accounts.find((a) => a.id === id) || null;
  }

  function chip(account) {
    const span = node("span", "chip", account ? account.label : "");
    if (account && account.color) span.style.setProperty("--chip", account.color);
    return span;
  }

  function ctx() {
    return { accounts: new Map(state.accounts.map((a) => [a.id, a])), now: Date.now() };
  }

  function myAddresses() {
    return [...state.accounts.map((a) => a.email), ...state.accounts.flatMap((a) => a.aliases || [])];
  }

  function dayStart(t) {
    const d = new Date(t);
    d.setHours(0, 0, 0, 0);
    return d.getTime();
  }

  function when(t) {
    const today = dayStart(Date.now());
    if (t >= today) return timeFmt.format(t);
    if (t >= today - DAY) return "Yesterday";
    if (t >= today - 6 * DAY) return dayFmt.format(t);
    if (new Date(t).getFullYear() === new Date().getFullYear()) return dateFmt.format(t);
    return yearFmt.format(t);
  }

  function backAt(t) {
    const today = dayStart(Date.now());
    if (t < today + DAY) return "Back " + timeFmt.format(t);
    if (t < today + 7 * DAY) return "Back " + backFmt.format(t);
    return "Back " + backDateFmt.format(t);
  }

  function groupOf(t) {
    const today = dayStart(Date.now());
    if (t >= today) return "Today";
    if (t >= today - DAY) return "Yesterday";
    const monday = today - ((new Date(today).getDay() + 6) % 7) * DAY;
    if (t >= monday) return "Earlier this week";
    if (t >= monday - 7 * DAY) return "Last week";
    return monthFmt.format(t);
  }

  function sizeText(n) {
    if (n === undefined || n === null) return "";
    if (n < 1024) return n + " B";
    if (n < 1024 * 1024) return Math.round(n / 1024) + " KB";
    return (n / (1024 * 1024)).toFixed(1) + " MB";
  }

  function personText(p) {
    if (!p) return "";
    return p.name ? p.name + " <" + p.address + ">" : p.address || "";
  }

  function parseAddresses(text) {
    return Q.parseAddresses(text);
  }

  function addressLine(list) {
    return (list || [])
      .map((p) => (p.name ? '"' + p.name.replace(/"/g, "") + '" <' + p.address + ">" : p.address))
      .join(", ");
  }

  let toastTimer = 0;

  // One strip at a time; a new one replaces it with a full time of its own.
  function toast(message, action) {
    const box = el("toast");
    box.replaceChildren(node("span", null, String(message)));
    if (action && action.label && typeof action.run === "function") {
      const button = node("button", null, action.label);
      button.type = "button";
      button.addEventListener("click", () => {
        clearTimeout(toastTimer);
        box.hidden = true;
        action.run();
      });
      box.appendChild(button);
    }
    box.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      box.hidden = true;
    }, action ? 7000 : 3500);
  }

  function fail(e) {
    if (e && typeof e.message === "string" && e.message) toast(e.message);
    else if (e !== undefined && e !== null && String(e) !== "" && typeof e !== "object") toast(String(e));
    else toast("Something went wrong.");
  }

  function unavailable(button, reason) {
    button.setAttribute("aria-disabled", "true");
    button.title = reason;
    button.addEventListener(
      "click",
      (e) => {
        e.preventDefault();
        e.stopImmediatePropagation();
        toast(reason);
      },
      true,
    );
  }

  // The pop-up menu: one element, at most one menu open.
  let menuAnchor = null;

  function openMenu(anchor, items, extraClass) {
    const menu = el("menu");
    if (!menu.hidden && menuAnchor === anchor) {
      closeMenu();
      return;
    }
    if (!menu.hidden) closeMenu();
    menu.className = "menu" + (extraClass ? " " + extraClass : "");
    menu.replaceChildren();
    for (const item of items) {
      if (item === "-") menu.appendChild(node("hr"));
      else if (item && item.note !== undefined) menu.appendChild(node("div", "menu-note", item.note));
      else if (item && item.element) menu.appendChild(item.element);
      else if (item) {
        const button = node("button");
        button.type = "button";
        if ("checked" in item) {
          button.setAttribute("role", "menuitemcheckbox");
          button.setAttribute("aria-checked", item.checked ? "true" : "false");
        } else {
          button.setAttribute("role", "menuitem");
        }
        if (item.icon) button.appendChild(I.node(item.icon));
        button.appendChild(node("span", null, item.label));
        button.addEventListener("click", () => {
          closeMenu();
          if (typeof item.run === "function") item.run();
        });
        menu.appendChild(button);
      }
    }
    menu.hidden = false;
    menu.style.left = "0px";
    menu.style.top = "0px";
    const box = anchor.getBoundingClientRect();
    const width = menu.offsetWidth;
    const height = menu.offsetHeight;
    const left = Math.max(8, Math.min(box.left, window.innerWidth - width - 8));
    let top = box.bottom + 6;
    if (top + height > window.innerHeight - 8) top = Math.max(8, box.top - height - 6);
    menu.style.left = left + "px";
    menu.style.top = top + "px";
    menuAnchor = anchor;
    anchor.setAttribute("aria-expanded", "true");
    const first = menu.querySelector("button, input");
    if (first) first.focus();
  }

  function closeMenu() {
    const menu = el("menu");
    if (menu.hidden) return;
    menu.hidden = true;
    if (menuAnchor) menuAnchor.setAttribute("aria-expanded", "false");
    menuAnchor = null;
  }

  // A press on the anchor itself is left to its click, which closes.
  document.addEventListener("mousedown", (e) => {
    const menu = el("menu");
    if (menu.hidden || menu.contains(e.target)) return;
    const popup = e.target instanceof Element ? e.target.closest("[aria-haspopup]") : null;
    if (popup && popup === menuAnchor) return;
    closeMenu();
  });

  // Loading.

  async function loadState() {
    const answer = (await B.state()) || {};
    state.accounts = answer.accounts || [];
    state.folders = answer.folders || [];
    state.views = answer.views || [];
    state.agenda = answer.agenda || [];
    state.settings = answer.settings || {};
    state.secretStore = answer.secretStore === undefined ? null : answer.secretStore;
    applyTheme();
  }

  function currentRole() {
    const place = state.place;
    if (place.kind === "smart") {
      const smart = Q && Q.SMART ? Q.SMART[place.id] : null;
      return smart ? smart.role : "inbox";
    }
    if (place.kind === "folder") return place.role === undefined ? null : place.role;
    return "inbox";
  }

  // The reads go one after the other; a newer load overtaking this one
  // leaves every list as the newer one sets it.
  async function loadItems() {
    const token = ++state.listToken;
    const overtaken = () => token !== state.listToken;
    const inbox = await B.list({ role: "inbox", accounts: null });
    if (overtaken()) return false;
    let items = inbox;
    const place = state.place;
    if (place.kind === "folder") {
      items = await B.list({ role: null, folder: place.path, accounts: [place.account] });
    } else if (place.kind === "smart" && currentRole() !== "inbox") {
      items = await B.list({ role: currentRole(), accounts: null });
    }
    if (overtaken()) return false;
    const everything = state.query.trim() !== "" ? await B.list(EVERYTHING) : null;
    if (overtaken()) return false;
    state.inbox = inbox || [];
    state.items = items || [];
    state.everything = everything;
    return true;
  }

  async function refresh(keepSelection) {
    let fresh;
    try {
      fresh = await loadItems();
    } catch (e) {
      fail(e);
      return;
    }
    if (!fresh) return;
    renderSidebar();
    renderPills();
    renderList(keepSelection);
  }

  async function reloadAll(fresh) {
    try {
      await loadState();
    } catch (e) {
      fail(e);
    }
    renderRail();
    await refresh(!fresh);
  }

  // What the native side says changed is not looked at beyond `accounts`:
  // everything shown is read again, the open message excepted.
  function changed(payload) {
    if (payload && payload.accounts === true) {
      reloadAll();
      return;
    }
    loadState().then(
      () => {
        renderRail();
        return refresh(true);
      },
      (e) => fail(e),
    );
  }

  function minute() {
    renderRail();
    renderSidebar();
    renderList(true);
  }

  // Saving before an update restarts the window.
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function saveBeforeUpdate() {
    if (sending) toast(NOT_SAVED_WHILE_SENDING + " The update goes on when it has gone.");
    for (let i = 0; i < 300 && (sending || saving); i += 1) await wait(200);
    // Saving beside a send that still runs could leave the message both
    // sent and in Drafts: refuse, and the update is not applied.
    if (sending) throw new Error(NOT_SAVED_WHILE_SENDING);
    if (saving) throw new Error(WAIT_FOR_SAVE);
    if (el("composer").hidden) return;
    const d = readDraft();
    if (!d || !written(d)) return;
    if (d.draftOf && draftKey(d) === state.openedAs) return;
    await B.saveDraft(d);
  }

  // Sidebar: accounts, inboxes, smart folders, views and the account stack.

  function renderSidebar() {}
  function go() {}
  function askPassword() {}

  // Message list: pills, filters, order, rows, selection and stepping.

  function renderPills() {}
  function renderList() {}
  function select() {}
  function markRow() {}
  function renderStep() {}
  function holdReader() {}
  function step() {}

  // Search box and keys.

  function runSearch() {}

  // Reader.

  function loadMessage() {}
  function showMessage() {}

  // Acting on messages: flags, moves, deleting, snoozing and their menus.

  function setFlags() {}
  function moveTo() {}
  function deleteForever() {}
  function snooze() {}
  function snoozeMenu() {}
  function moveMenu() {}
  function labelMenu() {}
  function act() {}
  function contextItems() {}

  // Composer: the panel, drafts, closing and the two busy states.

  const WAIT_FOR_SAVE = "The message is being saved to Drafts. Try again when it has been saved.";
  const NOT_SAVED_WHILE_SENDING = "A message is being sent, so it cannot be saved to Drafts yet.";
  let sending = false;
  let saving = false;

  function readDraft() {
    return null;
  }
  function written() {
    return false;
  }
  function draftKey() {
    return "";
  }
  function compose() {}
  function openDraft() {}
  function setSaving() {}

  // Message editor and its plain-text copy.

  function editorText() {
    return "";
  }
  function bodyHtml() {
    return "";
  }

  // Recipients and address suggestions.

  function closeSuggest() {}

  // Attachments of the message being written.

  function renderComposeFiles() {}

  // Sending.

  function sendDraft() {}

  // Replies, forwards and the quick reply.

  function reply() {}
  function replyDraft() {
    return null;
  }

  // Discarding a message and bringing it back.

  function undoDiscard() {}

  // Rail: agenda and invitations.

  function renderRail() {}
  function openInvitation() {}

  // Key points.

  const SUMMARY_NO_MESSAGE = "Choose a message to summarize first.";
  const SUMMARY_SHORT = "This message is short enough to read as it is.";
  const SUMMARY_NOTE = "Sentences picked from the message, in the order they were written. Nothing leaves this computer.";

  // The plain text of a message; HTML is read in an inert document that is
  // never shown, without its scripts, styles and head.
  function messageText(m) {
    if (!m) return "";
    if (m.text) return String(m.text);
    if (!m.html) return "";
    const doc = new DOMParser().parseFromString(String(m.html), "text/html");
    for (const e of doc.querySelectorAll("script, style, head")) e.remove();
    if (!doc.body) return "";
    return doc.body.innerText || doc.body.textContent || "";
  }

  function summarizeOpen() {
    if (!state.message) {
      toast(SUMMARY_NO_MESSAGE);
      return;
    }
    const answer = window.MailSummary.summarize(messageText(state.message));
    const list = el("summary-list");
    list.replaceChildren();
    if (answer.short) {
      list.appendChild(node("li", null, SUMMARY_SHORT));
      el("summary-note").textContent = "";
    } else {
      for (const point of answer.points) list.appendChild(node("li", null, point));
      el("summary-note").textContent = SUMMARY_NOTE;
    }
    el("summary-card").hidden = false;
    el("reader-scroll").scrollTop = 0;
  }

  function hideSummary() {
    el("summary-card").hidden = true;
  }

  el("summary-close").addEventListener("click", hideSummary);

  // Find a time.

  const slotFmt = format({ weekday: "long", day: "numeric", month: "long", hour: "numeric", minute: "2-digit" });
  const slotShort = format({ weekday: "short", day: "numeric", month: "short", hour: "numeric", minute: "2-digit" });
  const FIND_TIME_NO_MESSAGE = "Choose a message to answer first.";
  const NOTHING_FREE = "Nothing free in the next five working days.";
  const FREE_AS_KNOWN = "Free as far as Mail can tell: it reads the invitations in your mail.";
  const NO_EVENTS_KNOWN = "No calendar events are known yet, so every working hour looks free.";

  function slotReplyText(start, minutes) {
    const length = minutes === 30 ? "half an hour" : "an hour";
    return "How about " + slotFmt.format(start) + "? That is " + length + " and it is free on my calendar.";
  }

  function findTimeMenu(anchor) {
    const message = state.message;
    if (!message) {
      toast(FIND_TIME_NO_MESSAGE);
      return;
    }
    const items = [];
    for (const minutes of [30, 60]) {
      const slots = window.MailSlots.find(state.agenda, Date.now(), { minutes });
      items.push({ note: minutes === 30 ? "30 minutes" : "1 hour" });
      if (slots.length === 0) items.push({ note: NOTHING_FREE });
      for (const slot of slots) {
        items.push({
          label: slotShort.format(slot.start),
          icon: "calendar",
          run: () => compose(replyDraft("reply", message, slotReplyText(slot.start, minutes))),
        });
      }
    }
    items.push("-");
    items.push({ note: state.agenda.length > 0 ? FREE_AS_KNOWN : NO_EVENTS_KNOWN });
    openMenu(anchor, items);
  }

  // Accounts: adding and editing.

  function openAccountDialog() {}
  function openEditAccount() {}

  // Suite account, tasks, settings and views.

  function applyTheme() {}
  function openSettings() {}
  function openTask() {}

  // Start-up.

  if (!window.ShellIcons) {
    window.ShellIcons = { ICONS: Object.fromEntries(I.names.map((name) => [name, I.svg(name)])) };
  }
  I.paint(document);
  if (window.MailArt) window.MailArt.paint(document);
  B.onChange(changed);
  setInterval(minute, 60000);
  reloadAll(true).then(() => {
    if (state.accounts.length === 0) showMessage(null);
    if (B.desktop) B.sync().catch(() => {});
  });

  window.PelgoMail = Object.freeze({
    toast: (message) => toast(message),
    saveBeforeUpdate,
  });
  window.PelgoMailTest = {
    state,
    select,
    step,
    compose,
    refresh,
    go,
    readDraft,
    editorText,
    bodyHtml,
    openDraft,
    renderRail,
    summarizeOpen,
    findTimeMenu,
    slotReplyText,
    hideSummary,
    messageText,
    helpers: { hash, initials, sizeText, when, backAt, groupOf, addressLine, personText, avatar, accountAvatar, chip, openMenu, closeMenu, toast, fail },
  };
})();
