// The rail and the invitation card on the real page in Chromium: today's
// agenda and what is coming up at pinned clocks in London, opening an
// invitation from the agenda, the card's lines and answering from it.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { pageSuite } = require("./support/page-suite");
const { MINUTE, ANN, msg, mailShell, settle, openWindow, serveMailPage } = require("./support/mailbox");

const { bench, web } = pageSuite(serveMailPage);

// London local time in July 2026 (one hour ahead of UTC).
const at = (day, hour = 0, minute = 0) => Date.UTC(2026, 6, day, hour - 1, minute);
const WED_0950 = at(15, 9, 50);

const TB = { id: "a3", email: "tb@example.net", name: "Tess", label: "Bird", color: null, aliases: [], backend: "thunderbird", error: null, needsPassword: false };

const rail = (page) =>
  page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const items = (id) =>
      [...$(id).children].map((li) => {
        const open = li.querySelector(".agenda-open");
        const place = open.querySelector(".agenda-place");
        return [
          open.querySelector("time").textContent,
          open.querySelector(".agenda-title").textContent,
          place ? place.textContent : null,
          li.classList.contains("past"),
          open.localName === "button" ? open.title : null,
          li.style.getPropertyValue("--bar"),
        ];
      });
    return {
      date: $("today-date").textContent,
      today: $("agenda").hidden ? null : items("agenda"),
      empty: $("agenda-empty").hidden ? null : $("agenda-empty").textContent,
      next: $("agenda-next").hidden ? null : items("agenda-next"),
      nextHead: $("agenda-next-head").hidden ? null : $("agenda-next-head").textContent,
    };
  });

const setAgenda = (page, agenda) =>
  page.evaluate((agenda) => {
    PelgoMailTest.state.agenda = agenda;
    PelgoMailTest.renderRail();
  }, agenda);

const toastText = (page) => page.evaluate(() => (document.getElementById("toast").hidden ? null : document.querySelector("#toast span").textContent));

const ACCENT = "var(--pw-mail-accent)";

test("today's agenda: what counts for today, its times, its order and what has passed", async (t) => {
  const shell = mailShell({ messages: [msg("m1")] });
  const { page } = await openWindow(bench, t, web, { shell, clock: WED_0950 });
  assert.deepEqual(await rail(page), { date: "Wed 15 Jul", today: null, empty: "No calendar connected yet.", next: null, nextHead: null });

  // The agenda arrives with a change notification, in the native order.
  shell.box.agenda = [
    { title: "Lunch", start: at(15, 12), end: at(15, 13), location: "Canteen", color: "#e0457b", message: "m1" },
    { title: "Night shift", start: at(14, 22), end: at(15, 10), location: "", color: null },
    { title: "Same start, first", start: at(15, 11), end: at(15, 11, 30), color: null },
    { title: "Same start, second", start: at(15, 11), end: 0, color: null },
    { title: "", start: at(15), end: at(16), allDay: true, color: null },
    { title: "Ended just before midnight", start: at(15) - 1, color: null },
    { title: "Breakfast", start: at(15, 8), end: at(15, 8), color: null },
    { title: "Yesterday all day", start: at(14), end: at(15), allDay: true, color: null },
  ];
  shell.emit("mail://changed", {});
  await page.waitForFunction(() => document.querySelectorAll("#agenda li").length > 0);
  const open = "Open the invitation";
  assert.deepEqual(await rail(page), {
    date: "Wed 15 Jul",
    today: [
      ["22:00 \u2013 10:00", "Night shift", null, false, null, ACCENT],
      ["All day", "(no title)", null, false, null, ACCENT],
      ["8:00", "Breakfast", null, true, null, ACCENT],
      ["11:00 \u2013 11:30", "Same start, first", null, false, null, ACCENT],
      ["11:00", "Same start, second", null, false, null, ACCENT],
      ["12:00 \u2013 13:00", "Lunch", "Canteen", false, open, "#e0457b"],
    ],
    empty: null,
    next: null,
    nextHead: null,
  });

  // The minute redraw: past 10:00 the night shift is over; all day never is.
  await page.clock.runFor(11 * MINUTE);
  const later = await rail(page);
  assert.deepEqual(later.today.map((i) => i[3]), [true, false, true, false, false, false]);
});

