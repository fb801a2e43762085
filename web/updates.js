// The update check and the offer: one silent check a little after load, the
// same check on request, the offer bar when a newer version exists, and on
// the user's word saving, downloading with progress, installing and
// restarting. The shell's updater checks every download's signature; the
// page has no way around that.
(function () {
  "use strict";

  const FIRST_CHECK_MS = 45000;
  const OFFER_RETRY_MS = 60000;
  const SITE = "pelgoworks.com";
  const DOWNLOAD_PAGE = "https://pelgoworks.com/download/";
  const NOT_SAVED = "Could not save your work, so the update was not applied";
  const INSTALLED_LATER =
    "The update is installed and applies when the app next starts. Your changes are still open here.";

  // This copy can replace itself until the native side says otherwise.
  let inPlace = true;

  const log = (...args) => console.log("[updates]", ...args);
  const el = (id) => document.getElementById(id);
  const errorText = (error) =>
    typeof error === "string" ? error : error && typeof error.message === "string" ? error.message : String(error);

  // Throws at once without a shell; callers treat that as a failure.
  const invoke = (command, args) => window.shell.core.invoke(command, args === undefined ? {} : args);

  function toast(message, tone) {
    const mail = window.PelgoMail;
    if (mail && typeof mail.toast === "function") mail.toast(message, tone);
    else log(message);
  }

  function dialogOpen() {
    if (document.querySelector("dialog[open]")) return true;
    return Array.from(document.querySelectorAll(".modal")).some((m) => !m.hidden);
  }

  async function saveFirst() {
    const mail = window.PelgoMail;
    if (!mail || typeof mail.saveBeforeUpdate !== "function") return;
    try {
      await mail.saveBeforeUpdate();
    } catch (error) {
      log("save before the update failed:", error);
      throw new Error(NOT_SAVED);
    }
  }

  async function apply(update) {
    const install = el("update-install");
    const text = el("update-text");
    const show = (sentence) => {
      if (text) text.textContent = sentence;
    };
    if (install) install.disabled = true;
    try {
      // Before anything is downloaded: the installer decides when the
      // program ends, so work must be safe first.
      await saveFirst();
      let total = 0;
      let received = 0;
      await update.downloadAndInstall((e) => {
        const data = (e && e.data) || {};
        if (e && e.event === "Started") {
          total = Number(data.contentLength) || 0;
          show("Downloading...");
        } else if (e && e.event === "Progress") {
          received += Number(data.chunkLength) || 0;
          show(total > 0 ? "Downloading... " + Math.round((received / total) * 100) + "%" : "Downloading...");
        } else if (e && e.event === "Finished") {
          show("Installing...");
        }
      });
      try {
        // The message may have changed during the download.
        await saveFirst();
      } catch (error) {
        log("save after the download failed:", error);
        show(INSTALLED_LATER);
        if (install) install.hidden = true;
        return;
      }
      show("Restarting into the new version...");
      await window.shell.process.relaunch();
    } catch (error) {
      log("install failed:", error);
      if (install) install.disabled = false;
      show("That update could not be installed.");
      toast("Could not install the update: " + errorText(error), "error");
    }
  }

  function offer(update) {
    if (dialogOpen()) {
      log("a dialog is open; the offer waits until it closes");
      setTimeout(() => offer(update), OFFER_RETRY_MS);
      return;
    }
    const bar = el("update-bar");
    const text = el("update-text");
    if (!bar || !text) return;
    text.textContent = "Mail " + update.version + " is available.";
    bar.hidden = false;
    const later = el("update-later");
    const site = el("update-site");
    const install = el("update-install");
    if (site) site.hidden = inPlace;
    if (install) install.hidden = !inPlace;
    // Handlers are set, not added: a later offer replaces an earlier one's.
    if (later)
      later.onclick = () => {
        bar.hidden = true;
      };
    if (site)
      site.onclick = () => {
        let opening;
        try {
          opening = Promise.resolve(invoke("mail_open_link", { url: DOWNLOAD_PAGE }));
        } catch (error) {
          opening = Promise.reject(error);
        }
        opening.catch((error) => log("could not open the download page:", error));
        bar.hidden = true;
      };
    if (install)
      install.onclick = () => {
        if (!install.disabled) apply(update);
      };
  }

  async function checkForUpdates(options) {
    const o = options || {};
    const quiet = o.interactive !== true;
    const tell = (kind, message, tone) => {
      if (quiet) return;
      if (typeof o.report === "function") o.report(kind, message);
      else toast(message, tone);
    };
    try {
      const gate = window.PelgoUpdateGate;
      if (gate && typeof gate.managed === "function" && (await gate.managed(invoke)) === true) {
        tell("managed", gate.MESSAGE, "info");
        return null;
      }
      const updater = window.shell && window.shell.updater;
      if (!updater || typeof updater.check !== "function") {
        tell("unsupported", "This build cannot update itself.", "info");
        return null;
      }
      let update;
      try {
        update = await updater.check();
      } catch (error) {
        log("check failed:", error);
        tell("unreachable", "Could not reach " + SITE + " to check for updates.", "error");
        return null;
      }
      if (!update) {
        tell("latest", "Mail is up to date.", "success");
        return null;
      }
      log("update available:", update.version);
      offer(update);
      if (!quiet && typeof o.report === "function") o.report("available", update.version);
      return update;
    } catch (error) {
      log("check failed:", error);
      return null;
    }
  }

  window.checkForUpdates = checkForUpdates;

  setTimeout(async () => {
    try {
      inPlace = (await invoke("can_update_in_place", {})) === true;
    } catch (error) {
      inPlace = false;
    }
    checkForUpdates({ interactive: false });
  }, FIRST_CHECK_MS);
})();
