// The shell's process part: `shell.process.relaunch()` starts the program
// afresh and ends this one. Adds itself only beside the shell's object.
(function () {
  "use strict";
  const shell = window.shell;
  if (!shell || !shell.core) return;
  const invoke = shell.core.invoke;
  Object.defineProperty(shell, "process", {
    value: Object.freeze({ relaunch: () => invoke("plugin:process|restart", {}) }),
    enumerable: true,
  });
})();
