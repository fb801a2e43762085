// The desktop's icon is the page's brand mark, in the page's own colours.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { appIconSvg } = require("./support/app-icon");

test("the program's icon file is the brand mark as the page draws it (scripts/draw-app-icon redraws it)", () => {
  const file = fs.readFileSync(path.resolve(__dirname, "..", "..", "app", "data", "com.pelgoworks.mail.svg"), "utf8");
  assert.equal(file, appIconSvg());
});
