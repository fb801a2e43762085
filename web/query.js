// The search language, the smart folders and the recipient-field parser:
// every narrowing of the message list goes through here, so a search, a
// saved view and a smart folder always mean the same thing. No state, no
// page elements.
(function (root) {
  "use strict";

  const COMBINING = /[\u0300-\u036f]/g;
  const BEYOND_ASCII = /[^\0-\x7f]/;

  // Outside the Turkic locales the locale's lower case of ASCII is the
  // plain one, which costs a fraction of asking the locale every time.
  const PLAIN_LOWER = "I".toLocaleLowerCase() === "i";

  function fold(s) {
    if (s == null) return "";
    const text = String(s);
    // Plain ASCII has nothing to decompose; most mail is, and a search
    // folds every listed message.
    if (PLAIN_LOWER && !BEYOND_ASCII.test(text)) return text.toLowerCase();
    const lower = text.toLocaleLowerCase();
    if (!BEYOND_ASCII.test(lower)) return lower;
    return lower.normalize("NFKD").replace(COMBINING, "");
  }

  const FLAG_WORDS = Object.freeze({
    "has:attachment": "attachment",
    "has:attachments": "attachment",
    "is:unread": "unread",
    "is:read": "read",
    "is:starred": "starred",
    "is:flagged": "starred",
    "is:list": "list",
    "is:snoozed": "snoozed",
  });
  const FIELDS = new Set(["from", "to", "subject", "account"]);

  // The optional "-" and "field:" give way when what follows cannot be read,
  // so "from:" alone and "-" alone come out as words; an unclosed quote falls
  // through to the plain run and stays a character of its word.
  const TERM = /(-)?(?:([A-Za-z0-9_]+):)?(?:"([^"]*)"|(\S+))/g;

  function parse(text) {
    const terms = [];
    const source = text == null ? "" : String(text);
    TERM.lastIndex = 0;
    let m;
    while ((m = TERM.exec(source)) !== null) {
      const negate = m[1] === "-";
      const field = m[2] === undefined ? null : m[2].toLowerCase();
      const quoted = m[3] !== undefined;
      const value = quoted ? m[3] : m[4];
      if (field === null && value === "") continue;
      if (field === null && !negate && !quoted && value === "OR") {
        terms.push({ or: true });
        continue;
      }
      if (field !== null) {
        const flag = FLAG_WORDS[field + ":" + fold(value)];
        if (flag) {
          terms.push({ flag, negate });
          continue;
        }
        if (FIELDS.has(field)) {
          terms.push({ field, value: fold(value), negate });
          continue;
        }
        terms.push({ value: fold(field + ":" + value), negate });
        continue;
      }
      terms.push({ value: fold(value), negate });
    }
    return terms;
  }

  const BULK =
    /(^|[._+-])(no-?reply|do-?not-?reply|notifications?|notify|mailer-daemon|bounces?|alerts?|news(letter)?|digest|updates?|info)([._+-]|@)/i;

  function isBulk(msg) {
    if (!msg) return false;
    if (msg.list === true) return true;
    const address = msg.from && msg.from.address != null ? String(msg.from.address) : "";
    return BULK.test(address);
  }

  // A match context, or the time itself as the smart folders' tests take it.
  function nowOf(ctx) {
    if (typeof ctx === "number") return ctx;
    return ctx && ctx.now != null ? Number(ctx.now) : Date.now();
  }

  function isSnoozed(msg, now) {
    if (!msg || msg.snoozedUntil == null) return false;
    return Number(msg.snoozedUntil) > (now == null ? Date.now() : Number(now));
  }

  // Counting Today asks this once a message with one and the same time:
  // the last answer is kept for it.
  let lastNow = NaN;
  let lastStart = NaN;
  function startOfToday(now) {
    const at = now == null ? Date.now() : Number(now);
    if (at === lastNow) return lastStart;
    const day = new Date(at);
    day.setHours(0, 0, 0, 0);
    lastNow = at;
    lastStart = day.getTime();
    return lastStart;
  }

  function people(list) {
    if (Array.isArray(list)) return list;
    return list ? [list] : [];
  }

  function mentionsMe(msg, mine) {
    if (!msg || isBulk(msg) || !Array.isArray(mine) || mine.length === 0) return false;
    const wanted = new Set(mine.map(fold));
    return people(msg.to).some((p) => p && wanted.has(fold(p.address)));
  }

  const SYNCED_ROLES = Object.freeze(["inbox", "sent", "drafts", "archive", "trash", "junk"]);

  function opensUnsyncedFolder(place) {
    if (!place || place.kind !== "folder" || !place.path) return false;
    return !SYNCED_ROLES.includes(place.role);
  }

  // `test(msg, ctx)` (ctx a match context or the time in ms) is null for
  // the folders that show their role's list as it is.
  const SMART = Object.freeze({
    today: Object.freeze({ role: "inbox", test: (msg, ctx) => Number(msg.date) >= startOfToday(nowOf(ctx)) }),
    snoozed: Object.freeze({ role: "inbox", snoozed: true, test: (msg, ctx) => isSnoozed(msg, nowOf(ctx)) }),
    focus: Object.freeze({ role: "inbox", test: (msg) => !isBulk(msg) }),
    sent: Object.freeze({ role: "sent", test: null }),
    drafts: Object.freeze({ role: "drafts", test: null }),
    archive: Object.freeze({ role: "archive", test: null }),
    trash: Object.freeze({ role: "trash", test: null }),
  });

  function personText(p) {
    return p ? (p.name == null ? "" : p.name) + " " + (p.address == null ? "" : p.address) : " ";
  }

  function accountText(msg, ctx) {
    const id = msg.account == null ? "" : String(msg.account);
    const accounts = ctx && ctx.accounts;
    let account;
    if (accounts instanceof Map) account = accounts.get(id);
    else if (accounts && Object.prototype.hasOwnProperty.call(accounts, id)) account = accounts[id];
    if (!account) return id;
    return [account.id, account.label, account.email].map((v) => (v == null ? "" : v)).join(" ");
  }

  function flagHolds(flag, msg, ctx) {
    switch (flag) {
      case "attachment":
        return Number(msg.attachments) > 0;
      case "unread":
        return !msg.seen;
      case "read":
        return !!msg.seen;
      case "starred":
        return !!msg.flagged;
      case "list":
        return isBulk(msg);
      case "snoozed":
        return isSnoozed(msg, nowOf(ctx));
    }
    return false;
  }

  // Folded once per call; a text kept on the message from one call to the
  // next costs the engine's collector more than folding it again.
  const wordsOf = (msg) => fold([personText(msg.from), msg.subject ?? "", msg.preview ?? ""].join(" "));

  function fieldText(key, msg, ctx) {
    if (key === "from") return fold(personText(msg.from));
    if (key === "to") return fold(people(msg.to).concat(people(msg.cc)).map(personText).join(" "));
    if (key === "subject") return fold(msg.subject ?? "");
    return fold(accountText(msg, ctx));
  }

  // A text is folded only when a term asks, and once per call.
  function matches(msg, terms, ctx) {
    if (!msg) return false;
    const list = Array.isArray(terms) ? terms : [];
    let words = null;
    let fields = null;
    let anyOr = false;
    let filled = false;
    let satisfied = true;
    for (const term of list) {
      if (term.or) {
        if (filled && satisfied) return true;
        anyOr = true;
        filled = false;
        satisfied = true;
        continue;
      }
      filled = true;
      if (!satisfied) continue;
      let holds;
      if (term.flag) holds = flagHolds(term.flag, msg, ctx);
      else if (!term.field) {
        if (words === null) words = wordsOf(msg);
        holds = words.includes(term.value);
      } else {
        if (fields === null) fields = new Map();
        let text = fields.get(term.field);
        if (text === undefined) fields.set(term.field, (text = fieldText(term.field, msg, ctx)));
        holds = text.includes(term.value);
      }
      if (holds === term.negate) satisfied = false;
    }
    if (!anyOr) return satisfied;
    return filled && satisfied;
  }

  // White space as the language's own \s and trim() see it.
  function isSpace(c) {
    if (c < 128) return c === 32 || (c >= 9 && c <= 13);
    return (
      c === 160 ||
      c === 5760 ||
      (c >= 8192 && c <= 8202) ||
      c === 8232 ||
      c === 8233 ||
      c === 8239 ||
      c === 8287 ||
      c === 12288 ||
      c === 65279
    );
  }

  const QUOTE = 34, LT = 60, GT = 62, COMMA = 44, SEMI = 59, AT = 64, BACKSLASH = 92;

  // Position tables, built once per text: from each index, the next '"',
  // '<', ',' or ';' (mark), the next '>' (gt), the next character that is
  // not white space (solid), and the quote that closes a quoted string whose
  // contents begin there, a backslash taking the character after it
  // (closer); the length when there is none.
  function tablesOf(s) {
    const n = s.length;
    const mark = new Int32Array(n + 1);
    const gt = new Int32Array(n + 1);
    const solid = new Int32Array(n + 1);
    const closer = new Int32Array(n + 2);
    mark[n] = gt[n] = solid[n] = closer[n] = closer[n + 1] = n;
    for (let i = n - 1; i >= 0; i--) {
      const c = s.charCodeAt(i);
      solid[i] = isSpace(c) ? solid[i + 1] : i;
      mark[i] = c === QUOTE || c === LT || c === COMMA || c === SEMI ? i : mark[i + 1];
      gt[i] = c === GT ? i : gt[i + 1];
      closer[i] = c === QUOTE ? i : c === BACKSLASH ? closer[i + 2] : closer[i + 1];
    }
    // Places before noBareBefore are known to start no bare address.
    return { s, n, mark, gt, solid, closer, noBareBefore: 0 };
  }

  function unquoted(text) {
    return text.replace(/\\([\s\S])/g, "$1");
  }

  // A quoted display name, commas, semicolons and escaped quotes inside it
  // included, followed by an address in angle brackets ("Lee, Ann" <a@x>).
  function quotedEntry(t, quote) {
    const close = t.closer[quote + 1];
    if (close >= t.n) return null;
    const open = t.solid[close + 1];
    if (open >= t.n || t.s.charCodeAt(open) !== LT) return null;
    const end = t.gt[open + 1];
    if (end >= t.n || end === open + 1) return null;
    return { name: unquoted(t.s.slice(quote + 1, close)).trim(), address: trimmed(t, open + 1, end), end: end + 1 };
  }

  // Where an address line is cut between people: the commas and semicolons
  // that lie outside quoted names (at), and whether the line ends inside a
  // quoted name that was never closed (open).
  function addressCuts(text) {
    const s = text == null ? "" : String(text);
    const at = [];
    let open = false;
    for (let i = 0; i < s.length; i++) {
      const c = s.charCodeAt(i);
      if (open) {
        if (c === BACKSLASH) i++;
        else if (c === QUOTE) open = false;
      } else if (c === QUOTE) open = true;
      else if (c === COMMA || c === SEMI) at.push(i);
    }
    return { at, open };
  }

  // The text trimmed lies inside the entry it belongs to, so walking back
  // over its trailing blanks stays linear over the whole parse.
  function trimmed(t, from, to) {
    const a = t.solid[from];
    if (a >= to) return "";
    let b = to;
    while (isSpace(t.s.charCodeAt(b - 1))) b--;
    return t.s.slice(a, b);
  }

  function named(t, start) {
    if (start >= t.n) return null;
    const mark = t.mark[start];
    if (mark >= t.n) return null;
    const c = t.s.charCodeAt(mark);
    let open;
    if (c === LT) open = mark;
    else if (c === QUOTE) {
      open = t.solid[mark + 1];
      if (open >= t.n || t.s.charCodeAt(open) !== LT) return null;
    } else return null;
    const close = t.gt[open + 1];
    if (close >= t.n || close === open + 1) return null;
    return { name: trimmed(t, start, mark), address: trimmed(t, open + 1, close), end: close + 1 };
  }

  // A run from the place to the next white space, ',', ';', '<' or '>',
  // with an "@" neither first nor last. When a run fails, every later
  // place inside it fails too (its middle is part of the run's middle),
  // so the run is never read again.
  function bare(t, place) {
    if (place < t.noBareBefore) return null;
    const s = t.s;
    let end = place;
    let at = -1;
    for (; end < t.n; end++) {
      const c = s.charCodeAt(end);
      if (isSpace(c) || c === COMMA || c === SEMI || c === LT || c === GT) break;
      if (c === AT && at === -1 && end > place) at = end;
    }
    if (at === -1 || at >= end - 1) {
      t.noBareBefore = end;
      return null;
    }
    return { name: "", address: s.slice(place, end), end };
  }

  function parseAddresses(text) {
    const t = tablesOf(text == null ? "" : String(text));
    const { s, n, solid } = t;
    const entries = [];
    let pos = 0;
    for (;;) {
      let found = null;
      for (let place = solid[pos]; place < n; place = solid[place + 1]) {
        if (s.charCodeAt(place) === QUOTE)
          found = quotedEntry(t, place) || named(t, place + 1) || named(t, place) || bare(t, place);
        else found = named(t, place) || bare(t, place);
        if (found) break;
      }
      if (!found) break;
      entries.push({ name: found.name, address: found.address });
      pos = found.end < n ? solid[found.end] : n;
      if (pos < n && (s.charCodeAt(pos) === COMMA || s.charCodeAt(pos) === SEMI)) pos++;
    }
    return entries;
  }

  const MailQuery = Object.freeze({
    parseAddresses,
    addressCuts,
    parse,
    matches,
    isBulk,
    mentionsMe,
    startOfToday,
    isSnoozed,
    opensUnsyncedFolder,
    SYNCED_ROLES,
    SMART,
    fold,
  });

  root.MailQuery = MailQuery;
  if (typeof module === "object" && module && module.exports) module.exports = MailQuery;
})(typeof window !== "undefined" ? window : globalThis);
