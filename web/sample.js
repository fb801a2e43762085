// sample.js: MailSample, the invented mailbox the window shows when it is
// opened as a plain page, without the program. Every time is reckoned from
// the moment the script runs, so the sample always looks current.
(function () {
  "use strict";

  const now = Date.now();
  const MINUTE = 60 * 1000;

  // The current local date moved by `days`, at hours:minutes local time.
  function at(days, hours, minutes) {
    const d = new Date(now);
    d.setDate(d.getDate() + days);
    d.setHours(hours, minutes, 0, 0);
    return d.getTime();
  }

  // The day offset of the last past `weekday` (0 Sunday), 2 to 8 days back,
  // so "last Tuesday" never reads as yesterday or today.
  function lastWeekday(weekday) {
    let back = (new Date(now).getDay() - weekday + 7) % 7;
    if (back < 2) back += 7;
    return -back;
  }

  const ago = (minutes) => now - minutes * MINUTE;

  function picture(svg) {
    return "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg);
  }

  const photoSvgs = [
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 320 240"><rect width="320" height="240" fill="#9fd3ec"/>' +
      '<circle cx="250" cy="62" r="26" fill="#ffe08a"/><path d="M0 150 Q80 120 160 146 T320 138 V240 H0Z" fill="#3f86b8"/>' +
      '<path d="M0 188 Q90 170 170 190 T320 184 V240 H0Z" fill="#e9d6a8"/><path d="M20 150 L70 96 L112 150Z" fill="#6b7f5a"/></svg>',
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 320 240"><rect width="320" height="240" fill="#f6c58f"/>' +
      '<rect y="150" width="320" height="90" fill="#4d6f92"/><rect x="196" y="70" width="22" height="84" fill="#f4f1ea"/>' +
      '<rect x="196" y="92" width="22" height="12" fill="#d9534f"/><path d="M190 70 h34 l-17 -18Z" fill="#d9534f"/>' +
      '<path d="M150 154 h120 l-20 -14 h-80Z" fill="#5c5347"/></svg>',
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 320 240"><rect width="320" height="240" fill="#f08a5d"/>' +
      '<rect y="120" width="320" height="120" fill="#b83b5e"/><circle cx="160" cy="124" r="40" fill="#ffd56b"/>' +
      '<rect y="132" width="320" height="108" fill="#6a2c70"/><path d="M0 200 Q160 176 320 200 V240 H0Z" fill="#3a1c40"/></svg>',
  ];
  const photos = photoSvgs.map(picture);

  const owner = "Robin Hale";
  const accounts = [
    { id: "personal", label: "Personal", email: "robin.hale@fernpost.example", name: owner, color: "#3b8beb", backend: "sample" },
    { id: "work", label: "Work", email: "robin@northwind-studio.example", name: owner, color: "#e0815a", backend: "sample" },
    { id: "research", label: "Research", email: "r.hale@tallgrass-lab.example", name: owner, color: "#4fa67a", backend: "sample" },
  ];
  const accountOf = (id) => accounts.find((a) => a.id === id);

  const messages = [];
  function message(account, role, own) {
    const a = accountOf(account);
    const m = {
      id: account + ":" + role + ":" + (messages.length + 1),
      account,
      role,
      folder: role === "inbox" ? "INBOX" : role,
      from: own.from,
      to: [{ name: a.name, address: a.email }],
      cc: [],
      subject: own.subject,
      preview: own.preview,
      date: own.date,
      seen: false,
      flagged: false,
      answered: false,
      attachments: 0,
      list: false,
      text: own.preview,
    };
    Object.assign(m, own);
    messages.push(m);
    return m;
  }

  const lea = { name: "Léa Marchand", address: "lea.marchand@atelier-lune.example" };
  const ingrid = { name: "Ingrid Hale", address: "ingrid.hale@fernpost.example" };
  const tomas = { name: "Tomás Okafor", address: "tomas.okafor@fernpost.example" };
  const priya = { name: "Priya Raman", address: "priya@northwind-studio.example" };
  const jonas = { name: "Jonas Weber", address: "jonas@northwind-studio.example" };
  const sofia = { name: "Sofía Núñez", address: "s.nunez@tallgrass-lab.example" };

  // Inboxes: seven personal, six work, three research.
  message("personal", "inbox", {
    from: lea,
    subject: "Lunch on Saturday?",
    preview: "The new place by the harbour opens at noon. Shall we try it? I can book for two.",
    text:
      "Hi Robin,\n\nThe new place by the harbour opens at noon. Shall we try it? I can book for two.\n\n" +
      "They say the fish soup is worth the queue.\n\nLéa",
    date: ago(12),
    flagged: true,
  });
  message("personal", "inbox", {
    from: { name: "Fernbank Savings", address: "statements@fernbank.example" },
    subject: "Your November statement is ready",
    preview: "Your statement for the account ending 4417 is attached. No action is needed.",
    text:
      "Dear Robin Hale,\n\nYour statement for the account ending 4417 is attached. No action is needed.\n\n" +
      "Fernbank Savings will never ask for your password by e-mail.",
    date: at(lastWeekday(2), 7, 30),
    seen: true,
    attachments: 1,
    files: [
      { id: "f1", name: "statement-november.pdf", type: "application/pdf", size: 48213, inline: false, cid: null, url: null },
    ],
  });
  message("personal", "inbox", {
    from: { name: "The Weekend Gardener", address: "letters@weekend-gardener.example" },
    subject: "Bulbs to plant before the frost",
    preview: "Tulips, alliums and a word on mulch: this week's notes from the allotment.",
    date: at(-1, 8, 15),
    list: true,
    html:
      "<h1>Bulbs to plant before the frost</h1>" +
      "<p>Tulips and alliums want to go in now, <strong>15 cm deep</strong>, pointy end up.</p>" +
      "<ul><li>Tulips: in pots or borders</li><li>Alliums: full sun</li><li>Snowdrops: under the hedge</li></ul>" +
      '<p>A word on mulch, and more, <a href="https://weekend-gardener.example/bulbs">on our site</a>.</p>',
  });
  message("personal", "inbox", {
    from: tomas,
    subject: "Photos from the coast walk",
    preview: "Three from Sunday: the cove, the lighthouse and that sunset. The rest once I've sorted them.",
    date: at(lastWeekday(0), 19, 40),
    flagged: true,
    attachments: 3,
    files: photos.map((url, i) => ({
      id: "p" + (i + 1),
      name: ["cove.svg", "lighthouse.svg", "sunset.svg"][i],
      type: "image/svg+xml",
      size: photoSvgs[i].length,
      inline: false,
      cid: null,
      url,
    })),
  });
  message("personal", "inbox", {
    from: { name: "Harbour Books", address: "orders@harbour-books.example" },
    subject: "Your order 4471 has shipped",
    preview: "Two books are on their way and should arrive on Thursday. Track the parcel with the link below.",
    date: at(lastWeekday(3), 11, 5),
    seen: true,
  });
  message("personal", "inbox", {
    from: ingrid,
    subject: "Sunday",
    preview: "Come for lunch if you can, and bring the photos from the walk. Dad wants to see the lighthouse.",
    date: at(lastWeekday(5), 17, 20),
    seen: true,
    answered: true,
  });
  message("personal", "inbox", {
    from: { name: "Harbourside Cycling Club", address: "news@harbourside-cycling.example" },
    subject: "Saturday ride: the long way round",
    preview: "Meet at the clock tower at 8. Lights and a spare tube, please.",
    date: at(lastWeekday(4), 6, 50),
    list: true,
    seen: true,
    html:
      "<h2>Saturday ride</h2><p>Meet at the clock tower at <b>8:00</b>. About 60 km, one café stop.</p>" +
      "<p>Lights and a spare tube, please.</p>",
  });

  message("work", "inbox", {
    from: priya,
    cc: [jonas],
    subject: "Design review moved to 10:00",
    preview: "Same room, one hour earlier. Bring the printed boards if you have them.",
    date: ago(47),
    flagged: true,
  });
  message("work", "inbox", {
    from: jonas,
    subject: "Budget for the first quarter",
    preview: "Here is the draft budget. The travel line is the one I'm least sure of.",
    date: at(-1, 16, 10),
    seen: true,
  });
  message("work", "inbox", {
    from: { name: "Studio Notes", address: "notes@northwind-studio.example" },
    subject: "This week at the studio",
    preview: "A new printer on the second floor, the winter party date, and who is in on Friday.",
    date: at(lastWeekday(1), 9, 0),
    list: true,
    html:
      "<h2>This week at the studio</h2><p>The new printer on the second floor takes A3.</p>" +
      "<p>The winter party is on the <em>19th</em>. Tell Marta if you are coming.</p>",
  });
  message("work", "inbox", {
    from: { name: "Aiko Tanaka", address: "aiko@tanaka-brands.example" },
    subject: "Feedback on the mock-ups",
    preview: "We love the second direction. Could the logo sit a little lower on the cover?",
    date: ago(180),
  });
  message("work", "inbox", {
    from: { name: "Marta Nowak", address: "marta@northwind-studio.example" },
    subject: "Kitchen closed on Friday",
    preview: "The kitchen is being painted on Friday, so bring lunch or try the café downstairs.",
    date: at(lastWeekday(3), 14, 30),
    seen: true,
  });
  message("work", "inbox", {
    from: { name: "Dario Conti", address: "dario@conti-legal.example" },
    subject: "Contract renewal",
    preview: "The renewal is ready for signature. Nothing has changed but the dates.",
    date: at(lastWeekday(6), 10, 45),
  });

  message("research", "inbox", {
    from: sofia,
    subject: "Draft of section 3",
    preview: "I rewrote the methods part. Could you check the sampling dates against your notebook?",
    date: at(-1, 21, 5),
  });
  message("research", "inbox", {
    from: { name: "Soil Seminar", address: "seminar@tallgrass-lab.example" },
    subject: "This week's seminar: carbon in old meadows",
    preview: "Tomorrow at 9:30 in room 2.14. Coffee from 9:15.",
    date: at(lastWeekday(2), 12, 0),
    list: true,
    html: "<p><strong>Carbon in old meadows</strong></p><p>Tomorrow at 9:30 in room 2.14. Coffee from 9:15.</p>",
  });
  message("research", "inbox", {
    from: { name: "Kwame Mensah", address: "kwame.mensah@tallgrass-lab.example" },
    subject: "Field samples arrived",
    preview: "All forty tubes came through. Two labels are smudged; I photographed them for you.",
    date: ago(300),
    seen: true,
  });

  message("personal", "sent", {
    from: { name: owner, address: accountOf("personal").email },
    to: [ingrid],
    subject: "Re: Sunday",
    preview: "We'll be there at one. I'll bring the photos and a cake.",
    date: at(lastWeekday(5), 18, 2),
    seen: true,
  });

  message("personal", "drafts", {
    from: { name: owner, address: accountOf("personal").email },
    to: [lea],
    subject: "Re: Lunch on Saturday?",
    preview: "Yes please! Noon works. Shall we",
    date: ago(5),
    seen: true,
    draft: true,
  });
  message("work", "drafts", {
    from: { name: owner, address: accountOf("work").email },
    to: [priya],
    subject: "Notes for the design review",
    preview: "Three points for tomorrow: the cover, the type sizes and",
    date: at(-1, 18, 40),
    seen: true,
    draft: true,
  });
  message("research", "drafts", {
    from: { name: owner, address: accountOf("research").email },
    to: [sofia],
    subject: "Reviewer comments",
    preview: "Sofía, the second reviewer asks about the depth of the cores.",
    date: at(lastWeekday(4), 15, 15),
    seen: true,
    draft: true,
  });
  message("personal", "drafts", {
    from: { name: owner, address: accountOf("personal").email },
    to: [],
    subject: "Gift ideas",
    preview: "A field guide to coastal birds; gloves; the print from the market.",
    date: at(lastWeekday(1), 22, 10),
    seen: true,
    draft: true,
  });

  const views = [
    { id: "v-personal", name: "Personal", icon: null, color: accountOf("personal").color, query: "account:personal" },
    { id: "v-work", name: "Work", icon: null, color: accountOf("work").color, query: "account:work" },
    { id: "v-research", name: "Research", icon: null, color: accountOf("research").color, query: "account:research" },
    { id: "v-money", name: "Statements", icon: "receipt", color: null, query: "statement OR budget" },
    { id: "v-newsletters", name: "Newsletters", icon: "newsletter", color: null, query: "is:list" },
    { id: "v-orders", name: "Orders", icon: "bag", color: null, query: "subject:order" },
  ];

  const agenda = [
    { start: at(0, 10, 0), end: at(0, 10, 45), title: "Design review", location: "Studio, room 3", color: accountOf("work").color },
    { start: at(0, 16, 30), end: at(0, 17, 0), title: "Call with Aiko", color: accountOf("work").color },
    {
      start: at(1, 9, 30),
      end: at(1, 10, 30),
      title: "Seminar: carbon in old meadows",
      location: "Room 2.14",
      color: accountOf("research").color,
    },
    { start: at(2, 12, 30), end: at(2, 13, 30), title: "Lunch with Léa", location: "Harbour Café", color: accountOf("personal").color },
    { start: at(3, 8, 0), end: at(3, 12, 0), title: "Cycling club ride", color: accountOf("personal").color },
  ];

  const MailSample = { accounts, messages, views, agenda, photos };
  globalThis.MailSample = MailSample;
  if (typeof module === "object" && module && module.exports) module.exports = MailSample;
})();
