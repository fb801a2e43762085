// The message list on the real page in Chromium: what it shows, in what
// order, how a row reads, the pills, the empty texts, choosing a message
// and stepping, against the fake shell with the clock pinned.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { pauseSoon, until } = require("./support/browser");
const { pageSuite } = require("./support/page-suite");
const { WEDNESDAY, MINUTE, HOUR, DAY, ANN, BOB, msg, mailShell, openWindow, listed, rowsOf, serveMailPage } = require("./support/mailbox");

const { bench, web } = pageSuite(serveMailPage);

const redraw = (page, keep = true) => page.evaluate((keep) => PelgoMailTest.list.renderList(keep), keep);
// The reader shows that message (the read timer looks for it there).
const shown = (page, id) => page.waitForFunction((id) => PelgoMailTest.state.message && PelgoMailTest.state.message.id === id, id);
const setState = (page, patch) => page.evaluate((patch) => Object.assign(PelgoMailTest.state, patch), patch);

test("what is shown: snoozed mail, the filters, searches over the whole mailbox and views", async (t) => {
  const to = (address) => [{ name: "", address }];
  const messages = [
    msg("i1", { date: WEDNESDAY - HOUR, subject: "Lunch" }),
    msg("i2", { date: WEDNESDAY - 2 * HOUR, snoozedUntil: WEDNESDAY + 30 * MINUTE }),
    msg("i3", { account: "a2", date: WEDNESDAY - 3 * HOUR, seen: true, subject: "invoice march", to: to("bob@work.example") }),
    msg("i4", { date: WEDNESDAY - 4 * HOUR, subject: "invoice lunch", to: to("team@list.example"), cc: to("ann@example.org") }),
    msg("i5", { date: WEDNESDAY - 5 * HOUR, subject: "Digest", list: true }),
    msg("ar1", { role: "archive", folder: "Archive", date: WEDNESDAY - DAY, subject: "invoice april" }),
    msg("tr1", { role: "trash", folder: "Trash", date: WEDNESDAY - 2 * DAY, seen: true, subject: "invoice old" }),
  ];
  const shell = mailShell({ accounts: [ANN, BOB], messages, views: [{ id: "v1", name: "No digests", icon: null, color: null, query: "-subject:digest" }] });
  const { page } = await openWindow(bench, t, web, { shell });
  // Held still: the mark-as-read below must not run out before the message arrives.
  await pauseSoon(page);

  // The inbox holds back what is snoozed until later, and lets it back in
  // at a minute redraw once its time has come, without asking again.
  assert.deepEqual(await rowsOf(page), ["i1", "i3", "i4", "i5"]);
  // The update offer's one timed check falls in these minutes; it is not a read.
  const UPDATE_CHECK = ["can_update_in_place", "package_managed"];
  const reads = () => shell.calls.filter((c) => !UPDATE_CHECK.includes(c.command)).length;
  const calls = reads();
  await page.clock.runFor(31 * MINUTE);
  assert.deepEqual(await rowsOf(page), ["i1", "i2", "i3", "i4", "i5"]);
  assert.equal(reads(), calls);

  // Unread keeps the message being read after it has been marked read.
  await page.click('[data-filter="unread"]');
  assert.deepEqual(await rowsOf(page), ["i1", "i2", "i4", "i5"]);
  await page.click('#message-list .row[data-id="i4"]');
  await shown(page, "i4");
  await page.clock.runFor(700);
  await shell.waitForCall("mail_set_flags");
  assert.deepEqual(await rowsOf(page), ["i1", "i2", "i4", "i5"]);
  await page.click('#message-list .row[data-id="i1"]');
  await shown(page, "i1");
  await page.clock.runFor(700);
  await shell.waitForCall("mail_set_flags", 2);
  await redraw(page);
  assert.deepEqual(await rowsOf(page), ["i1", "i2", "i5"]);
  await page.click('[data-filter="unread"]');

  // Mentions: one of the user's addresses in To, and not list mail.
  await page.click('[data-filter="mentions"]');
  assert.equal(await page.getAttribute('[data-filter="mentions"]', "aria-pressed"), "true");
  assert.deepEqual(await rowsOf(page), ["i1", "i2", "i3"]);
  await page.click('[data-filter="mentions"]');

  // A search with the whole mailbox in hand: archive yes, trash no...
  await setState(page, { query: "invoice " });
  await page.evaluate(() => PelgoMailTest.refresh(true));
  assert.deepEqual(await rowsOf(page), ["i3", "i4", "ar1"]);
  // ...unless the trash is what is shown.
  await page.evaluate(() => PelgoMailTest.go({ kind: "smart", id: "trash" }));
  assert.deepEqual(await rowsOf(page), ["i3", "i4", "ar1", "tr1"]);

  // In a view, the search first narrows the view; once the whole mailbox
  // is in, the view's query no longer counts, the account filter and the
  // three filters still do.
  await setState(page, { query: "" });
  await page.evaluate(() => PelgoMailTest.go({ kind: "view", id: "v1" }, "a1"));
  assert.deepEqual(await rowsOf(page), ["i1", "i2", "i4"]);
  await setState(page, { query: "invoice", everything: null });
  await redraw(page);
  assert.deepEqual(await rowsOf(page), ["i4"]);
  await page.evaluate(() => PelgoMailTest.refresh(true));
  assert.deepEqual(await rowsOf(page), ["i4", "ar1"]);
  await page.click('[data-filter="attachments"]');
  assert.deepEqual(await rowsOf(page), []);
});

