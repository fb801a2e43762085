// The mail window's rules that need no page: what the list shows and says
// when empty, where the selection goes after a move, snooze times, date
// words and the lines of a reply. Each is a function of what it is given
// (the window's state, the time now); none reads the clock or the page.
(function (root) {
  "use strict";

  const Q = root.MailQuery || (typeof module === "object" && module && module.exports ? require("./query.js") : null);

  const DAY = 86400000;
  const SMART_ROWS = Object.freeze(
    [
      { id: "today", label: "Today", icon: "today" },
      { id: "snoozed", label: "Snoozed", icon: "clock" },
      { id: "focus", label: "Focus", icon: "focus" },
      { id: "sent", label: "Sent", icon: "sent" },
      { id: "drafts", label: "Drafts", icon: "draft" },
      { id: "archive", label: "Archive", icon: "archive" },
      { id: "trash", label: "Trash", icon: "trash" },
    ].map((row) => Object.freeze(row)),
  );

  const format = (options) => new Intl.DateTimeFormat(undefined, options);
  const FORMATS = Object.freeze({
    timeFmt: format({ hour: "numeric", minute: "2-digit" }),
    dayFmt: format({ weekday: "short" }),
    dateFmt: format({ day: "numeric", month: "short" }),
    yearFmt: format({ day: "numeric", month: "short", year: "numeric" }),
    fullFmt: format({ dateStyle: "full", timeStyle: "short" }),
    railFmt: format({ weekday: "short", month: "short", day: "numeric" }),
    monthFmt: format({ month: "long", year: "numeric" }),
    backFmt: format({ weekday: "short", hour: "numeric", minute: "2-digit" }),
    backDateFmt: format({ month: "short", day: "numeric", hour: "numeric", minute: "2-digit" }),
  });
  const F = FORMATS;

  // Dates.

  function dayStart(t) {
    const d = new Date(t);
    d.setHours(0, 0, 0, 0);
    return d.getTime();
  }

  function when(t, now) {
    const today = dayStart(now);
    if (t >= today) return F.timeFmt.format(t);
    if (t >= today - DAY) return "Yesterday";
    if (t >= today - 6 * DAY) return F.dayFmt.format(t);
    if (new Date(t).getFullYear() === new Date(now).getFullYear()) return F.dateFmt.format(t);
    return F.yearFmt.format(t);
  }

  function backAt(t, now) {
    const today = dayStart(now);
    if (t < today + DAY) return "Back " + F.timeFmt.format(t);
    if (t < today + 7 * DAY) return "Back " + F.backFmt.format(t);
    return "Back " + F.backDateFmt.format(t);
  }

  // The headings of one redraw: the day limits taken once, each month's
  // text formatted once.
  function groups(now) {
    const today = dayStart(now);
    const monday = today - ((new Date(today).getDay() + 6) % 7) * DAY;
    const months = new Map();
    const month = { from: 0, to: 0, name: "" };
    return (t) => {
      if (t >= today) return "Today";
      if (t >= today - DAY) return "Yesterday";
      if (t >= monday) return "Earlier this week";
      if (t >= monday - 7 * DAY) return "Last week";
      // Rows come in date order: most fall in the month of the row before.
      if (t >= month.from && t < month.to) return month.name;
      const d = new Date(t);
      const key = d.getFullYear() * 12 + d.getMonth();
      if (!months.has(key)) months.set(key, F.monthFmt.format(t));
      month.from = new Date(d.getFullYear(), d.getMonth(), 1).getTime();
      month.to = new Date(d.getFullYear(), d.getMonth() + 1, 1).getTime();
      month.name = months.get(key);
      return month.name;
    };
  }

  const groupOf = (t, now) => groups(now)(t);

  // Snoozing: later today (or in three hours late in the day), tomorrow
  // morning, the weekend and next week.
  function snoozeTimes(now) {
    const today = new Date(now);
    const at = (days, hour) => {
      const t = new Date(today);
      t.setDate(t.getDate() + days);
      t.setHours(hour, 0, 0, 0);
      return t.getTime();
    };
    const weekday = today.getDay();
    return [
      { label: "Later today", at: today.getHours() < 15 ? at(0, 18) : now + 3 * 3600000 },
      { label: "Tomorrow", at: at(1, 8) },
      { label: "This weekend", at: at((6 - weekday + 7) % 7 || 7, 9) },
      { label: "Next week", at: at((8 - weekday) % 7 || 7, 8) },
    ];
  }

  // What the list shows.

  function ctx(state, now) {
    return { accounts: new Map(state.accounts.map((a) => [a.id, a])), now };
  }

  function myAddresses(state) {
    return [...state.accounts.map((a) => a.email), ...state.accounts.flatMap((a) => a.aliases || [])];
  }

  function currentRole(state) {
    const place = state.place;
    if (place.kind === "smart") {
      const smart = Q && Q.SMART ? Q.SMART[place.id] : null;
      return smart ? smart.role : "inbox";
    }
    if (place.kind === "folder") return place.role === undefined ? null : place.role;
    return "inbox";
  }

  const searching = (state) => state.query.trim() !== "" && state.everything !== null;

  const dateOf = (m) => Number(m.date) || 0;
  const NEWEST = (a, b) => dateOf(b) - dateOf(a);
  const ORDERS = {
    oldest: (a, b) => dateOf(a) - dateOf(b),
    unread: (a, b) => (a.seen ? 1 : 0) - (b.seen ? 1 : 0) || dateOf(b) - dateOf(a),
    starred: (a, b) => (b.flagged ? 1 : 0) - (a.flagged ? 1 : 0) || dateOf(b) - dateOf(a),
  };

  function visible(state, now) {
    const c = ctx(state, now);
    const snoozedNow = (m) => Q.isSnoozed(m, c.now);
    const role = currentRole(state);
    let list;
    if (searching(state)) {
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
      const mine = myAddresses(state);
      list = list.filter((m) => Q.mentionsMe(m, mine));
    }
    if (state.query.trim() !== "") {
      const terms = Q.parse(state.query);
      list = list.filter((m) => Q.matches(m, terms, c));
    }
    // Array sort is stable: equals keep the order the native side listed.
    return list.sort(ORDERS[state.sort] || NEWEST);
  }

  // Date headings only where the order is by date.
  const grouped = (state) => state.sort === "newest" || state.sort === "oldest";

  function placeName(state) {
    const place = state.place;
    if (place.kind === "inbox") {
      const a = state.accounts.find((x) => x.id === state.accountFilter);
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

  function emptyText(state) {
    if (state.accounts.length === 0) return "No accounts yet. Add one from the sidebar and its mail appears here.";
    const text = state.query.trim();
    if (text !== "") {
      const role = currentRole(state);
      const tail = role === "trash" || role === "junk" ? "." : " except the Trash and Junk.";
      return "Nothing matches \u201c" + text + "\u201d in any folder" + tail;
    }
    if (state.filters.unread || state.filters.mentions || state.filters.attachments) return "Nothing here with those filters on.";
    if (state.place.kind === "smart" && state.place.id === "snoozed") {
      return "Nothing is snoozed. Snoozed mail waits here and comes back to the inbox when its time comes.";
    }
    return placeName(state) + " is empty.";
  }

  // Where the selection goes when `ids` leave the list: the row below,
  // the one above at the end, the first row when the selection was not listed.
  function neighbourAfter(state, ids) {
    const gone = new Set(ids);
    const i = state.shown.findIndex((m) => m.id === state.selected);
    const rest = state.shown.filter((m) => !gone.has(m.id));
    if (rest.length === 0) return null;
    if (i < 0) return rest[0];
    return rest[Math.min(i, rest.length - 1)];
  }

  // Replies and forwards.

  function personText(p) {
    if (!p) return "";
    return p.name ? p.name + " <" + p.address + ">" : p.address || "";
  }

  function prefixed(prefix, subject) {
    const s = subject === undefined || subject === null ? "" : String(subject);
    if (s.toLowerCase().startsWith(prefix.toLowerCase() + ":")) return s;
    return prefix + ": " + s;
  }

  function senderWords(m) {
    const from = m.from || {};
    return from.name || from.address || "the sender";
  }

  const quoteDate = (m, now) => F.fullFmt.format(typeof m.date === "number" ? m.date : now);

  // "On <date>, <sender> wrote:"
  const quoteLine = (m, now) => "On " + quoteDate(m, now) + ", " + senderWords(m) + " wrote:";

  function quoted(m, now) {
    const source = m.text ? String(m.text) : m.preview ? String(m.preview) : "";
    const lines = source === "" ? "" : source.split("\n").map((l) => "> " + l).join("\n");
    return "\n\n" + quoteLine(m, now) + "\n" + lines;
  }

  function forwardLines(m, now) {
    return [
      "---------- Forwarded message ----------",
      "From: " + personText(m.from),
      "Date: " + quoteDate(m, now),
      "Subject: " + (m.subject || ""),
      "To: " + (m.to || []).map(personText).join(", "),
    ];
  }

  const personCopy = (p) => ({ name: p.name || "", address: p.address });
  const hasAddress = (p) => Boolean(p && p.address);

  // Who a reply goes to: the Reply-To, else the sender; a reply to all
  // copies the other recipients, once each and none of the user's own.
  function replyPeople(kind, m, mine) {
    const replyTo = (m.replyTo || []).filter(hasAddress).map(personCopy);
    const to = replyTo.length > 0 ? replyTo : hasAddress(m.from) ? [personCopy(m.from)] : [];
    const cc = [];
    if (kind === "replyAll") {
      const own = new Set(mine.map((a) => String(a).toLowerCase()));
      const seen = new Set(to.map((p) => p.address.toLowerCase()));
      for (const p of [...(m.to || []), ...(m.cc || [])].filter(hasAddress)) {
        const key = p.address.toLowerCase();
        if (own.has(key) || seen.has(key)) continue;
        seen.add(key);
        cc.push(personCopy(p));
      }
    }
    return { to, cc };
  }

  const MailRules = Object.freeze({
    DAY,
    SMART_ROWS,
    FORMATS,
    dayStart,
    when,
    backAt,
    groups,
    groupOf,
    snoozeTimes,
    ctx,
    myAddresses,
    currentRole,
    searching,
    visible,
    grouped,
    placeName,
    emptyText,
    neighbourAfter,
    personText,
    prefixed,
    senderWords,
    quoteLine,
    quoted,
    forwardLines,
    replyPeople,
  });

  root.MailRules = MailRules;
  if (typeof module === "object" && module && module.exports) module.exports = MailRules;
})(typeof window !== "undefined" ? window : globalThis);
