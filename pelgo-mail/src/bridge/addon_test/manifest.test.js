"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const zlib = require("node:zlib");
const { MANIFEST, ADDON } = require("./support/addon.js");

test("the manifest", () => {
  assert.deepEqual(Object.keys(MANIFEST).sort(), [
    "author",
    "background",
    "browser_specific_settings",
    "description",
    "homepage_url",
    "icons",
    "manifest_version",
    "name",
    "permissions",
    "version",
  ]);
  assert.equal(MANIFEST.manifest_version, 2);
  assert.equal(MANIFEST.name, "PelgoMail");
  assert.equal(MANIFEST.version, "0.1.0");
  assert.equal(MANIFEST.author, "PelgoWorks");
  assert.equal(
    MANIFEST.description,
    "Lets PelgoMail read and send this Thunderbird's mail, with Thunderbird still signing in to every account.",
  );
  assert.match(MANIFEST.homepage_url, /^https:\/\//);
  assert.deepEqual(MANIFEST.browser_specific_settings, {
    gecko: { id: "pelgomail@pelgoworks.com", strict_min_version: "128.0" },
  });
  assert.deepEqual(MANIFEST.background, { scripts: ["background.js"], persistent: true });
  assert.deepEqual(MANIFEST.permissions, [
    "nativeMessaging",
    "accountsRead",
    "messagesRead",
    "messagesUpdate",
    "messagesMove",
    "messagesDelete",
    "messagesTags",
    "messagesTagsList",
    "compose",
    "compose.send",
    "compose.save",
    "messages.send",
    "messages.save",
  ]);
  assert.deepEqual(MANIFEST.icons, { 32: "icons/icon-32.png", 48: "icons/icon-48.png", 96: "icons/icon-96.png" });
});

// Decodes a non-interlaced 8-bit RGBA PNG far enough to know its size,
// its colour type and that its pixel data inflates to the full image.
function readPng(file) {
  const bytes = fs.readFileSync(file);
  assert.deepEqual(bytes.subarray(0, 8), Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]));
  const chunks = [];
  for (let at = 8; at < bytes.length; ) {
    const length = bytes.readUInt32BE(at);
    chunks.push({ type: bytes.toString("latin1", at + 4, at + 8), data: bytes.subarray(at + 8, at + 8 + length) });
    at += 12 + length;
  }
  const head = chunks[0];
  assert.equal(head.type, "IHDR");
  const pixels = zlib.inflateSync(Buffer.concat(chunks.filter((c) => c.type === "IDAT").map((c) => c.data)));
  return {
    width: head.data.readUInt32BE(0),
    height: head.data.readUInt32BE(4),
    depth: head.data[8],
    colour: head.data[9],
    interlace: head.data[12],
    pixelBytes: pixels.length,
    last: chunks[chunks.length - 1].type,
  };
}

test("the icons are square RGBA images of their named sizes", () => {
  for (const [size, name] of Object.entries(MANIFEST.icons)) {
    const png = readPng(path.join(ADDON, name));
    const n = Number(size);
    assert.deepEqual(png, {
      width: n,
      height: n,
      depth: 8,
      colour: 6,
      interlace: 0,
      pixelBytes: n * (1 + 4 * n),
      last: "IEND",
    });
  }
  assert.ok(fs.existsSync(path.join(ADDON, "icons", "icon.svg")));
});