test("coming up: the next seven days, at most six entries, and the day words", async (t) => {
  const shell = mailShell({ messages: [msg("m1")] });
  const { page } = await openWindow(bench, t, web, { shell, clock: WED_0950 });
  const timed = (day, hour, title) => ({ title, start: at(day, hour), end: at(day, hour + 1), color: null });
  await setAgenda(page, [
    timed(21, 9, "Tuesday"),
    timed(17, 14, "Friday"),
    { title: "Offsite", start: at(16), end: at(17), allDay: true, color: "#22b35e", message: "m1" },
    timed(20, 9, "Monday"),
    timed(16, 9, "Tomorrow morning"),
    timed(18, 10, "Saturday"),
    timed(19, 10, "Sunday"),
    timed(20, 15, "Monday later"),
    timed(21, 15, "Tuesday later"),
    timed(22, 8, "Wednesday"),
  ]);
  assert.deepEqual(await rail(page), {
    date: "Wed 15 Jul",
    today: null,
    empty: "Nothing on the calendar today.",
    next: [
      ["Tomorrow, all day", "Offsite", null, false, "Open the invitation", "#22b35e"],
      ["Tomorrow, 9:00", "Tomorrow morning", null, false, null, ACCENT],
      ["Fri 17 Jul, 14:00", "Friday", null, false, null, ACCENT],
      ["Sat 18 Jul, 10:00", "Saturday", null, false, null, ACCENT],
      ["Sun 19 Jul, 10:00", "Sunday", null, false, null, ACCENT],
      ["Mon 20 Jul, 9:00", "Monday", null, false, null, ACCENT],
    ],
    nextHead: "Coming up",
  });

  // Seven days after today's midnight is in, eight days after is not.
  await setAgenda(page, [
    { title: "Out", start: at(23), end: at(23, 1), color: null },
    { title: "In", start: at(22), end: at(22, 1), color: null },
  ]);
  assert.deepEqual((await rail(page)).next, [["Wed 22 Jul, 0:00", "In", null, false, null, ACCENT]]);
});

test("on the day the clocks go forward, the night after still belongs to tomorrow", async (t) => {
  // Sunday 29 March 2026, noon in London: that day has only 23 hours.
  const noon = Date.UTC(2026, 2, 29, 11);
  const shell = mailShell({ messages: [msg("m1")] });
  const { page } = await openWindow(bench, t, web, { shell, clock: noon });
  await setAgenda(page, [
    { title: "Late", start: Date.UTC(2026, 2, 29, 23, 30), end: Date.UTC(2026, 2, 30, 0, 30), color: null },
    { title: "Next Sunday", start: Date.UTC(2026, 3, 5, 8), end: Date.UTC(2026, 3, 5, 9), color: null },
  ]);
  const seen = await rail(page);
  assert.equal(seen.empty, "Nothing on the calendar today.");
  assert.deepEqual(
    seen.next.map((i) => i[0]),
    ["Tomorrow, 0:30", "Sun 5 Apr, 9:00"],
  );
});

test("an agenda entry opens its invitation: listed ones as a choice, others past the list and unread", async (t) => {
  const shell = mailShell({
    messages: [msg("m1"), msg("m2", { subject: "Listed invitation" }), msg("m9", { role: "archive", folder: "Archive", subject: "Archived invitation" })],
    agenda: [
      { title: "Listed", start: at(15, 14), end: at(15, 15), color: null, message: "m2" },
      { title: "Archived", start: at(15, 16), end: at(15, 17), color: null, message: "m9" },
    ],
  });
  const { page } = await openWindow(bench, t, web, { shell, clock: WED_0950 });
  await page.waitForFunction(() => PelgoMailTest.state.message);
  const reader = () =>
    page.evaluate(() => ({
      selected: PelgoMailTest.state.selected,
      rows: [...document.querySelectorAll('#message-list .row[aria-selected="true"]')].map((r) => r.dataset.id),
      subject: document.getElementById("message-subject").textContent,
      step: [document.getElementById("prev-message").disabled, document.getElementById("next-message").disabled],
    }));
  const click = (title) =>
    page.evaluate((title) => {
      const li = [...document.querySelectorAll("#agenda li")].find((x) => x.querySelector(".agenda-title").textContent === title);
      li.querySelector("button.agenda-open").click();
    }, title);
  const seenCalls = () => shell.callsOf("mail_set_flags").filter((c) => c.args.flags.seen === true).map((c) => c.args.ids);

  await click("Listed");
  await page.waitForFunction(() => document.getElementById("message-subject").textContent === "Listed invitation");
  assert.deepEqual(await reader(), { selected: "m2", rows: ["m2"], subject: "Listed invitation", step: [false, true] });
  await page.clock.runFor(1000);
  await shell.waitForCall("mail_set_flags");
  assert.deepEqual(seenCalls(), [["m2"]]);

  shell.hold("mail_message");
  const loads = shell.callsOf("mail_message").length;
  await click("Archived");
  await shell.waitForCall("mail_message", loads + 1);
  // Until it arrives the reader keeps what it showed.
  assert.deepEqual(await reader(), { selected: "m9", rows: [], subject: "Listed invitation", step: [true, true] });
  shell.held("mail_message")[0].answer({ ...msg("m9", { role: "archive", folder: "Archive", subject: "Archived invitation" }), replyTo: [], html: null, text: "Hi", invites: [], files: [] });
  await page.waitForFunction(() => document.getElementById("message-subject").textContent === "Archived invitation");
  await page.clock.runFor(2000);
  await settle(page);
  assert.deepEqual(seenCalls(), [["m2"]]);
});

