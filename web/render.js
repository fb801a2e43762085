// Message bodies on screen. The reader's frame gets a policy of its own
// that runs no script and fetches nothing but allowed pictures and fonts;
// the clean-up below (DOMPurify, loaded before this script) is the second
// line behind it. The composer takes new nodes built from an allow-list,
// never markup to be parsed again.
(function (root) {
  "use strict";

  const DROPPED_IN_READER = [
    "script", "noscript", "iframe", "frame", "frameset", "object", "embed", "applet", "link",
    "meta", "base", "form", "input", "button", "select", "textarea", "portal", "template",
  ];
  const COMPOSER_KEPT = new Set([
    "p", "div", "br", "span", "b", "strong", "i", "em", "u", "s", "a", "ul", "ol", "li", "blockquote",
    "h1", "h2", "h3", "h4", "h5", "h6", "pre", "code", "table", "thead", "tbody", "tfoot", "tr", "td", "th", "hr", "img",
  ]);
  const COMPOSER_DROPPED = new Set([
    "script", "style", "noscript", "template", "iframe", "frame", "frameset", "object", "embed", "applet",
    "portal", "svg", "math", "head", "title", "textarea", "select", "option", "optgroup", "button", "input",
    "form", "label", "fieldset", "video", "audio", "canvas", "map", "picture", "source", "track", "noembed",
    "noframes", "xmp", "plaintext", "dialog",
  ]);
  const COMPOSER_STYLES = ["color", "background-color", "font-weight", "font-style", "text-decoration", "text-align"];
  const XHTML = "http://www.w3.org/1999/xhtml";

  const WEB_ADDRESS = /^\s*(?:https?:)?\/\//i;
  // One optional run of blanks after the bracket and one after the quote,
  // never two side by side: adjacent runs backtrack in the square of a long one.
  const STYLE_WEB_ADDRESS = /url\(\s*(?:["']\s*)?(?:https?:)?\/\//i;
  const PICTURE_SOURCE = /^\s*(?:data:image\/|blob:|https?:)/i;
  const CID = /^cid:([\s\S]+)$/i;
  const UNSAFE_STYLE = /image|expression|\\|(?:url|var|attr|env)\(/i;
  const COMPOSER_PICTURE = /^data:image\/(?:png|jpeg|jpg|gif|webp|bmp);base64,/i;
  const ONE_PIXEL = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";

  function escapeHtml(s) {
    return String(s == null ? "" : s)
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;")
      .replace(/'/g, "&#39;");
  }

  // CSS reads escapes ("\75rl(", "\68ttps:") and drops comments before it
  // fetches, and image-set() names pictures by quoted addresses alone; the
  // count looks at the text as CSS reads it.
  const CSS_COMMENT = /\/\*[\s\S]*?(?:\*\/|$)/g;
  const CSS_ESCAPE = /\\(?:([0-9a-fA-F]{1,6})[ \t\n\r\f]?|([^\n\r\f0-9a-fA-F]))/g;
  const IMAGE_SET = /image-set\(/gi;
  const QUOTED_WEB_ADDRESS = /["']\s*(?:https?:)?\/\//i;

  function unescapeCss(text) {
    return text.replace(CSS_COMMENT, "").replace(CSS_ESCAPE, (_, hex, other) => {
      if (other !== undefined) return other;
      const code = parseInt(hex, 16);
      return code === 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ? "\ufffd" : String.fromCodePoint(code);
    });
  }

  function imageSetHasRemote(text) {
    IMAGE_SET.lastIndex = 0;
    while (IMAGE_SET.exec(text)) {
      const end = text.indexOf(")", IMAGE_SET.lastIndex);
      if (QUOTED_WEB_ADDRESS.test(text.slice(IMAGE_SET.lastIndex, end < 0 ? text.length : end))) return true;
      if (end < 0) break;
      IMAGE_SET.lastIndex = end;
    }
    return false;
  }

  function cssHasRemote(css) {
    const text = String(css == null ? "" : css);
    if (STYLE_WEB_ADDRESS.test(text)) return true;
    const read = /[\\/]/.test(text) ? unescapeCss(text) : text;
    return STYLE_WEB_ADDRESS.test(read) || imageSetHasRemote(read);
  }

  function policy(allowRemote) {
    return [
      "default-src 'none'",
      "img-src data: blob:" + (allowRemote ? " https: http:" : ""),
      "style-src 'unsafe-inline'",
      "font-src data:" + (allowRemote ? " https:" : ""),
      "form-action 'none'",
      "base-uri 'none'",
    ].join("; ");
  }

  function inertDocument(html) {
    return new root.DOMParser().parseFromString(html == null ? "" : String(html), "text/html");
  }

  function leadingNumber(value) {
    const m = /^\s*(\d+)/.exec(value == null ? "" : value);
    return m ? Math.min(Number(m[1]), 100000) : 0;
  }

  function placeholder(el) {
    const width = leadingNumber(el.getAttribute("width"));
    const height = leadingNumber(el.getAttribute("height"));
    if (width <= 1 || height <= 1) return ONE_PIXEL;
    const svg =
      `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${width} ${height}">` +
      `<rect width="${width}" height="${height}" rx="6" fill="#eef2f8"/></svg>`;
    return "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg);
  }

  function lookup(map, key) {
    if (!map) return undefined;
    if (map instanceof Map) return map.get(key);
    return Object.prototype.hasOwnProperty.call(map, key) ? map[key] : undefined;
  }

  // An SVG image names its picture in href or xlink:href. When src takes
  // its place that attribute goes: it would still load, and a data address
  // written there would be taken out by the next clean-up.
  const SOURCE_ATTRIBUTES = ["src", "href", "xlink:href"];
  const PICTURES = new Set(["img", "source", "image"]);

  function cleanPicture(el, inline, allowRemote) {
    const from = SOURCE_ATTRIBUTES.find((name) => el.hasAttribute(name));
    const source = from ? el.getAttribute(from) : "";
    const setSource = (value) => {
      el.setAttribute("src", value);
      if (from && from !== "src") el.removeAttribute(from);
    };
    const cid = CID.exec(source.trim());
    let blocked = 0;
    if (cid) {
      setSource(lookup(inline, cid[1]) || lookup(inline, "<" + cid[1] + ">") || placeholder(el));
    } else if (!allowRemote && WEB_ADDRESS.test(source)) {
      el.setAttribute("data-remote-src", source);
      setSource(placeholder(el));
      el.removeAttribute("srcset");
      blocked++;
    } else if (!PICTURE_SOURCE.test(source)) {
      el.removeAttribute("src");
      if (from && from !== "src") el.removeAttribute(from);
    }
    if (!allowRemote && el.hasAttribute("srcset")) {
      el.removeAttribute("srcset");
      blocked++;
    }
    return blocked;
  }

  // The reader's clean-up is DOMPurify's: it alone decides which elements
  // and attributes are safe, and its checks keep the frame's own parse of
  // the output the tree it kept. Ours only holds back what comes from the
  // web and takes the style sheets to the frame's head. The whole document
  // is walked, so that sheets in the head and pictures on the body count.
  const READER_RULES = Object.freeze({
    WHOLE_DOCUMENT: true,
    RETURN_DOM: true,
    FORBID_TAGS: DROPPED_IN_READER,
    ADD_FORBID_CONTENTS: DROPPED_IN_READER,
    FORBID_ATTR: ["srcdoc", "formaction", "ping", "http-equiv"],
    // DOMPurify's own rule for addresses, with the blob addresses the
    // reader gives a message's own pictures.
    ALLOWED_URI_REGEXP: /^(?:(?:(?:f|ht)tps?|mailto|tel|callto|sms|cid|xmpp|matrix|blob):|[^a-z]|[a-z+.\-]+(?:[^a-z+.\-:]|$))/i,
  });
  let purifier = null;
  let pass = null; // the clean-up under way: { inline, allowRemote, blocked, sheets }

  function sanitiser() {
    if (purifier) return purifier;
    const made = typeof root.DOMPurify === "function" ? root.DOMPurify(root) : null;
    if (!made || !made.isSupported) throw new Error("This message cannot be shown safely: its clean-up is missing.");
    // DOMPurify also walks what it has taken out and the insides of
    // templates; only what stays in the message counts.
    made.addHook("uponSanitizeElement", (node, data) => {
      if (data.tagName !== "style" || !node.isConnected) return;
      const text = node.textContent;
      if (!pass.allowRemote && cssHasRemote(text)) pass.blocked++;
      pass.sheets.push(text);
      node.parentNode.removeChild(node);
    });
    made.addHook("beforeSanitizeAttributes", (node) => {
      if (node.isConnected && node.nodeType === 1 && PICTURES.has(node.localName)) pass.blocked += cleanPicture(node, pass.inline, pass.allowRemote);
    });
    made.addHook("uponSanitizeAttribute", (node, data) => {
      if (pass.allowRemote || !node.isConnected) return;
      if (data.attrName === "style" && cssHasRemote(data.attrValue)) pass.blocked++;
      if (data.attrName === "background" && WEB_ADDRESS.test(data.attrValue)) {
        data.keepAttr = false;
        pass.blocked++;
      }
    });
    made.addHook("afterSanitizeAttributes", (node) => {
      if (node.nodeType === 1 && node.localName === "a") node.setAttribute("rel", "noreferrer noopener");
    });
    purifier = made;
    return made;
  }

  // Parsed as the frame parses it, in standards mode: a message without a
  // doctype would otherwise be read by other rules (a table inside a
  // paragraph) than the frame's, and the two trees would differ.
  function clean(html, inline, allowRemote) {
    const purify = sanitiser();
    pass = { inline, allowRemote: !!allowRemote, blocked: 0, sheets: [] };
    try {
      const page = purify.sanitize("<!DOCTYPE html>" + (html == null ? "" : String(html)), READER_RULES);
      const body = Array.from(page.children).find((el) => el.localName === "body");
      return { body: body ? body.innerHTML : "", styles: pass.sheets.join("\n"), blocked: pass.blocked };
    } finally {
      pass = null;
    }
  }

  // Text placed in a style element must not be able to close it.
  function sheetText(css) {
    return css.replace(/<\/style/gi, "<\\/style");
  }

  function option(options, name, fallback) {
    const value = options[name];
    return value == null || value === "" ? fallback : String(value);
  }

  function baseSheet(options) {
    const rule = option(options, "rule", "#d7deeb");
    return [
      `:root{color-scheme:${options.dark ? "dark" : "light"}}`,
      "html,body{margin:0;padding:0;background:transparent;overflow:hidden}",
      `body{font:16px/1.7 ${option(options, "font", "system-ui, sans-serif")};color:${option(options, "ink", "#1b2352")};overflow-wrap:anywhere}`,
      "img{max-width:100%;height:auto}",
      `a{color:${option(options, "link", "#2d6be4")}}`,
      ".pelgo-text p{margin:0 0 .85em;white-space:pre-wrap}",
      ".pelgo-text p:last-child{margin-bottom:0}",
      ".pelgo-piece{display:flow-root}",
      ".pelgo-piece>p:last-child{margin-bottom:.85em}",
      ".pelgo-piece:last-child>p:last-child{margin-bottom:0}",
      `.pelgo-quote{margin:0 0 0 .2em;padding-left:1em;border-left:2px solid ${rule};color:${option(options, "muted", "#5d6b8a")}}`,
      `blockquote[type=cite]{margin:.5em 0 .5em .2em;padding-left:1em;border-left:2px solid ${rule}}`,
      "table{max-width:100%}",
    ].join("\n");
  }

  function frameDocument(message, options) {
    const opts = options || {};
    const msg = message || {};
    const allowRemote = !!opts.allowRemote;
    let body, styles = "", blocked = 0, plain = false;
    if (msg.html != null && String(msg.html) !== "") {
      const cleaned = clean(msg.html, opts.inline || {}, allowRemote);
      body = cleaned.body;
      styles = cleaned.styles;
      blocked = cleaned.blocked;
    } else {
      body = textToHtml(msg.text);
      plain = true;
    }
    const srcdoc =
      "<!DOCTYPE html><html><head>" +
      '<meta charset="utf-8">' +
      `<meta http-equiv="Content-Security-Policy" content="${escapeHtml(policy(allowRemote))}">` +
      `<style>${sheetText(baseSheet(opts))}</style>` +
      (styles ? `<style>${sheetText(styles)}</style>` : "") +
      "</head>" +
      (plain ? '<body class="pelgo-plain">' : "<body>") +
      body +
      "</body></html>";
    return { srcdoc, blocked, plain };
  }

  // A message's <img name="addEventListener"> shadows the frame document's
  // own members, so the frame is only ever touched through the prototypes.
  const call = (proto, name) => {
    const fn = proto && proto[name];
    return (self, ...args) => fn.apply(self, args);
  };
  const getter = (proto, name) => {
    const d = proto && Object.getOwnPropertyDescriptor(proto, name);
    return (self) => d.get.call(self);
  };
  const dom = root.Document
    ? {
        listen: call(root.EventTarget.prototype, "addEventListener"),
        root: getter(root.Document.prototype, "documentElement"),
        url: getter(root.Document.prototype, "URL"),
        scrollHeight: getter(root.Element.prototype, "scrollHeight"),
        localName: getter(root.Element.prototype, "localName"),
        attribute: call(root.Element.prototype, "getAttribute"),
        nodeType: getter(root.Node.prototype, "nodeType"),
        parent: getter(root.Node.prototype, "parentNode"),
        prevent: call(root.Event.prototype, "preventDefault"),
        button: getter(root.MouseEvent.prototype, "button"),
      }
    : null;
  const mounted = new WeakMap(); // frame -> { observer, onLoad, strays }
  const BLANK_FRAME =
    '<!DOCTYPE html><html><head><meta http-equiv="Content-Security-Policy" content="default-src \'none\'"></head><body></body></html>';

  // The nearest link around a click: HTML and SVG links and image-map areas,
  // with the address as written.
  function linkOf(target) {
    try {
      for (let node = target; node; node = dom.parent(node)) {
        if (dom.nodeType(node) !== 1) continue;
        const tag = dom.localName(node);
        if (tag !== "a" && tag !== "area") continue;
        const href = dom.attribute(node, "href") ?? (tag === "a" ? dom.attribute(node, "xlink:href") : null);
        if (href != null) return href;
      }
    } catch {
      // Not a node of ours to read.
    }
    return null;
  }

  // A long plain text is drawn in pieces: the frame's document holds the
  // first, well past a screenful, and the others follow one a task, so the
  // first screen shows at once and no task holds the page for long.
  const FIRST_PIECE = 8192; // characters
  const PIECE = 8192;

  // Cuts a text at line ends where textToHtml's output parts cleanly: both
  // lines beside the cut outside any quote. `joins`: the piece's first line
  // carries on the paragraph that the piece before ends with. Without such
  // a line end the rest stays one piece.
  function textPieces(text) {
    const s = String(text == null ? "" : text).replace(/\r\n?/g, "\n");
    const pieces = [];
    let from = 0;
    let joins = false;
    let size = FIRST_PIECE;
    const lineAt = (start) => {
      const end = s.indexOf("\n", start);
      return s.slice(start, end < 0 ? s.length : end);
    };
    while (s.length - from > size) {
      let cut = s.indexOf("\n", from + size);
      let before = null;
      let after = null;
      for (; cut >= 0; cut = s.indexOf("\n", cut + 1)) {
        before = lineAt(s.lastIndexOf("\n", cut - 1) + 1);
        after = lineAt(cut + 1);
        if (quoteSplit(before).level === 0 && quoteSplit(after).level === 0) break;
      }
      if (cut < 0) break;
      pieces.push({ text: s.slice(from, cut), joins });
      joins = hasContent(before) && hasContent(after);
      from = cut + 1;
      size = PIECE;
    }
    pieces.push({ text: s.slice(from), joins });
    return pieces;
  }

  // Appends the pieces after the first to the text in `doc`, one a task,
  // while the frame still shows that document for this mount. Each piece is
  // a block of its own formatting context, so the engine lays out only the
  // new one rather than the whole text again.
  function drawPieces(frame, doc, record, pieces) {
    const piece = () => {
      const box = doc.createElement("div");
      box.className = "pelgo-piece";
      return box;
    };
    let i = 0;
    const next = () => {
      if (mounted.get(frame) !== record || frame.contentDocument !== doc) return;
      const text = doc.body && doc.body.firstElementChild;
      if (!text) return;
      if (i === 0) {
        const box = piece();
        box.append(...text.childNodes);
        text.append(box);
      }
      const made = doc.createElement("template");
      made.innerHTML = textToHtml(pieces[i].text);
      const part = made.content.firstElementChild;
      const first = part.firstElementChild;
      const before = text.lastElementChild && text.lastElementChild.lastElementChild;
      if (pieces[i].joins && first && first.localName === "p" && before && before.localName === "p") {
        before.append(doc.createElement("br"), ...first.childNodes);
        first.remove();
      }
      // A piece that only carried on the paragraph before adds no block.
      if (part.firstChild) {
        const box = piece();
        box.append(...part.childNodes);
        text.append(box);
      }
      if (++i < pieces.length) root.setTimeout(next, 0);
    };
    root.setTimeout(next, 0);
  }

  function mount(frame, message, options) {
    const opts = options || {};
    const plainText = message && (message.html == null || String(message.html) === "");
    const pieces = plainText ? textPieces(message.text) : [];
    const answer = frameDocument(pieces.length > 1 ? { ...message, text: pieces[0].text } : message, opts);
    const before = mounted.get(frame);
    if (before) {
      if (before.observer) before.observer.disconnect();
      frame.removeEventListener("load", before.onLoad);
    }
    const record = { observer: null, onLoad: null, strays: 0 };
    mounted.set(frame, record);

    record.onLoad = () => {
      let doc;
      try {
        doc = frame.contentDocument;
      } catch {
        doc = null;
      }
      // The frame only ever shows the document written here. Whatever took
      // it elsewhere (a refresh, a link the engine followed) is undone at
      // once, before the user can act on it; one that keeps leaving gets an
      // empty frame.
      if (!doc || dom.url(doc) !== "about:srcdoc") {
        record.strays++;
        frame.srcdoc = record.strays > 1 ? BLANK_FRAME : answer.srcdoc;
        return;
      }
      const fit = () => {
        try {
          const height = Math.max(40, dom.scrollHeight(dom.root(doc)));
          frame.style.height = height + "px";
        } catch {
          // The document went away under us: a newer mount replaced it.
        }
      };
      fit();
      if (record.observer) record.observer.disconnect();
      record.observer = null;
      if (typeof root.ResizeObserver === "function") {
        record.observer = new root.ResizeObserver(fit);
        record.observer.observe(dom.root(doc));
      }
      // Picture loads do not bubble; a capturing listener sees every one.
      dom.listen(doc, "load", fit, true);
      const onLinkEvent = (event) => {
        const href = linkOf(event.target);
        if (href == null) return;
        dom.prevent(event);
        // Only the middle button opens a link besides the main one.
        if (event.type === "auxclick" && dom.button(event) !== 1) return;
        if (typeof opts.onLink === "function") opts.onLink(href);
      };
      dom.listen(doc, "click", onLinkEvent, true);
      dom.listen(doc, "auxclick", onLinkEvent, true);
      dom.listen(doc, "keydown", (event) => {
        if (typeof opts.onKey === "function") opts.onKey(event);
      });
      if (pieces.length > 1) drawPieces(frame, doc, record, pieces.slice(1));
    };
    frame.addEventListener("load", record.onLoad);
    frame.srcdoc = answer.srcdoc;
    return answer;
  }

  function isBlank(c) {
    return (
      c === 32 || (c >= 9 && c <= 13) || c === 160 || c === 5760 || (c >= 8192 && c <= 8202) ||
      c === 8232 || c === 8233 || c === 8239 || c === 8287 || c === 12288 || c === 65279
    );
  }

  // Quote marks are counted by a scan: a pattern over long runs of blanks
  // after them costs time in the square of the run.
  function quoteSplit(raw) {
    const s = raw == null ? "" : String(raw);
    let i = 0;
    let level = 0;
    while (i < s.length && s.charCodeAt(i) === 62) {
      level++;
      i++;
      if (i < s.length && isBlank(s.charCodeAt(i))) i++;
    }
    return { level, rest: s.slice(i) };
  }

  const WEB_LINK = /\bhttps?:\/\/[^\s<>"']+[^\s<>"'.,;:!?)\]]/g;
  const MAIL_LINK = /(^|[\s(])([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})/g;

  function linkLine(escaped) {
    return escaped
      .replace(WEB_LINK, (url) => `<a href="${url}">${url}</a>`)
      .replace(MAIL_LINK, (_, before, address) => `${before}<a href="mailto:${address}">${address}</a>`);
  }

  function hasContent(s) {
    for (let i = 0; i < s.length; i++) if (!isBlank(s.charCodeAt(i))) return true;
    return false;
  }

  // Built by concatenation: joining makes a flat copy of a long text at
  // each step, and the caller makes the one it needs.
  function textToHtml(text) {
    const lines = String(text == null ? "" : text).replace(/\r\n?/g, "\n").split("\n");
    let out = '<div class="pelgo-text">';
    let depth = 0;
    let paragraph = "";
    const close = () => {
      if (paragraph !== "") out += "<p>" + paragraph + "</p>";
      paragraph = "";
    };
    for (const line of lines) {
      const { level, rest } = quoteSplit(line);
      if (level !== depth) close();
      for (; depth < level; depth++) out += '<blockquote class="pelgo-quote">';
      for (; depth > level; depth--) out += "</blockquote>";
      if (!hasContent(rest)) close();
      else paragraph += (paragraph === "" ? "" : "<br>") + linkLine(escapeHtml(rest));
    }
    close();
    for (; depth > 0; depth--) out += "</blockquote>";
    return out + "</div>";
  }

  // Trimming line by line and keeping at most one blank line while joining
  // stays linear; patterns anchored at a line's end do not, over a long run
  // of blanks that ends in something else.
  function tidyText(lines) {
    const list = Array.isArray(lines) ? lines : String(lines == null ? "" : lines).split(/\r\n|\r|\n/);
    let text = "";
    let blanks = 0;
    for (const raw of list) {
      const line = String(raw == null ? "" : raw).trimEnd();
      if (line === "") {
        blanks++;
        continue;
      }
      // Line breaks at the start go; a run of three or more becomes two.
      if (text !== "") text += blanks > 0 ? "\n\n" : "\n";
      text += line;
      blanks = 0;
    }
    return text;
  }

  function copyAttributes(from, to) {
    const tag = to.localName;
    const attr = (name) => from.getAttribute(name);
    if (tag === "a") {
      const href = (attr("href") || "").trim();
      if (/^(?:https?|mailto):/i.test(href)) to.setAttribute("href", href);
    } else if (tag === "img") {
      to.setAttribute("src", attr("src").trim());
      const alt = attr("alt");
      if (alt) to.setAttribute("alt", alt);
      for (const name of ["width", "height"]) {
        const v = attr(name);
        if (v != null && /^\d{1,4}$/.test(v)) to.setAttribute(name, v);
      }
    } else if (tag === "td" || tag === "th") {
      for (const name of ["colspan", "rowspan"]) {
        const v = attr(name);
        if (v != null && /^\d{1,3}$/.test(v)) to.setAttribute(name, v);
      }
    } else if (tag === "ol") {
      const v = attr("start");
      if (v != null && /^\d{1,6}$/.test(v)) to.setAttribute("start", v);
    } else if (tag === "blockquote") {
      if (attr("type") === "cite") to.setAttribute("type", "cite");
    }
    if (from.hasAttribute("style") && from.style) {
      for (const property of COMPOSER_STYLES) {
        const value = from.style.getPropertyValue(property);
        if (value && !UNSAFE_STYLE.test(value)) to.style.setProperty(property, value);
      }
    }
  }

  function startOf(doc) {
    const body = doc.body;
    if (!body) return doc.documentElement;
    let only = null;
    for (const node of body.childNodes) {
      if (node.nodeType === 8) continue;
      if (node.nodeType === 3 && !hasContent(node.data)) continue;
      if (node.nodeType !== 1 || only) return body;
      only = node;
    }
    if (only && only.localName === "div" && only.namespaceURI === XHTML && only.classList.contains("pelgo-mail-body")) return only;
    return body;
  }

  function composerContent(html, doc) {
    const target = doc || root.document;
    const fragment = target.createDocumentFragment();
    const source = inertDocument(html);
    const start = startOf(source);
    if (!start) return fragment;
    // An explicit stack: a message may nest deeper than the call stack.
    const stack = [[start.firstChild, fragment]];
    while (stack.length) {
      const top = stack[stack.length - 1];
      const node = top[0];
      if (!node) {
        stack.pop();
        continue;
      }
      top[0] = node.nextSibling;
      const into = top[1];
      if (node.nodeType === 3) {
        into.appendChild(target.createTextNode(node.data));
        continue;
      }
      if (node.nodeType !== 1 || node.namespaceURI !== XHTML) continue;
      const tag = node.localName;
      if (COMPOSER_DROPPED.has(tag)) continue;
      if (!COMPOSER_KEPT.has(tag)) {
        stack.push([node.firstChild, into]);
        continue;
      }
      if (tag === "img" && !COMPOSER_PICTURE.test((node.getAttribute("src") || "").trim())) continue;
      const copy = target.createElement(tag);
      copyAttributes(node, copy);
      into.appendChild(copy);
      stack.push([node.firstChild, copy]);
    }
    return fragment;
  }

  root.MailRender = Object.freeze({
    policy,
    clean,
    frameDocument,
    mount,
    textPieces,
    textToHtml,
    escapeHtml,
    quoteSplit,
    tidyText,
    cssHasRemote,
    composerContent,
  });
})(typeof window !== "undefined" ? window : globalThis);
