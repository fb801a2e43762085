// The editing tools in Chromium: formatting buttons, the link box,
// pasting and dropping as plain text, and Ctrl+Enter.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { serveWeb } = require("./support/server");
const { pageSuite } = require("./support/page-suite");
const { composerShell, panel, loaded, statusIs, toastIs, settle } = require("./support/composer");
const { controllerShown } = require("./support/browser");

const { bench, web } = pageSuite(() => serveWeb({ standIns: ["mail-commands.js", "mail-menu.js"] }));

async function openEditor(t, text = "") {
  const shell = composerShell();
  const session = await bench.open(t, { url: web.url + "/", shell });
  await controllerShown(session.page);
  await loaded(session.page);
  await session.page.evaluate((body) => PelgoMailTest.compose({ text: body }), text);
  return session;
}

// Selects the editor's text from `start` to `end` in its first text node.
const selectText = (page, start, end) =>
  page.evaluate(([s, e]) => {
    const editor = document.getElementById("compose-body");
    const walker = document.createTreeWalker(editor, NodeFilter.SHOW_TEXT);
    const text = walker.nextNode();
    editor.focus();
    const range = document.createRange();
    range.setStart(text, s);
    range.setEnd(text, e);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
  }, [start, end]);

const pressed = (page) =>
  page.evaluate(() => ["bold", "italic", "underline"].map((f) => document.querySelector(`[data-format="${f}"]`).getAttribute("aria-pressed")));

test("formatting buttons keep the focus in the editor and show the selection's state", async (t) => {
  const { page } = await openEditor(t, "plain words here");
  await selectText(page, 0, 5);
  await page.click('[data-format="bold"]');
  let seen = await page.evaluate(() => [document.activeElement.id, document.getElementById("compose-body").innerHTML]);
  assert.deepEqual(seen, ["compose-body", "<p><b>plain</b> words here</p>"]);
  assert.deepEqual(await pressed(page), ["true", "false", "false"]);
  await page.click('[data-format="italic"]');
  assert.deepEqual(await pressed(page), ["true", "true", "false"]);
  // Moving the selection into plain text clears the marks.
  await selectText(page, 0, 0);
  await page.evaluate(() => {
    const editor = document.getElementById("compose-body");
    const last = editor.querySelector("p").lastChild;
    getSelection().collapse(last, 3);
  });
  await page.waitForFunction(() => document.querySelector('[data-format="bold"]').getAttribute("aria-pressed") === "false");
  assert.deepEqual(await pressed(page), ["false", "false", "false"]);
  await page.click('[data-format="insertUnorderedList"]');
  const draft = await page.evaluate(() => PelgoMailTest.readDraft());
  assert.match(draft.html, /<ul><li>/);
  assert.equal(draft.text, "- plain words here");
});

test("the link box: host names, mail addresses, escaped text, selections and refusals", async (t) => {
  const { page, shell } = await openEditor(t, "read this");
  const link = async (typed) => {
    await page.click("#compose-link");
    const box = await page.evaluate(() => {
      const input = document.querySelector("#menu input");
      return [document.activeElement === input, input.placeholder, input.getAttribute("aria-label"), input.offsetWidth, input.offsetHeight];
    });
    assert.deepEqual(box, [true, "Web address, then Enter", "Link address", 260, 34]);
    await page.keyboard.type(typed);
    await page.keyboard.press("Enter");
  };
  const caretAtEnd = () =>
    page.evaluate(() => {
      const editor = document.getElementById("compose-body");
      editor.focus();
      const range = document.createRange();
      range.selectNodeContents(editor);
      range.collapse(false);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
    });
  const links = () => page.evaluate(() => [...document.querySelectorAll("#compose-body a")].map((a) => [a.getAttribute("href"), a.textContent]));

  await caretAtEnd();
  await link("example.org");
  await caretAtEnd();
  await link("ann@example.org");
  await caretAtEnd();
  await link('x.org/"><b>');
  assert.deepEqual(await links(), [
    ["https://example.org", "example.org"],
    ["mailto:ann@example.org", "ann@example.org"],
    ['https://x.org/"><b>', 'x.org/"><b>'],
  ]);
  assert.equal(await page.evaluate(() => document.querySelectorAll("#compose-body b").length), 0);

  await selectText(page, 0, 4);
  await link("HTTPS://docs.example/read");
  assert.deepEqual((await links())[0], ["HTTPS://docs.example/read", "read"]);

  // Escape and a click outside add nothing.
  await caretAtEnd();
  const before = await page.evaluate(() => document.getElementById("compose-body").innerHTML);
  await page.click("#compose-link");
  await page.keyboard.type("nothing.example");
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => document.getElementById("menu").hidden), true);
  assert.equal((await panel(page)).shown, true);
  await page.click("#compose-link");
  await page.keyboard.type("nothing.example");
  await page.mouse.click(5, 5);
  assert.equal(await page.evaluate(() => document.getElementById("menu").hidden), true);
  assert.equal(await page.evaluate(() => document.getElementById("compose-body").innerHTML), before);

  // Enter during a save keeps the address in the box.
  await page.fill("#compose-subject", "Saving");
  await page.click("#compose-link");
  await page.keyboard.type("later.example");
  shell.hold("mail_save_draft");
  await page.evaluate(() => document.getElementById("composer-close").click());
  await statusIs(page, "Saving to Drafts…");
  await page.focus("#menu input");
  await page.keyboard.press("Enter");
  const kept = await page.evaluate(() => [document.getElementById("menu").hidden, document.querySelector("#menu input").value]);
  assert.deepEqual(kept, [false, "later.example"]);
  assert.equal(await page.evaluate(() => document.getElementById("compose-body").innerHTML), before);
  shell.held("mail_save_draft")[0].answer(null);
  await toastIs(page, "Saved to Drafts");
});

test("pasting and dropping bring only plain text; Ctrl+Enter submits", async (t) => {
  const { page, shell } = await openEditor(t, "");
  await page.focus("#compose-body");
  const pasted = await page.evaluate(() => {
    const data = new DataTransfer();
    data.setData("text/html", '<h1 style="color:red">Big</h1><img src="data:image/png;base64,AA"><script>window.ran=1</script>');
    data.setData("text/plain", "Big words");
    const event = new ClipboardEvent("paste", { clipboardData: data, cancelable: true, bubbles: true });
    document.getElementById("compose-body").dispatchEvent(event);
    return event.defaultPrevented;
  });
  assert.equal(pasted, true);
  assert.equal(await page.evaluate(() => document.getElementById("compose-body").innerHTML), "Big words");

  const dropped = await page.evaluate(() => {
    const editor = document.getElementById("compose-body");
    const drop = (fill) => {
      const data = new DataTransfer();
      fill(data);
      const event = new DragEvent("drop", { dataTransfer: data, cancelable: true, bubbles: true });
      editor.dispatchEvent(event);
      return event.defaultPrevented;
    };
    const file = drop((d) => d.items.add(new File(["x"], "x.png", { type: "image/png" })));
    const text = drop((d) => d.setData("text/plain", " and more"));
    return [file, text, editor.innerHTML, PelgoMailTest.state.draft.files.length];
  });
  assert.deepEqual(dropped, [true, true, "Big words and more", 0]);

  await page.fill("#compose-to", "bo@example.org");
  await page.focus("#compose-body");
  await page.keyboard.press("Control+Enter");
  const [sent] = await shell.waitForCall("mail_send");
  assert.equal(sent.args.draft.text, "Big words and more");
  assert.equal(sent.args.draft.html, null);
  await toastIs(page, "Sent");
  await settle(page);
});
