// The about box's wording, without a page.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { loadScripts } = require("./support/scripts");

test("updateWording gives one sentence per outcome", () => {
  const { PelgoAbout } = loadScripts(["shell/about.js"]);
  const cases = [
    ["latest", "", "You have the latest version"],
    ["unreachable", "Could not reach pelgoworks.com to check for updates.", "Could not reach the update server"],
    ["managed", "Updates for this copy come from your system's package manager", "Updates for this copy come from your system's package manager"],
    ["unsupported", "This build cannot update itself.", "This build cannot update itself"],
    ["available", "0.9.0", "Version 0.9.0 is available"],
    ["something else", "x", ""],
    [undefined, undefined, ""],
  ];
  for (const [kind, detail, sentence] of cases) assert.equal(PelgoAbout.updateWording(kind, detail), sentence, String(kind));
});
