// The mail window's command registry and its menu sections, in node.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { loadScripts, plain } = require("./support/scripts");

const { MailCommands, MailMenu } = loadScripts(["shell/registry-menu.js", "mail-commands.js", "mail-menu.js"]);

const drawn = (items) => [...items].map((i) => (i.separator ? "-" : i.label + (i.danger ? "!" : "")));

test("the registry: twelve commands, one tab, two contexts", () => {
  assert.deepEqual(plain(MailCommands.ACTIONS), [
    "toggle-read", "toggle-star", "reply", "reply-all", "forward", "add-task", "move", "label", "archive", "junk", "trash", "delete-view",
  ]);
  assert.deepEqual(plain(MailCommands.TABS), [{ id: "mail", label: "Mail" }]);
  assert.deepEqual(plain(MailCommands.CONTEXTS), ["message", "view"]);
  for (const c of MailCommands.COMMANDS) assert.deepEqual([c.tab, c.run, c.phone], ["mail", c.id, true], c.id);
  assert.deepEqual(plain(MailCommands.COMMANDS.find((c) => c.id === "move")), { id: "move", label: "Move to\u2026", tab: "mail", run: "move", phone: true, contexts: ["message"], icon: "folder" });
});

test("the menus: message sections by the message's state, the view menu alone, nothing blocked", () => {
  const ran = [];
  const act = { run: (id) => ran.push(id), blocked: () => false, active: () => false };
  const read = MailMenu.build(MailCommands.COMMANDS, { context: "message", seen: true, flagged: true }, act);
  assert.deepEqual(drawn(read), [
    "Mark as unread", "Remove star", "-", "Reply", "Reply all", "Forward", "Add to tasks", "-", "Move to\u2026", "Label\u2026", "-", "Archive", "Move to Junk", "Delete!",
  ]);
  assert.equal(read.filter((i) => !i.separator).length, 11);
  assert.ok(read.every((i) => i.separator || (i.disabled === false && !("checked" in i))));
  const fresh = MailMenu.build(MailCommands.COMMANDS, { seen: false, flagged: false }, act);
  assert.deepEqual(drawn(fresh).slice(0, 2), ["Mark as read", "Star"]);
  assert.ok(!drawn(fresh).includes("Delete view"));

  const view = MailMenu.build(MailCommands.COMMANDS, { context: "view" }, act);
  assert.deepEqual(drawn(view), ["Delete view!"]);
  assert.deepEqual([view[0].danger, view[0].icon], [true, "trash"]);
  view[0].action();
  read[3].action();
  assert.deepEqual(ran, ["delete-view", "reply"]);
});
