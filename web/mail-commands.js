// mail-commands.js: MailCommands, every command the mail window's
// right-click menu can show, each named once with its label, icon and the
// places (contexts) it serves.
(function (root) {
  "use strict";

  const command = (id, label, contexts, icon) => Object.freeze({ id, label, tab: "mail", run: id, phone: true, contexts: Object.freeze(contexts), icon });

  const COMMANDS = Object.freeze([
    command("toggle-read", "Mark as read", ["message"], "unread"),
    command("toggle-star", "Star", ["message"], "star"),
    command("reply", "Reply", ["message"], "reply"),
    command("reply-all", "Reply all", ["message"], "replyAll"),
    command("forward", "Forward", ["message"], "forward"),
    command("add-task", "Add to tasks", ["message"], "task"),
    command("move", "Move to\u2026", ["message"], "folder"),
    command("label", "Label\u2026", ["message"], "tag"),
    command("archive", "Archive", ["message"], "archive"),
    command("junk", "Move to Junk", ["message"], "junk"),
    command("trash", "Delete", ["message"], "trash"),
    command("delete-view", "Delete view", ["view"], "trash"),
  ]);

  root.MailCommands = Object.freeze({
    COMMANDS,
    TABS: Object.freeze([Object.freeze({ id: "mail", label: "Mail" })]),
    CONTEXTS: Object.freeze(["message", "view"]),
    ACTIONS: Object.freeze(COMMANDS.map((c) => c.id)),
  });
})(typeof window !== "undefined" ? window : globalThis);
