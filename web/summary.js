// Key points of a message: up to three of the sender's own sentences,
// picked on this computer by how often their words recur, and given back
// in the order they were written. No state, no page elements.
(function (root) {
  "use strict";

  const STOP = new Set(
    (
      "a an and are as at be but by for from had has have he her his i if in into is it its me my no not of on or " +
      "our she so than that the their them then there these they this to up us was we were what when which who will " +
      "with would you your hi hello dear thanks thank regards best cheers sincerely please just also can could should " +
      "may might do does did been being am about all any more some very over out"
    ).split(" "),
  );

  const QUOTED = /^\s*>/;
  const SIGNATURE = /^--\s*$/;
  const FOOTER_RULE = /^_{5,}\s*$/;
  const REPLY_HEADER = /^on .{5,120}wrote:\s*$/i;
  const FORWARD_RULE = /^-{2,}\s*(?:original message|forwarded message)/i;
  const HEADER_LINE = /^(?:From|Sent|To|Cc|Subject):\s/;

  function ownText(text) {
    const lines = String(text == null ? "" : text).replace(/\r\n?/g, "\n").split("\n");
    const kept = [];
    for (const line of lines) {
      if (QUOTED.test(line)) continue;
      if (SIGNATURE.test(line) || FOOTER_RULE.test(line)) break;
      if (REPLY_HEADER.test(line) || FORWARD_RULE.test(line)) break;
      // A header block early on is part of what was written; later it
      // starts a forwarded message.
      if (HEADER_LINE.test(line) && kept.length > 3) break;
      kept.push(line);
    }
    return kept.join("\n").trim();
  }

  // White space as the language's own \s sees it.
  function isSpace(c) {
    return (
      c === 32 || (c >= 9 && c <= 13) || c === 160 || c === 5760 || (c >= 8192 && c <= 8202) ||
      c === 8232 || c === 8233 || c === 8239 || c === 8287 || c === 12288 || c === 65279
    );
  }

  const PILCROW = 0xb6;
  const isEnd = (c) => c === 46 || c === 33 || c === 63; // . ! ?
  const opensSentence = (c) =>
    (c >= 65 && c <= 90) || (c >= 48 && c <= 57) || c === 34 || c === 39 || c === 40 || c === PILCROW;

  const HAS_LETTER = /[A-Za-z]/;
  const BARE_ADDRESS = /^https?:\S*$/i;

  // The boundaries are found by one scan: a run of white space is looked at
  // from its start only, so a long run (no-break spaces survive the
  // flattening) is never rescanned from every position inside it.
  function sentences(text) {
    const flat = String(text == null ? "" : text)
      .replace(/\n{2,}/g, " \u00b6 ")
      .replace(/\n/g, " ")
      // A lone space is already what the run becomes.
      .replace(/[ \t]{2,}|\t/g, " ");
    const n = flat.length;
    const pieces = [];
    let start = 0;
    let i = 0;
    const runEnd = (from) => {
      let j = from;
      while (j < n && isSpace(flat.charCodeAt(j))) j++;
      return j;
    };
    while (i < n) {
      const c = flat.charCodeAt(i);
      if (c === PILCROW) {
        pieces.push(flat.slice(start, i));
        start = i = runEnd(i + 1);
        continue;
      }
      if (!isSpace(c)) {
        i++;
        continue;
      }
      // The start of a run of white space.
      const j = runEnd(i);
      const before = i > 0 ? flat.charCodeAt(i - 1) : -1;
      if (before !== -1 && isEnd(before) && j < n && opensSentence(flat.charCodeAt(j))) {
        pieces.push(flat.slice(start, i));
        start = i = j;
        continue;
      }
      if (j < n && flat.charCodeAt(j) === PILCROW) {
        pieces.push(flat.slice(start, i));
        start = i = runEnd(j + 1);
        continue;
      }
      i = j;
    }
    pieces.push(flat.slice(start));
    return pieces
      .map((piece) => piece.trim())
      .filter((piece) => piece.length >= 20 && piece.length <= 320 && HAS_LETTER.test(piece) && !BARE_ADDRESS.test(piece));
  }

  const WORD = /[a-z0-9][a-z0-9'-]*/g;

  function words(sentence) {
    const found = sentence.toLowerCase().match(WORD) || [];
    return found.filter((word) => word.length > 2 && !STOP.has(word));
  }

  const DATES = [
    /\b\d{1,2}[:.]\d{2}\b/,
    /\b(?:mon|tue|tues|wednes|thur|thurs|fri|satur|sun)day\b/i,
    /\b(?:january|february|march|april|may|june|july|august|september|october|november|december)\b/i,
    /\b\d{4}\b/,
  ];

  function keyOf(sentence) {
    return sentence.toLowerCase().replace(/[^a-z0-9]+/g, " ").trim();
  }

  function summarize(text, options) {
    const max = (options && options.max) || 3;
    const body = ownText(text);
    const all = sentences(body);
    if (body.length < 400 || all.length < 4) return { short: true, points: [] };

    const tokens = all.map(words);
    const frequency = new Map();
    for (const own of tokens) {
      for (const word of own) frequency.set(word, (frequency.get(word) || 0) + 1);
    }
    const scored = all.map((sentence, index) => {
      const own = tokens[index];
      let sum = 0;
      for (const word of own) {
        const f = frequency.get(word);
        sum += f > 1 ? f : 0.3;
      }
      let score = sum / Math.sqrt(own.length || 1);
      if (index === 0) score *= 1.35;
      if (index === 1) score *= 1.15;
      if (DATES.some((pattern) => pattern.test(sentence))) score *= 1.25;
      if (sentence.trimEnd().endsWith("?")) score *= 1.2;
      return { sentence, index, score };
    });
    // The sort is stable: equal scores keep their written order.
    scored.sort((a, b) => b.score - a.score);

    const seen = new Set();
    const chosen = [];
    for (const item of scored) {
      if (chosen.length >= max) break;
      const key = keyOf(item.sentence);
      if (seen.has(key)) continue;
      seen.add(key);
      chosen.push(item);
    }
    chosen.sort((a, b) => a.index - b.index);
    return { short: false, points: chosen.map((item) => item.sentence) };
  }

  root.MailSummary = Object.freeze({ summarize, ownText, sentences });
})(typeof window !== "undefined" ? window : globalThis);
