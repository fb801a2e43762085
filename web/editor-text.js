// The message editor's texts: markup for the editor made from a text or
// from a message's body, whether the editor holds anything plain text
// cannot carry, the plain-text copy every message carries, and the address
// a typed link goes to. None of it touches the page's editor itself.
(function (global) {
  "use strict";

  const R = global.MailRender;

  const FORMATTING = "b, strong, i, em, u, a, ul, ol, blockquote, h1, h2, h3, h4, h5, h6, font, img, table, pre, [style]";
  const BLOCKS = new Set(["p", "div", "li", "blockquote", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "pre", "table", "tr", "hr"]);
  const GAP_AFTER = new Set(["p", "blockquote", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "table", "hr"]);

  function linkAddress(text) {
    if (/^(?:https?|mailto):/i.test(text)) return text;
    return text.includes("@") && !text.includes("/") ? "mailto:" + text : "https://" + text;
  }

  function textHtml(text) {
    const head = '<div class="pelgo-text">';
    let html = R.textToHtml(text === undefined || text === null ? "" : text);
    if (html.startsWith(head)) html = html.slice(head.length);
    if (html.endsWith("</div>")) html = html.slice(0, -"</div>".length);
    return html.split('<blockquote class="pelgo-quote">').join('<blockquote type="cite">');
  }

  // The composer import runs in a document of its own that has no window:
  // nothing in the message loads or runs while it is read.
  function bodyHtml(m) {
    if (!m || !m.html) return textHtml(m && m.text ? m.text : m && m.preview ? m.preview : "");
    const doc = document.implementation.createHTMLDocument("");
    const holder = doc.createElement("div");
    holder.appendChild(R.composerContent(String(m.html), doc));
    return holder.innerHTML;
  }

  function formatted(root) {
    return root.querySelector(FORMATTING) !== null;
  }

  const bareLink = (s) =>
    String(s)
      .trim()
      .replace(/^(?:https?:\/\/|mailto:)/i, "")
      .replace(/\/$/, "");

  // Walked with a stack of its own: an editor's tree may nest deeper than
  // the call stack allows.
  function editorText(root) {
    const lines = [];
    let line = "";
    let depth = 0;
    let gap = null;
    let lists = 0;
    const solid = () => line.trim() !== "";
    const finish = (d) => {
      if (gap !== null && lines.length > 0) lines.push("> ".repeat(Math.min(gap, d)));
      gap = null;
      lines.push("> ".repeat(d) + line);
      line = "";
    };
    const append = (text, d) => {
      if (line === "") depth = d;
      line += text;
    };
    const enter = (e, d) => {
      const tag = e.localName;
      if (BLOCKS.has(tag)) {
        if (solid()) finish(depth);
        else line = "";
      }
      if (tag === "ul" || tag === "ol") lists += 1;
      if (tag === "li") {
        const parent = e.parentElement;
        const mark = parent && parent.localName === "ol" ? [...parent.children].indexOf(e) + 1 + ". " : "- ";
        depth = d;
        line = "  ".repeat(Math.max(0, lists - 1)) + mark;
      }
    };
    const leave = (e, d) => {
      const tag = e.localName;
      if (tag === "a") {
        const href = e.getAttribute("href") || "";
        if (href !== "" && bareLink(href) !== bareLink(e.textContent)) append(" (" + href + ")", d);
      }
      if (tag === "td" || tag === "th") append("  ", d);
      if (tag === "ul" || tag === "ol") lists -= 1;
      if (BLOCKS.has(tag) && solid()) finish(depth);
      if (GAP_AFTER.has(tag) || ((tag === "ul" || tag === "ol") && lists === 0)) gap = gap === null ? d : Math.min(gap, d);
    };
    const stack = [{ n: root, d: 0, left: false }];
    while (stack.length) {
      const item = stack.pop();
      const n = item.n;
      if (item.left) {
        leave(n, item.d);
        continue;
      }
      if (n.nodeType === 3) {
        let text = n.data.replace(/[ \t\r\n]+/g, " ").replace(/\u00a0/g, " ");
        if (line === "" && text.startsWith(" ")) text = text.slice(1);
        if (text !== "") append(text, item.d);
        continue;
      }
      if (n.nodeType !== 1) continue;
      const tag = n.localName;
      if (tag === "br") {
        if (line === "") depth = item.d;
        finish(depth);
        continue;
      }
      if (tag === "img") {
        const alt = n.getAttribute("alt");
        if (alt) append("[" + alt + "]", item.d);
        continue;
      }
      enter(n, item.d);
      stack.push({ n, d: item.d, left: true });
      const inner = tag === "blockquote" ? item.d + 1 : item.d;
      for (let c = n.lastChild; c; c = c.previousSibling) stack.push({ n: c, d: inner, left: false });
    }
    if (solid()) finish(depth);
    return R.tidyText(lines);
  }

  const MailEditorText = Object.freeze({ textHtml, bodyHtml, formatted, editorText, linkAddress });
  global.MailEditorText = MailEditorText;
})(typeof window !== "undefined" ? window : globalThis);
