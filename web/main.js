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

  const FOLDER_ICONS = { inbox: "mail", sent: "sent", drafts: "draft", archive: "archive", trash: "trash", junk: "junk" };
  const SMART_ROLES = ["sent", "drafts", "archive", "trash"];
  let passwordFor = null;

  function navRow(icon, label, count, current, onClick, extra) {
    const button = node("button", "nav-row" + (extra ? " " + extra : ""));
    button.type = "button";
    button.appendChild(typeof icon === "string" ? I.node(icon) : icon);
    button.appendChild(node("span", "label", label));
    if (count) button.appendChild(node("span", "count", String(count)));
    if (current) button.setAttribute("aria-current", "page");
    button.addEventListener("click", onClick);
    return button;
  }

  function listItem(child, className) {
    const li = node("li", className);
    li.appendChild(child);
    return li;
  }

  function unreadIn(list) {
    let n = 0;
    for (const m of list) if (!m.seen) n += 1;
    return n;
  }

  function activeInbox() {
    const now = Date.now();
    return state.inbox.filter((m) => !Q.isSnoozed(m, now));
  }

  function renderSidebar() {
    const c = ctx();
    const place = state.place;
    const several = state.accounts.length > 1;

    const accounts = el("account-list");
    accounts.replaceChildren();
    el("no-accounts").hidden = state.accounts.length > 0;
    for (const a of state.accounts) {
      const button = node("button", "account-row");
      button.type = "button";
      button.setAttribute("aria-haspopup", "menu");
      if (a.color) button.style.setProperty("--dot", a.color);
      button.title = a.label + ", " + a.email;
      button.appendChild(accountAvatar(a, "sm"));
      button.appendChild(node("span", "dot"));
      const names = node("span", "names");
      names.appendChild(node("strong", null, a.label));
      names.appendChild(node("span", null, a.email));
      if (a.error) names.appendChild(node("span", "state", a.error));
      button.appendChild(names);
      button.appendChild(I.node("chevronRight"));
      button.addEventListener("click", () => accountMenu(button, a));
      accounts.appendChild(listItem(button));
    }

    const active = activeInbox();
    const tree = el("inbox-tree");
    tree.replaceChildren();
    const inboxHere = place.kind === "inbox";
    tree.appendChild(
      listItem(
        navRow("mail", several ? "Unified Inbox" : "Inbox", unreadIn(active), inboxHere && !state.accountFilter, () => go({ kind: "inbox" }, null), "nav-primary"),
      ),
    );
    if (several) {
      for (const a of state.accounts) {
        const count = unreadIn(active.filter((m) => m.account === a.id));
        const current = inboxHere && state.accountFilter === a.id;
        tree.appendChild(listItem(navRow("mail", a.label + " Inbox", count, current, () => go({ kind: "inbox" }, a.id)), "nav-sub"));
      }
    }

    const smart = el("smart-list");
    smart.replaceChildren();
    for (const s of SMART_ROWS) {
      let count = 0;
      if (s.id === "today" || s.id === "focus") count = unreadIn(active.filter((m) => Q.SMART[s.id].test(m, c)));
      else if (s.id === "snoozed") count = state.inbox.filter((m) => Q.isSnoozed(m, c.now)).length;
      else if (s.id === "drafts") {
        for (const entry of state.folders) {
          const drafts = (entry.folders || []).find((f) => f.role === "drafts");
          if (drafts) count += Number(drafts.total) || 0;
        }
      }
      const current = place.kind === "smart" && place.id === s.id;
      smart.appendChild(listItem(navRow(s.icon, s.label, count, current, () => go({ kind: "smart", id: s.id }))));
    }

    const views = el("view-list");
    views.replaceChildren();
    for (const v of state.views) {
      let icon = v.icon || "view";
      if (v.color) {
        icon = node("span", "swatch");
        icon.style.setProperty("--dot", v.color);
      }
      const current = place.kind === "view" && place.id === v.id;
      const button = navRow(icon, v.name, 0, current, () => go({ kind: "view", id: v.id }));
      button.title = v.query || "";
      button.dataset.view = v.id;
      views.appendChild(listItem(button));
    }

    const stack = el("account-stack");
    stack.replaceChildren();
    for (const a of state.accounts.slice(0, 3)) stack.appendChild(accountAvatar(a));
    if (state.accounts.length > 3) stack.appendChild(node("span", "more", "+" + (state.accounts.length - 3)));
    if (state.accounts.length === 0) stack.appendChild(avatar({ name: "?", address: "" }));
  }

  function openFolder(account, folder) {
    const role = folder.role || null;
    if (role === "inbox") go({ kind: "inbox" }, account.id);
    else if (SMART_ROLES.includes(role)) go({ kind: "smart", id: role }, account.id);
    else go({ kind: "folder", account: account.id, path: folder.path, name: folder.name, role }, account.id);
  }

  function accountMenu(anchor, account) {
    const entry = state.folders.find((f) => f.account === account.id);
    const folders = entry ? entry.folders || [] : [];
    const items = folders.map((f) => ({
      label: f.name + (f.unread ? "  \u00b7  " + f.unread : ""),
      icon: FOLDER_ICONS[f.role] || "folder",
      run: () => openFolder(account, f),
    }));
    items.push("-");
    const copyKey = "copySent:" + account.id;
    if (!folders.some((f) => f.role === "sent") && state.settings[copyKey] === "no") {
      items.push({
        label: "Keep a copy of what I send",
        icon: "sent",
        run: () =>
          B.setSetting(copyKey, "keep").then(() => {
            state.settings[copyKey] = "keep";
            toast("A Sent folder is made on the server with the next message you send.");
          }, fail),
      });
    }
    if (account.needsPassword) items.push({ label: "Enter the password again", icon: "settings", run: () => askPassword(account) });
    items.push({
      label: "Check for mail",
      icon: "sync",
      run: () => B.sync().then(() => toast("Checked " + account.email), fail),
    });
    items.push({ label: "Account settings", icon: "settings", run: () => openSettings() });
    openMenu(anchor, items);
  }

  function askPassword(account) {
    passwordFor = account;
    el("password-for").textContent = account.email + (account.error ? ": " + account.error : "");
    el("password-new").value = "";
    el("password-error").hidden = true;
    el("password-dialog").showModal();
    el("password-new").focus();
  }

  el("password-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const account = passwordFor;
    const save = el("password-save");
    if (!account || save.disabled) return;
    const error = el("password-error");
    error.hidden = true;
    const label = save.textContent;
    save.disabled = true;
    save.textContent = "Signing in\u2026";
    try {
      await B.setPassword(account.id, el("password-new").value);
      el("password-dialog").close();
      el("password-new").value = "";
      passwordFor = null;
      await reloadAll();
      toast("Signed in to " + account.email + ".");
    } catch (err) {
      error.textContent = err && typeof err.message === "string" && err.message ? err.message : String(err);
      error.hidden = false;
    } finally {
      save.disabled = false;
      save.textContent = label;
    }
  });

  function go(place, accountFilter) {
    state.place = place;
    if (accountFilter !== undefined) state.accountFilter = accountFilter;
    state.selected = null;
    const done = refresh(false);
    if (Q.opensUnsyncedFolder(place)) B.syncFolder(place.account, place.path).catch(fail);
    return done;
  }

  // Message list: pills, filters, order, rows, selection and stepping.

  const SORTS = [
    { value: "newest", label: "Newest first" },
    { value: "oldest", label: "Oldest first" },
    { value: "unread", label: "Unread first" },
    { value: "starred", label: "Starred first" },
  ];
  const READ_DELAY = 700;

  // Rows share their pictograms: one parsed copy of each, cloned per row.
  const rowIcons = new Map();
  function rowIcon(name) {
    if (!rowIcons.has(name)) rowIcons.set(name, I.node(name));
    return rowIcons.get(name).cloneNode(true);
  }

  function renderPills() {
    const box = el("account-pills");
    box.replaceChildren();
    const all = node("button", "pill", "All accounts");
    all.type = "button";
    all.setAttribute("aria-pressed", state.accountFilter ? "false" : "true");
    all.addEventListener("click", () => choosePill(null));
    box.appendChild(all);
    box.hidden = state.accounts.length === 0;
    if (state.accounts.length < 2) return;
    for (const a of state.accounts) {
      const pill = node("button", "pill");
      pill.type = "button";
      if (a.color) pill.style.setProperty("--dot", a.color);
      pill.appendChild(node("span", "dot"));
      pill.appendChild(node("span", null, a.label));
      pill.setAttribute("aria-pressed", state.accountFilter === a.id ? "true" : "false");
      pill.addEventListener("click", () => choosePill(a.id));
      box.appendChild(pill);
    }
  }

  function choosePill(id) {
    state.accountFilter = id === null || state.accountFilter === id ? null : id;
    state.selected = null;
    renderSidebar();
    renderPills();
    renderList(false);
  }

  for (const button of document.querySelectorAll("[data-filter]")) {
    button.addEventListener("click", () => {
      const name = button.dataset.filter;
      state.filters[name] = !state.filters[name];
      button.setAttribute("aria-pressed", state.filters[name] ? "true" : "false");
      renderList(true);
    });
  }

  el("sort-button").addEventListener("click", () => {
    openMenu(
      el("sort-button"),
      SORTS.map((s) => ({
        label: s.label,
        checked: state.sort === s.value,
        run: () => {
          state.sort = s.value;
          renderList(true);
        },
      })),
    );
  });

  const dateOf = (m) => Number(m.date) || 0;
  const ORDERS = {
    oldest: (a, b) => dateOf(a) - dateOf(b),
    unread: (a, b) => (a.seen ? 1 : 0) - (b.seen ? 1 : 0) || dateOf(b) - dateOf(a),
    starred: (a, b) => (b.flagged ? 1 : 0) - (a.flagged ? 1 : 0) || dateOf(b) - dateOf(a),
  };
  const NEWEST = (a, b) => dateOf(b) - dateOf(a);

  function searching() {
    return state.query.trim() !== "" && state.everything !== null;
  }

  function visible() {
    const c = ctx();
    const snoozedNow = (m) => Q.isSnoozed(m, c.now);
    const role = currentRole();
    let list;
    if (searching()) {
      const kept = role === "trash" || role === "junk" ? role : null;
      list = state.everything.filter((m) => (m.role !== "trash" && m.role !== "junk") || m.role === kept);
    } else {
      list = state.items.slice();
      const place = state.place;
      if (place.kind === "inbox") list = list.filter((m) => !snoozedNow(m));
      else if (place.kind === "smart") {
        const smart = Q.SMART[place.id];
        if (smart && smart.test) list = list.filter((m) => smart.test(m, c));
        if (smart && smart.role === "inbox" && !smart.snoozed) list = list.filter((m) => !snoozedNow(m));
      } else if (place.kind === "view") {
        const view = state.views.find((v) => v.id === place.id);
        if (view) {
          const terms = Q.parse(view.query);
          list = list.filter((m) => !snoozedNow(m) && Q.matches(m, terms, c));
        }
      }
    }
    if (state.accountFilter) list = list.filter((m) => m.account === state.accountFilter);
    if (state.filters.unread) list = list.filter((m) => !m.seen || m.id === state.selected);
    if (state.filters.attachments) list = list.filter((m) => m.attachments > 0);
    if (state.filters.mentions) {
      const mine = myAddresses();
      list = list.filter((m) => Q.mentionsMe(m, mine));
    }
    if (state.query.trim() !== "") {
      const terms = Q.parse(state.query);
      list = list.filter((m) => Q.matches(m, terms, c));
    }
    // Array sort is stable: equals keep the order the native side listed.
    return list.sort(ORDERS[state.sort] || NEWEST);
  }

  function placeName() {
    const place = state.place;
    if (place.kind === "inbox") {
      const a = accountOf(state.accountFilter);
      return a ? a.label + " Inbox" : "Inbox";
    }
    if (place.kind === "smart") {
      const s = SMART_ROWS.find((r) => r.id === place.id);
      return s ? s.label : "Folder";
    }
    if (place.kind === "view") {
      const v = state.views.find((x) => x.id === place.id);
      return v && v.name ? v.name : "View";
    }
    return place.name || "Folder";
  }

  function emptyText() {
    if (state.accounts.length === 0) return "No accounts yet. Add one from the sidebar and its mail appears here.";
    const text = state.query.trim();
    if (text !== "") {
      const role = currentRole();
      const tail = role === "trash" || role === "junk" ? "." : " except the Trash and Junk.";
      return "Nothing matches \u201c" + text + "\u201d in any folder" + tail;
    }
    if (state.filters.unread || state.filters.mentions || state.filters.attachments) return "Nothing here with those filters on.";
    if (state.place.kind === "smart" && state.place.id === "snoozed") {
      return "Nothing is snoozed. Snoozed mail waits here and comes back to the inbox when its time comes.";
    }
    return placeName() + " is empty.";
  }

  function renderList(keepSelection) {
    state.shown = visible();
    const list = el("message-list");
    const scroll = list.scrollTop;
    const shown = state.shown;
    const empty = el("list-empty");
    empty.hidden = shown.length > 0;
    empty.textContent = shown.length > 0 ? "" : emptyText();
    if (!keepSelection && state.selected !== null && !shown.some((m) => m.id === state.selected)) state.selected = null;
    const rows = document.createDocumentFragment();
    const grouped = state.sort === "newest" || state.sort === "oldest";
    let group = null;
    for (const m of shown) {
      if (grouped) {
        const g = groupOf(dateOf(m));
        if (g !== group) rows.appendChild(node("h3", "group-head", g));
        group = g;
      }
      rows.appendChild(row(m));
    }
    list.replaceChildren(rows);
    if (keepSelection) list.scrollTop = scroll;
    if (state.selected === null && shown.length > 0 && !keepSelection) select(shown[0].id, false);
    else if (shown.length === 0) showMessage(null);
    renderStep();
  }

  function row(m) {
    const div = node("div", m.seen ? "row read" : "row");
    div.dataset.id = m.id;
    div.setAttribute("role", "option");
    div.setAttribute("aria-selected", m.id === state.selected ? "true" : "false");
    if (!m.seen) {
      const dot = node("span", "unread-dot");
      dot.title = "Unread";
      div.appendChild(dot);
    }
    const place = state.place;
    const toSide = place.kind === "smart" && (place.id === "sent" || place.id === "drafts");
    const person = toSide ? (m.to && m.to[0]) || { name: "No recipient", address: "" } : m.from || {};
    div.appendChild(avatar(person));

    const lines = node("div", "row-lines");
    lines.appendChild(node("span", "who", person.name || person.address || "Unknown sender"));
    const at = node("span", "when");
    if (place.kind === "smart" && place.id === "snoozed" && m.snoozedUntil) {
      at.textContent = backAt(m.snoozedUntil);
      at.title = "Snoozed until " + fullFmt.format(m.snoozedUntil);
    } else {
      at.textContent = when(dateOf(m));
    }
    lines.appendChild(at);
    lines.appendChild(node("span", "subject", m.subject || "(no subject)"));
    const account = accountOf(m.account);
    lines.appendChild(state.accounts.length > 1 && account ? chip(account) : node("span"));
    lines.appendChild(node("span", "preview", m.preview || ""));

    const marks = node("span", "marks");
    if (m.attachments > 0) {
      const clip = rowIcon("paperclip");
      clip.title = m.attachments + (m.attachments === 1 ? " attachment" : " attachments");
      marks.appendChild(clip);
    }
    if (m.answered) {
      const replied = rowIcon("reply");
      replied.title = "Replied";
      marks.appendChild(replied);
    }
    const star = node("button", "star-button");
    star.type = "button";
    star.setAttribute("aria-pressed", m.flagged ? "true" : "false");
    star.setAttribute("aria-label", m.flagged ? "Unstar" : "Star");
    star.appendChild(rowIcon("star"));
    star.addEventListener("click", (e) => {
      e.stopPropagation();
      setFlags([m.id], { flagged: !m.flagged });
    });
    star.addEventListener("dblclick", (e) => e.stopPropagation());
    marks.appendChild(star);
    lines.appendChild(marks);
    div.appendChild(lines);

    div.addEventListener("click", () => select(m.id, true));
    if (m.draft) div.addEventListener("dblclick", () => openDraft(m.id));
    return div;
  }

  function markRow(id) {
    let chosen = null;
    for (const r of el("message-list").querySelectorAll(".row")) {
      const on = r.dataset.id === id;
      r.setAttribute("aria-selected", on ? "true" : "false");
      if (on) chosen = r;
    }
    if (chosen) chosen.scrollIntoView({ block: "nearest" });
  }

  function select(id, fromUser) {
    if (state.selected === id && state.message && state.message.id === id) return;
    state.selected = id;
    markRow(id);
    renderStep();
    clearTimeout(state.readTimer);
    state.readTimer = 0;
    const m = state.shown.find((x) => x.id === id);
    if (fromUser && m && !m.seen) {
      state.readTimer = setTimeout(() => {
        state.readTimer = 0;
        if (state.message && state.message.id === id) setFlags([id], { seen: true }, true);
      }, READ_DELAY);
    }
    holdReader();
    loadMessage(id);
  }

  function holdReader() {
    state.message = null;
    el("message").classList.add("loading");
    el("quick-reply").classList.add("loading");
    for (const b of document.querySelectorAll(".toolbar [data-action], .reply-actions [data-action]")) b.disabled = true;
  }

  function selectedIndex() {
    return state.selected === null ? -1 : state.shown.findIndex((m) => m.id === state.selected);
  }

  function step(delta) {
    const shown = state.shown;
    if (shown.length === 0) return;
    const i = selectedIndex();
    const target = i < 0 ? 0 : Math.max(0, Math.min(shown.length - 1, i + delta));
    select(shown[target].id, true);
  }

  function renderStep() {
    const i = selectedIndex();
    el("prev-message").disabled = i <= 0;
    el("next-message").disabled = i < 0 || i >= state.shown.length - 1;
  }

  el("prev-message").addEventListener("click", () => step(-1));
  el("next-message").addEventListener("click", () => step(1));
  el("continue-draft").addEventListener("click", () => {
    if (state.message) openDraft(state.message.id);
  });

  // Search box and keys.

  function runSearch() {}
  function handleKey() {}

  // Reader.

  const LIGHT_PAPER = { dark: false, ink: "#1b2352", link: "#2462db", rule: "#d7deeb", muted: "#5d6b8a" };
  const CANNOT_OPEN = "That link cannot be opened from here.";
  let detailsOpen = false;

  async function loadMessage(id) {
    const token = ++state.messageToken;
    let m;
    try {
      m = await B.message(id);
    } catch (e) {
      if (token === state.messageToken && state.selected === id) {
        showMessage(null);
        fail(e);
      }
      return;
    }
    if (token !== state.messageToken || state.selected !== id) return;
    showMessage(m);
  }

  function remoteAllowed(m) {
    if (!m) return false;
    if (state.settings.remoteAlways === true || state.remoteOnce.has(m.id)) return true;
    const address = m.from && m.from.address ? String(m.from.address).toLowerCase() : "";
    const senders = Array.isArray(state.settings.remoteSenders) ? state.settings.remoteSenders : [];
    return address !== "" && senders.includes(address);
  }

  function themeColours() {
    const root = document.documentElement;
    const tokens = getComputedStyle(root);
    const token = (name) => tokens.getPropertyValue(name).trim();
    return {
      dark: root.getAttribute("data-theme") === "dark",
      ink: token("--pw-mail-text"),
      link: token("--pw-mail-accent"),
      rule: token("--pw-mail-line-strong"),
      muted: token("--pw-mail-muted"),
      font: getComputedStyle(document.body).fontFamily,
    };
  }

  const nameOf = (p) => (p && (p.name || p.address)) || "";

  function toLine(m) {
    const people = [...(m.to || []), ...(m.cc || [])];
    if (m.role === "sent" || m.role === "drafts" || m.draft) {
      return "to " + (people.length > 0 ? people.map(nameOf).join(", ") : "nobody yet");
    }
    const mine = new Set(myAddresses().map((a) => String(a).toLowerCase()));
    const isMine = (p) => mine.has(String((p && p.address) || "").toLowerCase());
    if (people.some(isMine)) {
      const others = people.filter((p) => !isMine(p)).length;
      if (others === 0) return "to me";
      return "to me and " + others + (others === 1 ? " other" : " others");
    }
    if (people.length > 0) {
      const more = people.length - 1;
      return "to " + nameOf(people[0]) + (more > 0 ? " and " + more + " more" : "");
    }
    const account = accountOf(m.account);
    return account ? "to " + account.email : "";
  }

  function fillDetails(m) {
    const list = el("message-details");
    list.replaceChildren();
    const from = m.from || {};
    const account = accountOf(m.account);
    const people = (xs) => (xs || []).map(personText).filter(Boolean).join(", ");
    const pairs = [
      ["From", from.name ? from.name + " <" + (from.address || "") + ">" : from.address || ""],
      ["Reply to", people(m.replyTo)],
      ["To", people(m.to)],
      ["Cc", people(m.cc)],
      ["Date", m.date ? fullFmt.format(m.date) : ""],
      ["Account", account ? account.label + ", " + account.email + (m.folder ? " \u00b7 " + m.folder : "") : ""],
    ];
    for (const [term, value] of pairs) {
      if (!value) continue;
      list.appendChild(node("dt", null, term));
      list.appendChild(node("dd", null, value));
    }
    applyDetails();
  }

  function applyDetails() {
    for (const id of ["details-toggle", "recipients-toggle"]) el(id).setAttribute("aria-expanded", detailsOpen ? "true" : "false");
    el("message-details").hidden = !detailsOpen;
  }

  function toggleDetails() {
    detailsOpen = !detailsOpen;
    applyDetails();
  }

  el("details-toggle").addEventListener("click", toggleDetails);
  el("recipients-toggle").addEventListener("click", toggleDetails);

  function showMessage(m) {
    state.message = m || null;
    el("message").classList.remove("loading");
    el("quick-reply").classList.remove("loading");
    hideSummary();
    el("message").hidden = !m;
    el("reader-empty").hidden = !!m;
    const draft = !!(m && m.draft);
    el("continue-draft").hidden = !draft;
    for (const b of document.querySelectorAll(".reply-actions [data-action]")) b.hidden = draft;
    el("quick-reply").hidden = !m || draft;
    for (const b of document.querySelectorAll(".toolbar [data-action], .reply-actions [data-action]")) b.disabled = !m;
    el("reader-empty-text").textContent = state.accounts.length > 0 ? "Choose a message to read it here." : "Add an account to start reading mail.";
    if (!m) return;

    el("message-subject").textContent = m.subject || "(no subject)";
    const from = m.from || {};
    const picture = avatar(from, "lg");
    picture.id = "message-avatar";
    el("message-avatar").replaceWith(picture);
    el("message-from-name").textContent = from.name || from.address || "Unknown sender";
    el("message-from-address").textContent = from.name && from.address ? "<" + from.address + ">" : "";
    const account = accountOf(m.account);
    const badge = el("message-account");
    badge.textContent = account ? account.label : "";
    if (account && account.color) badge.style.setProperty("--chip", account.color);
    else badge.style.removeProperty("--chip");
    badge.hidden = !account || state.accounts.length < 2;
    el("message-to").textContent = toLine(m);
    const time = el("message-time");
    time.textContent = m.date ? when(m.date) : "";
    time.title = m.date ? fullFmt.format(m.date) : "";
    showStar(m);
    fillDetails(m);
    showInvite(m);

    const inline = new Map();
    const gallery = [];
    const files = [];
    for (const f of m.files || []) {
      if (f.cid && f.inline) {
        if (f.url) inline.set(f.cid, f.url);
      } else if (String(f.type || "").toLowerCase().startsWith("image/") && f.url) gallery.push(f);
      else files.push(f);
    }

    const body = el("message-body");
    const frame = node("iframe");
    frame.title = "Message body";
    body.replaceChildren(frame);
    let colours = themeColours();
    const paper = !!m.html && colours.dark;
    body.classList.toggle("paper", paper);
    if (paper) colours = { ...colours, ...LIGHT_PAPER };
    const allowRemote = remoteAllowed(m);
    const answer = R.mount(frame, m, { ...colours, inline, allowRemote, onLink: openLink, onKey: handleKey });
    el("remote-bar").hidden = !(answer && answer.blocked > 0) || allowRemote;

    const pictures = el("gallery");
    pictures.replaceChildren();
    for (const f of gallery) {
      const button = node("button");
      button.type = "button";
      button.title = (f.name || "") + (f.size !== undefined && f.size !== null ? ", " + sizeText(f.size) : "");
      const img = node("img");
      img.alt = f.name || "";
      img.src = f.url;
      button.appendChild(img);
      button.addEventListener("click", () => saveFile(m, f));
      pictures.appendChild(button);
    }
    pictures.hidden = gallery.length === 0;

    const list = el("files");
    list.replaceChildren();
    for (const f of files) {
      const name = f.name || "attachment";
      const button = node("button", "file-chip");
      button.type = "button";
      button.title = "Save " + name;
      button.appendChild(I.node("file"));
      const text = node("span");
      text.appendChild(node("strong", null, name));
      text.appendChild(node("small", null, sizeText(f.size)));
      button.appendChild(text);
      button.appendChild(I.node("download"));
      button.addEventListener("click", () => saveFile(m, f));
      list.appendChild(listItem(button));
    }
    list.hidden = files.length === 0;

    el("reader-scroll").scrollTop = 0;
    const reply = el("quick-reply-text");
    reply.value = "";
    reply.placeholder = "Write a reply to " + (from.name || from.address || "the sender") + "\u2026";
    fitReply();
  }

  function showStar(m) {
    const star = el("message-star");
    star.setAttribute("aria-pressed", m.flagged ? "true" : "false");
    star.setAttribute("aria-label", m.flagged ? "Unstar" : "Star");
  }

  el("message-star").addEventListener("click", () => {
    const m = state.message;
    if (m) setFlags([m.id], { flagged: !m.flagged });
  });

  el("remote-once").addEventListener("click", () => {
    const m = state.message;
    if (!m) return;
    state.remoteOnce.add(m.id);
    showMessage(m);
  });

  el("remote-always").addEventListener("click", () => {
    const m = state.message;
    if (!m || !m.from || !m.from.address) return;
    const address = String(m.from.address).toLowerCase();
    const senders = Array.isArray(state.settings.remoteSenders) ? state.settings.remoteSenders.slice() : [];
    if (!senders.includes(address)) senders.push(address);
    state.settings.remoteSenders = senders;
    B.setSetting("remoteSenders", senders).catch(fail);
    showMessage(m);
  });

  // What a mail link asks for, or null when its address part is not valid
  // percent-encoding. Its fields are percent-decoded only: "+" stays a plus.
  function mailLink(rest) {
    const parts = rest.split("?");
    let to;
    try {
      to = parseAddresses(decodeURIComponent(parts[0]));
    } catch {
      return null;
    }
    const fields = { subject: "", body: "" };
    if (parts.length > 1) {
      for (const pair of parts[1].split("&")) {
        const eq = pair.indexOf("=");
        const key = (eq < 0 ? pair : pair.slice(0, eq)).toLowerCase();
        if (key !== "subject" && key !== "body") continue;
        const raw = eq < 0 ? "" : pair.slice(eq + 1);
        try {
          fields[key] = decodeURIComponent(raw);
        } catch {
          fields[key] = raw;
        }
      }
    }
    return { to, subject: fields.subject, text: fields.body };
  }

  function openLink(href) {
    const link = String(href === undefined || href === null ? "" : href).trim();
    if (/^mailto:/i.test(link)) {
      const asked = mailLink(link.slice(7));
      if (asked) compose(asked);
      return;
    }
    if (!/^https?:\/\//i.test(link)) {
      toast(CANNOT_OPEN);
      return;
    }
    Promise.resolve()
      .then(() => B.openLink(link))
      .catch(fail);
  }

  async function saveFile(m, f) {
    if (!B.desktop) {
      if (f.url) window.open(f.url, "_blank", "noopener");
      return;
    }
    try {
      const path = await B.saveAttachment(m.id, f.id);
      if (path) toast("Saved to " + path);
    } catch (e) {
      fail(e);
    }
  }

  // Acting on messages: flags, moves, deleting, snoozing and their menus.

  function patchLocal(ids, flags) {
    const wanted = new Set(ids);
    const patch = (m) => {
      for (const key of Object.keys(flags)) m[key] = Array.isArray(flags[key]) ? flags[key].slice() : flags[key];
    };
    const done = new Set();
    for (const list of [state.items, state.inbox, state.shown]) {
      for (const m of list) {
        if (wanted.has(m.id) && !done.has(m)) {
          done.add(m);
          patch(m);
        }
      }
    }
    if (state.message && wanted.has(state.message.id)) patch(state.message);
  }

  async function setFlags(ids, flags, quiet) {
    if (!ids || ids.length === 0) return;
    patchLocal(ids, flags);
    renderSidebar();
    renderList(true);
    if (state.message && ids.includes(state.message.id)) showStar(state.message);
    try {
      await B.setFlags(ids, flags);
    } catch (e) {
      if (!quiet) fail(e);
      await refresh(true);
    }
  }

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
  function fitReply() {}
  function replyDraft() {
    return null;
  }

  // Discarding a message and bringing it back.

  function undoDiscard() {}

  // Rail: agenda and invitations.

  function renderRail() {}
  function openInvitation() {}
  function showInvite() {}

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
    list: { visible, renderList, emptyText, placeName },
    reader: { showMessage, toLine, mailLink, openLink, saveFile, remoteAllowed },
    helpers: { hash, initials, sizeText, when, backAt, groupOf, addressLine, personText, avatar, accountAvatar, chip, openMenu, closeMenu, toast, fail },
  };
})();
