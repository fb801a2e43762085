// registry-menu.js: RegistryMenu, which turns a command registry and a
// menu described as sections of command ids into the context menu's
// items. Labels and icons come from the registry, and a command that does
// not serve the menu's context is left out, so none is offered where it
// does not belong.
(function (root) {
  "use strict";

  function serves(command, context) {
    const contexts = command && Array.isArray(command.contexts) ? command.contexts : [];
    return contexts.includes(context) || contexts.includes("any");
  }

  function build(options) {
    const o = options || {};
    const act = o.act || {};
    const byId = new Map();
    // When two share an id, the later one counts.
    for (const command of o.registry || []) if (command && command.id !== undefined) byId.set(command.id, command);

    const usable = (id) => {
      const command = byId.get(id);
      if (!command || !serves(command, o.context)) return null;
      return o.all === true || command.phone !== false ? command : null;
    };

    const itemFor = (entry) => {
      const id = typeof entry === "string" ? entry : entry.command;
      const command = usable(id);
      if (!command) return null;
      const blocked = typeof act.blocked === "function" ? act.blocked(id) : false;
      const item = {
        label: command.label,
        icon: command.icon,
        disabled: blocked ? blocked : false,
        action: () => {
          if (typeof act.run === "function") act.run(id);
        },
      };
      if (typeof act.active === "function" && act.active(id) === true) item.checked = true;
      if (typeof entry === "object") {
        for (const key of Object.keys(entry)) if (key !== "command") item[key] = entry[key];
      }
      return item;
    };

    const sections = [];
    for (const section of o.spec || []) {
      const items = [];
      for (const entry of section || []) {
        if (!entry) continue;
        if (typeof entry === "object" && "group" in entry) {
          const submenu = (entry.commands || []).map((id) => itemFor(id)).filter(Boolean);
          if (submenu.length > 0) items.push({ label: entry.group, icon: entry.icon, submenu });
        } else if (typeof entry === "object" && "item" in entry) {
          items.push(entry.item);
        } else {
          const item = itemFor(entry);
          if (item) items.push(item);
        }
      }
      if (items.length > 0) sections.push(items);
    }
    const out = [];
    sections.forEach((items, i) => {
      if (i > 0) out.push({ separator: true });
      out.push(...items);
    });
    return out;
  }

  root.RegistryMenu = Object.freeze({ build, serves });
})(typeof window !== "undefined" ? window : globalThis);
