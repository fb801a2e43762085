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
  function patchLocal() {}

  // Composer: the panel, drafts, closing and the two busy states.

  const WAIT_FOR_SAVE = "The message is being saved to Drafts. Try again when it has been saved.";
  const NOT_SAVED_WHILE_SENDING = "A message is being sent, so it cannot be saved to Drafts yet.";
  const TRY_WHEN_GONE = NOT_SAVED_WHILE_SENDING + " Try again when it has gone.";
  const NO_ACCOUNT_TO_WRITE = "Add an account before writing mail.";
  const SAVING_TO_DRAFTS = "Saving to Drafts…";
  const SAVED_TO_DRAFTS = "Saved to Drafts";
  let sending = false;
  let saving = false;
  let unsavedSeen = null;

  const composer = el("composer");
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
    d.text = editorText(editor);
    d.html = formatted(editor) ? editor.innerHTML : null;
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
    if (composer.hidden) return false;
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
      openAccountDialog();
      return;
    }
    const d = Object.assign(
      { account: state.accountFilter || state.accounts[0].id, to: [], cc: [], bcc: [], subject: "", text: "", files: [] },
      draft || {},
    );
    state.draft = d;
    closeSuggest();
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
    for (const row of composer.querySelectorAll("[data-cc]")) row.hidden = !copies;
    subjectField.value = d.subject === undefined || d.subject === null ? "" : d.subject;
    // Markup reaches the editor only through the composer import: the
    // panel lives in the window that talks to every account.
    fillEditor(d.html ? d.html : textHtml(d.text));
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
    renderComposeFiles();
    state.openedAs = d.draftOf && d.unsaved !== true ? draftKey(readDraft()) : null;
    delete d.unsaved;
    composer.hidden = false;
    if ((d.to || []).length > 0) {
      editor.focus();
      caretAtStart(editor);
    } else {
      toField.focus();
    }
  }

  function hideComposer() {
    closeSuggest();
    if (menuAnchor && composer.contains(menuAnchor)) closeMenu();
    composer.hidden = true;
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
        setStatus("Not saved: " + errorText(e) + " The message stays open.", true);
      },
    );
    return true;
  }

  async function closeComposer() {
    if (sending) {
      toast(TRY_WHEN_GONE);
      return;
    }
    if (saving) return;
    const d = readDraft();
    const key = closeKey(d);
    if (written(d) && !savedAsOpened(d)) {
      if (key === unsavedSeen) {
        state.draft = d;
        unsavedSeen = null;
        hideComposer();
        return;
      }
      setStatus(SAVING_TO_DRAFTS, false);
      setSaving(true);
      try {
        await B.saveDraft(d);
      } catch (e) {
        setSaving(false);
        unsavedSeen = key;
        setStatus("Not saved: " + errorText(e) + " Close again to leave it unsaved for now.", true);
        return;
      }
      setSaving(false);
      toast(SAVED_TO_DRAFTS);
      refresh(true);
    }
    unsavedSeen = null;
    hideComposer();
    state.draft = null;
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
      html: m.html ? bodyHtml(m) : null,
      draftOf: m.id,
      draftMessageId: m.messageId || null,
      files: (m.files || [])
        .filter((f) => !f.inline)
        .map((f) => ({ name: f.name, type: f.type, size: f.size, fromMessage: m.id, fileId: f.id })),
    });
  }

  function setSaving(on) {
    saving = on;
    composer.classList.toggle("saving", on);
    for (const field of [...recipientFields, subjectField]) field.readOnly = on;
    editor.setAttribute("aria-readonly", on ? "true" : "false");
    if (on) closeSuggest();
    const locked = [attachButton, linkButton, ...formatButtons, ...el("compose-files").querySelectorAll(".remove")];
    for (const button of locked) button.setAttribute("aria-disabled", on ? "true" : "false");
  }

  el("compose").addEventListener("click", () => {
    if (state.draft && composer.hidden) compose(readDraftSaved());
    else compose();
  });
  closeButton.addEventListener("click", () => {
    closeComposer();
  });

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

  // Message editor and its plain-text copy.

  const FORMATTING = "b, strong, i, em, u, a, ul, ol, blockquote, h1, h2, h3, h4, h5, h6, font, img, table, pre, [style]";
  const BLOCKS = new Set(["p", "div", "li", "blockquote", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "pre", "table", "tr", "hr"]);
  const GAP_AFTER = new Set(["p", "blockquote", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "table", "hr"]);
  const PRESSED = ["bold", "italic", "underline"];

  function textHtml(text) {
    const head = '<div class="pelgo-text">';
    let html = R.textToHtml(text === undefined || text === null ? "" : text);
    if (html.startsWith(head)) html = html.slice(head.length);
    if (html.endsWith("</div>")) html = html.slice(0, -"</div>".length);
    return html.split('<blockquote class="pelgo-quote">').join('<blockquote type="cite">');
  }

  // The composer import runs in a document of its own that has no window:
  // nothing in the message loads or runs while it is read.
  function bodyHtml(m) {
    if (!m || !m.html) return textHtml(m && m.text ? m.text : m && m.preview ? m.preview : "");
    const doc = document.implementation.createHTMLDocument("");
    const holder = doc.createElement("div");
    holder.appendChild(R.composerContent(String(m.html), doc));
    return holder.innerHTML;
  }

  function formatted(root) {
    return root.querySelector(FORMATTING) !== null;
  }

  const bareLink = (s) =>
    String(s)
      .trim()
      .replace(/^(?:https?:\/\/|mailto:)/i, "")
      .replace(/\/$/, "");

  // Walked with a stack of its own: an editor's tree may nest deeper than
  // the call stack allows.
  function editorText(root) {
    const lines = [];
    let line = "";
    let depth = 0;
    let gap = null;
    let lists = 0;
    const solid = () => line.trim() !== "";
    const finish = (d) => {
      if (gap !== null && lines.length > 0) lines.push("> ".repeat(Math.min(gap, d)));
      gap = null;
      lines.push("> ".repeat(d) + line);
      line = "";
    };
    const append = (text, d) => {
      if (line === "") depth = d;
      line += text;
    };
    const enter = (e, d) => {
      const tag = e.localName;
      if (BLOCKS.has(tag)) {
        if (solid()) finish(depth);
        else line = "";
      }
      if (tag === "ul" || tag === "ol") lists += 1;
      if (tag === "li") {
        const parent = e.parentElement;
        const mark = parent && parent.localName === "ol" ? [...parent.children].indexOf(e) + 1 + ". " : "- ";
        depth = d;
        line = "  ".repeat(Math.max(0, lists - 1)) + mark;
      }
    };
    const leave = (e, d) => {
      const tag = e.localName;
      if (tag === "a") {
        const href = e.getAttribute("href") || "";
        if (href !== "" && bareLink(href) !== bareLink(e.textContent)) append(" (" + href + ")", d);
      }
      if (tag === "td" || tag === "th") append("  ", d);
      if (tag === "ul" || tag === "ol") lists -= 1;
      if (BLOCKS.has(tag) && solid()) finish(depth);
      if (GAP_AFTER.has(tag) || ((tag === "ul" || tag === "ol") && lists === 0)) gap = gap === null ? d : Math.min(gap, d);
    };
    const stack = [{ n: root, d: 0, left: false }];
    while (stack.length) {
      const item = stack.pop();
      const n = item.n;
      if (item.left) {
        leave(n, item.d);
        continue;
      }
      if (n.nodeType === 3) {
        let text = n.data.replace(/[ \t\r\n]+/g, " ").replace(/\u00a0/g, " ");
        if (line === "" && text.startsWith(" ")) text = text.slice(1);
        if (text !== "") append(text, item.d);
        continue;
      }
      if (n.nodeType !== 1) continue;
      const tag = n.localName;
      if (tag === "br") {
        if (line === "") depth = item.d;
        finish(depth);
        continue;
      }
      if (tag === "img") {
        const alt = n.getAttribute("alt");
        if (alt) append("[" + alt + "]", item.d);
        continue;
      }
      enter(n, item.d);
      stack.push({ n, d: item.d, left: true });
      const inner = tag === "blockquote" ? item.d + 1 : item.d;
      for (let c = n.lastChild; c; c = c.previousSibling) stack.push({ n: c, d: inner, left: false });
    }
    if (solid()) finish(depth);
    return R.tidyText(lines);
  }

  function showFormatting() {
    for (const button of formatButtons) {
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

  for (const button of formatButtons) {
    button.addEventListener("mousedown", (e) => e.preventDefault());
    button.addEventListener("click", () => {
      if (saving) {
        toast(WAIT_FOR_SAVE);
        return;
      }
      editor.focus();
      document.execCommand(button.getAttribute("data-format"));
      showFormatting();
    });
  }

  document.addEventListener("selectionchange", () => {
    if (document.activeElement === editor) showFormatting();
  });

  let linkRange = null;

  function linkAddress(text) {
    if (/^(?:https?|mailto):/i.test(text)) return text;
    return text.includes("@") && !text.includes("/") ? "mailto:" + text : "https://" + text;
  }

  function insertLink(typed) {
    const text = typed.trim();
    if (text === "") return;
    const address = linkAddress(text);
    closeMenu();
    editor.focus();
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

  linkButton.addEventListener("mousedown", (e) => {
    e.preventDefault();
    const selection = window.getSelection();
    linkRange = selection.rangeCount > 0 && editor.contains(selection.anchorNode) ? selection.getRangeAt(0).cloneRange() : null;
  });
  linkButton.addEventListener("click", () => {
    if (saving) {
      toast(WAIT_FOR_SAVE);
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
        editor.focus();
        return;
      }
      if (e.key !== "Enter") return;
      e.preventDefault();
      if (saving) return;
      insertLink(box.value);
    });
    openMenu(linkButton, [{ element: box }]);
  });

  editor.addEventListener("beforeinput", (e) => {
    if (saving) e.preventDefault();
  });
  editor.addEventListener("paste", (e) => {
    if (!e.clipboardData) return;
    e.preventDefault();
    if (saving) return;
    const text = e.clipboardData.getData("text/plain");
    if (text) document.execCommand("insertText", false, text);
  });
  editor.addEventListener("drop", (e) => {
    e.preventDefault();
    const text = e.dataTransfer ? e.dataTransfer.getData("text/plain") : "";
    if (!text || saving) return;
    editor.focus();
    document.execCommand("insertText", false, text);
  });
  editor.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || !(e.ctrlKey || e.metaKey)) return;
    e.preventDefault();
    composeForm.requestSubmit();
  });

  // Recipients and address suggestions.

  const suggestList = el("suggest");
  const suggest = { field: null, items: [], index: 0, token: 0, timer: 0, off: false };
  const ADDRESS = /^[^@\s]+@[^@\s]+$/;

  function badAddresses() {
    for (const field of recipientFields) {
      const text = field.value.trim();
      if (text === "") continue;
      const people = parseAddresses(field.value);
      const pieces = field.value
        .split(/[,;]/)
        .map((piece) => piece.trim())
        .filter(Boolean);
      if (people.length < pieces.length || people.some((p) => !ADDRESS.test(p.address || ""))) return text;
    }
    return null;
  }

  function suggestToken(input) {
    const value = input.value;
    const end = typeof input.selectionStart === "number" ? input.selectionStart : value.length;
    const start = Math.max(value.lastIndexOf(",", end - 1), value.lastIndexOf(";", end - 1)) + 1;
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
      if (token === suggest.token) closeSuggest();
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
    for (const field of recipientFields) field.setAttribute("aria-expanded", shown && field === suggest.field ? "true" : "false");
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
    suggest.token += 1;
    suggest.items = [];
    suggest.field = null;
    suggestList.hidden = true;
    suggestList.replaceChildren();
    for (const field of recipientFields) field.setAttribute("aria-expanded", "false");
  }

  for (const field of recipientFields) {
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
    for (const row of composer.querySelectorAll("[data-cc]")) row.hidden = false;
    ccField.focus();
  });

  // Attachments of the message being written.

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
      remove.setAttribute("aria-disabled", saving ? "true" : "false");
      remove.appendChild(I.node("close"));
      remove.addEventListener("click", () => {
        if (saving) {
          toast(WAIT_FOR_SAVE);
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
    const chosen = [...(filePicker.files || [])];
    filePicker.value = "";
    if (!state.draft) return;
    const target = state.draft;
    if (saving) {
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
      if (saving || state.draft !== target) {
        toast(file.name + " was not attached, because the message was saved or replaced while it was read. Attach it again.");
        continue;
      }
      if (!Array.isArray(target.files)) target.files = [];
      target.files.push({ name: file.name, type: file.type || "application/octet-stream", size: file.size, data });
    }
    renderComposeFiles();
  }

  attachButton.addEventListener("click", () => {
    if (saving) {
      toast(WAIT_FOR_SAVE);
      return;
    }
    filePicker.click();
  });
  filePicker.addEventListener("change", () => {
    attachPicked();
  });

  // Sending.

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
    composeStatus.textContent = "";
    openMenu(sendButton, [
      { note: COPY_NOTE },
      { label: "Keep a copy: make a Sent folder", icon: "sent", run: () => chooseCopies(d, "keep") },
      { label: "Send without keeping a copy", icon: "send", run: () => chooseCopies(d, "no") },
    ]);
  }

  async function sendDraft(d) {
    if (sending) return;
    if (saving) {
      setStatus("The message is being saved to Drafts, so it cannot be sent yet.", true);
      return;
    }
    sending = true;
    const going = state.draft;
    closeButton.title = NOT_SAVED_WHILE_SENDING;
    sendButton.disabled = true;
    setStatus("Sending…", false);
    try {
      await B.send(d);
      if (state.draft === going) {
        hideComposer();
        state.draft = null;
      }
      toast("Sent");
      refresh(true);
    } catch (e) {
      setStatus(errorText(e), true);
    } finally {
      sending = false;
      closeButton.removeAttribute("title");
      sendButton.disabled = false;
    }
  }

  composeForm.addEventListener("submit", (e) => {
    e.preventDefault();
    const d = readDraft();
    const bad = badAddresses();
    if (bad !== null) {
      setStatus("Check the addresses: “" + bad + "”.", true);
      return;
    }
    if (peopleOf(d).length === 0) {
      setStatus("Add at least one recipient.", true);
      toField.focus();
      return;
    }
    if (needsCopyChoice(d.account)) {
      askAboutCopies(d);
      return;
    }
    sendDraft(d);
  });

  // Replies, forwards and the quick reply.

  const quickForm = el("quick-reply");
  const quickText = el("quick-reply-text");
  const quickSend = el("quick-send");
  let quickSending = false;

  function prefixed(prefix, subject) {
    const s = subject === undefined || subject === null ? "" : String(subject);
    if (s.toLowerCase().startsWith(prefix.toLowerCase() + ":")) return s;
    return prefix + ": " + s;
  }

  function senderWords(m) {
    const from = m.from || {};
    return from.name || from.address || "the sender";
  }

  function quoteDate(m) {
    return fullFmt.format(typeof m.date === "number" ? m.date : Date.now());
  }

  function quotedHtml(m) {
    return (
      "<div>On " + R.escapeHtml(quoteDate(m)) + ", " + R.escapeHtml(senderWords(m)) + " wrote:</div>" +
      '<blockquote type="cite">' + bodyHtml(m) + "</blockquote>"
    );
  }

  function quoted(m) {
    const source = m.text ? String(m.text) : m.preview ? String(m.preview) : "";
    const lines = source === "" ? "" : source.split("\n").map((l) => "> " + l).join("\n");
    return "\n\nOn " + quoteDate(m) + ", " + senderWords(m) + " wrote:\n" + lines;
  }

  function forwardHeader(m) {
    const lines = [
      "---------- Forwarded message ----------",
      "From: " + personText(m.from),
      "Date: " + quoteDate(m),
      "Subject: " + (m.subject || ""),
      "To: " + (m.to || []).map(personText).join(", "),
    ];
    return "<p>" + lines.map((l) => R.escapeHtml(l)).join("<br>") + "</p>";
  }

  const personCopy = (p) => ({ name: p.name || "", address: p.address });
  const hasAddress = (p) => Boolean(p && p.address);

  function replyDraft(kind, m, body) {
    const account = accountOf(m.account) ? m.account : state.accounts.length > 0 ? state.accounts[0].id : null;
    const opening = (body ? textHtml(body) : "<div><br></div>") + "<div><br></div>";
    const d = { account, messageId: m.messageId, references: m.references };
    if (kind === "forward") {
      return Object.assign(d, {
        inReplyTo: null,
        forwardOf: m.id,
        to: [],
        cc: [],
        subject: prefixed("Fwd", m.subject),
        html: opening + forwardHeader(m) + bodyHtml(m),
        forwardFiles: (m.files || []).filter((f) => !f.inline),
      });
    }
    const replyTo = (m.replyTo || []).filter(hasAddress).map(personCopy);
    const to = replyTo.length > 0 ? replyTo : hasAddress(m.from) ? [personCopy(m.from)] : [];
    const cc = [];
    if (kind === "replyAll") {
      const mine = new Set(myAddresses().map((a) => String(a).toLowerCase()));
      const seen = new Set(to.map((p) => p.address.toLowerCase()));
      for (const p of [...(m.to || []), ...(m.cc || [])].filter(hasAddress)) {
        const key = p.address.toLowerCase();
        if (mine.has(key) || seen.has(key)) continue;
        seen.add(key);
        cc.push(personCopy(p));
      }
    }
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
    compose(replyDraft(kind, state.message, ""));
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
      patchLocal([m.id], { answered: true });
      renderList(true);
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
    if (!compose(replyDraft("reply", m, quickText.value))) return;
    quickText.value = "";
    fitReply();
    filePicker.click();
  });

  // Discarding a message and bringing it back.

  const DRAFT_DISCARDED = "Draft discarded";

  async function discard() {
    if (sending) {
      toast("The message is being sent. Discard is off until it has gone.");
      return;
    }
    if (saving) return;
    const kept = readDraft();
    const edited = !savedAsOpened(kept);
    hideComposer();
    state.draft = null;
    unsavedSeen = null;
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

  // A saved draft comes back to Drafts first: its attachments live on that
  // message, and in the Trash it has another id.
  async function undoDiscard(kept, edited) {
    if (!kept.draftOf) {
      compose(withoutForwarded(kept));
      return;
    }
    const old = kept.draftOf;
    const own = (kept.files || []).filter((f) => f.fromMessage === old);
    try {
      if (!kept.draftMessageId) throw new Error("The draft is still in the Trash.");
      await B.move([old], { role: "drafts" });
      const drafts = await B.list({ role: "drafts", accounts: null });
      const found = (drafts || []).find((s) => s && s.messageId === kept.draftMessageId);
      if (!found) throw new Error("It may be in Drafts again.");
      refresh(true);
      const files = (kept.files || []).map((f) => (f.fromMessage === old ? Object.assign({}, f, { fromMessage: found.id }) : f));
      compose(withoutForwarded(Object.assign({}, kept, { draftOf: found.id, unsaved: edited, files })));
    } catch (e) {
      const reason = errorText(e);
      const lost = own.map((f) => f.name);
      const files = (kept.files || []).filter((f) => f.fromMessage !== old);
      if (!compose(withoutForwarded(Object.assign({}, kept, { draftOf: null, files })))) return;
      if (lost.length > 0) {
        toast("The draft could not be brought back, so " + lost.join(", ") + (lost.length > 1 ? " are" : " is") + " not attached. " + reason);
      } else {
        toast("The draft could not be brought back. " + reason);
      }
    }
  }

  el("compose-discard").addEventListener("click", () => {
    discard();
  });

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
    composer: {
      written,
      draftKey,
      formatted,
      textHtml,
      badAddresses,
      suggestToken,
      replyDraft,
      prefixed,
      quoted,
      quotedHtml,
      needsCopyChoice,
      reply,
      fitReply,
      busy: () => ({ saving, sending }),
    },
    helpers: { hash, initials, sizeText, when, backAt, groupOf, addressLine, personText, avatar, accountAvatar, chip, openMenu, closeMenu, toast, fail },
  };
})();