test("orders, group headings and the sort menu", async (t) => {
  const messages = [
    msg("t1", { date: WEDNESDAY - HOUR, seen: true, flagged: true }),
    msg("t2", { date: WEDNESDAY - 2 * HOUR }),
    msg("t3", { date: WEDNESDAY - 2 * HOUR, seen: true }),
    msg("y1", { date: WEDNESDAY - DAY, flagged: true }),
    msg("e1", { date: WEDNESDAY - 2 * DAY, seen: true }),
    msg("lw", { date: WEDNESDAY - 8 * DAY, seen: true }),
    msg("jn", { date: Date.UTC(2026, 5, 10, 12) }),
  ];
  const shell = mailShell({ messages });
  const { page } = await openWindow(bench, t, web, { shell });
  const orders = {
    newest: ["# Today", "t1", "t2", "t3", "# Yesterday", "y1", "# Earlier this week", "e1", "# Last week", "lw", "# June 2026", "jn"],
    oldest: ["# June 2026", "jn", "# Last week", "lw", "# Earlier this week", "e1", "# Yesterday", "y1", "# Today", "t2", "t3", "t1"],
    unread: ["t2", "y1", "jn", "t1", "t3", "e1", "lw"],
    starred: ["t1", "y1", "t2", "t3", "e1", "lw", "jn"],
    sideways: ["t1", "t2", "t3", "y1", "e1", "lw", "jn"],
  };
  for (const [sort, expected] of Object.entries(orders)) {
    await setState(page, { sort });
    await redraw(page);
    assert.deepEqual(await listed(page), expected, sort);
  }

  await page.click("#sort-button");
  const items = await page.evaluate(() => [...document.querySelectorAll("#menu button")].map((b) => [b.getAttribute("role"), b.textContent, b.getAttribute("aria-checked")]));
  assert.deepEqual(items, [
    ["menuitemcheckbox", "Newest first", "false"],
    ["menuitemcheckbox", "Oldest first", "false"],
    ["menuitemcheckbox", "Unread first", "false"],
    ["menuitemcheckbox", "Starred first", "false"],
  ]);
  await page.click("#menu >> text=Unread first");
  assert.deepEqual(await listed(page), orders.unread);
  await page.click("#sort-button");
  assert.equal(await page.getAttribute("#menu button:has-text(\"Unread first\")", "aria-checked"), "true");
});

