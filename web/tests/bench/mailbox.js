// The benchmarks' mailbox: the texts of the real window's benchmark. The
// function runs in the page too, passed there as its source, so it uses
// nothing from outside itself.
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

module.exports = { mailbox };
