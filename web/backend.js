// backend.js: MailBackend, the window's one door to the mail. Inside the
// program every method calls one native command through the shell; opened
// as a plain page it answers the same methods from the sample mailbox, so
// the window cannot tell the two apart. Chosen once, at load.
(function () {
  "use strict";

  const UNAVAILABLE = "This is not available in this version of Mail yet.";
  const SIGN_IN_NEEDS_APP = "Signing in needs the desktop application.";
  const MESSAGE_GONE = "That message is no longer here.";
  const ACCOUNT_GONE = "That account is no longer here.";
  const CHANGED = "mail://changed";

  function unavailable() {
    const error = new Error(UNAVAILABLE);
    error.unavailable = true;
    return error;
  }

  function textOf(e) {
    if (e !== null && typeof e === "object" && typeof e.message === "string" && e.message !== "") return e.message;
    return String(e);
  }

  // Only the shell's own refusal of this very command means the command is
  // missing; a server's sentence that happens to say "not found" is the
  // user's to read. The shell knows its own words.
  function refusedByShell(shell, command, e) {
    return typeof shell.core.refused === "function" && shell.core.refused(command, textOf(e)) === true;
  }

  function account() {
    return typeof globalThis.Account === "object" && globalThis.Account !== null ? globalThis.Account : null;
  }

  // The sign-in half of the account panel, the same in both backends
  // except that the preview refuses to sign in.
  function signIn() {
    const client = account();
    if (!client) return Promise.reject(new Error(SIGN_IN_NEEDS_APP));
    try {
      return Promise.resolve(client.signIn("mail", "Mail"));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function signOut() {
    const client = account();
    if (!client) return Promise.resolve();
    try {
      return Promise.resolve(client.signOut());
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function desktopBackend(shell) {
    function invoke(command, args) {
      let answer;
      try {
        answer = Promise.resolve(shell.core.invoke(command, args || {}));
      } catch (error) {
        answer = Promise.reject(error);
      }
      return answer.catch((e) => {
        throw command.startsWith("mail_") && refusedByShell(shell, command, e) ? unavailable() : e;
      });
    }

    return {
      desktop: true,
      state: () => invoke("mail_state", {}),
      list: (scope) => invoke("mail_list", { scope }),
      message: (id) => invoke("mail_message", { id }),
      setFlags: (ids, flags) => invoke("mail_set_flags", { ids, flags }),
      move: (ids, target) => invoke("mail_move", { ids, target }),
      syncFolder: (account, path) => invoke("mail_sync_folder", { account, path }),
      delete: (ids) => invoke("mail_delete", { ids }),
      snooze: (ids, until) => invoke("mail_snooze", { ids, until }),
      send: (draft) => invoke("mail_send", { draft }),
      saveDraft: (draft) => invoke("mail_save_draft", { draft }),
      saveView: (view) => invoke("mail_save_view", { view }),
      deleteView: (id) => invoke("mail_delete_view", { id }),
      addAccount: (config) => invoke("mail_add_account", { config }),
      removeAccount: (id) => invoke("mail_remove_account", { id }),
      people: (prefix, limit) => invoke("mail_people", { prefix, limit }),
      updateAccount: (id, patch) => invoke("mail_update_account", { id, patch }),
      respondToInvite: (id, answer) => invoke("mail_respond_to_invite", { id, answer }),
      setPassword: (id, password) => invoke("mail_set_password", { id, password }),
      setSetting: (key, value) => invoke("mail_set_setting", { key, value }),
      saveAttachment: (messageId, fileId) => invoke("mail_save_attachment", { messageId, fileId }),
      openLink: (url) => invoke("mail_open_link", { url }),
      sync: () => invoke("mail_sync", {}),
      thunderbirdSetup: () => invoke("mail_thunderbird_setup", {}),
      accountState: () => invoke("mail_account_state", {}),
      addTask: (task) => {
        const t = task || {};
        const due = t.dueDate === undefined || t.dueDate === null || t.dueDate === "" ? null : t.dueDate;
        // A task without a priority sends no priority key: JSON drops it.
        return invoke("mail_add_task", { title: t.title, notes: t.notes, priority: t.priority, dueDate: due });
      },
      signIn,
      signOut,
      onChange: (cb) => {
        if (!shell.event || typeof shell.event.listen !== "function") return Promise.resolve(() => {});
        return shell.event.listen(CHANGED, (event) => {
          const payload = event ? event.payload : undefined;
          cb(payload === undefined || payload === null || payload === "" ? {} : payload);
        });
      },
    };
  }

  // The preview: the sample mailbox in memory, answered on a later turn so
  // that callers meet the same timing as with the native side.
  function previewBackend(sample) {
    const accounts = sample.accounts || [];
    const messages = sample.messages || [];
    const views = sample.views || [];
    const agenda = sample.agenda || [];
    const byId = new Map(messages.map((m) => [m.id, m]));
    const settings = { theme: "system", remoteAlways: false, remoteSenders: [] };
    const listeners = [];

    const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));

    function later(work) {
      return new Promise((resolve, reject) => {
        setTimeout(() => {
          try {
            resolve(work());
          } catch (error) {
            reject(error);
          }
        }, 0);
      });
    }

    const refuse = (sentence) => () => later(() => {
      throw new Error(sentence);
    });

    function notify(payload) {
      for (const listener of listeners.slice()) setTimeout(() => listener(payload), 0);
    }

    function known(ids) {
      return (Array.isArray(ids) ? ids : []).map((id) => byId.get(id)).filter(Boolean);
    }

    function summary(message) {
      const s = {};
      for (const key of Object.keys(message)) {
        if (key !== "text" && key !== "html" && key !== "files") s[key] = message[key];
      }
      return s;
    }

    function folders() {
      const roles = ["inbox", "sent", "drafts", "archive", "trash"];
      return accounts.map((a) => ({
        account: a.id,
        folders: roles.map((role) => {
          const held = messages.filter((m) => m.account === a.id && m.role === role);
          return {
            role,
            name: role.charAt(0).toUpperCase() + role.slice(1),
            total: held.length,
            unread: held.filter((m) => !m.seen).length,
          };
        }),
      }));
    }

    function addMessage(draft, role) {
      const d = draft || {};
      const owner = accounts.find((a) => a.id === d.account) || accounts[0];
      const now = Date.now();
      let id = owner.id + ":" + role + ":" + now;
      // Two in one millisecond would share an id.
      for (let n = 1; byId.has(id); n += 1) id = owner.id + ":" + role + ":" + now + "-" + n;
      const text = typeof d.text === "string" ? d.text : "";
      const message = {
        id,
        account: owner.id,
        role,
        folder: role,
        from: { name: owner.name, address: owner.email },
        to: d.to || [],
        cc: d.cc || [],
        subject: d.subject || "",
        preview: text.slice(0, 140),
        text,
        date: now,
        seen: true,
        flagged: false,
        answered: false,
        attachments: Array.isArray(d.files) ? d.files.length : 0,
        list: false,
      };
      if (role === "drafts") message.draft = true;
      messages.push(message);
      byId.set(id, message);
      return message;
    }

    function fold(text) {
      return String(text || "")
        .normalize("NFD")
        .replace(/[\u0300-\u036f]/g, "")
        .toLowerCase();
    }

    function people(prefix, limit) {
      const wanted = fold(prefix).trim();
      const own = new Set(accounts.map((a) => String(a.email).toLowerCase()));
      const groups = new Map();
      for (const m of messages) {
        for (const person of [m.from, ...(m.to || []), ...(m.cc || [])]) {
          if (!person || !person.address) continue;
          const key = person.address.toLowerCase();
          let group = groups.get(key);
          if (!group) {
            group = { name: "", address: person.address, count: 0, last: 0 };
            groups.set(key, group);
          }
          if (!group.name && person.name) group.name = person.name;
          group.count += 1;
          if (m.date > group.last) group.last = m.date;
        }
      }
      const found = [...groups.entries()]
        .filter(([key]) => !own.has(key))
        .map(([, group]) => group)
        .filter((g) => wanted === "" || fold(g.name).includes(wanted) || fold(g.address).includes(wanted))
        .sort((a, b) => b.last - a.last || b.count - a.count);
      return found.slice(0, limit > 0 ? limit : 8);
    }

    function removeMessage(id) {
      const message = byId.get(id);
      if (!message) return;
      byId.delete(id);
      messages.splice(messages.indexOf(message), 1);
    }

    return {
      desktop: false,
      state: () => later(() => copy({ accounts, folders: folders(), views, agenda, settings })),
      list: (scope) =>
        later(() => {
          const s = scope || {};
          const role = s.role === undefined ? null : s.role;
          const only = Array.isArray(s.accounts) ? new Set(s.accounts) : null;
          const hasFolder = s.folder !== undefined && s.folder !== null;
          return copy(
            messages
              .filter((m) => (role === null ? !hasFolder : m.role === role))
              .filter((m) => !only || only.has(m.account))
              .map(summary),
          );
        }),
      message: (id) =>
        later(() => {
          const message = byId.get(id);
          if (!message) throw new Error(MESSAGE_GONE);
          return copy({ ...message, files: message.files || [] });
        }),
      setFlags: (ids, flags) =>
        later(() => {
          for (const m of known(ids)) Object.assign(m, flags || {});
          notify({ ids });
          return true;
        }),
      move: (ids, target) =>
        later(() => {
          for (const m of known(ids)) {
            m.role = target ? target.role : null;
            m.snoozedUntil = null;
          }
          notify({ ids });
          return true;
        }),
      syncFolder: () => later(() => true),
      sync: () => later(() => true),
      delete: (ids) =>
        later(() => {
          for (const m of known(ids)) removeMessage(m.id);
          notify({ ids });
          return true;
        }),
      snooze: (ids, until) =>
        later(() => {
          for (const m of known(ids)) m.snoozedUntil = until;
          notify({ ids });
          return true;
        }),
      send: (draft) =>
        later(() => {
          const sent = addMessage(draft, "sent");
          const original = draft && byId.get(draft.inReplyTo);
          if (original) original.answered = true;
          notify({ ids: [sent.id] });
          return { id: sent.id };
        }),
      saveDraft: (draft) =>
        later(() => {
          if (draft && draft.draftOf) removeMessage(draft.draftOf);
          const saved = addMessage(draft, "drafts");
          notify({ ids: [saved.id] });
          return true;
        }),
      saveView: (view) =>
        later(() => {
          const at = views.findIndex((v) => v.id === view.id);
          if (at >= 0) views[at] = view;
          else views.push(view);
          notify({ views: true });
          return copy(view);
        }),
      deleteView: (id) =>
        later(() => {
          const at = views.findIndex((v) => v.id === id);
          if (at >= 0) views.splice(at, 1);
          notify({ views: true });
          return true;
        }),
      people: (prefix, limit) => later(() => copy(people(prefix, limit))),
      updateAccount: (id, patch) =>
        later(() => {
          const found = accounts.find((a) => a.id === id);
          if (!found) throw new Error(ACCOUNT_GONE);
          for (const key of ["label", "color", "name"]) {
            if (patch && patch[key] !== undefined) found[key] = patch[key];
          }
          notify({ accounts: true });
          return copy(found);
        }),
      setSetting: (key, value) =>
        later(() => {
          settings[key] = value;
          return true;
        }),
      openLink: (url) =>
        later(() => {
          globalThis.open(url, "_blank", "noopener");
          return true;
        }),
      accountState: () => later(() => ({ signedIn: false, name: null, offline: false })),
      signOut: () => later(() => true),
      respondToInvite: refuse("Answering an invitation needs the desktop application."),
      addAccount: refuse("Adding an account needs the desktop application."),
      removeAccount: refuse("The sample accounts cannot be removed."),
      setPassword: refuse("The sample accounts have no password."),
      saveAttachment: refuse("Saving needs the desktop application."),
      thunderbirdSetup: refuse("The Thunderbird add-on comes with the desktop application."),
      signIn: refuse(SIGN_IN_NEEDS_APP),
      addTask: refuse("Adding a task needs the desktop application."),
      onChange: (cb) => {
        listeners.push(cb);
        return Promise.resolve(() => {});
      },
    };
  }

  const shell = globalThis.shell;
  const backend =
    shell && shell.core
      ? desktopBackend(shell)
      : previewBackend(globalThis.MailSample || { accounts: [], messages: [], views: [], agenda: [] });
  globalThis.MailBackend = Object.freeze(backend);
})();
