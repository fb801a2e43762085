// The benchmarks' mailbox, the texts of the real window's benchmark, and
// the bare page's rows. Both run in the page too, passed there as their
// source, so they use nothing from outside themselves.
"use strict";

function mailbox(count, roles) {
  const now = Date.now();
  const out = [];
  for (let i = 0; i < count; i++) {
    const role = roles ? roles[i % roles.length] : "inbox";
    out.push({
      id: "a1:" + (roles ? 1 + (i % roles.length) : 1) + ":" + (count - i),
      account: "a1",
      role,
      folder: role.toUpperCase(),
      from: { name: "Sender " + (i % 97), address: "sender" + (i % 97) + "@example.org" },
      to: [{ name: "", address: "ann@example.org" }],
      cc: [],
      subject: "Subject line number " + i + " about the plans",
      preview: "A preview of message " + i + ", long enough to be cut off at the end of the row in the window.",
      date: now - i * 600000,
      seen: i % 3 !== 0,
      flagged: i % 11 === 0,
      answered: i % 7 === 0,
      draft: false,
      attachments: i % 5 === 0 ? 1 : 0,
      list: false,
      labels: [],
      snoozedUntil: null,
      messageId: "<m" + i + "@example.org>",
    });
  }
  return out;
}

// The bare page's rows: plain text, laid out. Runs in the page too.
function plainRows(list, messages) {
  const fragment = document.createDocumentFragment();
  for (const m of messages) {
    const row = document.createElement("div");
    for (const text of [m.from.name, "12:00", m.subject, m.preview]) {
      const span = document.createElement("span");
      span.textContent = text;
      row.appendChild(span);
    }
    fragment.appendChild(row);
  }
  list.replaceChildren(fragment);
  list.lastElementChild.getBoundingClientRect();
}

module.exports = { mailbox, plainRows };
