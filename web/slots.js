// Free times for a meeting in the next working days, as far as the agenda
// read from invitations knows. Local time throughout. No state, no page
// elements.
(function (root) {
  "use strict";

  const MIN = 60 * 1000;
  const HALF_HOUR = 30 * MIN;

  // Half hours from the epoch: local half hours wherever the offset is a
  // whole number of half hours, and the zone's own :15 or :45 elsewhere.
  function ceilHalf(t) {
    return Math.ceil(t / HALF_HOUR) * HALF_HOUR;
  }

  function atHour(day, hour) {
    const whole = Math.floor(hour);
    const minute = Math.round((hour - whole) * 60);
    return new Date(day.getFullYear(), day.getMonth(), day.getDate(), whole, minute, 0, 0).getTime();
  }

  function find(busy, now, options) {
    const opts = options || {};
    const minutes = Number(opts.minutes) || 30;
    const days = Number(opts.days) || 5;
    const count = Number(opts.count) || 3;
    const from = opts.from == null ? 9 : Number(opts.from);
    const to = opts.to == null ? 17 : Number(opts.to);
    const length = minutes * MIN;

    const blocks = (Array.isArray(busy) ? busy : [])
      .filter((e) => e && !e.allDay && Number(e.end) > Number(e.start))
      .map((e) => ({ start: Number(e.start), end: Number(e.end) }))
      .sort((a, b) => a.start - b.start);

    const today = new Date(now);
    const earliest = ceilHalf(now + 15 * MIN);
    const perDay = [];
    let working = 0;
    // Each day from its calendar date, so days stay whole across clock changes.
    for (let n = 0; working < days && n < days * 3; n++) {
      const day = new Date(today.getFullYear(), today.getMonth(), today.getDate() + n);
      const weekday = day.getDay();
      if (weekday === 0 || weekday === 6) continue;
      working++;
      let cursor = Math.max(atHour(day, from), earliest);
      const end = atHour(day, to);
      const found = [];
      for (const block of blocks) {
        if (block.end <= cursor) continue;
        if (block.start >= end) break;
        if (block.start - cursor >= length) found.push(cursor);
        cursor = Math.max(cursor, ceilHalf(block.end));
      }
      if (end - cursor >= length) found.push(cursor);
      perDay.push(found);
    }

    // One slot from each day first, then second choices, and so on.
    const chosen = [];
    for (let rank = 0; chosen.length < count; rank++) {
      let any = false;
      for (const found of perDay) {
        if (rank >= found.length) continue;
        any = true;
        if (chosen.length < count) chosen.push(found[rank]);
      }
      if (!any) break;
    }
    return chosen.sort((a, b) => a - b).map((start) => ({ start, end: start + length }));
  }

  root.MailSlots = Object.freeze({ find });
})(typeof window !== "undefined" ? window : globalThis);
