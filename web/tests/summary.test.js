// Key points, loaded as the page loads the script.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { loadScripts, plain } = require("./support/scripts");

const S = loadScripts(["summary.js"]).MailSummary;
const summarize = (text, options) => plain(S.summarize(text, options));

test("ownText keeps the sender's own lines", () => {
  const cases = [
    ["Hello\r\nthere\rfriend", "Hello\nthere\nfriend"],
    ["Mine\n> quoted\n   > indented quote\nstill mine", "Mine\nstill mine"],
    ["Mine\n-- \nSignature", "Mine"],
    ["Mine\n--x\nkept", "Mine\n--x\nkept"],
    ["Mine\n_____\nFooter", "Mine"],
    ["Mine\n____\nkept", "Mine\n____\nkept"],
    ["Two lines\nof mine\nOn Tue, 3 Jun 2026 at 10:00, Ann Lee <ann@x.example> wrote:\nthe quotation", "Two lines\nof mine"],
    ["Mine\non Monday Bo wrote:  \nold", "Mine"],
    ["Mine\nOn it wrote:\nkept", "Mine\nOn it wrote:\nkept"],
    ["Mine\n---- Original Message ----\nold", "Mine"],
    ["Mine\n--Forwarded message--\nold", "Mine"],
    ["From: Ann\nTo: Bo\nSubject: x\n\nBody", "From: Ann\nTo: Bo\nSubject: x\n\nBody"],
    ["a\nb\nc\nFrom: Ann\nmore", "a\nb\nc\nFrom: Ann\nmore"],
    ["a\nb\nc\nd\nFrom: Ann\nmore", "a\nb\nc\nd"],
    ["a\nb\nc\nd\nfrom: Ann\nmore", "a\nb\nc\nd\nfrom: Ann\nmore"],
    ["a\nb\nc\nd\nSent:x", "a\nb\nc\nd\nSent:x"],
    ["\n\n  padded  \n\n", "padded"],
    [null, ""],
  ];
  for (const [text, own] of cases) assert.equal(S.ownText(text), own, JSON.stringify(text));
});

test("sentences split at sentence ends and paragraphs, and keep only real sentences", () => {
  const cases = [
    ["This is the first sentence. And this is the second one! Is this the third one?", ["This is the first sentence.", "And this is the second one!", "Is this the third one?"]],
    ["Prices rose by 5. 2026 will be the year for it.", ["2026 will be the year for it."]],
    ['He said it was done. "Really done," she replied quite firmly.', ["He said it was done.", '"Really done," she replied quite firmly.']],
    ["version 2.5 is out now and it works well. lower case start is not a split here", ["version 2.5 is out now and it works well. lower case start is not a split here"]],
    ["A first paragraph without a stop\n\nA second paragraph without one", ["A first paragraph without a stop", "A second paragraph without one"]],
    ["The first long enough line.\n\n\nThe second long enough line.", ["The first long enough line.", "The second long enough line."]],
    ["one line that goes on\n   \nand on into the next one", ["one line that goes on and on into the next one"]],
    ["A paragraph that is long enough\n\nhttps://x.example/a/very/long/address/indeed\n\nAnother paragraph long enough", ["A paragraph that is long enough", "Another paragraph long enough"]],
    ["Short one. Too short. 12345678901234567890123. And a sentence that is long enough.", ["And a sentence that is long enough."]],
    ["x".repeat(321) + ". " + "Y".repeat(320), ["Y".repeat(320)]],
    ["This one ends with a stop.\u00a0\u00a0Then no-break spaces before this one.", ["This one ends with a stop.", "Then no-break spaces before this one."]],
    ["Tabs\tand \t runs\t\tof  spaces become one space each.", ["Tabs and runs of spaces become one space each."]],
  ];
  for (const [text, expected] of cases) assert.deepEqual(plain(S.sentences(text)), expected, JSON.stringify(text));
});

// Sentences whose content words are all different, so each scores the
// same unless a factor sets it apart.
function plainSentences(count, tail = () => "") {
  return Array.from({ length: count }, (_, i) => `The w${i}a and w${i}b and w${i}c the w${i}d${tail(i)}.`);
}

test("summarize calls short mail short", () => {
  const four = plainSentences(12);
  const long = four.join(" ");
  assert.ok(long.length >= 400);
  assert.equal(summarize(long).short, false);
  // 399 characters of own text, in many sentences.
  let text = four.join(" ");
  text = text.slice(0, text.lastIndexOf(".", 398) + 1);
  text += " " + "z".repeat(Math.max(0, 399 - text.length - 1));
  assert.equal(text.length, 399);
  assert.deepEqual(summarize(text), { short: true, points: [] });
  // Three sentences of 20 or more characters, however long the text.
  const three = ["A".repeat(200) + " alpha.", "B".repeat(200) + " beta.", "C".repeat(200) + " gamma.", "Ok then.", "Bye now."].join(" ");
  assert.deepEqual(summarize(three), { short: true, points: [] });
  // A reply's own two lines; the quotation after the header is not read.
  const reply = "Sounds good to me, see you then.\nI will bring the notes.\nOn Tue, 3 Jun 2026 at 10:00, Ann <ann@x.example> wrote:\n" + long;
  assert.deepEqual(summarize(reply), { short: true, points: [] });
  assert.deepEqual(summarize(""), { short: true, points: [] });
});

test("summarize picks the best three in written order", () => {
  const base = plainSentences(14);
  // Recurring words lift a sentence.
  base[6] = "The budget review and the budget plan need the budget team.";
  base[8] = "Send the budget figures before the review with the plan.";
  const got = summarize(base.join(" "));
  assert.deepEqual(got, { short: false, points: [base[0], base[6], base[8]] });
  assert.deepEqual(summarize(base.join(" "), { max: 1 }).points, [base[6]]);
});

test("a date or a time in a sentence lifts it", () => {
  // Each neutral word counts as the dated one does, and once only ({i}).
  const cases = [
    ["at 14:30", "at xx"],
    ["at 9.15", "at xx"],
    ["in 2026", "in q{i}zz"],
    ["on Monday", "on some{i}day"],
    ["next Wednesday", "next some{i}where"],
    ["in March", "in mar{i}sh"],
    ["in may", "in can"],
  ];
  for (const [dated, neutral] of cases) {
    const sentences = plainSentences(14, (i) => " " + neutral.replace("{i}", i));
    sentences[6] = sentences[6].replace(neutral.replace("{i}", 6), dated);
    const points = summarize(sentences.join(" ")).points;
    assert.deepEqual(points, [sentences[0], sentences[1], sentences[6]], dated);
  }
});

test("a sentence said twice is one point, and questions still give three", () => {
  const repeated = plainSentences(14);
  repeated[3] = "Call the office about the office move.";
  repeated[5] = "Call the office about the office move.";
  const points = summarize(repeated.join(" ")).points;
  assert.equal(points.filter((p) => p === repeated[3]).length, 1);
  assert.equal(points.length, 3);

  const questions = plainSentences(14).map((s) => s.replace(/\.$/, "?"));
  assert.deepEqual(summarize(questions.join(" ")).points, [questions[0], questions[1], questions[2]]);
});