test("rows: the person, fallbacks, chips, marks, snooze times, the star and drafts", async (t) => {
  const messages = [
    msg("r1", { from: { name: "", address: "bare@x.example" }, subject: "", attachments: 1, answered: true }),
    msg("r2", { account: "a2", from: {}, seen: true, attachments: 3, flagged: true, date: WEDNESDAY - 2 * HOUR }),
    msg("s1", { role: "sent", to: [{ name: "Carol", address: "carol@x.example" }, { name: "", address: "dan@x.example" }] }),
    msg("s2", { role: "sent", to: [], date: WEDNESDAY - 2 * HOUR }),
    msg("z1", { snoozedUntil: WEDNESDAY + 8 * HOUR, date: WEDNESDAY - 3 * HOUR }),
    msg("d1", { role: "drafts", folder: "Drafts", draft: true, seen: true, subject: "Half written" }),
  ];
  const shell = mailShell({ accounts: [ANN, BOB], messages });
  const { page } = await openWindow(bench, t, web, { shell });
  const read = () =>
    page.evaluate(() =>
      [...document.querySelectorAll("#message-list .row")].map((r) => ({
        id: r.dataset.id,
        read: r.classList.contains("read"),
        dot: r.querySelector(".unread-dot") ? r.querySelector(".unread-dot").title : null,
        who: r.querySelector(".who").textContent,
        initials: r.querySelector(".avatar").textContent,
        when: [r.querySelector(".when").textContent, r.querySelector(".when").title],
        subject: r.querySelector(".subject").textContent,
        chip: r.querySelector(".row-lines > .chip") ? r.querySelector(".row-lines > .chip").textContent : null,
        marks: [...r.querySelectorAll(".marks > [title]")].map((m) => m.title),
        star: [r.querySelector(".star-button").getAttribute("aria-pressed"), r.querySelector(".star-button").getAttribute("aria-label")],
      })),
    );
  const rows = await read();
  assert.deepEqual(rows[0], {
    id: "r1", read: false, dot: "Unread", who: "bare@x.example", initials: "B", when: ["9:00", ""], subject: "(no subject)",
    chip: "Home", marks: ["1 attachment", "Replied"], star: ["false", "Star"],
  });
  assert.deepEqual(rows[1], {
    id: "r2", read: true, dot: null, who: "Unknown sender", initials: "?", when: ["8:00", ""], subject: "Subject r2",
    chip: "Work", marks: ["3 attachments"], star: ["true", "Unstar"],
  });

  // Sent shows whom it went to.
  await page.evaluate(() => PelgoMailTest.go({ kind: "smart", id: "sent" }));
  assert.deepEqual((await read()).map((r) => [r.id, r.who, r.initials]), [["s1", "Carol", "C"], ["s2", "No recipient", "NR"]]);

  // Snoozed says when the message comes back.
  await page.evaluate(() => PelgoMailTest.go({ kind: "smart", id: "snoozed" }));
  const back = (await read())[0].when;
  const full = await page.evaluate((t) => new Intl.DateTimeFormat(undefined, { dateStyle: "full", timeStyle: "short" }).format(t), WEDNESDAY + 8 * HOUR);
  assert.deepEqual(back, ["Back 18:00", "Snoozed until " + full]);

  // The star turns the flag over and leaves the selection alone.
  await page.evaluate(() => PelgoMailTest.go({ kind: "inbox" }));
  await page.click('#message-list .row[data-id="r2"] .star-button');
  const [call] = await shell.waitForCall("mail_set_flags");
  assert.deepEqual(call.args, { ids: ["r2"], flags: { flagged: false } });
  assert.equal(await page.evaluate(() => PelgoMailTest.state.selected), "r1");
  assert.equal(await page.getAttribute('#message-list .row[data-id="r2"] .star-button', "aria-pressed"), "false");

  // A double click opens a draft in the composer, and only a draft.
  const composer = () =>
    page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return $("composer").hidden ? null : [$("composer-title").textContent, $("compose-to").value, $("compose-subject").value, PelgoMailTest.state.draft.draftOf];
    });
  const fetched = (id) => shell.callsOf("mail_message").filter((c) => c.args.id === id).length;
  const r1 = fetched("r1");
  await page.dblclick('#message-list .row[data-id="r1"]');
  await page.evaluate(() => PelgoMailTest.go({ kind: "smart", id: "drafts" }));
  await page.dblclick('#message-list .row[data-id="d1"]');
  await page.waitForFunction(() => !document.getElementById("composer").hidden);
  assert.deepEqual(await composer(), ["New message", "ann@example.org", "Half written", "d1"]);
  assert.equal(fetched("r1"), r1);
});