// The card as the user reads it; a hidden line reads null.
const card = (page) =>
  page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const line = (id) => ($(id).hidden ? null : $(id).textContent);
    return {
      hidden: $("invite-card").hidden,
      cancelled: $("invite-card").classList.contains("cancelled"),
      kind: $("invite-kind").textContent,
      title: $("invite-title").textContent,
      struck: $("invite-title").classList.contains("struck"),
      when: $("invite-when").textContent,
      where: line("invite-where"),
      who: line("invite-who"),
      clash: line("invite-clash"),
      state: line("invite-state"),
      actions: $("invite-actions").hidden
        ? null
        : [...$("invite-actions").querySelectorAll("button")].map((b) => [b.textContent, b.getAttribute("aria-pressed"), b.disabled]),
      note: line("invite-note"),
    };
  });

const OLGA = { name: "Olga", address: "olga@org.example" };
const invite = (over = {}) => ({
  method: "REQUEST",
  uid: "u1",
  title: "Planning",
  start: at(20, 9),
  end: at(20, 10),
  allDay: false,
  location: "",
  organizer: OLGA,
  attendees: [],
  cancelled: false,
  ...over,
});
const detail = (id, invites, over = {}) => ({ ...msg(id), replyTo: [], html: null, text: "Hi", invites, files: [], ...over });
const show = (page, m, agenda = []) =>
  page.evaluate(
    ({ m, agenda }) => {
      PelgoMailTest.state.agenda = agenda;
      PelgoMailTest.reader.showMessage(m);
    },
    { m, agenda },
  );
const person = (name) => ({ name, address: name.toLowerCase() + "@team.example", status: "needs-action" });
const PRESSED_NONE = [["Accept", "false", false], ["Maybe", "false", false], ["Decline", "false", false]];

