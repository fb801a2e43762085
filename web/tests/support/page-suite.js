// One browser and one page server for a test file: started before its
// first test, stopped after its last.
"use strict";

const { before, after } = require("node:test");
const { browserBench } = require("./browser");

// `serve` answers the server (serveWeb and the like); `web` is filled with
// it once it is up, so tests read `web.url` as they run.
function pageSuite(serve, options) {
  const bench = browserBench(options);
  const web = {};
  before(async () => {
    await bench.start();
    Object.assign(web, await serve());
  });
  after(async () => {
    await bench.stop();
    if (web.close) await web.close();
  });
  return { bench, web };
}

module.exports = { pageSuite };