test("pills: hidden without accounts, one pill for one account, a filter for several", async (t) => {
  const pills = (page) =>
    page.evaluate(() => {
      const box = document.getElementById("account-pills");
      return { hidden: box.hidden, pills: [...box.querySelectorAll(".pill")].map((p) => p.textContent + (p.getAttribute("aria-pressed") === "true" ? "*" : "")) };
    });
  const none = await openWindow(bench, t, web, { shell: mailShell({ accounts: [] }), rows: false });
  assert.deepEqual(await pills(none.page), { hidden: true, pills: ["All accounts*"] });
  assert.equal(await none.page.textContent("#list-empty"), "No accounts yet. Add one from the sidebar and its mail appears here.");

  const one = await openWindow(bench, t, web, { shell: mailShell({ messages: [msg("m1")] }) });
  assert.deepEqual(await pills(one.page), { hidden: false, pills: ["All accounts*"] });
  assert.equal(await one.page.evaluate(() => document.querySelector("#message-list .row .row-lines > :nth-child(4)").outerHTML), "<span></span>");

  const shell = mailShell({ accounts: [ANN, BOB], messages: [msg("m1"), msg("m2", { account: "a2", date: WEDNESDAY - 2 * HOUR })] });
  const { page } = await openWindow(bench, t, web, { shell });
  assert.deepEqual(await pills(page), { hidden: false, pills: ["All accounts*", "Home", "Work"] });
  const calls = shell.calls.length;
  await page.click("#account-pills >> text=Work");
  assert.deepEqual(await pills(page), { hidden: false, pills: ["All accounts", "Home", "Work*"] });
  assert.deepEqual(await rowsOf(page), ["m2"]);
  assert.equal(await page.evaluate(() => PelgoMailTest.state.selected), "m2");
  await page.click("#account-pills >> text=Work");
  assert.deepEqual(await pills(page), { hidden: false, pills: ["All accounts*", "Home", "Work"] });
  assert.deepEqual(await rowsOf(page), ["m1", "m2"]);
  await page.click("#account-pills >> text=Home");
  await page.click("#account-pills >> text=All accounts");
  assert.deepEqual(await pills(page), { hidden: false, pills: ["All accounts*", "Home", "Work"] });
  // The message of each choice was read; the lists were not.
  assert.deepEqual([...new Set(shell.calls.slice(calls).map((c) => c.command))], ["mail_message"]);
});