test("the invitation card: its lines, its clash, and when it can be answered", async (t) => {
  const shell = mailShell({ accounts: [ANN, TB], messages: [msg("m1")] });
  const { page } = await openWindow(bench, t, web, { shell, clock: WED_0950 });
  const clashing = [
    { title: "Planning", start: at(20, 9), end: at(20, 10), message: "m1" },
    { title: "Planning", start: at(20, 9), end: at(20, 10), message: "copy" },
    { title: "Holiday", start: at(20), end: at(21), allDay: true, message: "x" },
    { title: "Before", start: at(20, 8), end: at(20, 9), message: "y" },
    { title: "Standup", start: at(20, 9, 30), end: at(20, 9, 45), message: "z" },
    { title: "Second overlap", start: at(20, 9, 40), end: at(20, 9, 50), message: "w" },
  ];
  const cases = [
    { name: "replies only", invites: [invite({ method: "REPLY" })], want: { hidden: true } },
    {
      name: "a request, after a reply",
      invites: [
        invite({ method: "REPLY", title: "Old answer" }),
        invite({
          location: "Room 4",
          attendees: [{ name: "", address: "ANN@Example.org", status: "TENTATIVE" }, person("Bo")],
        }),
      ],
      agenda: clashing,
      want: {
        hidden: false,
        cancelled: false,
        kind: "Invitation",
        title: "Planning",
        struck: false,
        when: "Monday 20 July, 9:00 to 10:00",
        where: "Room 4",
        who: "From Olga, with ANN@Example.org, Bo",
        clash: "This overlaps Standup at 9:30.",
        state: "You: maybe",
        actions: [["Accept", "false", false], ["Maybe", "true", false], ["Decline", "false", false]],
        note: null,
      },
    },
    { name: "one whole day", invites: [invite({ allDay: true, start: at(20), end: at(21) })], agenda: clashing, want: { when: "Monday 20 July, all day", clash: null } },
    { name: "three whole days", invites: [invite({ allDay: true, start: at(20), end: at(23) })], want: { when: "Monday 20 July to Wednesday 22 July" } },
    { name: "over midnight", invites: [invite({ start: at(20, 22), end: at(21, 1) })], want: { when: "Monday 20 July, 22:00 to Tuesday 21 July, 1:00" } },
    { name: "repeating, no end", invites: [invite({ end: at(20, 9), repeats: "every Monday", title: "" })], want: { when: "Monday 20 July, 9:00, every Monday", title: "(no title)" } },
    {
      name: "five attendees",
      invites: [invite({ attendees: ["Al", "Bea", "Cy", "Di", "Ed"].map(person) })],
      want: { who: "From Olga, with Al, Bea, Cy and 2 more", state: null, actions: PRESSED_NONE },
    },
    {
      name: "four named, one with no words",
      invites: [invite({ organizer: { name: "", address: "" }, attendees: [...["Al", "Bea", "Cy"].map(person), { name: "", address: "di@team.example", status: "accepted" }, { name: "", address: "", status: "accepted" }] })],
      want: { who: "with Al, Bea, Cy, di@team.example", actions: null, note: "This invitation does not say who sent it, so there is no one to answer." },
    },
    { name: "nobody named", invites: [invite({ organizer: { name: "", address: "" } })], want: { who: null } },
    {
      name: "cancelled",
      invites: [invite({ cancelled: true, attendees: [{ name: "Ann", address: "ann@alias.example", status: "accepted" }] })],
      agenda: clashing,
      want: { cancelled: true, kind: "Cancelled", struck: true, clash: null, state: null, actions: null, note: null },
    },
    { name: "a cancel", invites: [invite({ method: "CANCEL" })], agenda: clashing, want: { kind: "Cancelled", struck: true, clash: null, actions: null } },
    { name: "a publication", invites: [invite({ method: "PUBLISH" })], want: { actions: null, note: null } },
    { name: "through Thunderbird", account: "a3", invites: [invite()], want: { actions: null, note: "Answer this invitation in Thunderbird." } },
    { name: "an unknown account", account: "gone", invites: [invite()], want: { actions: null, note: null } },
  ];
  for (const c of cases) {
    await show(page, detail("m1", c.invites, { account: c.account || "a1" }), c.agenda || []);
    const seen = await card(page);
    const picked = Object.fromEntries(Object.keys(c.want).map((k) => [k, seen[k]]));
    assert.deepEqual(picked, c.want, c.name);
  }

  // A message without an invitation hides the card of the one before.
  await show(page, detail("m1", [invite()]));
  await show(page, detail("m1", []));
  assert.equal((await card(page)).hidden, true);
});

test("answering: the buttons wait, the state and pressed button follow the answer, a refusal shows in the note", async (t) => {
  const shell = mailShell({ messages: [msg("m1"), msg("m2")] });
  shell.hold("mail_respond_to_invite");
  const { page } = await openWindow(bench, t, web, { shell, clock: WED_0950 });
  const press = (answer) => page.evaluate((a) => document.querySelector(`#invite-actions [data-answer="${a}"]`).click(), answer);
  let n = 0;
  const held = async () => {
    n += 1;
    await shell.waitForCall("mail_respond_to_invite", n);
    return shell.held("mail_respond_to_invite")[0];
  };
  const disabled = () => page.evaluate(() => [...document.querySelectorAll("#invite-actions button")].map((b) => b.disabled));

  await show(page, detail("m1", [invite({ attendees: [{ name: "Ann", address: "ann@example.org", status: "needs-action" }] })]));
  assert.equal((await card(page)).state, null);

  await press("decline");
  const refused = await held();
  assert.deepEqual(refused.args, { id: "m1", answer: "decline" });
  assert.deepEqual(await disabled(), [true, true, true]);
  refused.fail("That message has no invitation to answer.");
  await page.waitForFunction(() => !document.getElementById("invite-note").hidden);
  let seen = await card(page);
  assert.deepEqual([seen.note, seen.state, seen.actions], ["That message has no invitation to answer.", null, PRESSED_NONE]);

  await press("accept");
  const accepted = await held();
  assert.equal((await card(page)).note, null);
  assert.deepEqual(await disabled(), [true, true, true]);
  accepted.answer({ status: "accepted" });
  await page.waitForFunction(() => !document.getElementById("invite-state").hidden);
  seen = await card(page);
  assert.deepEqual([seen.state, seen.actions], ["You: accepted", [["Accept", "true", false], ["Maybe", "false", false], ["Decline", "false", false]]]);
  assert.equal(await toastText(page), "Sent your answer to Olga.");

  // Without a status the answer's own word counts.
  await press("tentative");
  (await held()).answer({});
  await page.waitForFunction(() => document.getElementById("invite-state").textContent === "You: maybe");
  assert.deepEqual((await card(page)).actions, [["Accept", "false", false], ["Maybe", "true", false], ["Decline", "false", false]]);

  // An organiser with no words.
  await show(page, detail("m1", [invite({ organizer: { name: "", address: "" } })]));
  await press("accept");
  (await held()).answer({ status: "accepted" });
  await page.waitForFunction(() => document.querySelector("#toast span").textContent === "Sent your answer to the organiser.");

  // The reader moved on while the answer was on its way: the other card
  // stays as drawn and the outcome is told in a toast.
  await show(page, detail("m1", [invite()]));
  await press("accept");
  const late = await held();
  const other = invite({ title: "Other", organizer: { name: "Pat", address: "pat@org.example" } });
  await show(page, detail("m2", [other]));
  const before = await card(page);
  late.answer({ status: "accepted" });
  await page.waitForFunction(() => document.querySelector("#toast span").textContent === "Sent your answer to Olga.");
  assert.deepEqual(await card(page), before);

  await show(page, detail("m1", [invite()]));
  await press("decline");
  const lateRefusal = await held();
  await show(page, detail("m2", [other]));
  lateRefusal.fail("The server took too long to answer.");
  await page.waitForFunction(() => document.querySelector("#toast span").textContent === "The server took too long to answer.");
  assert.deepEqual(await card(page), before);
});

