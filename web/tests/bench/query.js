// Timings of the search language: node web/tests/bench/query.js
// The recipient parser over hostile text of two sizes (the ratio shows
// whether it stays linear), and ten typical queries over 5,000 summaries.
"use strict";

const { median, time } = require("./timing");

const path = require("node:path");
const Q = require(path.join(__dirname, "..", "..", "query.js"));

let seed = 7;
const random = () => {
  seed = (seed * 1103515245 + 12345) & 0x7fffffff;
  return seed / 0x80000000;
};

// Pieces that leave the parser with nothing to read for a long way.
const pieces = [
  () => " ".repeat(2000 + Math.floor(random() * 2000)) + "a",
  () => "<".repeat(1000 + Math.floor(random() * 1000)),
  () => '"'.repeat(1000 + Math.floor(random() * 1000)),
  () => "\u00a0\t".repeat(500) + "@",
  () => '"name, ' + "x".repeat(500),
  () => "a@".repeat(300),
  () => "Ann <ann@x.example>, ",
  () => '"Lee; Bo" <' + " ".repeat(300),
];

function hostile(size) {
  let text = "";
  while (text.length < size) text += pieces[Math.floor(random() * pieces.length)]();
  return text.slice(0, size);
}

const small = hostile(100 * 1024);
const large = hostile(1024 * 1024);
const smallMs = time(21, () => Q.parseAddresses(small));
const largeMs = time(11, () => Q.parseAddresses(large));
console.log(`parseAddresses 100 KB: median ${smallMs.toFixed(2)} ms`);
console.log(`parseAddresses 1 MB:   median ${largeMs.toFixed(2)} ms`);
console.log(`ratio 1 MB / 100 KB:   ${(largeMs / smallMs).toFixed(2)}`);

const words = ["invoice", "receipt", "meeting", "Café", "report", "billing", "payment", "June", "project", "update", "hello", "résumé"];
const pick = (list) => list[Math.floor(random() * list.length)];
const summaries = [];
const now = Date.now();
for (let i = 0; i < 5000; i++) {
  const who = pick(["Ann Lee", "Bob Stone", "Billing Team", "Zoë Quinn", "Weekly News"]);
  summaries.push({
    id: "a1:1:" + i,
    account: pick(["a1", "a2", "a3"]),
    from: { name: who, address: who.toLowerCase().replace(/\s+/g, ".") + "@example.com" },
    to: [{ name: "Me", address: "me@example.com" }],
    cc: i % 3 === 0 ? [{ name: "Support", address: "support@example.com" }] : [],
    subject: `${pick(words)} ${pick(words)} ${i}`,
    preview: Array.from({ length: 25 }, () => pick(words)).join(" "),
    date: now - i * 3600 * 1000,
    seen: i % 4 !== 0,
    flagged: i % 17 === 0,
    attachments: i % 9 === 0 ? 1 : 0,
    list: i % 11 === 0,
    snoozedUntil: i % 50 === 0 ? now + 3600 * 1000 : null,
  });
}
const ctx = {
  now,
  accounts: { a1: { id: "a1", label: "Personal", email: "me@example.com" }, a2: { id: "a2", label: "Work", email: "me@work.example" } },
};
const queries = [
  "invoice",
  "from:billing is:unread",
  "invoice OR receipt -paid",
  "cafe",
  "to:support",
  "is:starred has:attachment",
  'subject:"report june"',
  "account:work meeting",
  "-is:list is:unread project",
  "résumé OR update OR hello",
];
const perQuery = queries.map((query) =>
  time(21, () => {
    const terms = Q.parse(query);
    let n = 0;
    for (const m of summaries) if (Q.matches(m, terms, ctx)) n++;
    return n;
  }),
);
console.log(`parse + matches over 5,000 summaries, median per query:`);
queries.forEach((query, i) => console.log(`  ${perQuery[i].toFixed(2)} ms  ${query}`));
console.log(`  median of the ten: ${median(perQuery).toFixed(2)} ms, slowest ${Math.max(...perQuery).toFixed(2)} ms`);
