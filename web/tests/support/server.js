// Serves web/ on 127.0.0.1 as the window's shell does, with the page's
// policy on every page, and a tracker on another origin that counts what
// reaches it.
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { WEB, VENDORED } = require("./scripts");

const POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: blob: https: http:",
  "font-src 'self' data:",
  "frame-src 'self' about: data:",
  "connect-src 'self' ipc:",
].join("; ");

// Files the page names that other work provides: answered empty while
// they are not in web/, so a page test does not wait for them.
const STAND_INS = [
  "shell/titlebar.js",
  "shell/titlebar.css",
  "shell/about.js",
  "shell/context-menu.js",
  "shell/context-menu.css",
  "shell/registry-menu.js",
  "shell/update-gate.js",
  "updates.js",
];

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server.address().port));
  });
}

function close(server) {
  return new Promise((resolve) => {
    server.closeAllConnections();
    server.close(() => resolve());
  });
}

// `pages`: extra in-memory files by path ("/fixture.html": text), served
// under the same policy; `standIns`: more paths answered empty when absent.
async function serveWeb({ pages = {}, standIns = [] } = {}) {
  const extra = new Map(Object.entries(pages));
  const empty = new Set([...STAND_INS, ...standIns]);
  const requests = [];
  const server = http.createServer((req, res) => {
    let name;
    try {
      name = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
    } catch (_) {
      res.writeHead(400).end();
      return;
    }
    requests.push(name);
    if (name === "/favicon.ico") {
      // Asked for by the browser on its own; the page names no icon.
      res.writeHead(204).end();
      return;
    }
    if (name.endsWith("/")) name += "index.html";
    const type = TYPES[path.extname(name)] || "application/octet-stream";
    const headers = { "Content-Type": type, "Cache-Control": "no-store" };
    if (type.startsWith("text/html")) headers["Content-Security-Policy"] = POLICY;
    if (extra.has(name)) {
      res.writeHead(200, headers).end(extra.get(name));
      return;
    }
    const relative = name.replace(/^\/+/, "");
    const file = path.join(WEB, relative);
    const inside = file.startsWith(WEB + path.sep) && !relative.split("/").some((p) => p === "tests" || p === "node_modules");
    if (VENDORED.has(relative)) {
      res.writeHead(200, headers).end(fs.readFileSync(VENDORED.get(relative)));
    } else if (inside && fs.existsSync(file) && fs.statSync(file).isFile()) {
      res.writeHead(200, headers).end(fs.readFileSync(file));
    } else if (empty.has(relative)) {
      res.writeHead(200, headers).end("");
    } else {
      res.writeHead(404, { "Content-Type": "text/plain" }).end("not found");
    }
  });
  const port = await listen(server);
  return {
    url: "http://127.0.0.1:" + port,
    requests,
    page(name, text) {
      extra.set(name, text);
    },
    close: () => close(server),
  };
}

// Another origin (another port) answering every request with a 1 × 1
// picture; `hits` lists the paths asked for.
async function serveTracker() {
  const hits = [];
  const gif = Buffer.from("R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7", "base64");
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    res.writeHead(200, { "Content-Type": "image/gif", "Cache-Control": "no-store", "Access-Control-Allow-Origin": "*" }).end(gif);
  });
  const port = await listen(server);
  return { url: "http://127.0.0.1:" + port, hits, close: () => close(server) };
}

module.exports = { POLICY, STAND_INS, serveWeb, serveTracker };
