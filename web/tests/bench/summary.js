// Timings of key points: node web/tests/bench/summary.js
// sentences and summarize over texts of two sizes with long runs of
// no-break spaces (which the flattening keeps); the ratio between the
// sizes shows whether the splitting stays linear.
"use strict";

const { time } = require("./timing");

const { loadScripts } = require("../support/scripts");

const S = loadScripts(["summary.js"]).MailSummary;

// Sentences and paragraphs with runs of no-break spaces between them, one
// run as long as a tenth of the text.
function text(size) {
  const parts = [];
  let total = 0;
  for (let i = 0; total < size * 0.9; i++) {
    const piece = `The meeting on Monday at 10:30 moves to room ${i}.` + "\u00a0".repeat(40) + (i % 5 === 0 ? "\n\n" : " ");
    parts.push(piece);
    total += piece.length;
  }
  parts.push("\u00a0".repeat(size - total - 1) + "x");
  return parts.join("");
}

const small = text(10000);
const large = text(100000);
for (const [name, fn] of [["sentences", S.sentences], ["summarize", S.summarize]]) {
  const a = time(41, () => fn(small));
  const b = time(21, () => fn(large));
  console.log(`${name}: 10,000 characters ${a.toFixed(3)} ms, 100,000 ${b.toFixed(3)} ms, ratio ${(b / a).toFixed(1)}`);
}
