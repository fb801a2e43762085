// main.js: the mail window's controller. One closure over one state object;
// everything shown comes from MailBackend and every change goes back
// through it. The native side announces changes with mail://changed and
// the controller reads again. Each section below is a module of its own,
// in the window's order: it keeps its own variables, returns only what
// other sections call (as `section.name`), and attaches its listeners in
// its `wire()`, which start-up calls in that order. The rules that need no
// page are MailRules' (rules.js), the list's placing of rows MailRows'
// (list-rows.js) and the editor's text conversions MailEditorText's
// (editor-text.js).
(function () {
  "use strict";

  const B = window.MailBackend;
  const Q = window.MailQuery;
  const R = window.MailRender;
  const I = window.MailIcons;
  const el = (id) => document.getElementById(id);

  const Rules = window.MailRules;
  const Rows = window.MailRows;
  const SMART_ROWS = Rules.SMART_ROWS;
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
  const DAY = Rules.DAY;
  const EVERYTHING = Object.freeze({ role: null, folder: null, accounts: null });
  const INBOX = Object.freeze({ role: "inbox", accounts: null });

  const format = (options) => new Intl.DateTimeFormat(undefined, options);
  const { timeFmt, fullFmt, railFmt, backFmt } = Rules.FORMATS;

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
    localEdits: 0, // counts the lists' messages changed in place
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

  const ctx = () => Rules.ctx(state, Date.now());
  const myAddresses = () => Rules.myAddresses(state);
  const dayStart = Rules.dayStart;
  const when = (t) => Rules.when(t, Date.now());
  const backAt = (t) => Rules.backAt(t, Date.now());
  const groupOf = (t) => Rules.groupOf(t, Date.now());

  function sizeText(n) {
    if (n === undefined || n === null) return "";
    if (n < 1024) return n + " B";
    if (n < 1024 * 1024) return Math.round(n / 1024) + " KB";
    return (n / (1024 * 1024)).toFixed(1) + " MB";
  }

  const personText = Rules.personText;

  function parseAddresses(text) {
    return Q.parseAddresses(text);
  }

  function addressLine(list) {
    return (list || [])
      .map((p) => (p.name ? '"' + p.name.replace(/["\\]/g, "\\$&") + '" <' + p.address + ">" : p.address))
      .join(", ");
  }

  const notice = (() => {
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

    return { toast, fail, unavailable };
  })();
  const { toast, fail, unavailable } = notice;

  // The pop-up menu: one element, at most one menu open.
  const menu = (() => {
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

    function wire() {
      // A press on the anchor itself is left to its click, which closes.
      document.addEventListener("mousedown", (e) => {
        const menu = el("menu");
        if (menu.hidden || menu.contains(e.target)) return;
        const popup = e.target instanceof Element ? e.target.closest("[aria-haspopup]") : null;
        if (popup && popup === menuAnchor) return;
        closeMenu();
      });
    }

    return {
      get menuAnchor() {
        return menuAnchor;
      },
      openMenu,
      closeMenu,
      wire,
    };
  })();
  const { openMenu, closeMenu } = menu;

  // Loading.
  const load = (() => {
    // The start's steps as performance marks, for the window's benchmark;
    // none once the first list is on screen.
    let starting = true;
    function startStep(name) {
      if (starting && typeof performance === "object" && typeof performance.mark === "function") performance.mark("start:" + name);
    }

    async function loadState() {
      startStep("state asked");
      const answer = (await B.state()) || {};
      startStep("state in");
      state.accounts = answer.accounts || [];
      state.folders = answer.folders || [];
      state.views = answer.views || [];
      state.agenda = answer.agenda || [];
      state.settings = answer.settings || {};
      state.secretStore = answer.secretStore === undefined ? null : answer.secretStore;
      suite.applyTheme();
      reader.readerEmptyText();
    }

    const currentRole = () => Rules.currentRole(state);

    // The reads go one after the other; a newer load overtaking this one
    // leaves every list as the newer one sets it. `inboxRead`, when given, is
    // the inbox's read already on its way (the start's).
    async function loadItems(inboxRead) {
      const token = ++state.listToken;
      const overtaken = () => token !== state.listToken;
      if (!inboxRead) startStep("list asked");
      const inbox = await (inboxRead || B.list(INBOX));
      startStep("list in");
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

    async function refresh(keepSelection, inboxRead) {
      let fresh;
      try {
        fresh = await loadItems(inboxRead);
      } catch (e) {
        fail(e);
        return;
      }
      if (!fresh) return;
      sidebar.renderSidebar();
      list.renderPills();
      list.renderList(keepSelection);
    }

    async function reloadAll(fresh, inboxRead) {
      try {
        await loadState();
      } catch (e) {
        fail(e);
      }
      rail.renderRail();
      await refresh(!fresh, inboxRead);
    }

    // Counted, so that one who has just read the store can wait for news
    // that came after that read and not miss one that came during it.
    let changes = 0;
    const changeWaiters = new Set();

    function nextChange(after, ms) {
      if (changes > after) return Promise.resolve();
      return new Promise((resolve) => {
        const done = () => {
          clearTimeout(timer);
          changeWaiters.delete(done);
          resolve();
        };
        const timer = setTimeout(done, ms);
        changeWaiters.add(done);
      });
    }

    // What the native side says changed is not looked at beyond `accounts`:
    // everything shown is read again, the open message excepted.
    function changed(payload) {
      changes += 1;
      for (const done of [...changeWaiters]) done();
      if (payload && payload.accounts === true) {
        reloadAll();
        return;
      }
      loadState().then(
        () => {
          rail.renderRail();
          return refresh(true);
        },
        (e) => fail(e),
      );
    }

    function minute() {
      rail.renderRail();
      sidebar.renderSidebar();
      list.renderList(true);
    }

    // Saving before an update restarts the window.
    const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

    async function saveBeforeUpdate() {
      if (composer.sending) toast(composer.NOT_SAVED_WHILE_SENDING + " The update goes on when it has gone.");
      for (let i = 0; i < 300 && (composer.sending || composer.saving); i += 1) await wait(200);
      // Saving beside a send that still runs could leave the message both
      // sent and in Drafts: refuse, and the update is not applied.
      if (composer.sending) throw new Error(composer.NOT_SAVED_WHILE_SENDING);
      if (composer.saving) throw new Error(composer.WAIT_FOR_SAVE);
      if (el("composer").hidden) return;
      const d = composer.readDraft();
      if (!d || !composer.written(d)) return;
      if (d.draftOf && composer.draftKey(d) === state.openedAs) return;
      await B.saveDraft(d);
    }

    return {
      get starting() {
        return starting;
      },
      set starting(value) {
        starting = value;
      },
      startStep,
      currentRole,
      refresh,
      reloadAll,
      get changes() {
        return changes;
      },
      nextChange,
      changed,
      minute,
      wait,
      saveBeforeUpdate,
    };
  })();
  const { startStep, currentRole, refresh, reloadAll, nextChange, changed, minute, wait, saveBeforeUpdate } = load;

  // Sidebar: accounts, inboxes, smart folders, views and the account stack.
  const sidebar = (() => {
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
        // Not marked as a popup: a screen reader would call the row a combo
        // box. It is named by the words it shows.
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
      // Counted over the unread alone, once: the inbox may hold thousands.
      const unread = active.filter((m) => !m.seen);
      const unreadBy = new Map();
      for (const m of unread) unreadBy.set(m.account, (unreadBy.get(m.account) || 0) + 1);
      const tree = el("inbox-tree");
      tree.replaceChildren();
      const inboxHere = place.kind === "inbox";
      tree.appendChild(
        listItem(
          navRow("mail", several ? "Unified Inbox" : "Inbox", unread.length, inboxHere && !state.accountFilter, () => go({ kind: "inbox" }, null), "nav-primary"),
        ),
      );
      if (several) {
        for (const a of state.accounts) {
          const count = unreadBy.get(a.id) || 0;
          const current = inboxHere && state.accountFilter === a.id;
          tree.appendChild(listItem(navRow("mail", a.label + " Inbox", count, current, () => go({ kind: "inbox" }, a.id)), "nav-sub"));
        }
      }

      const smart = el("smart-list");
      smart.replaceChildren();
      for (const s of SMART_ROWS) {
        let count = 0;
        if (s.id === "today" || s.id === "focus") count = unread.filter((m) => Q.SMART[s.id].test(m, c)).length;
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
        button.title = viewWords(v.query);
        button.dataset.view = v.id;
        views.appendChild(listItem(button));
      }

      const stack = el("account-stack");
      stack.replaceChildren();
      for (const a of state.accounts.slice(0, 3)) stack.appendChild(accountAvatar(a));
      if (state.accounts.length > 3) stack.appendChild(node("span", "more", "+" + (state.accounts.length - 3)));
      if (state.accounts.length === 0) stack.appendChild(avatar({ name: "?", address: "" }));
    }

    // A view's query as a listener can hear it: an account named by its id
    // is named by its label.
    function viewWords(query) {
      return String(query || "").replace(/(^|\s)(-?)account:(\S+)/gi, (term, space, minus, id) => {
        const a = state.accounts.find((x) => String(x.id).toLowerCase() === id.toLowerCase());
        if (!a || !a.label) return term;
        return space + minus + "account:" + (/[\s"]/.test(a.label) ? '"' + a.label.replace(/"/g, "") + '"' : a.label);
      });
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
      items.push({ label: "Account settings", icon: "settings", run: () => suite.openSettings() });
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

    function go(place, accountFilter) {
      state.place = place;
      if (accountFilter !== undefined) state.accountFilter = accountFilter;
      state.selected = null;
      const done = refresh(false);
      if (Q.opensUnsyncedFolder(place)) B.syncFolder(place.account, place.path).catch(fail);
      return done;
    }

    function wire() {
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
    }

    return { listItem, renderSidebar, askPassword, go, wire };
  })();

  // Message list: pills, filters, order, rows, selection and stepping.
  const list = (() => {
    const SORTS = [
      { value: "newest", label: "Newest first" },
      { value: "oldest", label: "Oldest first" },
      { value: "unread", label: "Unread first" },
      { value: "starred", label: "Starred first" },
    ];
    const READ_DELAY = 700;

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
      sidebar.renderSidebar();
      renderPills();
      renderList(false);
    }

    const dateOf = Rows.dateOf;
    const visible = () => Rules.visible(state, Date.now());
    const placeName = () => Rules.placeName(state);
    const emptyText = () => Rules.emptyText(state);

    // A long list's first drawing puts a screenful or two of rows in place,
    // lets that frame be painted, and adds the rest right after: the window
    // shows its mail before the thousands of rows below are laid out.
    let listDrawings = 0;

    function renderList(keepSelection) {
      const drawing = ++listDrawings;
      const shown = (state.shown = visible());
      const empty = el("list-empty");
      empty.hidden = shown.length > 0;
      empty.textContent = shown.length > 0 ? "" : emptyText();
      if (!keepSelection && state.selected !== null && !shown.some((m) => m.id === state.selected)) state.selected = null;
      const groupAt = Rules.grouped(state) ? Rules.groups(Date.now()) : null;
      const partly = rows.render(el("message-list"), shown, groupAt, keepSelection);
      markActive(el("message-list"));
      if (load.starting && shown.length > 0) {
        startStep("rows");
        afterPaint(() => {
          startStep("painted");
          load.starting = false;
        });
      }
      if (partly) afterPaint(() => drawing === listDrawings && renderList(true));
      if (state.selected === null && shown.length > 0 && !keepSelection) select(shown[0].id, false);
      else if (shown.length === 0) reader.showMessage(null);
      renderStep();
    }

    // Runs `run` once the next frame has been painted: the frame's
    // callbacks run just before its painting, a timer set there just after.
    function afterPaint(run) {
      if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => setTimeout(run, 0));
      else setTimeout(run, 0);
    }

    // Everything a row shows, and nothing else: the row is drawn from it,
    // and a row kept near the view is kept while its JSON stays the same.
    const NO_RECIPIENT = Object.freeze({ name: "No recipient", address: "" });
    function rowView(m) {
      const place = state.place;
      const toSide = place.kind === "smart" && (place.id === "sent" || place.id === "drafts");
      const person = toSide ? (m.to && m.to[0]) || NO_RECIPIENT : m.from || {};
      const snoozed = place.kind === "smart" && place.id === "snoozed" && Boolean(m.snoozedUntil);
      const account = accountOf(m.account);
      return {
        unread: !m.seen,
        person: { name: person.name, address: person.address },
        who: person.name || person.address || "Unknown sender",
        when: snoozed ? backAt(m.snoozedUntil) : when(dateOf(m)),
        whenTitle: snoozed ? "Snoozed until " + fullFmt.format(m.snoozedUntil) : null,
        subject: m.subject || "(no subject)",
        chip: state.accounts.length > 1 && account ? { label: account.label, color: account.color } : null,
        preview: m.preview || "",
        attachments: m.attachments > 0 ? m.attachments + (m.attachments === 1 ? " attachment" : " attachments") : null,
        answered: Boolean(m.answered),
        flagged: Boolean(m.flagged),
      };
    }

    // Rows share their pictograms: one parsed copy of each, cloned per row.
    const rowIcons = new Map();
    function rowIcon(name) {
      if (!rowIcons.has(name)) rowIcons.set(name, I.node(name));
      return rowIcons.get(name).cloneNode(true);
    }

    function fillRow(div, view) {
      if (view.unread) {
        const dot = node("span", "unread-dot");
        dot.title = "Unread";
        div.appendChild(dot);
      }
      div.appendChild(avatar(view.person));
      const lines = node("div", "row-lines");
      lines.appendChild(node("span", "who", view.who));
      const at = node("span", "when", view.when);
      if (view.whenTitle) at.title = view.whenTitle;
      lines.appendChild(at);
      lines.appendChild(node("span", "subject", view.subject));
      lines.appendChild(view.chip ? chip(view.chip) : node("span"));
      const preview = node("span", "preview", view.preview);
      preview.id = div.id + "-preview";
      lines.appendChild(preview);
      const marks = node("span", "marks");
      if (view.attachments) {
        const clip = rowIcon("paperclip");
        clip.title = view.attachments;
        marks.appendChild(clip);
      }
      if (view.answered) {
        const replied = rowIcon("reply");
        replied.title = "Replied";
        marks.appendChild(replied);
      }
      // Drawn and clicked as a star, but no control of its own inside the
      // option: the keys and the menus star a message.
      const star = node("span", "star-button");
      star.setAttribute("aria-hidden", "true");
      star.setAttribute("aria-pressed", view.flagged ? "true" : "false");
      star.setAttribute("aria-label", view.flagged ? "Unstar" : "Star");
      star.appendChild(rowIcon("star"));
      marks.appendChild(star);
      lines.appendChild(marks);
      div.appendChild(lines);
      div.setAttribute("aria-label", rowName(view));
      div.setAttribute("aria-describedby", preview.id);
      return div;
    }

    // What a screen reader says for a row; the preview is its description.
    function rowName(view) {
      const parts = [view.who, view.subject, view.when];
      if (view.unread) parts.push("unread");
      if (view.flagged) parts.push("starred");
      return parts.join(", ");
    }

    const rowIn = Rows.rowIn;

    // The listbox keeps the focus; the chosen option is named to it.
    function markActive(list) {
      const chosen = rowIn(list, state.selected);
      if (chosen) list.setAttribute("aria-activedescendant", chosen.id);
      else list.removeAttribute("aria-activedescendant");
    }

    // The rows on screen: placed and drawn near the view by MailRows, each
    // filled from its rowView.
    const rows = Rows.create({ view: rowView, fill: fillRow, selected: () => state.selected, listed: () => state.shown });

    // One listener for every row, drawn or not: rows come and go by the
    // thousand on each redraw.
    const messageList = el("message-list");
    const shownMessage = (id) => state.shown.find((m) => m.id === id);

    // `inView`: the row is known to be in view, which spares the layout
    // that scrolling to it takes.
    function markRow(id, inView) {
      const list = el("message-list");
      for (const r of list.querySelectorAll('.row[aria-selected="true"]')) {
        if (r.dataset.id !== id) r.setAttribute("aria-selected", "false");
      }
      const chosen = rowIn(list, id);
      markActive(list);
      if (chosen) {
        chosen.setAttribute("aria-selected", "true");
        if (inView) return;
        chosen.scrollIntoView({ block: "nearest" });
        rows.drawNear(list);
      }
    }

    function select(id, fromUser) {
      if (state.selected === id && state.message && state.message.id === id) return;
      state.selected = id;
      // The start's first choice is the top row of a list built at its top.
      markRow(id, load.starting && !fromUser);
      renderStep();
      clearTimeout(state.readTimer);
      state.readTimer = 0;
      const m = state.shown.find((x) => x.id === id);
      if (fromUser && m && !m.seen) {
        state.readTimer = setTimeout(() => {
          state.readTimer = 0;
          if (state.message && state.message.id === id) acting.setFlags([id], { seen: true }, true);
        }, READ_DELAY);
      }
      holdReader();
      // The start's first choice is read once the list has been painted.
      if (load.starting && !fromUser) afterPaint(() => state.selected === id && reader.loadMessage(id));
      else reader.loadMessage(id);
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

    function wire() {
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
      messageList.addEventListener("click", (e) => {
        const r = e.target.closest(".row[data-id]");
        if (!r || !messageList.contains(r)) return;
        if (e.target.closest(".star-button")) {
          e.stopPropagation();
          const m = shownMessage(r.dataset.id);
          if (m) acting.setFlags([m.id], { flagged: !m.flagged });
          return;
        }
        select(r.dataset.id, true);
      });
      messageList.addEventListener("dblclick", (e) => {
        const r = e.target.closest(".row[data-id]");
        if (!r || !messageList.contains(r)) return;
        if (e.target.closest(".star-button")) {
          e.stopPropagation();
          return;
        }
        const m = shownMessage(r.dataset.id);
        if (m && m.draft) composer.openDraft(m.id);
      });
      el("skip-to-list").addEventListener("click", (e) => {
        e.preventDefault();
        messageList.focus();
      });
      messageList.addEventListener("scroll", () => rows.drawNear(messageList), { passive: true });
      // A list shown again, or made taller, has more rows in view.
      if (typeof ResizeObserver === "function") new ResizeObserver(() => rows.drawNear(messageList)).observe(messageList);

      el("prev-message").addEventListener("click", () => step(-1));
      el("next-message").addEventListener("click", () => step(1));
      el("continue-draft").addEventListener("click", () => {
        if (state.message) composer.openDraft(state.message.id);
      });
    }

    return { renderPills, visible, placeName, emptyText, renderList, markRow, select, step, renderStep, wire };
  })();

  // Search box and keys.
  const search = (() => {
    const SEARCH_DELAY = 120;
    const searchBox = el("search");
    let searchTimer = 0;
    // The text whose whole-mailbox read is in flight: the same text again
    // (typed away and back within the wait) does not read a second time.
    let searchingFor = null;

    // The whole mailbox reads the same whatever the words, so its read
    // begins at the first key and the box's wait hides it. It is taken only
    // if nothing was read again, changed or marked since it was asked.
    let early = null;
    const freshness = () => load.changes + ":" + state.listToken + ":" + state.localEdits;

    function readEarly() {
      if (searchingFor !== null || searchBox.value.trim() === "") return;
      if (early && early.freshness === freshness()) return;
      const ahead = { reading: B.list(EVERYTHING), freshness: freshness(), done: false };
      ahead.reading.then(
        () => (ahead.done = true),
        () => {},
      );
      early = ahead;
    }

    function takeEarly() {
      const ahead = early;
      early = null;
      return ahead && ahead.freshness === freshness() ? ahead : null;
    }

    async function runSearch(text) {
      state.query = text;
      const ahead = takeEarly();
      if (text.trim() === "") {
        searchingFor = null;
        state.everything = null;
        list.renderList(false);
        return;
      }
      // Asked before the lists in hand are drawn: the store reads the whole
      // mailbox while the page draws. An answer already in hand is drawn
      // at once instead.
      const reading = text === searchingFor ? null : ahead ? ahead.reading : B.list(EVERYTHING);
      if (reading) reading.catch(() => {});
      if (!(reading && ahead && ahead.done)) list.renderList(false);
      if (!reading) return;
      const token = ++state.searchToken;
      const current = () => token === state.searchToken && state.query === text;
      searchingFor = text;
      let everything;
      try {
        everything = await reading;
      } catch (e) {
        if (!current()) return;
        searchingFor = null;
        fail(e);
        return;
      }
      if (!current()) return;
      searchingFor = null;
      state.everything = everything || [];
      list.renderList(false);
    }

    // Also called with key presses from the message frame, whose targets
    // belong to another document: nothing here relies on `instanceof`.
    function typing(target) {
      if (!target || target.nodeType !== 1) return false;
      if (target.isContentEditable) return true;
      const tag = String(target.tagName || "").toUpperCase();
      return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT";
    }

    function modalOpen() {
      return [...document.querySelectorAll("dialog[open]")].some((d) => d.matches(":modal"));
    }

    // Where the user writes, chooses or sets something, the keys of the list
    // and the reader stay out: a letter pressed on a button of the composer
    // must never reply to, star or move the message behind it.
    const KEYS_OF_THEIR_OWN = "#composer, #quick-reply, dialog, [role=dialog], #menu, [role=menu]";

    function keysOfTheirOwn(e) {
      const inside = (node) => node && node.nodeType === 1 && node.ownerDocument === document && node.closest(KEYS_OF_THEIR_OWN) !== null;
      return inside(e.target) || inside(document.activeElement);
    }

    // The keys of the actions on a message join these when the page is wired.
    const KEYS = new Map([
      ["j", () => list.step(1)],
      ["ArrowDown", () => list.step(1)],
      ["k", () => list.step(-1)],
      ["ArrowUp", () => list.step(-1)],
      ["/", () => searchBox.focus()],
      ["c", () => composer.compose()],
      ["n", () => composer.compose()],
    ]);

    function handleKey(e) {
      if ((e.ctrlKey || e.metaKey) && (e.key === "k" || e.key === "K")) {
        e.preventDefault();
        searchBox.focus();
        searchBox.select();
        return;
      }
      if (e.key === "Escape") {
        if (!el("menu").hidden) {
          // Only the menu: a dialog around it stays open.
          e.preventDefault();
          closeMenu();
        } else if (!el("composer").hidden && !modalOpen()) {
          el("composer-close").click();
        }
        return;
      }
      if (e.defaultPrevented || typing(e.target) || e.ctrlKey || e.metaKey || e.altKey || modalOpen() || keysOfTheirOwn(e)) return;
      const run = KEYS.get(e.key);
      if (!run) return;
      e.preventDefault();
      run(state.message);
    }

    function wire() {
      for (const [key, run] of acting.keyed()) KEYS.set(key, run);
      searchBox.addEventListener("input", () => {
        readEarly();
        clearTimeout(searchTimer);
        searchTimer = setTimeout(() => {
          searchTimer = 0;
          runSearch(searchBox.value);
        }, SEARCH_DELAY);
      });

      searchBox.addEventListener("keydown", (e) => {
        if (e.isComposing) return;
        if (e.key === "Escape") {
          e.preventDefault();
          clearTimeout(searchTimer);
          searchTimer = 0;
          searchBox.value = "";
          runSearch("");
          el("message-list").focus();
        } else if (e.key === "Enter" || e.key === "ArrowDown") {
          e.preventDefault();
          el("message-list").focus();
        }
      });

      el("search-key").textContent = /Mac/.test(String(navigator.platform || "")) ? "\u2318 K" : "Ctrl K";

      document.addEventListener("keydown", handleKey);
    }

    return { handleKey, wire };
  })();

  // Reader.
  const reader = (() => {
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

    // Redrawn whenever the accounts are read, since the reader may stay
    // empty long after the first account is added.
    function readerEmptyText() {
      el("reader-empty-text").textContent = state.accounts.length > 0 ? "Choose a message to read it here." : "Add an account to start reading mail.";
    }

    function showMessage(m) {
      state.message = m || null;
      el("message").classList.remove("loading");
      el("quick-reply").classList.remove("loading");
      keyPoints.hideSummary();
      el("message").hidden = !m;
      el("reader-empty").hidden = !!m;
      const draft = !!(m && m.draft);
      el("continue-draft").hidden = !draft;
      for (const b of document.querySelectorAll(".reply-actions [data-action]")) b.hidden = draft;
      el("quick-reply").hidden = !m || draft;
      for (const b of document.querySelectorAll(".toolbar [data-action], .reply-actions [data-action]")) b.disabled = !m;
      readerEmptyText();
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
      rail.showInvite(m);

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
      const answer = R.mount(frame, m, { ...colours, inline, allowRemote, onLink: openLink, onKey: search.handleKey });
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
        list.appendChild(sidebar.listItem(button));
      }
      list.hidden = files.length === 0;

      el("reader-scroll").scrollTop = 0;
      const reply = el("quick-reply-text");
      reply.value = "";
      reply.placeholder = "Write a reply to " + (from.name || from.address || "the sender") + "\u2026";
      replies.fitReply();
    }

    function showStar(m) {
      const star = el("message-star");
      star.setAttribute("aria-pressed", m.flagged ? "true" : "false");
      star.setAttribute("aria-label", m.flagged ? "Unstar" : "Star");
    }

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
        if (asked) composer.compose(asked);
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

    function wire() {
      el("details-toggle").addEventListener("click", toggleDetails);
      el("recipients-toggle").addEventListener("click", toggleDetails);

      el("message-star").addEventListener("click", () => {
        const m = state.message;
        if (m) acting.setFlags([m.id], { flagged: !m.flagged });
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
    }

    return {
      loadMessage,
      remoteAllowed,
      toLine,
      readerEmptyText,
      showMessage,
      showStar,
      mailLink,
      openLink,
      saveFile,
      wire,
    };
  })();

  // Acting on messages: flags, moves, deleting, snoozing and their menus.
  const acting = (() => {
    function patchLocal(ids, flags) {
      state.localEdits += 1;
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
      sidebar.renderSidebar();
      list.renderList(true);
      if (state.message && ids.includes(state.message.id)) reader.showStar(state.message);
      try {
        await B.setFlags(ids, flags);
      } catch (e) {
        if (!quiet) fail(e);
        await refresh(true);
      }
    }

    const MOVE_ICONS = { inbox: "mail", archive: "archive", trash: "trash", junk: "junk" };
    const NO_MESSAGE_TO_SNOOZE = "Choose a message to snooze first.";

    const neighbourAfter = (ids) => Rules.neighbourAfter(state, ids);

    async function selectAfter(next) {
      state.selected = next ? next.id : null;
      await refresh(true);
      if (next) list.select(next.id, false);
      else reader.showMessage(null);
    }

    async function moveTo(ids, target, verb) {
      if (!ids || ids.length === 0) return;
      const wanted = new Set(ids);
      const noted = state.shown.filter((m) => wanted.has(m.id)).map((m) => ({ id: m.id, role: m.role, folder: m.folder }));
      const next = neighbourAfter(ids);
      try {
        await B.move(ids, target);
      } catch (e) {
        fail(e);
        return;
      }
      await selectAfter(next);
      const text = verb + (ids.length > 1 ? " " + ids.length + " messages" : "");
      const first = noted[0];
      if (!first || !first.role) {
        toast(text);
        return;
      }
      const back = { role: first.role, folder: first.folder };
      toast(text, {
        label: "Undo",
        run: () =>
          B.move(
            noted.map((n) => n.id),
            back,
          ).then(() => refresh(true), fail),
      });
    }

    function archive(m) {
      return moveTo([m.id], { role: "archive" }, "Archived");
    }

    function junk(m) {
      return moveTo([m.id], { role: "junk" }, "Moved to Junk");
    }

    // In the trash, deleting means deleting for good, and that is asked first.
    function trash(m) {
      if (m.role === "trash") deleteForever(m);
      else moveTo([m.id], { role: "trash" }, "Deleted");
    }

    function deleteForever(m, anchor) {
      const at = anchor || document.querySelector('[data-action="trash"]');
      openMenu(at, [
        { note: "This message is deleted from the server and cannot be brought back." },
        {
          label: "Delete forever",
          icon: "trash",
          run: async () => {
            const next = neighbourAfter([m.id]);
            try {
              await B.delete([m.id]);
            } catch (e) {
              fail(e);
              return;
            }
            await selectAfter(next);
            toast("Deleted for good");
          },
        },
      ]);
    }

    const snoozeTimes = Rules.snoozeTimes;

    function snoozeMenu(anchor) {
      const m = state.message;
      if (!m) {
        toast(NO_MESSAGE_TO_SNOOZE);
        return;
      }
      const now = Date.now();
      const items = snoozeTimes(now).map((s) => ({
        label: s.label + "  \u00b7  " + backFmt.format(s.at),
        icon: "clock",
        run: () => snooze([m.id], s.at),
      }));
      if (Q.isSnoozed(m, now)) items.push("-", { label: "Unsnooze", icon: "mail", run: () => snooze([m.id], null) });
      openMenu(anchor, items);
    }

    async function snooze(ids, until) {
      if (!ids || ids.length === 0) return;
      const next = until === null ? null : neighbourAfter(ids);
      try {
        await B.snooze(ids, until);
      } catch (e) {
        fail(e);
        return;
      }
      if (until === null) {
        await refresh(true);
        toast("Back in the inbox");
        return;
      }
      await selectAfter(next);
      toast("Snoozed until " + fullFmt.format(until), { label: "Undo", run: () => snooze(ids, null) });
    }

    function moveMenu(anchor) {
      const m = state.message;
      if (!m) return;
      const entry = state.folders.find((f) => f.account === m.account);
      const folders = (entry ? entry.folders || [] : []).filter(
        (f) => f.role !== "drafts" && f.role !== "sent" && !(f.role && f.role === m.role) && !(f.path && f.path === m.folder),
      );
      const items = folders.map((f) => ({
        label: f.name,
        icon: MOVE_ICONS[f.role] || "folder",
        run: () => moveTo([m.id], f.role ? { role: f.role } : { folder: f.path }, "Moved to " + f.name),
      }));
      openMenu(anchor, items.length > 0 ? items : [{ note: "This account has no other folders." }]);
    }

    function knownLabels() {
      const all = new Set();
      for (const list of [state.items, state.inbox]) for (const m of list) for (const l of m.labels || []) all.add(l);
      return [...all].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    }

    function labelMenu(anchor) {
      const m = state.message;
      if (!m) return;
      const own = Array.isArray(m.labels) ? m.labels.slice() : [];
      const items = knownLabels().map((l) => ({
        label: l,
        icon: "tag",
        checked: own.includes(l),
        run: () => setFlags([m.id], { labels: own.includes(l) ? own.filter((x) => x !== l) : [...own, l] }),
      }));
      if (items.length > 0) items.push("-");
      const box = node("input", "label-input");
      box.type = "text";
      box.placeholder = "New label, then Enter";
      box.setAttribute("aria-label", "New label");
      box.addEventListener("keydown", (e) => {
        if (e.key !== "Enter") return;
        e.preventDefault();
        const text = box.value.trim();
        if (text === "") return;
        closeMenu();
        if (!own.includes(text)) setFlags([m.id], { labels: [...own, text] });
      });
      items.push({ element: box });
      openMenu(anchor, items);
    }

    // Every action on a message, by the registry's ids, and where each is
    // reached from: `button` is the data-action of its button in the
    // toolbar or the reply bar, `keys` its keys. The More menu, the
    // right-click menu, the buttons and the keys all run these. Labels and
    // icons are the registry's unless an entry says otherwise. `run` gets
    // the message acted on and the element a menu it opens is anchored on.
    const ACTIONS = Object.freeze({
      "toggle-read": {
        keys: ["u"],
        label: (m) => (m.seen ? "Mark as unread" : "Mark as read"),
        run: (m) => setFlags([m.id], { seen: !m.seen }),
      },
      "toggle-star": {
        keys: ["s"],
        label: (m) => (m.flagged ? "Remove star" : "Star"),
        run: (m) => setFlags([m.id], { flagged: !m.flagged }),
      },
      reply: { button: "reply", keys: ["r"], run: () => replies.reply("reply") },
      "reply-all": { button: "replyAll", keys: ["a"], run: () => replies.reply("replyAll") },
      forward: { button: "forward", keys: ["f"], run: () => replies.reply("forward") },
      "add-task": { button: "task", run: (m) => suite.openTask(m) },
      summarize: { label: "Summarize", icon: "sparkle", run: () => keyPoints.summarizeOpen() },
      "find-time": { label: "Find a time", icon: "calendar", run: (m, anchor) => findTime.findTimeMenu(anchor) },
      move: { button: "move", keys: ["v"], run: (m, anchor) => moveMenu(anchor) },
      label: { button: "label", keys: ["l"], run: (m, anchor) => labelMenu(anchor) },
      archive: { button: "archive", keys: ["e"], run: (m) => archive(m) },
      junk: { run: (m) => junk(m) },
      trash: {
        button: "trash",
        keys: ["#", "Delete"],
        label: (m) => (m.role === "trash" ? "Delete forever\u2026" : "Delete"),
        run: (m) => trash(m),
      },
      // Its key answers even with no message, to say why nothing happens.
      snooze: { button: "snooze", keys: ["b"], anyTime: true, run: (m, anchor) => snoozeMenu(anchor) },
      more: { button: "more", run: (m, anchor) => openMenu(anchor, moreItems(m)) },
    });
    const MORE = [["toggle-read", "toggle-star"], ["reply", "reply-all", "forward", "add-task", "summarize", "find-time"], ["archive", "junk", "trash"]];

    function commandOf(id) {
      const commands = window.MailCommands ? window.MailCommands.COMMANDS : [];
      return commands.find((c) => c.id === id) || {};
    }

    function menuItem(id, m, anchor) {
      const a = ACTIONS[id];
      const label = typeof a.label === "function" ? a.label(m) : a.label || commandOf(id).label;
      return { label, icon: a.icon || commandOf(id).icon, run: () => a.run(m, anchor) };
    }

    function moreItems(m) {
      const more = document.querySelector('[data-action="more"]');
      return MORE.flatMap((section, i) => [...(i > 0 ? ["-"] : []), ...section.map((id) => menuItem(id, m, more))]);
    }

    function act(button) {
      const m = state.message;
      const id = Object.keys(ACTIONS).find((k) => ACTIONS[k].button === button.dataset.action);
      if (m && id) ACTIONS[id].run(m, button);
    }

    // The keys of the actions, for the key handler: each runs on the
    // message in the reader, and does nothing while none is there.
    function keyed() {
      const toolbarButton = (action) => document.querySelector('#toolbar [data-action="' + action + '"]');
      return Object.values(ACTIONS).flatMap((a) =>
        (a.keys || []).map((key) => [key, (m) => (m || a.anyTime) && a.run(m, toolbarButton(a.button))]),
      );
    }

    const NEVER = () => false;

    function contextItems(target) {
      const at = target && target.nodeType === 3 ? target.parentElement : target;
      if (!(at instanceof Element) || !window.MailMenu || !window.MailCommands) return null;
      const commands = window.MailCommands.COMMANDS;
      const view = at.closest("[data-view]");
      if (view) {
        const id = view.dataset.view;
        const run = () => B.deleteView(id).then(() => reloadAll(), fail);
        return window.MailMenu.build(commands, { context: "view" }, { run, blocked: NEVER, active: NEVER });
      }
      const rowEl = at.closest("#message-list .row[data-id]");
      const m = rowEl ? state.shown.find((x) => x.id === rowEl.dataset.id) : null;
      if (!m) return null;
      // Chosen without the delayed mark-as-read: "Mark as read" stays true.
      list.select(m.id, false);
      clearTimeout(state.readTimer);
      state.readTimer = 0;
      const run = (id) => Object.hasOwn(ACTIONS, id) && ACTIONS[id].run(m, rowEl);
      return window.MailMenu.build(commands, { context: "message", seen: m.seen, flagged: m.flagged }, { run, blocked: NEVER, active: NEVER });
    }

    function wire() {
      for (const button of document.querySelectorAll("[data-action]")) {
        button.addEventListener("click", () => act(button));
      }

      if (window.ContextMenu) window.ContextMenu.install({ label: "Mail", provide: (event, target) => contextItems(target) });
    }

    return {
      patchLocal,
      setFlags,
      neighbourAfter,
      moveTo,
      deleteForever,
      snoozeTimes,
      snoozeMenu,
      moveMenu,
      labelMenu,
      moreItems,
      contextItems,
      keyed,
      wire,
    };
  })();

  // Composer: the panel, drafts, closing and the two busy states.
  const composer = (() => {
    const WAIT_FOR_SAVE = "The message is being saved to Drafts. Try again when it has been saved.";
    const NOT_SAVED_WHILE_SENDING = "A message is being sent, so it cannot be saved to Drafts yet.";
    const TRY_WHEN_GONE = NOT_SAVED_WHILE_SENDING + " Try again when it has gone.";
    const NO_ACCOUNT_TO_WRITE = "Add an account before writing mail.";
    const SAVING_TO_DRAFTS = "Saving to Drafts…";
    const SAVED_TO_DRAFTS = "Saved to Drafts";
    const NOT_SAVED = "Not saved: ";
    const CLOSE_AGAIN = " Close again to leave it unsaved for now.";
    const SAVE_TOO_SLOW = "The mail server took too long to save the message to Drafts.";
    // How long closing the window waits for a running send or save (turns of
    // 200 ms) and for its own save (ms); the shell waits somewhat longer.
    const closeLimits = { turns: 50, save: 20000 };
    let sending = false;
    let saving = false;
    let unsavedSeen = null;
    // Where the focus was when the panel opened, to go back to when it closes.
    let cameFrom = null;

    const panel = el("composer");
    const composeForm = el("compose-form");
    const fromBox = el("compose-from");
    const toField = el("compose-to");
    const ccField = el("compose-cc");
    const bccField = el("compose-bcc");
    const recipientFields = [toField, ccField, bccField];
    const subjectField = el("compose-subject");
    const editor = el("compose-body");
    const composeStatus = el("compose-status");
    const closeButton = el("composer-close");
    const sendButton = el("compose-send");
    const attachButton = el("compose-attach");
    const linkButton = el("compose-link");
    const formatButtons = [...document.querySelectorAll("[data-format]")];
    const filePicker = el("file-picker");

    function errorText(e) {
      return e && typeof e.message === "string" ? e.message : String(e);
    }

    function setStatus(text, error) {
      composeStatus.textContent = text;
      composeStatus.className = error ? "compose-status error" : "compose-status";
    }

    function readDraft() {
      const d = Object.assign({}, state.draft || {});
      d.account = fromBox.value;
      d.to = parseAddresses(toField.value);
      d.cc = parseAddresses(ccField.value);
      d.bcc = parseAddresses(bccField.value);
      d.subject = subjectField.value;
      d.text = editing.editorText(editor);
      d.html = editing.formatted(editor) ? editor.innerHTML : null;
      d.files = state.draft && Array.isArray(state.draft.files) ? state.draft.files.slice() : [];
      return d;
    }

    const blank = (s) => String(s === undefined || s === null ? "" : s).trim() === "";
    const peopleOf = (d) => [...(d.to || []), ...(d.cc || []), ...(d.bcc || [])];

    function written(d) {
      if (!d) return false;
      return peopleOf(d).length > 0 || !blank(d.subject) || !blank(d.text) || (d.files || []).length > 0;
    }

    function draftKey(d) {
      const addresses = (list) => (list || []).map((p) => p.address).join(",");
      return JSON.stringify([
        d.account,
        addresses(d.to),
        addresses(d.cc),
        addresses(d.bcc),
        d.subject || "",
        String(d.text || "").trimEnd(),
        d.html || "",
        (d.files || []).map((f) => f.name),
      ]);
    }

    // Leaves out the account and the markup: changing only those between two
    // Closes does not make the second one try to save again.
    function closeKey(d) {
      return JSON.stringify([d.to, d.cc, d.bcc, d.subject, d.text, (d.files || []).length]);
    }

    function savedAsOpened(d) {
      return Boolean(d.draftOf) && draftKey(d) === state.openedAs;
    }

    function unfinished() {
      if (panel.hidden) return false;
      const d = readDraft();
      return written(d) && !savedAsOpened(d);
    }

    function accountLabel(a) {
      return (a.name ? a.name + " <" + a.email + ">" : a.email) + "  ·  " + (a.label || "");
    }

    // The caret goes into the first leaf, so typing lands inside the first
    // line rather than before it.
    function caretAtStart(root) {
      let at = root;
      while (at.firstChild && at.firstChild.nodeType === 1 && at.firstChild.localName !== "br") at = at.firstChild;
      const range = document.createRange();
      if (at.firstChild && at.firstChild.nodeType === 3) range.setStart(at.firstChild, 0);
      else range.setStart(at, 0);
      range.collapse(true);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
    }

    function fillEditor(html) {
      editor.replaceChildren(R.composerContent(String(html), document));
    }

    function startCompose(draft) {
      if (state.accounts.length === 0) {
        toast(NO_ACCOUNT_TO_WRITE);
        accounts.openAccountDialog();
        return;
      }
      const d = Object.assign(
        { account: state.accountFilter || state.accounts[0].id, to: [], cc: [], bcc: [], subject: "", text: "", files: [] },
        draft || {},
      );
      state.draft = d;
      recipients.closeSuggest();
      fromBox.replaceChildren(
        ...state.accounts.map((a) => {
          const option = node("option", null, accountLabel(a));
          option.value = a.id;
          option.selected = a.id === d.account;
          return option;
        }),
      );
      toField.value = addressLine(d.to);
      ccField.value = addressLine(d.cc);
      bccField.value = addressLine(d.bcc);
      const copies = (d.cc || []).length > 0 || (d.bcc || []).length > 0;
      for (const row of panel.querySelectorAll("[data-cc]")) row.hidden = !copies;
      subjectField.value = d.subject === undefined || d.subject === null ? "" : d.subject;
      // Markup reaches the editor only through the composer import: the
      // panel lives in the window that talks to every account.
      fillEditor(d.html ? d.html : editing.textHtml(d.text));
      el("composer-title").textContent = d.inReplyTo ? "Reply" : d.forwardOf ? "Forward" : "New message";
      setStatus("", false);
      const forwarded = (d.forwardFiles || []).map((f) => ({
        name: f.name,
        type: f.type,
        size: f.size,
        fromMessage: d.forwardOf,
        fileId: f.id,
      }));
      d.files = [...forwarded, ...(d.files || [])];
      attachments.renderComposeFiles();
      state.openedAs = d.draftOf && d.unsaved !== true ? draftKey(readDraft()) : null;
      delete d.unsaved;
      // An opening over an open panel keeps the first place it came from.
      const from = document.activeElement;
      if (from && from !== document.body && !panel.contains(from)) cameFrom = from;
      else if (panel.hidden) cameFrom = null;
      panel.hidden = false;
      if ((d.to || []).length > 0) {
        editor.focus();
        caretAtStart(editor);
      } else {
        toField.focus();
      }
    }

    const canFocus = (e) => e.isConnected && !e.disabled && e.getClientRects().length > 0;

    // The focus goes back only when it would otherwise fall to the page: a
    // click elsewhere while a send or save ran keeps its place. An element
    // hidden since it took the focus (the entry of a menu just closed) keeps
    // it only until the engine next looks, so it counts as lost.
    function hideComposer() {
      recipients.closeSuggest();
      if (menu.menuAnchor && panel.contains(menu.menuAnchor)) closeMenu();
      const focus = document.activeElement;
      const lost = !focus || focus === document.body || panel.contains(focus) || !canFocus(focus);
      panel.hidden = true;
      const back = cameFrom && canFocus(cameFrom) ? cameFrom : el("message-list");
      cameFrom = null;
      if (lost) back.focus({ preventScroll: true });
    }

    // Tab goes round the open panel as it does in a modal dialog, while the
    // rest of the window stays open to the pointer.
    function keepTab(e) {
      if (e.key !== "Tab" || e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey) return;
      const stops = [...panel.querySelectorAll("a[href], button, input, select, textarea, [contenteditable='true'], [tabindex]")].filter(
        // An editable element is a Tab stop, though its tabIndex reads -1.
        (x) => (x.tabIndex >= 0 || (x.isContentEditable && !x.hasAttribute("tabindex"))) && canFocus(x),
      );
      if (stops.length === 0) return;
      const at = stops.indexOf(document.activeElement);
      if (e.shiftKey ? at > 0 : at >= 0 && at < stops.length - 1) return;
      e.preventDefault();
      stops[e.shiftKey ? stops.length - 1 : 0].focus();
    }

    function compose(draft) {
      if (sending) {
        toast(TRY_WHEN_GONE);
        return false;
      }
      if (saving) return false;
      if (!unfinished()) {
        startCompose(draft);
        return true;
      }
      const d = readDraft();
      setStatus(SAVING_TO_DRAFTS, false);
      setSaving(true);
      B.saveDraft(d).then(
        () => {
          setSaving(false);
          toast(SAVED_TO_DRAFTS);
          refresh(true);
          startCompose(draft);
        },
        (e) => {
          setSaving(false);
          setStatus(NOT_SAVED + errorText(e) + " The message stays open.", true);
        },
      );
      return true;
    }

    // Answers true once the composer has closed; false, with the reason in
    // the status line, when it stays open. A save that has not answered
    // within `limit` ms (when given) counts as failed.
    async function closeComposer(limit) {
      if (sending) {
        toast(TRY_WHEN_GONE);
        return false;
      }
      if (saving) return false;
      const d = readDraft();
      const key = closeKey(d);
      if (written(d) && !savedAsOpened(d)) {
        if (key === unsavedSeen) {
          state.draft = d;
          unsavedSeen = null;
          hideComposer();
          return true;
        }
        setStatus(SAVING_TO_DRAFTS, false);
        setSaving(true);
        let timer = 0;
        try {
          const late = new Promise((resolve, reject) => {
            if (limit) timer = setTimeout(() => reject(new Error(SAVE_TOO_SLOW)), limit);
          });
          await Promise.race([B.saveDraft(d), late]);
        } catch (e) {
          setSaving(false);
          unsavedSeen = key;
          setStatus(NOT_SAVED + errorText(e) + CLOSE_AGAIN, true);
          return false;
        } finally {
          clearTimeout(timer);
        }
        setSaving(false);
        toast(SAVED_TO_DRAFTS);
        refresh(true);
      }
      unsavedSeen = null;
      hideComposer();
      state.draft = null;
      return true;
    }

    // Closing the window while a message is being written saves it as Close
    // does, once a send or save that runs has ended. It settles when the
    // composer has closed, and rejects, with the reason in a toast, when it
    // stays open: closing the window again then leaves the message unsaved,
    // as a second Close does.
    async function saveBeforeClose() {
      for (let i = 0; i < closeLimits.turns && (sending || saving); i += 1) await wait(200);
      if (panel.hidden) return;
      if (await closeComposer(closeLimits.save)) return;
      const reason = sending ? TRY_WHEN_GONE : saving ? WAIT_FOR_SAVE : composeStatus.textContent;
      toast(reason);
      throw new Error(reason);
    }

    // A held message with its forwarded attachments left out, because opening
    // adds them again from `forwardFiles`.
    function withoutForwarded(d) {
      const files = (d.files || []).filter((f) => !(d.forwardOf && f.fromMessage === d.forwardOf));
      return Object.assign({}, d, { files });
    }

    function readDraftSaved() {
      return Object.assign(withoutForwarded(state.draft), { unsaved: true });
    }

    async function openDraft(id) {
      let m;
      try {
        m = await B.message(id);
      } catch (e) {
        fail(e);
        return;
      }
      compose({
        account: m.account,
        to: m.to || [],
        cc: m.cc || [],
        bcc: m.bcc || [],
        subject: m.subject,
        text: m.text ? String(m.text).trimEnd() : "",
        html: m.html ? editing.bodyHtml(m) : null,
        draftOf: m.id,
        draftMessageId: m.messageId || null,
        files: (m.files || [])
          .filter((f) => !f.inline)
          .map((f) => ({ name: f.name, type: f.type, size: f.size, fromMessage: m.id, fileId: f.id })),
      });
    }

    function setSaving(on) {
      saving = on;
      panel.classList.toggle("saving", on);
      for (const field of [...recipientFields, subjectField]) field.readOnly = on;
      editor.setAttribute("aria-readonly", on ? "true" : "false");
      if (on) recipients.closeSuggest();
      const locked = [attachButton, linkButton, ...formatButtons, ...el("compose-files").querySelectorAll(".remove")];
      for (const button of locked) button.setAttribute("aria-disabled", on ? "true" : "false");
    }

    function wire() {
      el("compose").addEventListener("click", () => {
        if (state.draft && panel.hidden) compose(readDraftSaved());
        else compose();
      });
      closeButton.addEventListener("click", () => {
        closeComposer();
      });
      panel.addEventListener("keydown", keepTab);

      // The From box is a menu: made read-only it would still open, so during a
      // save it is held still instead, leaving Tab and shortcuts alone.
      fromBox.addEventListener("mousedown", (e) => {
        if (saving) e.preventDefault();
      });
      fromBox.addEventListener("keydown", (e) => {
        if (!saving) return;
        if (e.key === "Tab" || e.keyCode === 9 || e.key === "Escape" || e.ctrlKey || e.metaKey || e.altKey) return;
        e.preventDefault();
      });
    }

    return {
      WAIT_FOR_SAVE,
      NOT_SAVED_WHILE_SENDING,
      get sending() {
        return sending;
      },
      set sending(value) {
        sending = value;
      },
      get saving() {
        return saving;
      },
      get unsavedSeen() {
        return unsavedSeen;
      },
      set unsavedSeen(value) {
        unsavedSeen = value;
      },
      panel,
      composeForm,
      toField,
      ccField,
      recipientFields,
      editor,
      composeStatus,
      closeButton,
      sendButton,
      attachButton,
      linkButton,
      formatButtons,
      filePicker,
      errorText,
      setStatus,
      readDraft,
      peopleOf,
      written,
      draftKey,
      savedAsOpened,
      hideComposer,
      compose,
      saveBeforeClose,
      withoutForwarded,
      openDraft,
      wire,
    };
  })();

  // Message editor and its plain-text copy.
  const editing = (() => {
    const { textHtml, bodyHtml, formatted, editorText, linkAddress } = window.MailEditorText;
    const PRESSED = ["bold", "italic", "underline"];

    function showFormatting() {
      for (const button of composer.formatButtons) {
        const command = button.getAttribute("data-format");
        if (!PRESSED.includes(command)) continue;
        let on = false;
        try {
          on = document.queryCommandState(command);
        } catch (e) {
          on = false;
        }
        button.setAttribute("aria-pressed", on ? "true" : "false");
      }
    }

    let linkRange = null;

    function insertLink(typed) {
      const text = typed.trim();
      if (text === "") return;
      const address = linkAddress(text);
      closeMenu();
      composer.editor.focus();
      const selection = window.getSelection();
      if (linkRange) {
        selection.removeAllRanges();
        selection.addRange(linkRange);
      }
      linkRange = null;
      if (selection.rangeCount === 0 || selection.isCollapsed) {
        const words = text.replace(/^mailto:/i, "");
        document.execCommand("insertHTML", false, '<a href="' + R.escapeHtml(address) + '">' + R.escapeHtml(words) + "</a>");
      } else {
        document.execCommand("createLink", false, address);
      }
    }

    function wire() {
      for (const button of composer.formatButtons) {
        button.addEventListener("mousedown", (e) => e.preventDefault());
        button.addEventListener("click", () => {
          if (composer.saving) {
            toast(composer.WAIT_FOR_SAVE);
            return;
          }
          composer.editor.focus();
          document.execCommand(button.getAttribute("data-format"));
          showFormatting();
        });
      }

      document.addEventListener("selectionchange", () => {
        if (document.activeElement === composer.editor) showFormatting();
      });

      composer.linkButton.addEventListener("mousedown", (e) => {
        e.preventDefault();
        const selection = window.getSelection();
        linkRange = selection.rangeCount > 0 && composer.editor.contains(selection.anchorNode) ? selection.getRangeAt(0).cloneRange() : null;
      });
      composer.linkButton.addEventListener("click", () => {
        if (composer.saving) {
          toast(composer.WAIT_FOR_SAVE);
          return;
        }
        const box = node("input", "link-box");
        box.type = "text";
        box.placeholder = "Web address, then Enter";
        box.setAttribute("aria-label", "Link address");
        box.spellcheck = false;
        box.addEventListener("keydown", (e) => {
          if (e.key === "Escape") {
            // Closed here, so the key does not go on to close the composer too.
            e.preventDefault();
            e.stopPropagation();
            closeMenu();
            composer.editor.focus();
            return;
          }
          if (e.key !== "Enter") return;
          e.preventDefault();
          if (composer.saving) return;
          insertLink(box.value);
        });
        openMenu(composer.linkButton, [{ element: box }]);
      });

      composer.editor.addEventListener("beforeinput", (e) => {
        if (composer.saving) e.preventDefault();
      });
      composer.editor.addEventListener("paste", (e) => {
        if (!e.clipboardData) return;
        e.preventDefault();
        if (composer.saving) return;
        const text = e.clipboardData.getData("text/plain");
        if (text) document.execCommand("insertText", false, text);
      });
      composer.editor.addEventListener("drop", (e) => {
        e.preventDefault();
        const text = e.dataTransfer ? e.dataTransfer.getData("text/plain") : "";
        if (!text || composer.saving) return;
        composer.editor.focus();
        document.execCommand("insertText", false, text);
      });
      composer.editor.addEventListener("keydown", (e) => {
        if (e.key !== "Enter" || !(e.ctrlKey || e.metaKey)) return;
        e.preventDefault();
        composer.composeForm.requestSubmit();
      });
    }

    return { textHtml, bodyHtml, formatted, editorText, wire };
  })();

  // Recipients and address suggestions.
  const recipients = (() => {
    const suggestList = el("suggest");
    const suggest = { field: null, items: [], index: 0, token: 0, timer: 0, off: false };
    const ADDRESS = /^[^@\s]+@[^@\s]+$/;

    function badAddresses() {
      for (const field of composer.recipientFields) {
        const text = field.value.trim();
        if (text === "") continue;
        const people = parseAddresses(field.value);
        const cuts = Q.addressCuts(field.value);
        if (cuts.open) return text;
        const pieces = [-1, ...cuts.at]
          .map((cut, i) => field.value.slice(cut + 1, i < cuts.at.length ? cuts.at[i] : undefined).trim())
          .filter(Boolean);
        if (people.length < pieces.length || people.some((p) => !ADDRESS.test(p.address || ""))) return text;
      }
      return null;
    }

    function suggestToken(input) {
      const value = input.value;
      const end = typeof input.selectionStart === "number" ? input.selectionStart : value.length;
      // One past the last comma or semicolon before the caret that is not
      // inside a quoted name.
      const cuts = Q.addressCuts(value.slice(0, end)).at;
      const start = cuts.length ? cuts[cuts.length - 1] + 1 : 0;
      return { start, end, text: value.slice(start, end).trim() };
    }

    async function runSuggest(input) {
      const typed = suggestToken(input).text;
      if (typed === "" || typed.includes("<") || typed.length > 80) {
        closeSuggest();
        return;
      }
      if (suggest.off) return;
      const token = ++suggest.token;
      let found;
      try {
        found = await B.people(typed, 8);
      } catch (e) {
        if (e && e.unavailable) suggest.off = true;
        // Only the list: a lookup for what was typed since still waits its turn.
        if (token === suggest.token) hideSuggest();
        return;
      }
      if (token !== suggest.token || document.activeElement !== input) return;
      const present = new Set(parseAddresses(input.value).map((p) => String(p.address).toLowerCase()));
      suggest.items = (Array.isArray(found) ? found : [])
        .filter((p) => p && p.address && !present.has(String(p.address).toLowerCase()))
        .slice(0, 6);
      suggest.field = input;
      suggest.index = 0;
      paintSuggest();
    }

    function paintSuggest() {
      suggestList.replaceChildren();
      suggest.items.forEach((p, i) => {
        const row = node("li", "suggest-row");
        row.id = "suggest-" + i;
        row.setAttribute("role", "option");
        row.setAttribute("aria-selected", i === suggest.index ? "true" : "false");
        row.appendChild(avatar(p, "sm"));
        const words = node("span", "suggest-text");
        words.appendChild(node("span", "suggest-name", p.name || p.address));
        if (p.name) words.appendChild(node("span", "suggest-address", p.address));
        row.appendChild(words);
        row.addEventListener("mousedown", (e) => {
          e.preventDefault();
          acceptSuggest(i);
        });
        suggestList.appendChild(row);
      });
      const shown = suggest.field !== null && suggest.items.length > 0;
      suggestList.hidden = !shown;
      if (shown) {
        const row = suggest.field.closest(".compose-row");
        if (row && suggestList.parentNode !== row) row.appendChild(suggestList);
      }
      // The focus stays in the field: the chosen row is named to it, so a
      // screen reader reads each row as the arrows reach it.
      for (const field of composer.recipientFields) {
        const open = shown && field === suggest.field;
        field.setAttribute("aria-expanded", open ? "true" : "false");
        if (open) field.setAttribute("aria-activedescendant", "suggest-" + suggest.index);
        else field.removeAttribute("aria-activedescendant");
      }
    }

    function acceptSuggest(i) {
      const input = suggest.field;
      const person = suggest.items[i];
      if (!input || !person) return;
      const typed = suggestToken(input);
      const before = input.value.slice(0, typed.start).trimEnd();
      const after = input.value.slice(typed.end).replace(/^\s*[,;]?\s*/, "");
      const head = (before ? before + " " : "") + addressLine([person]) + ", ";
      input.value = head + after;
      input.setSelectionRange(head.length, head.length);
      closeSuggest();
      input.focus();
    }

    function closeSuggest() {
      clearTimeout(suggest.timer);
      hideSuggest();
    }

    function hideSuggest() {
      suggest.token += 1;
      suggest.items = [];
      suggest.field = null;
      suggestList.hidden = true;
      suggestList.replaceChildren();
      for (const field of composer.recipientFields) {
        field.setAttribute("aria-expanded", "false");
        field.removeAttribute("aria-activedescendant");
      }
    }

    function wire() {
      for (const field of composer.recipientFields) {
        field.setAttribute("role", "combobox");
        field.setAttribute("aria-autocomplete", "list");
        field.setAttribute("aria-controls", "suggest");
        field.setAttribute("aria-expanded", "false");
        field.addEventListener("input", () => {
          clearTimeout(suggest.timer);
          suggest.timer = setTimeout(() => runSuggest(field), 80);
        });
        field.addEventListener("blur", () => {
          if (suggest.field === field) closeSuggest();
        });
        field.addEventListener("keydown", (e) => {
          if (suggest.field !== field || suggest.items.length === 0 || suggestList.hidden) return;
          const count = suggest.items.length;
          if (e.key === "ArrowDown" || e.key === "ArrowUp") {
            e.preventDefault();
            suggest.index = (suggest.index + (e.key === "ArrowDown" ? 1 : count - 1)) % count;
            paintSuggest();
          } else if (e.key === "Enter" || e.key === "Tab" || e.keyCode === 9) {
            e.preventDefault();
            acceptSuggest(suggest.index);
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            closeSuggest();
          }
        });
      }

      el("compose-cc-toggle").addEventListener("click", () => {
        for (const row of composer.panel.querySelectorAll("[data-cc]")) row.hidden = false;
        composer.ccField.focus();
      });
    }

    return { badAddresses, suggestToken, closeSuggest, wire };
  })();

  // Attachments of the message being written.
  const attachments = (() => {
    const MAX_FILE = 25 * 1024 * 1024;
    const SAVING_NOT_ATTACHED = "The message is being saved to Drafts, so the file was not attached. Attach it again when it has been saved.";

    function renderComposeFiles() {
      const list = el("compose-files");
      const files = state.draft && Array.isArray(state.draft.files) ? state.draft.files : [];
      list.replaceChildren();
      for (const file of files) {
        const item = node("li");
        const fileChip = node("div", "file-chip");
        fileChip.appendChild(I.node("paperclip"));
        const words = node("span");
        words.append(node("strong", null, file.name), node("small", null, sizeText(file.size)));
        fileChip.appendChild(words);
        const remove = node("button", "icon-button small remove");
        remove.type = "button";
        remove.setAttribute("aria-label", "Remove " + file.name);
        remove.setAttribute("aria-disabled", composer.saving ? "true" : "false");
        remove.appendChild(I.node("close"));
        remove.addEventListener("click", () => {
          if (composer.saving) {
            toast(composer.WAIT_FOR_SAVE);
            return;
          }
          if (state.draft && Array.isArray(state.draft.files)) {
            const at = state.draft.files.indexOf(file);
            if (at >= 0) state.draft.files.splice(at, 1);
          }
          renderComposeFiles();
        });
        fileChip.appendChild(remove);
        item.appendChild(fileChip);
        list.appendChild(item);
      }
      list.hidden = files.length === 0;
    }

    function readBase64(file) {
      return new Promise((resolve, reject) => {
        const reader = new FileReader();
        reader.onload = () => {
          const url = String(reader.result || "");
          const comma = url.indexOf(",");
          resolve(comma < 0 ? "" : url.slice(comma + 1));
        };
        reader.onerror = () => reject(reader.error);
        reader.readAsDataURL(file);
      });
    }

    async function attachPicked() {
      const chosen = [...(composer.filePicker.files || [])];
      composer.filePicker.value = "";
      if (!state.draft) return;
      const target = state.draft;
      if (composer.saving) {
        if (chosen.length > 0) toast(SAVING_NOT_ATTACHED);
        return;
      }
      for (const file of chosen) {
        if (file.size > MAX_FILE) {
          toast(file.name + " is over 25 MB, which most mail servers refuse.");
          continue;
        }
        let data;
        try {
          data = await readBase64(file);
        } catch (e) {
          toast("Could not read " + file.name);
          continue;
        }
        if (composer.saving || state.draft !== target) {
          toast(file.name + " was not attached, because the message was saved or replaced while it was read. Attach it again.");
          continue;
        }
        if (!Array.isArray(target.files)) target.files = [];
        target.files.push({ name: file.name, type: file.type || "application/octet-stream", size: file.size, data });
      }
      renderComposeFiles();
    }

    function wire() {
      composer.attachButton.addEventListener("click", () => {
        if (composer.saving) {
          toast(composer.WAIT_FOR_SAVE);
          return;
        }
        composer.filePicker.click();
      });
      composer.filePicker.addEventListener("change", () => {
        attachPicked();
      });
    }

    return { renderComposeFiles, wire };
  })();

  // Sending.
  const send = (() => {
    const COPY_NOTE = "This account has no Sent folder, so a copy of what you send is not kept.";

    function needsCopyChoice(accountId) {
      const account = accountOf(accountId);
      if (!account || account.backend === "thunderbird") return false;
      const entry = state.folders.find((f) => f.account === accountId);
      const folders = entry && Array.isArray(entry.folders) ? entry.folders : [];
      if (folders.length === 0 || folders.some((f) => f.role === "sent")) return false;
      return !Object.prototype.hasOwnProperty.call(state.settings || {}, "copySent:" + accountId);
    }

    async function chooseCopies(d, value) {
      const key = "copySent:" + d.account;
      try {
        await B.setSetting(key, value);
      } catch (e) {
        fail(e);
        return;
      }
      state.settings[key] = value;
      sendDraft(d);
    }

    function askAboutCopies(d) {
      composer.composeStatus.textContent = "";
      openMenu(composer.sendButton, [
        { note: COPY_NOTE },
        { label: "Keep a copy: make a Sent folder", icon: "sent", run: () => chooseCopies(d, "keep") },
        { label: "Send without keeping a copy", icon: "send", run: () => chooseCopies(d, "no") },
      ]);
    }

    async function sendDraft(d) {
      if (composer.sending) return;
      if (composer.saving) {
        composer.setStatus("The message is being saved to Drafts, so it cannot be sent yet.", true);
        return;
      }
      composer.sending = true;
      const going = state.draft;
      composer.closeButton.title = composer.NOT_SAVED_WHILE_SENDING;
      composer.sendButton.disabled = true;
      composer.setStatus("Sending…", false);
      try {
        await B.send(d);
        if (state.draft === going) {
          composer.hideComposer();
          state.draft = null;
        }
        toast("Sent");
        refresh(true);
      } catch (e) {
        composer.setStatus(composer.errorText(e), true);
      } finally {
        composer.sending = false;
        composer.closeButton.removeAttribute("title");
        composer.sendButton.disabled = false;
      }
    }

    function wire() {
      composer.composeForm.addEventListener("submit", (e) => {
        e.preventDefault();
        const d = composer.readDraft();
        const bad = recipients.badAddresses();
        if (bad !== null) {
          composer.setStatus("Check the addresses: “" + bad + "”.", true);
          return;
        }
        if (composer.peopleOf(d).length === 0) {
          composer.setStatus("Add at least one recipient.", true);
          composer.toField.focus();
          return;
        }
        if (needsCopyChoice(d.account)) {
          askAboutCopies(d);
          return;
        }
        sendDraft(d);
      });
    }

    return { needsCopyChoice, wire };
  })();

  // Replies, forwards and the quick reply.
  const replies = (() => {
    const quickForm = el("quick-reply");
    const quickText = el("quick-reply-text");
    const quickSend = el("quick-send");
    let quickSending = false;

    const prefixed = Rules.prefixed;

    function quotedHtml(m) {
      return (
        "<div>" + R.escapeHtml(Rules.quoteLine(m, Date.now())) + "</div>" +
        '<blockquote type="cite">' + editing.bodyHtml(m) + "</blockquote>"
      );
    }

    const quoted = (m) => Rules.quoted(m, Date.now());

    function forwardHeader(m) {
      return "<p>" + Rules.forwardLines(m, Date.now()).map((l) => R.escapeHtml(l)).join("<br>") + "</p>";
    }

    function replyDraft(kind, m, body) {
      const account = accountOf(m.account) ? m.account : state.accounts.length > 0 ? state.accounts[0].id : null;
      const opening = (body ? editing.textHtml(body) : "<div><br></div>") + "<div><br></div>";
      const d = { account, messageId: m.messageId, references: m.references };
      if (kind === "forward") {
        return Object.assign(d, {
          inReplyTo: null,
          forwardOf: m.id,
          to: [],
          cc: [],
          subject: prefixed("Fwd", m.subject),
          html: opening + forwardHeader(m) + editing.bodyHtml(m),
          forwardFiles: (m.files || []).filter((f) => !f.inline),
        });
      }
      const { to, cc } = Rules.replyPeople(kind, m, myAddresses());
      return Object.assign(d, {
        inReplyTo: m.id,
        to,
        cc,
        subject: prefixed("Re", m.subject),
        text: (body || "") + quoted(m),
        html: opening + quotedHtml(m),
      });
    }

    function reply(kind) {
      if (!state.message) return;
      composer.compose(replyDraft(kind, state.message, ""));
    }

    function fitReply() {
      quickText.style.height = "auto";
      quickText.style.height = Math.min(quickText.scrollHeight, 180) + "px";
      quickForm.classList.toggle("ready", quickText.value.trim() !== "");
    }

    async function sendQuickReply() {
      const text = quickText.value.trim();
      const m = state.message;
      // Ctrl+Enter still submits while the button is disabled.
      if (!text || !m || quickSending) return;
      const d = replyDraft("reply", m, text);
      quickSending = true;
      quickSend.disabled = true;
      try {
        await B.send(d);
        quickText.value = "";
        fitReply();
        acting.patchLocal([m.id], { answered: true });
        list.renderList(true);
        const first = d.to[0];
        toast("Reply sent to " + ((first && (first.name || first.address)) || "the sender"));
      } catch (e) {
        fail(e);
      } finally {
        quickSending = false;
        quickSend.disabled = false;
      }
    }

    function insertEmoji(character) {
      const value = quickText.value;
      const start = typeof quickText.selectionStart === "number" ? quickText.selectionStart : value.length;
      const end = typeof quickText.selectionEnd === "number" ? quickText.selectionEnd : start;
      quickText.focus();
      quickText.setRangeText(character, start, end, "end");
      fitReply();
    }

    function wire() {
      quickText.addEventListener("input", fitReply);
      quickText.addEventListener("keydown", (e) => {
        if (e.key !== "Enter" || !(e.ctrlKey || e.metaKey)) return;
        e.preventDefault();
        quickForm.requestSubmit();
      });
      quickForm.addEventListener("submit", (e) => {
        e.preventDefault();
        sendQuickReply();
      });
      el("quick-emoji").addEventListener("click", (e) => {
        openMenu(
          e.currentTarget,
          EMOJI.map((character) => ({ label: character, run: () => insertEmoji(character) })),
          "emoji",
        );
      });
      el("quick-attach").addEventListener("click", () => {
        const m = state.message;
        if (!m) return;
        if (!composer.compose(replyDraft("reply", m, quickText.value))) return;
        quickText.value = "";
        fitReply();
        composer.filePicker.click();
      });
    }

    return { prefixed, quotedHtml, quoted, replyDraft, reply, fitReply, wire };
  })();

  // Discarding a message and bringing it back.
  const discarding = (() => {
    const DRAFT_DISCARDED = "Draft discarded";

    async function discard() {
      if (composer.sending) {
        toast("The message is being sent. Discard is off until it has gone.");
        return;
      }
      if (composer.saving) return;
      const kept = composer.readDraft();
      const edited = !composer.savedAsOpened(kept);
      composer.hideComposer();
      state.draft = null;
      composer.unsavedSeen = null;
      if (kept.draftOf) {
        try {
          await B.move([kept.draftOf], { role: "trash" });
          refresh(true);
        } catch (e) {
          fail(e);
        }
      }
      toast(DRAFT_DISCARDED, { label: "Undo", run: () => undoDiscard(kept, edited) });
    }

    // Once the server has moved a draft back, its Trash row is gone and its
    // Drafts row comes only with the fetch of Drafts that the worker then
    // announces; the listing between the two has it nowhere.
    const DRAFT_BACK_WAIT = 15000;
    const DRAFT_BACK_LOOKS = 10;

    async function draftBack(messageId) {
      const until = Date.now() + DRAFT_BACK_WAIT;
      for (let look = 1; ; look += 1) {
        const seen = load.changes;
        const drafts = await B.list({ role: "drafts", accounts: null });
        const found = (drafts || []).find((s) => s && s.messageId === messageId);
        if (found) return found;
        const left = until - Date.now();
        if (left <= 0 || look >= DRAFT_BACK_LOOKS) return null;
        await nextChange(seen, left);
      }
    }

    // A saved draft comes back to Drafts first: its attachments live on that
    // message, and in the Trash it has another id.
    async function undoDiscard(kept, edited) {
      if (!kept.draftOf) {
        composer.compose(composer.withoutForwarded(kept));
        return;
      }
      const old = kept.draftOf;
      const own = (kept.files || []).filter((f) => f.fromMessage === old);
      try {
        if (!kept.draftMessageId) throw new Error("The draft is still in the Trash.");
        await B.move([old], { role: "drafts" });
        const found = await draftBack(kept.draftMessageId);
        if (!found) throw new Error("It may be in Drafts again.");
        refresh(true);
        const files = (kept.files || []).map((f) => (f.fromMessage === old ? Object.assign({}, f, { fromMessage: found.id }) : f));
        composer.compose(composer.withoutForwarded(Object.assign({}, kept, { draftOf: found.id, unsaved: edited, files })));
      } catch (e) {
        const reason = composer.errorText(e);
        const lost = own.map((f) => f.name);
        const files = (kept.files || []).filter((f) => f.fromMessage !== old);
        if (!composer.compose(composer.withoutForwarded(Object.assign({}, kept, { draftOf: null, files })))) return;
        if (lost.length > 0) {
          toast("The draft could not be brought back, so " + lost.join(", ") + (lost.length > 1 ? " are" : " is") + " not attached. " + reason);
        } else {
          toast("The draft could not be brought back. " + reason);
        }
      }
    }

    function wire() {
      el("compose-discard").addEventListener("click", () => {
        discard();
      });
    }

    return { wire };
  })();

  // Rail: agenda and invitations.
  const rail = (() => {
    const COMING_DAYS = 7;
    const COMING_MAX = 6;
    const STATUS_WORDS = { accepted: "Accepted", tentative: "Maybe", declined: "Declined" };
    const ANSWER_STATUS = { accept: "accepted", tentative: "tentative", decline: "declined" };
    const inviteDayFmt = format({ weekday: "long", day: "numeric", month: "long" });
    const NO_CALENDAR = "No calendar connected yet.";
    const NOTHING_TODAY = "Nothing on the calendar today.";
    const NO_MESSAGE_FOR_TASK = "Choose a message to add to your tasks first.";
    const NO_WRITING_HELP = "Writing help is not available yet.";
    const ANSWER_IN_THUNDERBIRD = "Answer this invitation in Thunderbird.";
    const NO_ONE_TO_ANSWER = "This invitation does not say who sent it, so there is no one to answer.";

    // Midnights counted in calendar days, not in 24-hour steps, so the day of
    // a clock change keeps its own entries.
    function midnightAfter(today, days) {
      const d = new Date(today);
      return new Date(d.getFullYear(), d.getMonth(), d.getDate() + days).getTime();
    }

    // An entry without an end lasts a millisecond.
    const endOf = (e) => Math.max(e.end || e.start, e.start + 1);

    function eventTime(e) {
      if (e.allDay) return "All day";
      if (e.end > e.start) return timeFmt.format(e.start) + " \u2013 " + timeFmt.format(e.end);
      return timeFmt.format(e.start);
    }

    function agendaItem(e, timeText) {
      const item = node("li");
      item.style.setProperty("--bar", e.color || "var(--pw-mail-accent)");
      const opener = node(e.message ? "button" : "div", "agenda-open");
      if (e.message) {
        opener.type = "button";
        opener.title = "Open the invitation";
        opener.addEventListener("click", () => openInvitation(e.message));
      }
      opener.appendChild(node("time", null, timeText));
      opener.appendChild(node("span", "agenda-title", e.title || "(no title)"));
      if (e.location) opener.appendChild(node("span", "agenda-place", e.location));
      item.appendChild(opener);
      return item;
    }

    function renderRail() {
      const now = Date.now();
      const today = dayStart(now);
      const tomorrow = midnightAfter(today, 1);
      el("today-date").textContent = railFmt.format(now);
      const entries = state.agenda.filter((e) => e && Number.isFinite(e.start)).sort((a, b) => a.start - b.start);

      const list = el("agenda");
      list.replaceChildren();
      for (const e of entries) {
        if (e.start >= tomorrow || endOf(e) <= today) continue;
        const item = agendaItem(e, eventTime(e));
        if (!e.allDay && (e.end || e.start) < now) item.classList.add("past");
        list.appendChild(item);
      }
      const none = list.children.length === 0;
      list.hidden = none;
      el("agenda-empty").hidden = !none;
      el("agenda-empty").textContent = none ? (state.agenda.length > 0 ? NOTHING_TODAY : NO_CALENDAR) : "";

      const dayAfter = midnightAfter(today, 2);
      const horizon = midnightAfter(today, COMING_DAYS + 1);
      const next = el("agenda-next");
      next.replaceChildren();
      for (const e of entries.filter((x) => x.start >= tomorrow && x.start < horizon).slice(0, COMING_MAX)) {
        const day = e.start < dayAfter ? "Tomorrow" : railFmt.format(e.start);
        next.appendChild(agendaItem(e, day + (e.allDay ? ", all day" : ", " + timeFmt.format(e.start))));
      }
      next.hidden = next.children.length === 0;
      el("agenda-next-head").hidden = next.hidden;
    }

    // A message the list does not show is loaded past it, unread, and the
    // reader keeps the previous message until the new one arrives.
    function openInvitation(id) {
      if (state.shown.some((m) => m.id === id)) {
        list.select(id, true);
        return;
      }
      state.selected = id;
      list.markRow(id);
      list.renderStep();
      reader.loadMessage(id);
    }

    const methodOf = (invite) => String(invite.method || "").toUpperCase();
    const firstInvite = (m) => ((m && m.invites) || []).find((i) => i && methodOf(i) !== "REPLY") || null;
    const organiserWord = (invite) => (invite.organizer && (invite.organizer.name || invite.organizer.address)) || "";

    function inviteWhen(invite) {
      const day = (t) => inviteDayFmt.format(t);
      const time = (t) => timeFmt.format(t);
      const { start, end } = invite;
      let text;
      if (invite.allDay) {
        const last = end > start ? end - 1 : start;
        text = dayStart(last) > dayStart(start) ? day(start) + " to " + day(last) : day(start) + ", all day";
      } else if (end > start && dayStart(end) > dayStart(start)) {
        text = day(start) + ", " + time(start) + " to " + day(end) + ", " + time(end);
      } else {
        text = day(start) + ", " + time(start) + (end > start ? " to " + time(end) : "");
      }
      return invite.repeats ? text + ", " + invite.repeats : text;
    }

    function inviteWho(invite) {
      const words = (invite.attendees || []).map((a) => (a && (a.name || a.address)) || "").filter(Boolean);
      const parts = [];
      const from = organiserWord(invite);
      if (from) parts.push("From " + from);
      if (words.length > 4) parts.push("with " + words.slice(0, 3).join(", ") + " and " + (words.length - 3) + " more");
      else if (words.length > 0) parts.push("with " + words.join(", "));
      return parts.join(", ");
    }

    // Another message's timed entry overlapping this one; a second copy of the
    // same invitation (same title and start) is the same event, not a clash.
    function clashOf(m, invite) {
      if (invite.allDay) return null;
      return (
        state.agenda.find(
          (e) =>
            e &&
            e.message !== m.id &&
            !(e.title === invite.title && e.start === invite.start) &&
            !e.allDay &&
            e.start < invite.end &&
            e.end > invite.start,
        ) || null
      );
    }

    const answerButtons = () => [...document.querySelectorAll("#invite-actions button")];

    // Statuses come from the mail: only the table's own keys are words.
    const statusWord = (status) => (Object.hasOwn(STATUS_WORDS, status) ? STATUS_WORDS[status] : "");

    function showStatus(status) {
      const word = statusWord(status);
      el("invite-state").textContent = word ? "You: " + word.toLowerCase() : "";
      el("invite-state").hidden = !word;
      for (const b of answerButtons()) b.setAttribute("aria-pressed", status && ANSWER_STATUS[b.dataset.answer] === status ? "true" : "false");
    }

    function showInvite(m) {
      const card = el("invite-card");
      const invite = firstInvite(m);
      card.hidden = !invite;
      if (!invite) return;
      const method = methodOf(invite);
      const cancelled = invite.cancelled === true || method === "CANCEL";
      card.classList.toggle("cancelled", cancelled);
      el("invite-kind").textContent = cancelled ? "Cancelled" : "Invitation";
      el("invite-title").textContent = invite.title || "(no title)";
      el("invite-title").classList.toggle("struck", cancelled);
      el("invite-when").textContent = inviteWhen(invite);
      el("invite-where").textContent = invite.location || "";
      el("invite-where").hidden = !invite.location;
      const who = inviteWho(invite);
      el("invite-who").textContent = who;
      el("invite-who").hidden = who === "";

      const clash = cancelled ? null : clashOf(m, invite);
      el("invite-clash").textContent = clash ? "This overlaps " + (clash.title || "(no title)") + " at " + timeFmt.format(clash.start) + "." : "";
      el("invite-clash").hidden = !clash;

      const addresses = new Set(myAddresses().map((a) => String(a).toLowerCase()));
      const mine = (invite.attendees || []).find((a) => a && a.address && addresses.has(String(a.address).toLowerCase()));
      const status = mine ? String(mine.status || "").toLowerCase() : "";
      const account = accountOf(m.account);
      const backend = account ? account.backend : null;
      const organiser = Boolean(invite.organizer && invite.organizer.address);
      const request = !cancelled && method === "REQUEST";
      el("invite-actions").hidden = !(request && backend === "imap" && organiser);
      for (const b of answerButtons()) b.disabled = false;
      showStatus(status);
      if (cancelled) el("invite-state").hidden = true;

      const note = el("invite-note");
      note.hidden = true;
      note.textContent = "";
      if (request && backend === "thunderbird") note.textContent = ANSWER_IN_THUNDERBIRD;
      else if (request && backend === "imap" && !organiser) note.textContent = NO_ONE_TO_ANSWER;
      note.hidden = note.textContent === "";
    }

    // The reader may have moved on while the answer was on its way: the card
    // then belongs to another message, so the outcome goes to a toast only.
    async function answerInvite(answer) {
      const m = state.message;
      if (!m) return;
      const invite = firstInvite(m);
      const still = () => state.message !== null && state.message.id === m.id;
      const note = el("invite-note");
      for (const b of answerButtons()) b.disabled = true;
      note.hidden = true;
      try {
        const reply = await B.respondToInvite(m.id, answer);
        const status = String((reply && reply.status) || ANSWER_STATUS[answer]).toLowerCase();
        if (still()) {
          showStatus(status);
          if (!statusWord(status)) {
            el("invite-state").textContent = "You: " + status;
            el("invite-state").hidden = false;
          }
        }
        toast("Sent your answer to " + ((invite && organiserWord(invite)) || "the organiser") + ".");
      } catch (e) {
        if (still()) {
          note.textContent = composer.errorText(e);
          note.hidden = false;
        } else {
          fail(e);
        }
      } finally {
        for (const b of answerButtons()) b.disabled = false;
      }
    }

    const quick = (name, run) => document.querySelector('[data-quick="' + name + '"]').addEventListener("click", run);

    function wire() {
      for (const b of answerButtons()) b.addEventListener("click", () => answerInvite(b.dataset.answer));
      quick("summarize", () => keyPoints.summarizeOpen());
      quick("findTime", (e) => findTime.findTimeMenu(e.currentTarget));
      quick("addTask", () => {
        if (state.message) suite.openTask(state.message);
        else toast(NO_MESSAGE_FOR_TASK);
      });
      quick("snooze", (e) => acting.snoozeMenu(e.currentTarget));
      unavailable(el("sparkle"), NO_WRITING_HELP);
    }

    return { renderRail, showInvite, wire };
  })();

  // Key points.
  const keyPoints = (() => {
    const SUMMARY_NO_MESSAGE = "Choose a message to summarize first.";
    const SUMMARY_SHORT = "This message is short enough to read as it is.";
    const SUMMARY_NOTE = "Sentences picked from the message, in the order they were written. Nothing leaves this computer.";

    // Elements that end a line of their own when a page is drawn; a
    // paragraph, a heading or a quote is set apart by a blank line.
    const TEXT_BLOCKS = new Set([
      "ADDRESS", "ARTICLE", "ASIDE", "CAPTION", "CENTER", "DD", "DETAILS", "DIV", "DL", "DT", "FIELDSET", "FIGCAPTION",
      "FIGURE", "FOOTER", "FORM", "HEADER", "HR", "LI", "MAIN", "NAV", "OL", "PRE", "SECTION", "SUMMARY", "TABLE", "TR", "UL",
    ]);
    const TEXT_PARAGRAPHS = new Set(["P", "H1", "H2", "H3", "H4", "H5", "H6", "BLOCKQUOTE"]);
    const TEXT_UNSEEN = new Set(["SCRIPT", "STYLE", "HEAD", "TEMPLATE", "TITLE"]);

    // The text of a parsed body as a drawn page reads, without drawing it:
    // white space collapsed, a line break at every block's edges and at
    // every br, a tab between table cells. A document that is never shown
    // has no layout, so its innerText runs every block together.
    function blockText(body) {
      const out = [];
      let breaks = 0; // line breaks owed before the next text
      const owe = (n) => {
        if (out.length) breaks = Math.max(breaks, n);
      };
      const put = (text) => {
        if (breaks) {
          while (out.length && out[out.length - 1] === " ") out.pop();
          out.push("\n".repeat(breaks));
          breaks = 0;
        }
        out.push(text);
      };
      const walk = (n, pre) => {
        for (let c = n.firstChild; c; c = c.nextSibling) {
          if (c.nodeType === 3) {
            const text = pre ? c.data.replace(/\r\n?/g, "\n") : c.data.replace(/[ \t\n\r\f]+/g, " ");
            for (const piece of pre ? [text] : text.split(/( )/)) {
              if (piece === "") continue;
              const last = out.length ? out[out.length - 1] : "\n";
              if (!pre && piece === " " && (breaks || last === " " || last.endsWith("\n"))) continue;
              put(piece);
            }
          } else if (c.nodeType === 1) {
            const tag = c.tagName.toUpperCase();
            if (TEXT_UNSEEN.has(tag)) continue;
            if (tag === "BR") {
              if (out.length && out[out.length - 1] === " ") out.pop();
              put("\n");
              continue;
            }
            if ((tag === "TD" || tag === "TH") && c.previousElementSibling) put("\t");
            const edge = TEXT_PARAGRAPHS.has(tag) ? 2 : TEXT_BLOCKS.has(tag) ? 1 : 0;
            if (edge) owe(edge);
            walk(c, pre || tag === "PRE");
            if (edge) owe(edge);
          }
        }
      };
      walk(body, false);
      return out.join("").trim();
    }

    // The plain text of a message; HTML is read in an inert document that is
    // never shown, without its scripts, styles and head.
    function messageText(m) {
      if (!m) return "";
      if (m.text) return String(m.text);
      if (!m.html) return "";
      const doc = new DOMParser().parseFromString(String(m.html), "text/html");
      for (const e of doc.querySelectorAll("script, style, head")) e.remove();
      if (!doc.body) return "";
      return blockText(doc.body);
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

    function wire() {
      el("summary-close").addEventListener("click", hideSummary);
    }

    return { messageText, summarizeOpen, hideSummary, wire };
  })();

  // Find a time.
  const findTime = (() => {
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
            run: () => composer.compose(replies.replyDraft("reply", message, slotReplyText(slot.start, minutes))),
          });
        }
      }
      items.push("-");
      items.push({ note: state.agenda.length > 0 ? FREE_AS_KNOWN : NO_EVENTS_KNOWN });
      openMenu(anchor, items);
    }

    return { slotReplyText, findTimeMenu };
  })();

  // Accounts: adding and editing.
  const accounts = (() => {
    const SIGN_IN = { microsoft: "Microsoft", google: "Google" };
    const UNIVERSITY_NOTE =
      "University accounts usually sign in with Microsoft or Google. If the university has not approved Mail, connect through Thunderbird, which it may have approved.";
    const PROVIDERS = [
      {
        name: "Google",
        match: (d) => d === "gmail.com" || d === "googlemail.com",
        imap: "imap.gmail.com",
        smtp: "smtp.gmail.com",
        smtpPort: 465,
        note: "Sign in with Google, or use an app password made at https://myaccount.google.com/apppasswords once 2-Step Verification is on.",
        signIn: "google",
      },
      {
        name: "Microsoft",
        match: (d) => /^(?:outlook|hotmail|live|msn)\.(?:com|[a-z]{2}|co\.uk)$/.test(d),
        imap: "outlook.office365.com",
        smtp: "smtp-mail.outlook.com",
        smtpPort: 587,
        note: "Outlook.com no longer accepts passwords from mail apps, so it signs in with Microsoft.",
        signIn: "microsoft",
      },
      {
        name: "iCloud",
        match: (d) => d === "icloud.com" || d === "me.com" || d === "mac.com",
        imap: "imap.mail.me.com",
        smtp: "smtp.mail.me.com",
        smtpPort: 587,
        note: "iCloud needs an app-specific password, made at https://account.apple.com.",
        signIn: null,
      },
      {
        name: "Fastmail",
        match: (d) => d === "fastmail.com" || d === "fastmail.fm" || d === "messagingengine.com",
        imap: "imap.fastmail.com",
        smtp: "smtp.fastmail.com",
        smtpPort: 465,
        note: "Fastmail needs an app password, made under Settings, Privacy & Security.",
        signIn: null,
      },
      {
        name: "Yahoo",
        match: (d) => d === "yahoo.com" || d === "ymail.com",
        imap: "imap.mail.yahoo.com",
        smtp: "smtp.mail.yahoo.com",
        smtpPort: 465,
        note: "Yahoo needs an app password, made under Account security.",
        signIn: null,
      },
      {
        name: "universities",
        match: (d) => /\.edu$|\.ac\.[a-z]{2}$|\.be$/.test(d),
        imap: null,
        smtp: null,
        smtpPort: null,
        note: UNIVERSITY_NOTE,
        signIn: null,
      },
    ];
    // A refusal of these words is mended under Servers.
    const SERVER_TROUBLE = /could not reach|server name|stopped answering|port \d/i;
    const LABEL_PLACEHOLDERS = ["Personal", "Work", "Research"];
    // A swatch is named in words, not by its code: the eight colours by
    // their own, any other by the word of the nearest of these.
    const COLOUR_WORDS = [
      ...["blue", "violet", "green", "orange", "pink", "teal", "slate", "rust"].map((word, i) => [COLOURS[i], word]),
      ["#d62828", "red"],
      ["#e9c46a", "yellow"],
      ["#8fce00", "lime"],
      ["#7b4a22", "brown"],
      ["#1d2d5c", "navy"],
      ["#8e8e8e", "grey"],
      ["#1a1a1a", "black"],
      ["#f4f4f4", "white"],
    ];

    let pickedColour = COLOURS[0];
    let editing = null;
    let editColour = null;

    function providerFor(address) {
      const parts = String(address || "").split("@");
      const domain = parts.length > 1 ? parts[1].toLowerCase() : "";
      const provider = domain ? PROVIDERS.find((p) => p.match(domain)) || null : null;
      return { domain, provider };
    }

    function chosenBackend() {
      const checked = el("account-form").querySelector('input[name="backend"]:checked');
      return checked ? checked.value : "imap";
    }

    function syncBackendFields() {
      const choice = chosenBackend();
      const name = Object.prototype.hasOwnProperty.call(SIGN_IN, choice) ? SIGN_IN[choice] : null;
      el("imap-fields").hidden = choice !== "imap";
      el("thunderbird-note").hidden = choice !== "thunderbird";
      const oauth = el("oauth-note");
      oauth.hidden = !name;
      oauth.textContent = name
        ? "Mail opens your browser to sign in with " + name + ". Your password stays with " + name + "; Mail keeps only the permission to read and send this account's mail."
        : "";
      el("account-save").textContent = choice === "thunderbird" ? "Connect through Thunderbird" : name ? "Sign in with " + name : "Add account";
    }

    const rgbOf = (hex) => {
      const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(String(hex).trim());
      if (!m) return null;
      const digits = m[1].length === 3 ? [...m[1]].map((d) => d + d).join("") : m[1];
      return [0, 2, 4].map((i) => parseInt(digits.slice(i, i + 2), 16));
    };

    // The nearest by the weighted distance that follows the eye better than
    // plain RGB; a colour that is no hex code is its own word.
    function colourWord(colour) {
      const rgb = rgbOf(colour);
      if (!rgb) return String(colour);
      let best = null;
      let bestDistance = Infinity;
      for (const [hex, word] of COLOUR_WORDS) {
        const [r, g, b] = rgbOf(hex);
        const mean = (rgb[0] + r) / 2;
        const dr = rgb[0] - r;
        const dg = rgb[1] - g;
        const db = rgb[2] - b;
        const distance = (2 + mean / 256) * dr * dr + 4 * dg * dg + (2 + (255 - mean) / 256) * db * db;
        if (distance < bestDistance) {
          best = word;
          bestDistance = distance;
        }
      }
      return best;
    }

    function paintSwatches(box, colours, picked, pick) {
      box.replaceChildren();
      for (const colour of colours) {
        const button = node("button");
        button.type = "button";
        button.style.setProperty("--dot", colour);
        button.setAttribute("aria-label", "Colour " + colourWord(colour));
        button.setAttribute("aria-pressed", colour === picked ? "true" : "false");
        button.addEventListener("click", () => {
          for (const other of box.children) other.setAttribute("aria-pressed", other === button ? "true" : "false");
          pick(colour);
        });
        box.appendChild(button);
      }
    }

    function showDialog(dialog) {
      if (!dialog.open) dialog.showModal();
    }

    function openAccountDialog() {
      el("account-form").reset();
      el("account-error").hidden = true;
      el("server-details").open = false;
      el("provider-note").hidden = true;
      el("thunderbird-setup-note").textContent = "";
      const used = new Set(state.accounts.map((a) => String(a.color || "").toLowerCase()));
      pickedColour = COLOURS.find((c) => !used.has(c)) || COLOURS[0];
      paintSwatches(el("acct-colours"), COLOURS, pickedColour, (c) => {
        pickedColour = c;
      });
      el("acct-label").placeholder = LABEL_PLACEHOLDERS[state.accounts.length] || "Other";
      syncBackendFields();
      showDialog(el("account-dialog"));
      el("acct-email").focus();
    }

    function followAddress() {
      const address = el("acct-email").value.trim();
      const { domain, provider } = providerFor(address);
      el("acct-user").value = address;
      el("acct-imap-host").value = provider && provider.imap ? provider.imap : domain ? "imap." + domain : "";
      el("acct-smtp-host").value = provider && provider.smtp ? provider.smtp : domain ? "smtp." + domain : "";
      el("acct-smtp-port").value = String(provider && provider.smtpPort ? provider.smtpPort : 465);
      const note = el("provider-note");
      note.hidden = !(provider && provider.note);
      note.textContent = provider && provider.note ? provider.note : "";
      const wanted = (provider && provider.signIn) || "imap";
      const radio = el("account-form").querySelector('input[name="backend"][value="' + wanted + '"]');
      if (radio) radio.checked = true;
      syncBackendFields();
    }

    function portFor(choiceId, portId, ports) {
      el(choiceId).addEventListener("change", () => {
        const port = el(portId);
        const value = el(choiceId).value;
        if (value === "tls" && port.value === String(ports.starttls)) port.value = String(ports.tls);
        else if (value === "starttls" && port.value === String(ports.tls)) port.value = String(ports.starttls);
      });
    }

    function portOf(id, fallback) {
      const n = Number(el(id).value);
      return el(id).value.trim() === "" || !n ? fallback : n;
    }

    function accountRecord() {
      const choice = chosenBackend();
      const browser = Object.prototype.hasOwnProperty.call(SIGN_IN, choice);
      const email = el("acct-email").value.trim();
      return {
        email,
        name: el("acct-name").value.trim(),
        label: el("acct-label").value.trim() || el("acct-label").placeholder,
        color: pickedColour,
        backend: choice === "thunderbird" ? "thunderbird" : "imap",
        auth: browser ? "oauth" : "",
        provider: browser ? choice : null,
        imap: { host: el("acct-imap-host").value.trim(), port: portOf("acct-imap-port", 993), security: el("acct-imap-security").value },
        smtp: { host: el("acct-smtp-host").value.trim(), port: portOf("acct-smtp-port", 465), security: el("acct-smtp-security").value },
        user: el("acct-user").value.trim() || email,
        password: el("acct-password").value,
      };
    }

    async function addAccount() {
      const save = el("account-save");
      if (save.disabled) return;
      const config = accountRecord();
      const choice = chosenBackend();
      const error = el("account-error");
      error.hidden = true;
      const label = save.textContent;
      save.disabled = true;
      save.textContent = config.auth === "oauth" ? "Finish signing in in your browser…" : choice === "thunderbird" ? "Looking for Thunderbird…" : "Signing in…";
      try {
        await B.addAccount(config);
        el("account-dialog").close();
        reloadAll();
        toast("Added " + config.email + ". The first copy of the mailbox can take a few minutes.");
      } catch (e) {
        const text = composer.errorText(e);
        error.textContent = text;
        error.hidden = false;
        if (config.backend === "imap" && config.auth !== "oauth" && SERVER_TROUBLE.test(text)) el("server-details").open = true;
      } finally {
        save.disabled = false;
        save.textContent = label;
      }
    }

    function passwordAccount(account) {
      return account.backend === "imap" && !account.provider;
    }

    function signInWord(account) {
      return Object.prototype.hasOwnProperty.call(SIGN_IN, account.provider) ? SIGN_IN[account.provider] : account.provider;
    }

    function openEditAccount(account) {
      editing = account;
      editColour = account.color;
      el("edit-for").textContent = account.email;
      el("edit-label").value = account.label || "";
      el("edit-name").value = account.name || "";
      el("edit-error").hidden = true;
      const colours = account.color && !COLOURS.includes(account.color) ? [...COLOURS, account.color] : COLOURS;
      paintSwatches(el("edit-colours"), colours, account.color, (c) => {
        editColour = c;
      });
      const password = passwordAccount(account);
      el("edit-servers").hidden = !password;
      const note = el("edit-note");
      note.hidden = password;
      if (account.backend === "thunderbird") note.textContent = "Thunderbird keeps this account's servers and sign-in. Change them in Thunderbird.";
      else if (account.provider) note.textContent = "This account signs in with " + signInWord(account) + ", so there is no password or server to change here.";
      else note.textContent = "";
      el("edit-password").value = "";
      for (const kind of ["imap", "smtp"]) {
        const server = account[kind] || {};
        el("edit-" + kind + "-host").value = server.host || "";
        el("edit-" + kind + "-port").value = server.port ? String(server.port) : "";
        el("edit-" + kind + "-security").value = server.security || "";
      }
      el("edit-user").value = account.user || "";
      el("edit-server-details").open = false;
      showDialog(el("edit-dialog"));
      el("edit-label").focus();
    }

    // An emptied port keeps the server's current one (else the usual port,
    // as adding does), so an edit is never refused for a missing port.
    function editPatch(account) {
      const patch = {};
      const label = el("edit-label").value.trim();
      if (label !== "" && label !== (account.label || "")) patch.label = label;
      const name = el("edit-name").value.trim();
      if (name !== (account.name || "")) patch.name = name;
      if (editColour !== account.color) patch.color = editColour;
      if (el("edit-servers").hidden) return patch;
      for (const kind of ["imap", "smtp"]) {
        const host = el("edit-" + kind + "-host").value.trim();
        if (host === "") continue;
        const old = account[kind] || {};
        const port = Number(el("edit-" + kind + "-port").value) || old.port || (kind === "imap" ? 993 : 465);
        const security = el("edit-" + kind + "-security").value;
        if (host === (old.host || "") && port === (old.port || 0) && security === (old.security || "")) continue;
        patch[kind] = { host, port, security };
      }
      const user = el("edit-user").value.trim();
      if (user !== "" && user !== (account.user || "")) patch.user = user;
      const password = el("edit-password").value;
      if (password !== "") patch.password = password;
      return patch;
    }

    async function saveEdit() {
      const account = editing;
      const save = el("edit-save");
      if (!account || save.disabled) return;
      const patch = editPatch(account);
      const error = el("edit-error");
      error.hidden = true;
      if (Object.keys(patch).length === 0) {
        el("edit-dialog").close();
        return;
      }
      const label = save.textContent;
      save.disabled = true;
      save.textContent = "imap" in patch || "smtp" in patch || "password" in patch ? "Trying the server…" : "Saving…";
      try {
        await B.updateAccount(account.id, patch);
        el("edit-dialog").close();
        reloadAll();
        toast("Saved " + (patch.label || account.label) + ".");
      } catch (e) {
        const text = composer.errorText(e);
        error.textContent = text;
        error.hidden = false;
        if (!el("edit-servers").hidden && SERVER_TROUBLE.test(text)) el("edit-server-details").open = true;
      } finally {
        save.textContent = label;
        save.disabled = false;
      }
    }

    function signsInBy(account) {
      if (account.backend === "thunderbird") return "through Thunderbird";
      if (account.backend === "sample") return "sample";
      if (account.provider) return "signed in with " + signInWord(account);
      return "IMAP with a password";
    }

    function settingsButton(text, className, run) {
      const button = node("button", className, text);
      button.type = "button";
      button.addEventListener("click", run);
      return button;
    }

    function fillSettingsAccounts() {
      const list = el("settings-accounts");
      list.replaceChildren();
      for (const account of state.accounts) {
        const row = node("li", "settings-account");
        row.appendChild(accountAvatar(account, "sm"));
        const words = node("span", "settings-account-words");
        words.append(node("strong", null, account.label), node("small", null, account.email + " · " + signsInBy(account)));
        row.appendChild(words);
        if (account.needsPassword) {
          row.appendChild(
            settingsButton("Enter the password", "bordered", () => {
              el("settings-dialog").close();
              sidebar.askPassword(account);
            }),
          );
        }
        row.appendChild(
          settingsButton("Edit", "bordered", () => {
            el("settings-dialog").close();
            openEditAccount(account);
          }),
        );
        const remove = settingsButton("Remove", "bordered", async () => {
          if (remove.dataset.confirm !== "1") {
            remove.dataset.confirm = "1";
            remove.textContent = "Remove from Mail?";
            return;
          }
          try {
            await B.removeAccount(account.id);
          } catch (e) {
            fail(e);
            return;
          }
          await reloadAll();
          suite.openSettings();
          toast("Removed " + account.email + ". The mail on the server is untouched.");
        });
        row.appendChild(remove);
        list.appendChild(row);
      }
      const last = node("li", "settings-account add");
      const add = settingsButton("", "link-button", () => {
        el("settings-dialog").close();
        openAccountDialog();
      });
      add.append(I.node("plus"), node("span", null, "Add an account"));
      last.appendChild(add);
      list.appendChild(last);
      const secrets = el("settings-secrets");
      secrets.hidden = !state.secretStore;
      secrets.textContent = !state.secretStore
        ? ""
        : state.secretStore === "keyring"
          ? "Passwords and sign-ins are kept in this computer's keyring."
          : "Passwords and sign-ins are kept in a file only your user account can read, because this computer's keyring did not answer.";
    }

    async function thunderbirdSetup(note) {
      note.textContent = "Installing…";
      try {
        note.textContent = String(await B.thunderbirdSetup());
      } catch (e) {
        note.textContent = composer.errorText(e);
      }
    }

    function wire() {
      el("acct-email").addEventListener("input", followAddress);
      for (const radio of el("account-form").querySelectorAll('input[name="backend"]')) radio.addEventListener("change", syncBackendFields);
      portFor("acct-imap-security", "acct-imap-port", { tls: 993, starttls: 143 });
      portFor("acct-smtp-security", "acct-smtp-port", { tls: 465, starttls: 587 });
      el("account-form").addEventListener("submit", (e) => {
        e.preventDefault();
        addAccount();
      });
      el("edit-form").addEventListener("submit", (e) => {
        e.preventDefault();
        saveEdit();
      });
      el("add-account").addEventListener("click", () => openAccountDialog());
      el("thunderbird-setup").addEventListener("click", () => thunderbirdSetup(el("thunderbird-setup-note")));
      el("settings-thunderbird").addEventListener("click", () => thunderbirdSetup(el("settings-thunderbird-note")));
      for (const button of document.querySelectorAll("dialog [data-close]")) {
        button.addEventListener("click", () => {
          const dialog = button.closest("dialog");
          if (dialog && dialog.open) dialog.close();
        });
      }
    }

    return {
      providerFor,
      chosenBackend,
      showDialog,
      openAccountDialog,
      openEditAccount,
      editPatch,
      fillSettingsAccounts,
      wire,
    };
  })();

  // Suite account, tasks, settings and views.
  const suite = (() => {
    const SIGNED_OUT = Object.freeze({ signedIn: false, name: null, offline: false });
    const PREVIEW_ABOUT = "Design preview with the sample mailbox.";
    const darkScheme = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;
    let account = SIGNED_OUT;
    let taskFor = null;

    async function loadAccount() {
      try {
        const answer = await B.accountState();
        account = answer && typeof answer === "object" ? { signedIn: answer.signedIn === true, name: answer.name || null, offline: answer.offline === true } : SIGNED_OUT;
      } catch (e) {
        account = SIGNED_OUT;
      }
      return account;
    }

    async function accountSignIn(button) {
      const label = button.textContent;
      button.disabled = true;
      button.textContent = "Waiting for your browser…";
      try {
        await B.signIn();
        await loadAccount();
        toast(account.signedIn ? "Signed in to PelgoWorks" + (account.name ? " as " + account.name : "") + "." : "The sign-in did not finish.");
      } catch (e) {
        fail(e);
      } finally {
        button.textContent = label;
        button.disabled = false;
      }
    }

    function fillAccountSettings() {
      const text = el("settings-account-text");
      const button = el("settings-account-button");
      if (account.signedIn) {
        text.textContent =
          "Signed in" + (account.name ? " as " + account.name : "") + ". Messages you add to tasks go to your list in PelgoList." +
          (account.offline ? " The site could not be reached, so this is the last answer." : "");
        button.textContent = "Sign out";
      } else {
        text.textContent = "Sign in to send messages to your tasks in PelgoList.";
        button.textContent = "Sign in";
      }
    }

    function openSettings() {
      fillAccountSettings();
      loadAccount().then(fillAccountSettings);
      accounts.fillSettingsAccounts();
      const theme = ["system", "light", "dark"].includes(state.settings.theme) ? state.settings.theme : "system";
      for (const radio of document.querySelectorAll('input[name="theme"]')) radio.checked = radio.value === theme;
      el("setting-remote").checked = state.settings.remoteAlways === true;
      const about = el("about-body");
      if (window.PelgoAbout && typeof window.PelgoAbout.fill === "function" && B.desktop) {
        try {
          Promise.resolve(window.PelgoAbout.fill(about)).catch(() => {});
        } catch (e) {
          // The about box is a courtesy: its trouble is not the settings'.
        }
      } else {
        about.textContent = B.desktop ? "" : PREVIEW_ABOUT;
      }
      accounts.showDialog(el("settings-dialog"));
    }

    function applyTheme() {
      const preference = state.settings && state.settings.theme ? state.settings.theme : "system";
      const dark = preference === "dark" || (preference === "system" && darkScheme !== null && darkScheme.matches);
      document.documentElement.setAttribute("data-theme", dark ? "dark" : "light");
    }

    function showOpenMessage() {
      if (state.message) reader.showMessage(state.message);
    }

    function storeSetting(key, value) {
      state.settings[key] = value;
      B.setSetting(key, value).catch(fail);
    }

    const TASK_TITLE_LIMIT = 255;
    const taskDateFmt = format({ dateStyle: "medium", timeStyle: "short" });

    function taskNotes(m) {
      const lines = [];
      const from = m.from || {};
      if (from.address) lines.push("From: " + (from.name ? from.name + " <" + from.address + ">" : from.address));
      if (m.subject) lines.push("Subject: " + m.subject);
      if (typeof m.date === "number" && m.date) lines.push("Date: " + taskDateFmt.format(m.date));
      if (m.messageId) lines.push("Message-ID: " + m.messageId);
      return lines.join("\n");
    }

    function taskHint() {
      const signedIn = account.signedIn;
      el("task-hint").hidden = signedIn;
      el("task-signin").hidden = signedIn;
      el("task-save").disabled = !signedIn;
    }

    function openTask(m) {
      taskFor = m;
      el("task-title").value = String(m.subject || "(no subject)").slice(0, TASK_TITLE_LIMIT);
      el("task-notes").value = taskNotes(m);
      el("task-priority").value = "2";
      el("task-due").value = "";
      el("task-error").hidden = true;
      taskHint();
      accounts.showDialog(el("task-dialog"));
      el("task-title").focus();
      loadAccount().then(taskHint);
    }

    function wire() {
      el("settings-account-button").addEventListener("click", async (e) => {
        const button = e.currentTarget;
        if (account.signedIn) {
          try {
            await B.signOut();
          } catch (err) {
            fail(err);
          }
          await loadAccount();
        } else {
          await accountSignIn(button);
        }
        fillAccountSettings();
      });

      if (darkScheme) {
        darkScheme.addEventListener("change", () => {
          applyTheme();
          showOpenMessage();
        });
      }
      for (const radio of document.querySelectorAll('input[name="theme"]')) {
        radio.addEventListener("change", () => {
          if (!radio.checked) return;
          state.settings.theme = radio.value;
          applyTheme();
          storeSetting("theme", radio.value);
          showOpenMessage();
        });
      }
      el("setting-remote").addEventListener("change", (e) => {
        storeSetting("remoteAlways", e.currentTarget.checked);
        showOpenMessage();
      });
      el("open-settings").addEventListener("click", () => openSettings());
      el("account-stack").addEventListener("click", () => openSettings());

      el("task-signin").addEventListener("click", async (e) => {
        await accountSignIn(e.currentTarget);
        taskHint();
      });

      el("task-form").addEventListener("submit", async (e) => {
        e.preventDefault();
        const save = el("task-save");
        if (!taskFor || save.textContent === "Adding…") return;
        const error = el("task-error");
        error.hidden = true;
        const title = el("task-title").value.trim();
        if (title === "") {
          error.textContent = "Give the task a title.";
          error.hidden = false;
          el("task-title").focus();
          return;
        }
        const label = save.textContent;
        save.disabled = true;
        save.textContent = "Adding…";
        try {
          await B.addTask({
            title,
            notes: el("task-notes").value,
            priority: Number(el("task-priority").value),
            dueDate: el("task-due").value || null,
          });
          el("task-dialog").close();
          taskFor = null;
          toast("Added to your tasks.");
        } catch (err) {
          error.textContent = composer.errorText(err);
          error.hidden = false;
          await loadAccount();
          taskHint();
        } finally {
          save.textContent = label;
          save.disabled = !account.signedIn;
        }
      });

      el("side-more").addEventListener("click", (e) => {
        const items = state.views.map((v) => ({
          label: v.name,
          icon: v.icon || "view",
          run: () => sidebar.go({ kind: "view", id: v.id }, state.accountFilter),
        }));
        if (items.length > 0) items.push("-");
        items.push({ label: "Create view", icon: "plus", run: () => el("create-view").click() });
        items.push({ label: "Add account", icon: "plus", run: () => accounts.openAccountDialog() });
        items.push({ label: "Settings", icon: "settings", run: () => openSettings() });
        openMenu(e.currentTarget, items);
      });

      el("create-view").addEventListener("click", () => {
        el("view-form").reset();
        const query = state.query.trim();
        if (query !== "") el("view-query").value = query;
        accounts.showDialog(el("view-dialog"));
        el("view-name").focus();
      });

      el("view-form").addEventListener("submit", async (e) => {
        e.preventDefault();
        const view = {
          id: "v-" + Date.now().toString(36),
          name: el("view-name").value.trim(),
          icon: "view",
          query: el("view-query").value.trim(),
        };
        if (view.name === "" || view.query === "") return;
        try {
          await B.saveView(view);
        } catch (err) {
          fail(err);
          return;
        }
        el("view-dialog").close();
        await reloadAll();
        sidebar.go({ kind: "view", id: view.id }, state.accountFilter);
      });
    }

    return { loadAccount, openSettings, applyTheme, taskNotes, openTask, wire };
  })();

  // Start-up.

  // Each section's listeners, in the window's order.
  menu.wire();
  sidebar.wire();
  list.wire();
  search.wire();
  reader.wire();
  acting.wire();
  composer.wire();
  editing.wire();
  recipients.wire();
  attachments.wire();
  send.wire();
  replies.wire();
  discarding.wire();
  rail.wire();
  keyPoints.wire();
  accounts.wire();
  suite.wire();

  if (!window.ShellIcons) {
    window.ShellIcons = { ICONS: Object.fromEntries(I.names.map((name) => [name, I.svg(name)])) };
  }
  I.paint(document);
  if (window.MailArt) window.MailArt.paint(document);
  B.onChange(changed);
  setInterval(minute, 60000);
  startStep("script");
  // The inbox is read beside the state, so the first list is on its way
  // while the state is read; its failure is the refresh's to show.
  startStep("list asked");
  const firstInbox = B.list(INBOX);
  firstInbox.catch(() => {});
  reloadAll(true, firstInbox).then(() => {
    if (state.shown.length === 0) load.starting = false;
    if (state.accounts.length === 0) reader.showMessage(null);
    if (B.desktop) B.sync().catch(() => {});
  });

  window.PelgoMail = Object.freeze({
    toast: (message) => toast(message),
    saveBeforeUpdate,
    saveBeforeClose: composer.saveBeforeClose,
  });
  const pick = (section, names) => Object.fromEntries(names.map((name) => [name, section[name]]));
  window.PelgoMailTest = {
    state,
    select: list.select,
    step: list.step,
    compose: composer.compose,
    refresh,
    go: sidebar.go,
    readDraft: composer.readDraft,
    editorText: editing.editorText,
    bodyHtml: editing.bodyHtml,
    openDraft: composer.openDraft,
    renderRail: rail.renderRail,
    summarizeOpen: keyPoints.summarizeOpen,
    findTimeMenu: findTime.findTimeMenu,
    slotReplyText: findTime.slotReplyText,
    hideSummary: keyPoints.hideSummary,
    messageText: keyPoints.messageText,
    list: pick(list, ["visible", "renderList", "emptyText", "placeName"]),
    reader: pick(reader, ["showMessage", "toLine", "mailLink", "openLink", "saveFile", "remoteAllowed"]),
    acting: pick(acting, [
      "snoozeTimes", "neighbourAfter", "moreItems", "contextItems", "setFlags", "moveTo", "snoozeMenu", "moveMenu", "labelMenu", "deleteForever",
    ]),
    accounts: pick(accounts, ["providerFor", "editPatch", "chosenBackend", "openAccountDialog", "openEditAccount"]),
    settings: pick(suite, ["taskNotes", "loadAccount", "openTask", "openSettings"]),
    composer: {
      written: composer.written,
      draftKey: composer.draftKey,
      formatted: editing.formatted,
      textHtml: editing.textHtml,
      badAddresses: recipients.badAddresses,
      suggestToken: recipients.suggestToken,
      replyDraft: replies.replyDraft,
      prefixed: replies.prefixed,
      quoted: replies.quoted,
      quotedHtml: replies.quotedHtml,
      needsCopyChoice: send.needsCopyChoice,
      reply: replies.reply,
      fitReply: replies.fitReply,
      busy: () => ({ saving: composer.saving, sending: composer.sending }),
    },
    helpers: {
      hash, initials, sizeText, when, backAt, groupOf, addressLine, personText, avatar, accountAvatar, chip, openMenu, closeMenu, toast, fail,
    },
  };
})();
