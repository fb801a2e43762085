// The backend in Chromium under the page's policy: the preview from the
// sample when the page has no shell, the desktop through the shell.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { serveWeb } = require("./support/server");
const { pageSuite } = require("./support/page-suite");

const { bench, web } = pageSuite(() => serveWeb({
  pages: {
    "/backend.html":
      '<!doctype html><html lang="en-GB"><meta charset="utf-8"><title>backend</title>' +
      '<script src="sample.js"></script><script src="backend.js"></script></html>',
  },
}));

test("without the shell: the preview, dated from the page's clock", async (t) => {
  // A Sunday evening in summer time.
  const time = Date.UTC(2026, 5, 28, 19, 30);
  const { page } = await bench.open(t, { url: web.url + "/backend.html", shell: false, clock: time });
  const seen = await page.evaluate(async () => {
    const state = await MailBackend.state();
    const inbox = await MailBackend.list({ role: "inbox", accounts: null });
    const changes = [];
    await MailBackend.onChange((p) => changes.push(p));
    const sent = await MailBackend.send({ account: "work", to: [], subject: "s", text: "t" });
    await new Promise((resolve) => setTimeout(resolve, 0));
    return { desktop: MailBackend.desktop, accounts: state.accounts.length, inbox: inbox.length, agenda: state.agenda, sent, changes };
  });
  assert.equal(seen.desktop, false);
  assert.deepEqual([seen.accounts, seen.inbox], [3, 16]);
  const ten = seen.agenda.find((e) => e.title === "Design review");
  // 10:00 in London is 09:00 UTC in June.
  assert.equal(ten.start, Date.UTC(2026, 5, 28, 9, 0));
  assert.deepEqual(seen.changes, [{ ids: [seen.sent.id] }]);
});

test("with the shell: commands through it, refusals rewritten only for the shell's own", async (t) => {
  const { page, shell } = await bench.open(t, { url: web.url + "/backend.html" });
  shell.answer("mail_state", { accounts: [] }).reject("mail_send", "550 5.1.1 Recipient not found");
  const seen = await page.evaluate(async () => {
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e instanceof Error ? { message: e.message, unavailable: e.unavailable } : e }));
    return {
      desktop: MailBackend.desktop,
      state: await settle(MailBackend.state()),
      people: await settle(MailBackend.people("an", 8)),
      send: await settle(MailBackend.send({ to: [] })),
    };
  });
  assert.deepEqual(seen, {
    desktop: true,
    state: { ok: { accounts: [] } },
    people: { error: { message: "This is not available in this version of Mail yet.", unavailable: true } },
    send: { error: "550 5.1.1 Recipient not found" },
  });
  assert.deepEqual(shell.calls.map((c) => c.command), ["mail_state", "mail_people", "mail_send"]);
});
