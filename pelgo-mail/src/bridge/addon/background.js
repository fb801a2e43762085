// The PelgoMail add-on's background script. It answers PelgoMail's
// requests about the mail Thunderbird keeps, and tells PelgoMail when
// Thunderbird sees mail change, over native messaging through PelgoMail's
// host program. Thunderbird keeps every account and does all signing in.
"use strict";

(function () {
  // The native host's name, as PelgoMail registers it.
  const HOST = "com.pelgoworks.mail";
  // Thunderbird's message ids hold for one run of Thunderbird only: a new
  // session number tells PelgoMail to read its folders again.
  const SESSION = crypto.getRandomValues(new Uint32Array(1))[0];

  const UNKNOWN_METHOD = "PelgoMail asked for something this add-on does not do: ";
  const RETRY_STEP_MS = 5000;
  const RETRY_MAX = 6;
  const LIST_LIMIT = 500;
  const LIST_PAGE = 200;
  const HEAD_BYTES = 16384;
  const NEW_TAG_COLOUR = "#3B8BEB";
  const DEFAULT_TYPE = "application/octet-stream";

  /** @type {browser.runtime.Port | null} */
  let port = null;
  let retry = 0;
  /** @type {{byKey: Map<string, string>, byName: Map<string, string>} | null} */
  let tagCache = null;

  // Interfaces that only some Thunderbird versions have are looked up
  // through this untyped view, so the type check still covers the rest.
  /** @type {any} */
  const optional = browser;

  function errorText(failure) {
    return failure && typeof failure.message === "string" ? failure.message : String(failure);
  }

  // Connecting

  function connect() {
    let opened = null;
    try {
      opened = browser.runtime.connectNative(HOST);
    } catch (failure) {
      opened = null;
    }
    if (!opened) {
      later();
      return;
    }
    port = opened;
    retry = 0;
    opened.onMessage.addListener(answer);
    opened.onDisconnect.addListener(() => {
      if (port === opened) port = null;
      later();
    });
  }

  // The host is missing until PelgoMail registers it, so keep trying,
  // slowly; a lost port is tried again soon, since obtaining it reset retry.
  function later() {
    retry = Math.min(retry + 1, RETRY_MAX);
    setTimeout(connect, RETRY_STEP_MS * retry);
  }

  function emit(event, data) {
    if (port) port.postMessage({ event, data: data || {} });
  }

  // Requests run as they arrive, each without waiting for the earlier
  // ones: the id pairs an answer with its request.
  async function answer(message) {
    const { id, method, params } = message || {};
    try {
      if (typeof method !== "string" || !Object.prototype.hasOwnProperty.call(METHODS, method)) {
        throw new Error(UNKNOWN_METHOD + method);
      }
      const result = await METHODS[method](params && typeof params === "object" ? params : {});
      if (port) port.postMessage({ id, result: result === undefined ? null : result });
    } catch (failure) {
      if (port) port.postMessage({ id, error: errorText(failure) });
    }
  }

  // Bytes

  // A binary string (one character per byte) to standard Base64.
  function toBase64(binary) {
    return btoa(binary);
  }

  function fromBase64(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  async function rawMessage(id) {
    const raw = await browser.messages.getRaw(id, { data_format: "BinaryString" });
    if (typeof raw === "string") return raw;
    // A Thunderbird that ignores the format gives a File.
    const bytes = new Uint8Array(await raw.arrayBuffer());
    let binary = "";
    for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return binary;
  }

  // Tags

  async function tags() {
    if (!tagCache) {
      const list = browser.messages.tags ? await browser.messages.tags.list() : await browser.messages.listTags();
      const byKey = new Map();
      const byName = new Map();
      for (const tag of list) {
        byKey.set(tag.key, tag.tag);
        byName.set(String(tag.tag).toLowerCase(), tag.key);
      }
      tagCache = { byKey, byName };
    }
    return tagCache;
  }

  async function tagKeys(labels) {
    const keys = [];
    for (const label of labels) {
      const name = String(label);
      const known = (await tags()).byName.get(name.toLowerCase());
      if (known !== undefined) {
        keys.push(known);
        continue;
      }
      const key = name.toLowerCase().replace(/[\s()<>{}/%*"]/g, "_");
      await browser.messages.tags.create(key, name, NEW_TAG_COLOUR);
      tagCache = null;
      keys.push(key);
    }
    return keys;
  }

  // Messages

  function dateMs(date) {
    if (!date) return 0;
    const ms = typeof date.getTime === "function" ? date.getTime() : new Date(date).getTime();
    return Number.isFinite(ms) ? ms : 0;
  }

  function header(message, byKey) {
    return {
      id: message.id,
      date: dateMs(message.date),
      author: message.author || "",
      recipients: message.recipients || [],
      ccList: message.ccList || [],
      subject: message.subject || "",
      read: Boolean(message.read),
      flagged: Boolean(message.flagged),
      junk: Boolean(message.junk),
      tags: (message.tags || []).map((key) => (byKey.has(key) ? byKey.get(key) : key)),
      headerMessageId: message.headerMessageId || null,
      size: message.size || 0,
    };
  }

  async function newest(folderId, limit) {
    let sorted = true;
    let page;
    try {
      // Older Thunderbirds take no sort options and refuse the call.
      page = await optional.messages.list(folderId, {
        sortType: "date",
        sortOrder: "descending",
        messagesPerPage: LIST_PAGE,
      });
    } catch (failure) {
      sorted = false;
      page = await browser.messages.list(folderId);
    }
    const found = [];
    for (;;) {
      found.push(...(page.messages || []));
      if (!page.id || (sorted && found.length >= limit)) break;
      page = await browser.messages.continueList(page.id);
    }
    found.sort((a, b) => dateMs(b.date) - dateMs(a.date));
    return found.slice(0, limit);
  }

  // Drafts

  function composeDetails(params) {
    const files = (params.attachments || []).map(
      (file) => new File([fromBase64(file.data || "")], file.name, { type: file.type || DEFAULT_TYPE }),
    );
    /** @type {browser.compose.ComposeDetails} */
    const details = {
      identityId: params.identityId,
      to: params.to || [],
      cc: params.cc || [],
      bcc: params.bcc || [],
      subject: params.subject || "",
    };
    if (params.html) {
      details.body = params.html;
      details.plainTextBody = params.text || "";
      details.isPlainText = false;
    } else {
      details.plainTextBody = params.text || "";
      details.isPlainText = true;
    }
    return { details, files };
  }

  function withFiles(details, files) {
    return { ...details, attachments: files.map((file) => ({ file, name: file.name })) };
  }

  async function addFiles(tab, files) {
    for (const file of files) await browser.compose.addAttachment(tab.id, { file, name: file.name });
  }

  async function sendFromWindow(tab, files) {
    await addFiles(tab, files);
    return browser.compose.sendMessage(tab.id, { mode: "sendNow" });
  }

  const METHODS = Object.freeze(
    Object.assign(Object.create(null), {
      async hello() {
        const info = await browser.runtime.getBrowserInfo();
        return { addon: browser.runtime.getManifest().version, thunderbird: info.version, session: SESSION };
      },

      async accounts() {
        const list = await browser.accounts.list(false);
        return list.map((account) => ({
          id: account.id,
          name: account.name,
          type: account.type,
          identities: (account.identities || []).map((identity) => ({
            id: identity.id,
            email: identity.email,
            name: identity.name,
          })),
        }));
      },

      async folders(params) {
        const list = await browser.folders.query({ accountId: params.accountId });
        return list
          .filter((folder) => {
            /** @type {{isTag?: boolean}} */
            const tagged = /** @type {any} */ (folder);
            return !folder.isRoot && !folder.isVirtual && !folder.isUnified && !tagged.isTag;
          })
          .map((folder) => ({
            id: folder.id,
            name: folder.name,
            path: folder.path,
            specialUse: folder.specialUse || [],
          }));
      },

      async list(params) {
        const limit = params.limit || LIST_LIMIT;
        const messages = await newest(params.folderId, limit);
        const { byKey } = await tags();
        return messages.map((message) => header(message, byKey));
      },

      // One message after another; one that cannot be read is reported
      // in its own entry.
      async heads(params) {
        const bytes = params.bytes || HEAD_BYTES;
        const heads = [];
        for (const id of params.ids || []) {
          try {
            heads.push({ id, data: toBase64((await rawMessage(id)).slice(0, bytes)) });
          } catch (failure) {
            heads.push({ id, error: errorText(failure) });
          }
        }
        return heads;
      },

      async raw(params) {
        return { data: toBase64(await rawMessage(params.id)) };
      },

      async update(params) {
        /** @type {browser.messages.MessageProperties} */
        const change = {};
        if (typeof params.read === "boolean") change.read = params.read;
        if (typeof params.flagged === "boolean") change.flagged = params.flagged;
        if (Array.isArray(params.labels)) change.tags = await tagKeys(params.labels);
        for (const id of params.ids || []) await browser.messages.update(id, change);
        return true;
      },

      async move(params) {
        await browser.messages.move(params.ids || [], params.folderId);
        return true;
      },

      async archive(params) {
        await browser.messages.archive(params.ids || []);
        return true;
      },

      // Permanently: PelgoMail asks only for drafts it has replaced or sent.
      async remove(params) {
        await browser.messages.delete(params.ids || [], true);
        return true;
      },

      async saveDraft(params) {
        const { details, files } = composeDetails(params);
        if (typeof optional.messages.saveMessage === "function") {
          await optional.messages.saveMessage(withFiles(details, files), { mode: "draft" });
          return true;
        }
        const tab = await browser.compose.beginNew(details);
        // The window is closed even when saving failed: nobody is there to
        // look at it.
        try {
          await addFiles(tab, files);
          await browser.compose.saveMessage(tab.id, { mode: "draft" });
        } finally {
          await browser.tabs.remove(tab.id);
        }
        return true;
      },

      async send(params) {
        const { details, files } = composeDetails(params);
        let sent;
        if (params.replyTo !== undefined && params.replyTo !== null) {
          // Only Thunderbird's own reply gives the message its In-Reply-To
          // and References headers.
          const type = params.replyAll === true ? "replyToAll" : "replyToSender";
          sent = await sendFromWindow(await browser.compose.beginReply(params.replyTo, type, details), files);
        } else if (typeof optional.messages.sendMessage === "function") {
          sent = await optional.messages.sendMessage(withFiles(details, files), { mode: "sendNow" });
        } else {
          sent = await sendFromWindow(await browser.compose.beginNew(details), files);
        }
        return (sent && sent.headerMessageId) || null;
      },
    }),
  );

  // Changes Thunderbird sees on its own

  browser.messages.onNewMailReceived.addListener((folder) => emit("changed", { folderId: folder.id, why: "new" }));
  browser.messages.onUpdated.addListener((message) =>
    emit("changed", message && message.folder ? { folderId: message.folder.id, why: "updated" } : { why: "updated" }),
  );
  browser.messages.onMoved.addListener(() => emit("changed", { why: "moved" }));
  browser.messages.onDeleted.addListener(() => emit("changed", { why: "deleted" }));
  if (optional.messages.tags && optional.messages.tags.onCreated) {
    optional.messages.tags.onCreated.addListener(() => {
      tagCache = null;
    });
  }

  connect();
})();
