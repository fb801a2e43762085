// Find a time, at pinned clocks in several zones. The zone is switched
// inside this process; node reads TZ again whenever it is set.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { loadScripts, plain } = require("./support/scripts");

const M = loadScripts(["slots.js"]).MailSlots;
const MIN = 60000;

function inZone(zone, fn) {
  const before = process.env.TZ;
  process.env.TZ = zone;
  try {
    return fn();
  } finally {
    if (before === undefined) delete process.env.TZ;
    else process.env.TZ = before;
  }
}

// Local wall-clock time in the current zone; June 2026 starts on a Monday.
const at = (day, hour, minute = 0) => new Date(2026, 5, day, hour, minute).getTime();
const starts = (slots) => plain(slots).map((s) => new Date(s.start).toString().slice(0, 21));
const slotsOf = (busy, now, options) => plain(M.find(busy, now, options));

test("an empty agenda gives the first working hours from a quarter of an hour on", () => {
  inZone("Europe/London", () => {
    // Friday 16:50: today has nothing; Friday to Thursday are the five days.
    const friday = at(5, 16, 50);
    assert.deepEqual(starts(M.find([], friday)), ["Mon Jun 08 2026 09:00", "Tue Jun 09 2026 09:00", "Wed Jun 10 2026 09:00"]);
    assert.deepEqual(starts(M.find(null, friday, { count: 10 })), [
      "Mon Jun 08 2026 09:00", "Tue Jun 09 2026 09:00", "Wed Jun 10 2026 09:00", "Thu Jun 11 2026 09:00",
    ]);
    assert.deepEqual(starts(M.find([], at(1, 8, 40), { count: 1 })), ["Mon Jun 01 2026 09:00"]);
    assert.deepEqual(starts(M.find([], at(1, 9, 0), { count: 1 })), ["Mon Jun 01 2026 09:30"]);
    assert.deepEqual(starts(M.find([], at(1, 14, 16), { count: 1 })), ["Mon Jun 01 2026 15:00"]);
    // Saturday: Monday comes first.
    assert.deepEqual(starts(M.find([], at(6, 11, 0), { count: 1 })), ["Mon Jun 08 2026 09:00"]);
    const [slot] = slotsOf([], at(1, 8, 0), { minutes: 60, count: 1 });
    assert.equal(slot.end - slot.start, 60 * MIN);
  });
});

test("meetings move the slots, one per free gap, first choices from each day first", () => {
  inZone("Europe/London", () => {
    const sunday = at(7, 20, 0);
    // 9:00 to 9:50 on Monday: that day's only slot is 10:00.
    const meeting = [{ start: at(8, 9), end: at(8, 9, 50) }];
    assert.deepEqual(starts(M.find(meeting, sunday, { count: 10 })), [
      "Mon Jun 08 2026 10:00", "Tue Jun 09 2026 09:00", "Wed Jun 10 2026 09:00", "Thu Jun 11 2026 09:00", "Fri Jun 12 2026 09:00",
    ]);

    // Three packed days, and two days with a meeting at noon: the free
    // days' mornings, then the earlier free day's afternoon.
    const busy = [];
    for (const day of [8, 9, 10]) for (let h = 9; h < 17; h++) busy.push({ start: at(day, h), end: at(day, h + 1) });
    for (const day of [11, 12]) busy.push({ start: at(day, 12), end: at(day, 13) });
    busy.reverse();
    assert.deepEqual(starts(M.find(busy, sunday)), ["Thu Jun 11 2026 09:00", "Thu Jun 11 2026 13:00", "Fri Jun 12 2026 09:00"]);

    // An all-day entry blocks nothing; an entry ending before it starts is no block.
    const allDay = [{ start: at(8, 0), end: at(9, 0), allDay: true }, { start: at(8, 10), end: at(8, 9) }];
    assert.deepEqual(starts(M.find(allDay, sunday, { count: 1 })), ["Mon Jun 08 2026 09:00"]);

    // A gap of exactly 30 minutes, 10:00 to 10:30, on every day.
    const tight = [];
    for (const day of [8, 9, 10, 11, 12]) tight.push({ start: at(day, 9), end: at(day, 10) }, { start: at(day, 10, 30), end: at(day, 17) });
    assert.deepEqual(starts(M.find(tight, sunday, { count: 1 })), ["Mon Jun 08 2026 10:00"]);
    assert.deepEqual(M.find(tight, sunday, { minutes: 60 }).length, 0);
  });
});

test("the options: hours, days and count", () => {
  inZone("Europe/London", () => {
    const sunday = at(7, 20, 0);
    assert.deepEqual(starts(M.find([], sunday, { from: 9.5, to: 10.25, count: 2 })), ["Mon Jun 08 2026 09:30", "Tue Jun 09 2026 09:30"]);
    assert.deepEqual(starts(M.find([], sunday, { from: 0, to: 1, count: 1 })), ["Mon Jun 08 2026 00:00"]);
    assert.deepEqual(starts(M.find([], sunday, { days: 2, count: 10 })), ["Mon Jun 08 2026 09:00", "Tue Jun 09 2026 09:00"]);
    assert.equal(M.find([], sunday, { minutes: 0, days: 0, count: 0 }).length, 3);
    assert.equal(M.find([], sunday, { from: 9, to: 9.25 }).length, 0);
  });
});

test("days stay whole across the clock changes", () => {
  const cases = [
    // [zone, Friday 16:50 before the change, Monday 9:00 after it in UTC]
    ["Europe/London", [2026, 2, 27], Date.UTC(2026, 2, 30, 8, 0)],
    ["Europe/London", [2026, 9, 23], Date.UTC(2026, 9, 26, 9, 0)],
    ["America/New_York", [2026, 2, 6], Date.UTC(2026, 2, 9, 13, 0)],
    ["America/New_York", [2026, 9, 30], Date.UTC(2026, 10, 2, 14, 0)],
  ];
  for (const [zone, [y, m, d], monday] of cases) {
    inZone(zone, () => {
      const friday = new Date(y, m, d, 16, 50).getTime();
      const slots = slotsOf([], friday, { count: 2 });
      assert.deepEqual(slots.map((s) => s.start), [monday, monday + 24 * 3600 * 1000], `${zone} ${y}-${m + 1}-${d}`);
    });
  }
});

test("a zone three quarters off the hour: mornings at 9:00, after a meeting at :15 or :45", () => {
  inZone("Asia/Kathmandu", () => {
    const monday = Date.UTC(2026, 5, 8, 1, 0); // 6:45 local
    // 9:00 local is 03:15 in UTC.
    assert.deepEqual(slotsOf([], monday, { count: 1 }).map((s) => s.start), [Date.UTC(2026, 5, 8, 3, 15)]);
    // A meeting to 9:50 local (04:05 UTC) ends on the half hour from the epoch at 04:30 UTC, 10:15 local.
    const meeting = [{ start: Date.UTC(2026, 5, 8, 3, 15), end: Date.UTC(2026, 5, 8, 4, 5) }];
    const [slot] = slotsOf(meeting, monday, { count: 1 });
    assert.equal(slot.start, Date.UTC(2026, 5, 8, 4, 30));
    assert.equal(new Date(slot.start).getMinutes(), 15);
  });
});
