// icons.js: MailIcons, the window's pictograms as inline SVG built from
// constants. Each is stroked in currentColor so it takes the colour of the
// text around it in either theme; a name from data only chooses among them.
(function () {
  "use strict";

  const page = '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8Z"/><path d="M14 3v5h5"/>';
  const envelope = '<rect x="3" y="5" width="18" height="14" rx="2.5"/><path d="m4 7 8 6 8-6"/>';
  const dot = (cx, cy, r) => '<circle cx="' + cx + '" cy="' + cy + '" r="' + r + '" fill="currentColor" stroke="none"/>';

  const GLYPHS = [
    ["search", '<circle cx="11" cy="11" r="6.5"/><path d="m20 20-4.3-4.3"/>'],
    ["plus", '<path d="M12 5v14M5 12h14"/>'],
    ["close", '<path d="M6 6l12 12M18 6 6 18"/>'],
    ["chevronRight", '<path d="m9 6 6 6-6 6"/>'],
    ["chevronLeft", '<path d="m15 6-6 6 6 6"/>'],
    ["chevronDown", '<path d="m6 9 6 6 6-6"/>'],
    ["mail", envelope],
    ["today", '<path d="M4 13v5a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-5"/><path d="M4 13h4l1.5 2.5h5L16 13h4"/><path d="M12 11V3M8.5 6.5 12 3l3.5 3.5"/>'],
    ["clock", '<circle cx="12" cy="12" r="8.5"/><path d="M12 7.5V12l3 2"/>'],
    ["focus", '<path d="M12 3.5 20.5 12 12 20.5 3.5 12Z"/><path d="M2 12h20"/>'],
    ["sent", '<path d="M21 3 3 10.5l7 3 3 7.5Z"/><path d="m10 13.5 11-10.5"/>'],
    ["draft", page],
    ["archive", '<rect x="3" y="4" width="18" height="4.5" rx="1.2"/><path d="M5 8.5V18a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8.5"/><path d="M10 12.5h4"/>'],
    ["archiveDown", '<rect x="3" y="4" width="18" height="16" rx="2.5"/><path d="M3 9h18"/><path d="m9 13 3 3 3-3"/>'],
    ["trash", '<path d="M4 7h16"/><path d="M9.5 7V4.5h5V7"/><path d="m6 7 1 12.5A1.5 1.5 0 0 0 8.5 21h7a1.5 1.5 0 0 0 1.5-1.5L18 7"/><path d="M10 11v6M14 11v6"/>'],
    ["junk", '<circle cx="12" cy="12" r="8.5"/><path d="m6 6 12 12"/>'],
    ["folder", '<path d="M3 7a2 2 0 0 1 2-2h4l2 2.5h8a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2Z"/>'],
    ["tag", '<path d="M3 12V4.5A1.5 1.5 0 0 1 4.5 3H12l9 9-9 9Z"/><circle cx="7.5" cy="7.5" r="1.5"/>'],
    ["more", '<circle cx="5" cy="12" r="1.3" fill="currentColor"/><circle cx="12" cy="12" r="1.3" fill="currentColor"/><circle cx="19" cy="12" r="1.3" fill="currentColor"/>'],
    ["sort", '<path d="M4 5.5h16M6.5 10h11M9 14.5h6"/><path d="m10 18 2 2 2-2"/>'],
    ["star", '<path d="m12 3 2.7 5.6 6.1.9-4.4 4.3 1 6.1L12 17l-5.4 2.9 1-6.1-4.4-4.3 6.1-.9Z"/>'],
    ["reply", '<path d="M9 14 4 9l5-5"/><path d="M4 9h10a6 6 0 0 1 6 6v4"/>'],
    ["replyAll", '<path d="M7 14 2 9l5-5"/><path d="M12 14 7 9l5-5"/><path d="M7 9h7a6 6 0 0 1 6 6v4"/>'],
    ["forward", '<path d="m15 14 5-5-5-5"/><path d="M20 9H10a6 6 0 0 0-6 6v4"/>'],
    ["sparkle", '<path d="M12 3c.7 5 3.3 7.6 9 9-5.7 1.4-8.3 4-9 9-.7-5-3.3-7.6-9-9 5.7-1.4 8.3-4 9-9Z"/>'],
    ["paperclip", '<path d="m20 11.5-7.8 7.8a5 5 0 0 1-7.1-7.1l8.5-8.5a3.3 3.3 0 0 1 4.7 4.7l-8.5 8.5a1.7 1.7 0 0 1-2.4-2.4L15 6.9"/>'],
    ["smile", '<circle cx="12" cy="12" r="9"/><path d="M8.5 14.5a4.5 4.5 0 0 0 7 0"/><path d="M9 9.5h.01M15 9.5h.01" stroke-width="2.4"/>'],
    ["send", '<path d="m4 4 17 8-17 8 3-8Z"/><path d="M7 12h7"/>'],
    ["calendar", '<rect x="3.5" y="5" width="17" height="15" rx="2.5"/><path d="M3.5 9.5h17M8 3v4M16 3v4"/><path d="m9 14.5 2 2 4-4"/>'],
    ["task", '<rect x="4" y="4" width="16" height="16" rx="4"/><path d="m8.5 12 2.5 2.5 4.5-5"/>'],
    ["settings", '<circle cx="12" cy="12" r="3"/><circle cx="12" cy="12" r="6.5"/><path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1"/>'],
    ["pencil", '<path d="M4 20h4L19 9a2.8 2.8 0 0 0-4-4L4 16Z"/><path d="m13.5 6.5 4 4"/>'],
    ["sun", dot(12, 12, 4.2) + '<path d="M12 2v2.5M12 19.5V22M2 12h2.5M19.5 12H22M4.9 4.9l1.8 1.8M17.3 17.3l1.8 1.8M4.9 19.1l1.8-1.8M17.3 6.7l1.8-1.8"/>'],
    ["image", '<rect x="3" y="4.5" width="18" height="15" rx="2.5"/><circle cx="8.5" cy="9.5" r="1.8"/><path d="m3.5 17 5-5 4 4 2.5-2.5 5.5 5"/>'],
    ["file", page],
    ["download", '<path d="M12 4v11M7.5 10.5 12 15l4.5-4.5"/><path d="M5 20h14"/>'],
    ["receipt", '<path d="M6 3h12v18l-2-1.5-2 1.5-2-1.5-2 1.5-2-1.5L6 21Z"/><path d="M9 8h6M9 12h6"/>'],
    ["newsletter", '<rect x="3.5" y="4" width="17" height="16" rx="2.5"/><rect x="7" y="7.5" width="4" height="4" rx=".8"/><path d="M13.5 8h3.5M13.5 11h3.5M7 15.5h10"/>'],
    ["bag", '<path d="M5 8h14l-1 12H6Z"/><path d="M9 8V6.5a3 3 0 0 1 6 0V8"/>'],
    ["view", '<circle cx="12" cy="12" r="8.5"/><path d="M12 7v5l-3.5 2"/>'],
    ["unread", envelope + dot(19.5, 5.5, 3)],
    ["source", '<path d="m8.5 7-5 5 5 5M15.5 7l5 5-5 5"/>'],
    ["sync", '<path d="M20 11a8 8 0 0 0-14.3-4.5L4 8.5"/><path d="M4 4v4.5h4.5"/><path d="M4 13a8 8 0 0 0 14.3 4.5l1.7-2"/><path d="M20 20v-4.5h-4.5"/>'],
    ["person", '<circle cx="12" cy="8" r="4"/><path d="M4.5 20.5a7.5 7.5 0 0 1 15 0"/>'],
    ["bold", '<path d="M7 5h6a3.5 3.5 0 0 1 0 7H7Z"/><path d="M7 12h7a3.5 3.5 0 0 1 0 7H7Z"/>'],
    ["italic", '<path d="M10 5h8M6 19h8M14 5l-4 14"/>'],
    ["underline", '<path d="M7 4v7a5 5 0 0 0 10 0V4"/><path d="M5 20h14"/>'],
    ["bullets", '<path d="M9 6.5h11M9 12h11M9 17.5h11"/>' + dot(4.5, 6.5, 1.2) + dot(4.5, 12, 1.2) + dot(4.5, 17.5, 1.2)],
    ["numbering", '<path d="M10 6.5h10M10 12h10M10 17.5h10"/><path d="M3.8 5 5.3 4v5"/><path d="M3.5 12.6a1.4 1.4 0 0 1 2.8 0c0 1.4-2.8 1.9-2.8 3.4h2.8"/>'],
    ["link", '<path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1"/><path d="M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"/>'],
    ["clearFormat", '<path d="M6 5h12M12 5v14"/><path d="m4 4 16 16"/>'],
    ["cut", '<circle cx="6.5" cy="17.5" r="2.8"/><circle cx="17.5" cy="17.5" r="2.8"/><path d="M8.6 15.6 18 4M15.4 15.6 6 4"/>'],
    ["copy", '<rect x="8.5" y="8.5" width="12" height="12" rx="2"/><path d="M15.5 5.5V5a1.5 1.5 0 0 0-1.5-1.5H5A1.5 1.5 0 0 0 3.5 5v9A1.5 1.5 0 0 0 5 15.5h.5"/>'],
    ["paste", '<path d="M9 4.5H7a2 2 0 0 0-2 2V19a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V6.5a2 2 0 0 0-2-2h-2"/><rect x="9" y="3" width="6" height="3.5" rx="1"/><path d="M9 12h6M9 16h4"/>'],
    ["selectAll", '<rect x="4" y="4" width="16" height="16" rx="2" stroke-dasharray="2.5 2.5"/><path d="M8.5 9h7M8.5 12h7M8.5 15h4"/>'],
    ["check", '<path d="m5 12.5 4.5 4.5L19 7.5"/>'],
  ];

  const table = new Map(GLYPHS);
  const names = Object.freeze(GLYPHS.map(([name]) => name));

  function svg(name, extraClass) {
    const inner = table.has(name) ? table.get(name) : table.get("mail");
    // Classes come from code, never from mail; keep them to class words.
    const extra = typeof extraClass === "string" ? extraClass.replace(/[^\w -]/g, "").trim() : "";
    return (
      '<svg class="icon' + (extra ? " " + extra : "") + '" viewBox="0 0 24 24" fill="none" stroke="currentColor"' +
      ' stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">' +
      inner +
      "</svg>"
    );
  }

  function node(name, extraClass) {
    const span = document.createElement("span");
    span.className = "icon-slot";
    span.innerHTML = svg(name, extraClass);
    return span;
  }

  // Fills empty slots only, so painting twice changes nothing.
  function paint(scope) {
    const root = scope || document;
    const slots = [...root.querySelectorAll("[data-icon]")];
    if (root.nodeType === 1 && root.hasAttribute("data-icon")) slots.unshift(root);
    for (const slot of slots) {
      if (slot.childNodes.length > 0) continue;
      slot.classList.add("icon-slot");
      slot.innerHTML = svg(slot.getAttribute("data-icon"));
    }
  }

  globalThis.MailIcons = Object.freeze({ names, svg, node, paint });
})();