test("the empty texts", async (t) => {
  const shell = mailShell({ accounts: [ANN, BOB], views: [{ id: "v1", name: "Money", query: "zzz" }] });
  const { page } = await openWindow(bench, t, web, { shell, rows: false });
  const cases = [
    [{ place: { kind: "inbox" } }, "Inbox is empty."],
    [{ accountFilter: "a2" }, "Work Inbox is empty."],
    [{ accountFilter: null, place: { kind: "smart", id: "today" } }, "Today is empty."],
    [{ place: { kind: "smart", id: "snoozed" } }, "Nothing is snoozed. Snoozed mail waits here and comes back to the inbox when its time comes."],
    [{ place: { kind: "view", id: "v1" } }, "Money is empty."],
    [{ place: { kind: "view", id: "gone" } }, "View is empty."],
    [{ place: { kind: "folder", account: "a1", path: "Receipts", name: "Receipts", role: null } }, "Receipts is empty."],
    [{ place: { kind: "folder", account: "a1", path: "X", role: null } }, "Folder is empty."],
    [{ filters: { unread: false, mentions: true, attachments: false } }, "Nothing here with those filters on."],
    [{ query: "  tea " }, "Nothing matches \u201ctea\u201d in any folder except the Trash and Junk."],
    [{ place: { kind: "smart", id: "trash" } }, "Nothing matches \u201ctea\u201d in any folder."],
    [{ place: { kind: "folder", account: "a1", path: "Junk", name: "Junk", role: "junk" } }, "Nothing matches \u201ctea\u201d in any folder."],
  ];
  for (const [patch, text] of cases) {
    await setState(page, patch);
    await redraw(page);
    assert.deepEqual(await page.evaluate(() => [document.getElementById("list-empty").hidden, document.getElementById("list-empty").textContent]), [false, text]);
  }
});

test("choosing a message: the reader on hold, and marked read only when it came within 700 ms", async (t) => {
  const messages = [msg("m1"), msg("m2", { date: WEDNESDAY - 2 * HOUR }), msg("m3", { date: WEDNESDAY - 3 * HOUR, seen: true })];
  const shell = mailShell({ messages });
  shell.hold("mail_message");
  const { page } = await openWindow(bench, t, web, { shell });
  // Held still: a slow machine must not run the 700 ms out before an answer the test gives in time.
  await pauseSoon(page);
  const held = async (n) => {
    await shell.waitForCall("mail_message", n);
    return shell.held("mail_message").at(-1);
  };
  // The list's own first choice is not the user's: never marked read.
  (await held(1)).answer({ ...msg("m1"), text: "Hello", files: [] });
  await page.waitForFunction(() => PelgoMailTest.state.message);
  await page.clock.runFor(1000);

  await page.click('#message-list .row[data-id="m2"]');
  const onHold = await page.evaluate(() => ({
    selected: document.querySelector('.row[aria-selected="true"]').dataset.id,
    loading: [document.getElementById("message").classList.contains("loading"), document.getElementById("quick-reply").classList.contains("loading")],
    enabled: [...document.querySelectorAll(".toolbar [data-action], .reply-actions [data-action]")].filter((b) => !b.disabled).length,
    message: PelgoMailTest.state.message,
  }));
  assert.deepEqual(onHold, { selected: "m2", loading: [true, true], enabled: 0, message: null });
  // Late: the choice leaves it unseen.
  await page.clock.runFor(800);
  (await held(2)).answer({ ...msg("m2"), text: "Hello", files: [] });
  await page.waitForFunction(() => PelgoMailTest.state.message && PelgoMailTest.state.message.id === "m2");
  await page.clock.runFor(1000);
  assert.equal(shell.callsOf("mail_set_flags").length, 0);

  // In time: marked read quietly; a refusal is not toasted, the lists are read again.
  await page.click('#message-list .row[data-id="m1"]');
  (await held(3)).answer({ ...msg("m1"), text: "Hello", files: [] });
  await page.waitForFunction(() => PelgoMailTest.state.message && PelgoMailTest.state.message.id === "m1");
  shell.reject("mail_set_flags", "The server is busy.");
  const lists = shell.callsOf("mail_list").length;
  await page.clock.runFor(700);
  const [call] = await shell.waitForCall("mail_set_flags");
  assert.deepEqual(call.args, { ids: ["m1"], flags: { seen: true } });
  // A toast would come before the lists are read again.
  await shell.waitForCall("mail_list", lists + 1);
  assert.equal(await page.evaluate(() => document.getElementById("toast").hidden), true);
  // A read message chosen again starts no timer.
  await page.click('#message-list .row[data-id="m3"]');
  (await held(4)).answer({ ...msg("m3"), text: "Hello", files: [] });
  await page.clock.runFor(1000);
  assert.equal(shell.callsOf("mail_set_flags").length, 1);
});

