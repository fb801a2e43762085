// The about box: the running build's facts for a bug report, a button that
// copies them, and, where this copy can update itself, the check on request.
// Publishes PelgoAbout and fills every about fold when it opens.
(function () {
  "use strict";

  const SHELL_NAME = "WebKitGTK";
  const COPY_LABEL = "Copy details";
  const COPY_RESET_MS = 2000;
  const NO_SHELL = "Build details are available in the desktop app.";
  const READ_FAILED = "The build details could not be read: ";

  const text = (value) => (value === undefined || value === null ? "" : String(value));
  const errorText = (error) =>
    typeof error === "string" ? error : error && typeof error.message === "string" ? error.message : String(error);
  const userAgent = () => (typeof navigator !== "undefined" && navigator.userAgent) || "";

  function make(tag, className, content) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (content !== undefined) node.textContent = content;
    return node;
  }

  // Adds a dt/dd pair, or nothing when the value is empty.
  function row(list, label, value) {
    const shown = text(value);
    if (shown === "") return;
    list.append(make("dt", "", label), make("dd", "", shown));
  }

  function when(value) {
    const raw = text(value);
    if (raw === "") return "";
    const date = new Date(raw);
    if (Number.isNaN(date.getTime())) return raw;
    return date.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
  }

  function commitText(a, words) {
    const state = text(a.gitState);
    if (state.startsWith("git failed")) return "unknown (" + state + ")";
    return text(a.commit) + (a.modified === true ? words : "");
  }

  const buildText = (a) => text(a.build) || "not recorded";

  function engine() {
    const match = /AppleWebKit\/[0-9.]+/.exec(userAgent());
    return match ? match[0].replace("/", " ") : "";
  }

  function platform(a) {
    const profile = text(a.profile);
    return text(a.target) + (profile !== "" && profile !== "release" ? ", " + profile + " build" : "");
  }

  function lines(a) {
    const release = text(a.release);
    return [
      text(a.app) + " " + text(a.version),
      "PelgoWorks " + text(a.suiteVersion) + (release !== "" ? " (" + release + ")" : ", development build"),
      "Build " + buildText(a) + ", commit " + commitText(a, " with uncommitted changes"),
      "Built " + text(a.built) + " for " + text(a.target) + " (" + text(a.profile) + ")",
      SHELL_NAME + " " + text(a.shellVersion),
      userAgent(),
    ];
  }

  function updateWording(kind, detail) {
    switch (kind) {
      case "latest":
        return "You have the latest version";
      case "unreachable":
        return "Could not reach the update server";
      case "managed":
        return text(detail);
      case "unsupported":
        return "This build cannot update itself";
      case "available":
        return "Version " + text(detail) + " is available";
      default:
        return "";
    }
  }

  function canCheckForUpdates(a) {
    return typeof window.checkForUpdates === "function" && !/android/i.test(text(a.target) + " " + userAgent());
  }

  // A page that covers the document with its own about page goes back to
  // where the update offer shows.
  function leaveAbout() {
    const back = document.getElementById("backstage-back") || document.getElementById("bs-back");
    if (back && !back.hidden) back.click();
  }

  function updateControls(host) {
    const button = make("button", "about-update", "Check for updates");
    button.type = "button";
    const status = make("p", "about-update-status");
    status.setAttribute("role", "status");
    button.addEventListener("click", async () => {
      if (button.disabled) return;
      button.disabled = true;
      status.textContent = "Checking for updates...";
      let sentence = "";
      let available = false;
      try {
        await window.checkForUpdates({
          interactive: true,
          report: (kind, detail) => {
            sentence = updateWording(kind, detail);
            if (kind === "available") available = true;
          },
        });
      } catch (error) {
        sentence = "The check for updates failed";
      }
      status.textContent = sentence;
      button.disabled = false;
      if (available) leaveAbout();
    });
    host.append(button, status);
  }

  function copyButton(host, a) {
    const button = make("button", "about-copy", COPY_LABEL);
    button.type = "button";
    let reset = null;
    const say = (label) => {
      button.textContent = label;
      clearTimeout(reset);
      reset = setTimeout(() => {
        button.textContent = COPY_LABEL;
      }, COPY_RESET_MS);
    };
    button.addEventListener("click", () => {
      let writing;
      try {
        writing = Promise.resolve(navigator.clipboard.writeText(lines(a).join("\n")));
      } catch (error) {
        writing = Promise.reject(error);
      }
      writing.then(
        () => say("Copied"),
        () => say("Could not reach the clipboard"),
      );
    });
    host.append(button);
  }

  // The latest fill of each host; an earlier one still waiting for its
  // answer drops it, so two quick opens never draw the box twice.
  const latest = new WeakMap();

  async function fill(host) {
    if (!host) return;
    const token = {};
    latest.set(host, token);
    // What is shown stays until the new answer replaces it whole: a fold
    // opened while the settings' own fill is under way never goes blank.
    const shell = window.shell;
    if (!shell || !shell.core || typeof shell.core.invoke !== "function") {
      host.textContent = NO_SHELL;
      return;
    }
    let a;
    try {
      a = await shell.core.invoke("about_info");
    } catch (error) {
      if (latest.get(host) === token) host.textContent = READ_FAILED + errorText(error);
      return;
    }
    if (latest.get(host) !== token) return;
    a = a && typeof a === "object" ? a : {};
    host.textContent = "";

    host.append(make("p", "about-app", text(a.app) + " " + text(a.version)));

    const facts = make("dl", "about-facts");
    row(facts, "Suite", "PelgoWorks " + text(a.suiteVersion));
    row(facts, "Release", text(a.release) || "Development build");
    host.append(facts);

    const build = make("details", "about-build");
    build.append(make("summary", "", "Build details"));
    const details = make("dl", "about-facts");
    row(details, "Build", buildText(a));
    row(details, "Commit", commitText(a, " (with uncommitted changes)"));
    row(details, "Committed", when(a.commitDate));
    row(details, "Built", when(a.built));
    row(details, "Platform", platform(a));
    // The record names the shell's version shellVersion, as the window
    // receives it.
    row(details, SHELL_NAME, a.shellVersion);
    row(details, "Engine", engine());
    build.append(details);
    host.append(build);

    copyButton(host, a);
    if (canCheckForUpdates(a)) updateControls(host);
  }

  // The mail page names its fold by id; other pages by class.
  function bindFolds() {
    for (const fold of document.querySelectorAll(".about-fold, #about-fold")) {
      fold.addEventListener("toggle", () => {
        if (!fold.open) return;
        fill(fold.querySelector("#about-body, .about-body"));
      });
    }
  }

  if (typeof document !== "undefined") {
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", bindFolds);
    else bindFolds();
  }

  window.PelgoAbout = Object.freeze({ fill, lines, updateWording });
})();
