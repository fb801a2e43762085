// start.js: the window's first two reads, asked as the page begins to
// load, so that their answers come in while the rest of the page is still
// being fetched and run. Each is taken once, by MailBackend's first read
// of the same kind; opened without the shell, it asks nothing.
(function () {
  "use strict";

  const shell = globalThis.shell;
  const asked = new Map(); // command -> { args: JSON text, answer: Promise }
  const mark = (name) => {
    if (typeof performance === "object" && typeof performance.mark === "function") performance.mark("start:" + name);
  };

  function ask(step, command, args) {
    let answer;
    mark(step + " asked");
    try {
      answer = Promise.resolve(shell.core.invoke(command, args));
    } catch (error) {
      answer = Promise.reject(error);
    }
    // The caller that takes it sees its failure; unclaimed, it is not one.
    answer.then(() => mark(step + " in"), () => {});
    asked.set(command, { args: JSON.stringify(args), answer });
  }

  if (shell && shell.core && typeof shell.core.invoke === "function") {
    ask("list", "mail_list", { scope: { role: "inbox", accounts: null } });
    ask("state", "mail_state", {});
  }

  // The answer asked early for this very call, or null; the first call of
  // a command takes or drops what was asked for it.
  function take(command, args) {
    const early = asked.get(command);
    if (!early) return null;
    asked.delete(command);
    return early.args === JSON.stringify(args) ? early.answer : null;
  }

  globalThis.MailStart = Object.freeze({ take });
})();