test("stepping: from nothing or a hidden selection to the first row, held at the ends", async (t) => {
  const messages = [msg("m1"), msg("m2", { date: WEDNESDAY - 2 * HOUR, attachments: 1 }), msg("m3", { date: WEDNESDAY - 3 * HOUR })];
  const shell = mailShell({ messages });
  const { page } = await openWindow(bench, t, web, { shell });
  const at = () =>
    page.evaluate(() => [PelgoMailTest.state.selected, document.getElementById("prev-message").disabled, document.getElementById("next-message").disabled]);
  assert.deepEqual(await at(), ["m1", true, false]);
  await page.click("#next-message");
  assert.deepEqual(await at(), ["m2", false, false]);
  await page.click("#next-message");
  assert.deepEqual(await at(), ["m3", false, true]);
  await page.evaluate(() => PelgoMailTest.step(1));
  assert.deepEqual(await at(), ["m3", false, true]);
  await page.click("#prev-message");
  await page.click("#prev-message");
  assert.deepEqual(await at(), ["m1", true, false]);
  await page.evaluate(() => PelgoMailTest.step(-1));
  assert.deepEqual(await at(), ["m1", true, false]);

  // Nothing chosen: "previous" takes the first row too.
  await setState(page, { selected: null });
  await redraw(page);
  await page.evaluate(() => PelgoMailTest.step(-1));
  assert.deepEqual(await at(), ["m1", true, false]);
  // The selection filtered away (the list keeps it chosen): the first row again.
  await page.evaluate(() => PelgoMailTest.step(1));
  await page.evaluate(() => PelgoMailTest.step(1));
  await page.click('[data-filter="attachments"]');
  assert.deepEqual(await at(), ["m3", true, true]);
  await page.evaluate(() => PelgoMailTest.step(-1));
  assert.deepEqual(await at(), ["m2", true, true]);
});

test("a long list: drawn where it is seen, a redraw keeps the rows where they were, a far row chosen comes into view", async (t) => {
  const messages = Array.from({ length: 600 }, (_, i) => msg("m" + i, { date: WEDNESDAY - (i + 1) * 37 * MINUTE, seen: i % 3 === 0 }));
  const shell = mailShell({ messages });
  const { page } = await openWindow(bench, t, web, { shell });
  const topRow = () =>
    page.evaluate(() => {
      const list = document.getElementById("message-list");
      const top = list.getBoundingClientRect().top;
      const row = [...list.querySelectorAll(".row")].find((r) => r.getBoundingClientRect().bottom > top);
      return { id: row.dataset.id, offset: Math.round(row.getBoundingClientRect().top - top), scroll: list.scrollTop };
    });
  // Every row is in the list, but only those near the view are drawn: the
  // ones in view read their own subjects, the first one, far above, is bare.
  const drawn = () => {
    const list = document.getElementById("message-list");
    const box = list.getBoundingClientRect();
    const rows = [...list.querySelectorAll(".row")];
    const seen = rows.filter((r) => r.getBoundingClientRect().bottom > box.top && r.getBoundingClientRect().top < box.bottom);
    const right = seen.every((r) => r.querySelector(".subject") && r.querySelector(".subject").textContent === "Subject " + r.dataset.id);
    return seen.length > 5 && right ? { rows: rows.length, first: rows[0].childElementCount } : null;
  };
  await page.evaluate(() => {
    document.getElementById("message-list").scrollTop = 31000;
  });
  // The rows scrolled to are drawn once the page has seen the scroll.
  await page.waitForFunction(drawn);
  const before = await topRow();
  assert.ok(before.scroll > 30000, "the list scrolled " + before.scroll);
  await redraw(page);
  assert.deepEqual(await topRow(), before);
  // The height of the whole list is that of its rows drawn.
  const heights = await page.evaluate(() => {
    const list = document.getElementById("message-list");
    const height = list.scrollHeight;
    for (const r of list.querySelectorAll(".row")) r.style.contentVisibility = "visible";
    return [height, list.scrollHeight];
  });
  assert.equal(heights[0], heights[1]);
  assert.deepEqual(await page.evaluate(drawn), { rows: 600, first: 0 });
  // Scrolled on, the rows that come into view are drawn.
  await page.evaluate(() => {
    document.getElementById("message-list").scrollTop += 5000;
  });
  await page.waitForFunction(drawn);
  assert.deepEqual(await page.evaluate(drawn), { rows: 600, first: 0 });
  // A drawn row's star far down the list works as at the top.
  const far = (await topRow()).id;
  await page.click('#message-list .row[data-id="' + far + '"] .star-button');
  const [call] = await shell.waitForCall("mail_set_flags");
  assert.deepEqual(call.args, { ids: [far], flags: { flagged: true } });
  assert.equal(await page.evaluate(() => PelgoMailTest.state.selected), "m0");

  await page.evaluate(() => {
    document.getElementById("message-list").scrollTop = 0;
    PelgoMailTest.state.selected = "m589";
    PelgoMailTest.step(1);
  });
  const inView = () =>
    page.evaluate(() => {
      const list = document.getElementById("message-list").getBoundingClientRect();
      const row = document.querySelector('#message-list .row[data-id="m590"]');
      const box = row.getBoundingClientRect();
      const subject = row.querySelector(".subject");
      return [box.top >= list.top && box.bottom <= list.bottom, subject && subject.textContent];
    });
  await until(inView, [true, "Subject m590"], "the chosen far row in view and drawn");
});

