// The shell's updater part: `shell.updater.check()` answers the newer
// version the update server offers, or null; its `downloadAndInstall(onEvent)`
// reports "Started", "Progress" and "Finished" and settles once the new
// version is in place (its signature checked natively first). The page
// names an update only by the number its check gave: the address and the
// signature stay on the native side. Absent in a build without the
// updater's key.
(function () {
  "use strict";
  const shell = window.shell;
  if (!shell || !shell.core || !shell.event || "@PELGO_UPDATER@" !== "on") return;
  const invoke = shell.core.invoke;
  const downloads = new Map(); // channel -> { onEvent, resolve, reject }
  let nextChannel = 1;

  // The events of one download and then its end arrive in order on one name.
  shell.event.listen("updater://download", (e) => {
    const p = (e && e.payload) || {};
    const download = downloads.get(p.channel);
    if (!download) return;
    if (p.done) {
      downloads.delete(p.channel);
      if (p.error === null || p.error === undefined) download.resolve();
      else download.reject(p.error);
      return;
    }
    if (typeof download.onEvent !== "function") return;
    try {
      download.onEvent(p.message);
    } catch (error) {
      setTimeout(() => {
        throw error;
      });
    }
  });

  function downloadAndInstall(rid, onEvent) {
    const channel = nextChannel++;
    return new Promise((resolve, reject) => {
      downloads.set(channel, { onEvent: onEvent, resolve: resolve, reject: reject });
      // A refusal before anything started has no end event of its own.
      invoke("plugin:updater|download_and_install", { rid: rid, channel: channel }).catch((error) => {
        if (downloads.delete(channel)) reject(error);
      });
    });
  }

  function check() {
    return invoke("plugin:updater|check", {}).then((found) => {
      if (!found) return null;
      return Object.freeze({
        version: found.version,
        currentVersion: found.currentVersion,
        date: found.date,
        body: found.body,
        downloadAndInstall: (onEvent) => downloadAndInstall(found.rid, onEvent),
      });
    });
  }

  Object.defineProperty(shell, "updater", { value: Object.freeze({ check: check }), enumerable: true });
})();