test("the quick actions, the Settings button and the quick reply's sparkle", async (t) => {
  const shell = mailShell({ messages: [msg("m1", { subject: "Budget" })] });
  shell.answer("mail_account_state", { signedIn: false, name: null, offline: false });
  const { page } = await openWindow(bench, t, web, { shell, clock: WED_0950 });
  const quick = (name) => page.evaluate((n) => document.querySelector(`[data-quick="${n}"]`).click(), name);
  const menuOpen = (name) =>
    page.evaluate((n) => !document.getElementById("menu").hidden && document.querySelector(`[data-quick="${n}"]`).getAttribute("aria-expanded") === "true", name);

  await page.evaluate(() => PelgoMailTest.reader.showMessage(null));
  for (const [name, sentence] of [
    ["addTask", "Choose a message to add to your tasks first."],
    ["summarize", "Choose a message to summarize first."],
    ["findTime", "Choose a message to answer first."],
    ["snooze", "Choose a message to snooze first."],
  ]) {
    await quick(name);
    assert.equal(await toastText(page), sentence, name);
  }

  await page.evaluate(() => PelgoMailTest.select("m1", true));
  await page.waitForFunction(() => PelgoMailTest.state.message);
  for (const name of ["findTime", "snooze"]) {
    await quick(name);
    assert.equal(await menuOpen(name), true, name);
    await page.evaluate(() => PelgoMailTest.helpers.closeMenu());
  }
  await quick("summarize");
  assert.equal(await page.evaluate(() => document.getElementById("summary-card").hidden), false);
  await quick("addTask");
  assert.deepEqual(await page.evaluate(() => [document.getElementById("task-dialog").open, document.getElementById("task-title").value]), [true, "Budget"]);
  await page.evaluate(() => document.getElementById("task-dialog").close());

  await page.evaluate(() => document.getElementById("open-settings").click());
  assert.equal(await page.evaluate(() => document.getElementById("settings-dialog").open), true);
  await page.evaluate(() => document.getElementById("settings-dialog").close());

  const sparkle = await page.evaluate(() => {
    const s = document.getElementById("sparkle");
    s.click();
    return [s.getAttribute("aria-disabled"), s.title];
  });
  assert.deepEqual(sparkle, ["true", "Writing help is not available yet."]);
  assert.equal(await toastText(page), "Writing help is not available yet.");
});

test("in the preview an answer is refused with the reason", async (t) => {
  const session = await bench.open(t, { url: web.url + "/", shell: false, clock: WED_0950 });
  const { page } = session;
  await page.waitForFunction(() => window.PelgoMailTest && PelgoMailTest.state.accounts.length > 0);
  await page.evaluate((m) => PelgoMailTest.reader.showMessage(m), detail("m1", [invite()], { account: "personal" }));
  // The sample's accounts cannot answer, so the button is pressed as the page would.
  await page.evaluate(() => document.querySelector('#invite-actions [data-answer="accept"]').click());
  await page.waitForFunction(() => !document.getElementById("invite-note").hidden);
  assert.equal((await card(page)).note, "Answering an invitation needs the desktop application.");
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#invite-actions button")].map((b) => b.disabled)), [false, false, false]);
});