test("a long list built anew paints its rows in view at once, the rest after that frame", async (t) => {
  const messages = Array.from({ length: 600 }, (_, i) => msg("m" + i, { date: WEDNESDAY - (i + 1) * 37 * MINUTE }));
  const { page } = await openWindow(bench, t, web, { shell: mailShell({ messages }) });
  for (const viewport of [{ width: 1440, height: 940 }, { width: 1000, height: 1600 }]) {
    await page.setViewportSize(viewport);
    const first = await page.evaluate(() => {
      const list = document.getElementById("message-list");
      list.replaceChildren();
      PelgoMailTest.list.renderList(true);
      const rows = [...list.querySelectorAll(".row")];
      const box = list.getBoundingClientRect();
      const inView = rows.filter((r) => r.getBoundingClientRect().top < box.bottom);
      return {
        placed: rows.length,
        bare: inView.filter((r) => !r.querySelector(".subject") || r.querySelector(".subject").textContent !== "Subject " + r.dataset.id).length,
        inView: inView.length,
      };
    });
    assert.ok(first.placed < 600 && first.inView > 5, JSON.stringify(first));
    assert.equal(first.bare, 0, "every row in view drawn before the frame, " + JSON.stringify(viewport));
    await page.waitForFunction(() => document.querySelectorAll("#message-list .row").length === 600);
    // Whole again, the rows out of sight skip their layout once more.
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector("#message-list .row:not(:empty)")).contentVisibility), "auto");
  }
});

