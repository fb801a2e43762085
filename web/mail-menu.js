// mail-menu.js: MailMenu, which commands the right-click menu offers for
// a message row or a saved view, in what sections, drawn through the
// registry menus.
(function (root) {
  "use strict";

  function spec(facts) {
    const f = facts || {};
    if (f.context === "view") return [[{ command: "delete-view", danger: true }]];
    return [
      [
        { command: "toggle-read", label: f.seen ? "Mark as unread" : "Mark as read" },
        { command: "toggle-star", label: f.flagged ? "Remove star" : "Star" },
      ],
      ["reply", "reply-all", "forward", "add-task"],
      ["move", "label"],
      ["archive", "junk", { command: "trash", danger: true }],
    ];
  }

  function build(registry, facts, act) {
    const context = facts && facts.context === "view" ? "view" : "message";
    return root.RegistryMenu.build({ registry, context, spec: spec(facts), act });
  }

  root.MailMenu = Object.freeze({ spec, build });
})(typeof window !== "undefined" ? window : globalThis);
