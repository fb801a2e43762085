// art.js: MailArt, the window's four drawings as inline SVG built from
// constants. Their parts carry classes that the window's sheet paints from
// the theme tokens, so one drawing serves both themes.
(function () {
  "use strict";

  // A fir tree standing on (x, y): three tiers over a short trunk.
  function fir(x, y, h, cls) {
    const w = h * 0.55;
    const t = (top, bottom, half) => "M" + x + " " + top + "L" + (x + half) + " " + bottom + "H" + (x - half) + "Z";
    return (
      '<path class="' + cls + '" d="' +
      t(y - h, y - h * 0.55, w * 0.32) +
      t(y - h * 0.78, y - h * 0.3, w * 0.42) +
      t(y - h * 0.55, y - h * 0.1, w * 0.5) +
      "M" + (x - h * 0.04) + " " + (y - h * 0.1) + "h" + h * 0.08 + "V" + y + "h" + -h * 0.08 + "Z" +
      '"/>'
    );
  }

  const open = (box, aspect, name) =>
    '<svg class="art art-' + name + '" viewBox="' + box + '"' + (aspect ? ' preserveAspectRatio="' + aspect + '"' : "") +
    ' aria-hidden="true" focusable="false">';

  const MARK_DEFS =
    '<defs><clipPath id="mark-clip"><circle cx="32" cy="32" r="27"/></clipPath>' +
    '<linearGradient id="mark-sky" x1="0" y1="0" x2="0" y2="1"><stop offset="0" class="stop-sky-a"/><stop offset="1" class="stop-sky-b"/></linearGradient>' +
    '<linearGradient id="mark-hill" x1="0.25" y1="0" x2="0.8" y2="1"><stop offset="0" class="stop-hill-a"/><stop offset="1" class="stop-hill-b"/></linearGradient></defs>';
  const CREST = "M0 47C12 41 21 20 32 20S52 41 64 47";

  // The mark names its clip and gradients by id: only the first mark in
  // the document carries them, the others use those.
  function mark(withDefs) {
    return (
      open("0 0 64 64", "", "mark") +
      (withDefs ? MARK_DEFS : "") +
      '<g clip-path="url(#mark-clip)"><rect width="64" height="64" fill="url(#mark-sky)"/>' +
      '<path d="' + CREST + 'V64H0Z" fill="url(#mark-hill)"/>' +
      '<path class="mark-ridge" d="' + CREST + '" fill="none" stroke-width="3.4" stroke-linecap="round"/></g></svg>'
    );
  }

  const HILLS =
    open("0 0 240 150", "xMaxYMax slice", "hills") +
    '<path class="art-far" d="M0 96C36 70 70 58 104 72S170 60 206 46 240 50 240 50V150H0Z"/>' +
    '<path class="art-glow" d="M132 70C150 62 170 58 190 52 176 70 156 84 126 92Z"/>' +
    '<path class="art-near" d="M0 124C46 104 92 100 136 110S204 96 240 88V150H0Z"/>' +
    "<g>" + fir(196, 112, 34, "art-tree") + fir(214, 106, 44, "art-tree") + fir(230, 110, 30, "art-tree") + "</g></svg>";

  const PEAKS =
    open("0 0 190 300", "xMidYMax slice", "peaks") +
    '<circle class="art-sun" cx="128" cy="62" r="22"/>' +
    '<path class="art-far" d="M0 190 54 112 88 150 128 96 190 170V300H0Z"/>' +
    '<path class="art-glow" d="M128 96 190 170V196L150 142Z"/>' +
    '<path class="art-mid" d="M0 222 40 176 78 206 120 164 190 214V300H0Z"/>' +
    "<g>" + fir(30, 236, 30, "art-tree-far") + fir(50, 232, 38, "art-tree-far") + fir(150, 234, 32, "art-tree-far") + "</g>" +
    "<g>" + fir(22, 276, 52, "art-tree") + fir(166, 272, 46, "art-tree") + "</g>" +
    '<path class="art-snow" d="M0 272C48 258 108 256 190 266V300H0Z"/></svg>';

  const ENVELOPE =
    open("0 0 120 90", "", "envelope") +
    '<rect class="art-card" x="14" y="18" width="92" height="60" rx="10"/>' +
    '<path class="art-flap" d="M18 24 60 54 102 24" fill="none"/>' +
    '<circle class="art-sun" cx="96" cy="20" r="10"/></svg>';

  function drawing(name, doc) {
    if (name === "mark") return mark(!doc.getElementById("mark-clip"));
    if (name === "hills") return HILLS;
    if (name === "peaks") return PEAKS;
    if (name === "envelope") return ENVELOPE;
    return "";
  }

  function paint(scope) {
    const root = scope || document;
    const doc = root.ownerDocument || root;
    const slots = [...root.querySelectorAll("[data-art]")];
    if (root.nodeType === 1 && root.hasAttribute("data-art")) slots.unshift(root);
    for (const slot of slots) {
      if (slot.childNodes.length > 0) continue;
      const markup = drawing(slot.getAttribute("data-art"), doc);
      if (markup) slot.innerHTML = markup;
    }
  }

  globalThis.MailArt = Object.freeze({ paint });
})();