test("a long list redrawn after news keeps the rows it still shows and reads as one drawn afresh", async (t) => {
  const messages = Array.from({ length: 600 }, (_, i) => msg("m" + i, { date: WEDNESDAY - (i + 1) * 37 * MINUTE, seen: i % 3 === 0 }));
  const { page } = await openWindow(bench, t, web, { shell: mailShell({ messages }) });
  // Each row as it reads: heading texts, ids, classes and selection, in order.
  const outline = () =>
    page.evaluate(() =>
      [...document.getElementById("message-list").children]
        .flatMap((c) => (c.getAttribute("role") === "group" ? [...c.children] : [c]))
        .map((c) => (c.dataset.id ? [c.dataset.id, c.className, c.getAttribute("aria-selected")] : [c.tagName, c.textContent])),
    );
  const afresh = async () => {
    await page.evaluate(() => {
      document.getElementById("message-list").replaceChildren();
      PelgoMailTest.list.renderList(true);
    });
    await page.waitForFunction(() => document.querySelectorAll("#message-list .row").length === PelgoMailTest.state.shown.length);
  };
  await page.evaluate(() => {
    for (const r of document.querySelectorAll("#message-list .row")) {
      r.kept = r.dataset.id;
      r.lines = r.querySelector(".row-lines");
    }
  });
  // The texts of the rows drawn now, by id.
  const texts = () =>
    page.evaluate(() =>
      Object.fromEntries(
        [...document.querySelectorAll("#message-list .row")].filter((r) => r.firstChild).map((r) => [r.dataset.id, r.textContent]),
      ),
    );

  // News: one new message on top, one gone, one read with a new subject,
  // another selected.
  await page.evaluate(
    ({ fresh }) => {
      const s = PelgoMailTest.state;
      const items = s.items
        .filter((m) => m.id !== "m5")
        .map((m) => (m.id === "m4" ? { ...m, seen: true, subject: "Changed" } : m));
      items.unshift(fresh);
      s.items = items;
      s.inbox = items;
      s.selected = "m7";
      PelgoMailTest.list.renderList(true);
    },
    { fresh: msg("new", { date: WEDNESDAY - MINUTE }) },
  );
  const kept = await page.evaluate(() => {
    const rows = [...document.querySelectorAll("#message-list .row")];
    return {
      rows: rows.length,
      notKept: rows.filter((r) => r.kept !== r.dataset.id).map((r) => r.dataset.id),
      changed: document.querySelector('#message-list .row[data-id="m4"] .subject').textContent,
      // Drawn rows whose message is the same keep what they show.
      drawnAgain: rows.filter((r) => r.lines && r.querySelector(".row-lines") !== r.lines).map((r) => r.dataset.id),
    };
  });
  assert.deepEqual(kept, { rows: 600, notKept: ["new"], changed: "Changed", drawnAgain: ["m4"] });
  const redrawn = await outline();
  const shown = await texts();
  assert.deepEqual(redrawn.filter((r) => r[2] === "true").map((r) => r[0]), ["m7"]);
  assert.equal(redrawn.find((r) => r[0] === "m4")[1], "row read");
  await afresh();
  assert.deepEqual(await outline(), redrawn);
  const fresh = await texts();
  const both = Object.keys(fresh).filter((id) => id in shown);
  assert.ok(both.length >= 5, both.join());
  for (const id of both) assert.equal(shown[id], fresh[id], id);

  // Another order moves nearly every row: the list reads as drawn afresh.
  await page.evaluate(() => {
    PelgoMailTest.state.sort = "oldest";
    PelgoMailTest.list.renderList(true);
  });
  const oldest = await outline();
  assert.equal(oldest.filter((r) => r.length === 3)[0][0], "m599");
  await afresh();
  assert.deepEqual(await outline(), oldest);

  // Half the rows gone at once (a narrowing): the rows still shown keep
  // their elements, in order, and the list reads as drawn afresh.
  await page.evaluate(() => {
    for (const r of document.querySelectorAll("#message-list .row")) r.kept = r.dataset.id;
    const s = PelgoMailTest.state;
    s.items = s.items.filter((m) => Number(m.id.slice(1)) % 2 === 0);
    s.inbox = s.items;
    PelgoMailTest.list.renderList(true);
  });
  const narrowed = await outline();
  const ids = narrowed.filter((r) => r.length === 3).map((r) => r[0]);
  assert.deepEqual(ids, Array.from({ length: 300 }, (_, i) => "m" + (598 - 2 * i)));
  const renewed = await page.evaluate(() =>
    [...document.querySelectorAll("#message-list .row")].filter((r) => r.kept !== r.dataset.id).map((r) => r.dataset.id),
  );
  assert.deepEqual(renewed, []);
  await afresh();
  assert.deepEqual(await outline(), narrowed);
});
