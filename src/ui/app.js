(function () {
  "use strict";

  var VERSION = "1.0.0";
  var PLATFORM = "linux";

  function $(id) { return document.getElementById(id); }

  /* ------------------------------------------------------------------
   * Bridge client
   * ------------------------------------------------------------------ */

  // Ids are never reused while the page lives; a Map keeps odd ids such as
  // "__proto__" from touching object prototypes.
  var rpcSeq = 0;
  var rpcPending = new Map();

  function settleRPC(reply) {
    if (!reply || typeof reply !== "object") return;
    var id = reply.id;
    if (typeof id !== "number" || !rpcPending.has(id)) return;
    var entry = rpcPending.get(id);
    rpcPending.delete(id);
    if (reply.ok === true) {
      entry.resolve(reply.data === null || reply.data === undefined ? null : JSON.stringify(reply.data));
    } else {
      entry.reject(new Error(reply.error ? String(reply.error) : "Помилка застосунку"));
    }
  }

  if (typeof window.velmoCall !== "function" && typeof window.velmoDispatch === "function") {
    window.velmoCall = function (action, jsonText) {
      var id = ++rpcSeq;
      return new Promise(function (resolve, reject) {
        rpcPending.set(id, { resolve: resolve, reject: reject });
        try {
          var r = window.velmoDispatch(action, jsonText || "{}", id);
          // The host's own promise carries nothing; keep its failures quiet.
          if (r && typeof r.then === "function") r.then(null, function () {});
        } catch (e) {
          rpcPending.delete(id);
          reject(e);
        }
      });
    };
  }

  var DEMO = typeof window.velmoCall !== "function";

  function api(action, payload) {
    if (DEMO) return demoApi(action, payload || {});
    if (typeof window.velmoCall !== "function") return Promise.reject(new Error("Міст застосунку недоступний"));
    var text, p;
    try {
      text = JSON.stringify(payload === undefined || payload === null ? {} : payload);
      p = window.velmoCall(action, text);
    } catch (e) {
      return Promise.reject(e);
    }
    return Promise.resolve(p).then(function (res) {
      if (res === null || res === undefined || res === "") return null;
      if (typeof res === "object") return res;
      return JSON.parse(res);
    });
  }

  /* ------------------------------------------------------------------
   * Page state
   * ------------------------------------------------------------------ */

  var state = {
    auth: false,
    user: null,
    deviceId: "",
    deviceName: "",
    dataDir: "",
    config: null,
    settings: {},
    chats: [],
    activeId: null,
    messages: [],
    staged: [],
    sending: false,
    openSeq: 0,
    demo: DEMO,
    replyTo: null,
    drafts: {},
    call: null,
    lock: null,
    locked: false,
    tor: null,
    theme: "system",
    pinEntry: "",
    lockBusy: false,
    lockTimer: null,
    torTimer: null
  };
  var mediaCache = new Map();
  var lastPing = null;

  /* ------------------------------------------------------------------
   * Formatters and avatars
   * ------------------------------------------------------------------ */

  var ESC = { "&": "&amp;", "<": "&lt;", ">": "&gt;", "\"": "&quot;", "'": "&#39;" };
  function esc(v) {
    if (v === null || v === undefined) return "";
    return String(v).replace(/[&<>"']/g, function (c) { return ESC[c]; });
  }

  function parseDate(v) {
    if (v instanceof Date) return isNaN(v.getTime()) ? new Date(Date.now()) : v;
    if (v === null || v === undefined || v === "") return new Date(Date.now());
    var d = new Date(v);
    return isNaN(d.getTime()) ? new Date(Date.now()) : d;
  }

  function pad2(n) { return (n < 10 ? "0" : "") + n; }

  function timeHM(d) {
    d = parseDate(d);
    return pad2(d.getHours()) + ":" + pad2(d.getMinutes());
  }

  function dayKey(d) {
    d = parseDate(d);
    return d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate());
  }

  function yesterdayKey() { return dayKey(new Date(Date.now() - 86400000)); }

  function dayLabel(d) {
    d = parseDate(d);
    var k = dayKey(d);
    if (k === dayKey(new Date(Date.now()))) return "Сьогодні";
    if (k === yesterdayKey()) return "Вчора";
    var s = d.toLocaleDateString("uk-UA", { day: "numeric", month: "long" });
    if (d.getFullYear() !== new Date(Date.now()).getFullYear()) s += " " + d.getFullYear();
    return s;
  }

  function listTime(v) {
    var d = parseDate(v);
    var k = dayKey(d);
    if (k === dayKey(new Date(Date.now()))) return timeHM(d);
    if (k === yesterdayKey()) return "Вчора";
    return pad2(d.getDate()) + "." + pad2(d.getMonth() + 1);
  }

  function fullTime(d) {
    d = parseDate(d);
    return d.toLocaleString("uk-UA", { day: "numeric", month: "long", hour: "2-digit", minute: "2-digit" });
  }

  function formatSize(n) {
    if (n === null || n === undefined || n === "") return "";
    n = Number(n);
    if (!isFinite(n)) return "";
    if (n < 1024) return n + " Б";
    if (n < 1048576) return Math.round(n / 1024) + " КБ";
    return (n / 1048576).toFixed(1) + " МБ";
  }

  // Runs on the escaped text, so a link can never carry a raw quote or
  // bracket, and only http(s) addresses ever become links.
  function linkify(text) {
    return esc(text).replace(/https?:\/\/[^\s<]+/g, function (url) {
      return "<a href=\"" + url + "\" target=\"_blank\" rel=\"noopener noreferrer\">" + url + "</a>";
    });
  }

  function displayName(u) {
    if (u && u.display_name) return String(u.display_name);
    if (u && u.username) return "@" + u.username;
    return "Користувач";
  }

  function chatTitle(c) {
    if (c && c.title) return String(c.title);
    return c && c.type === "group" ? "Група" : "Чат";
  }

  function membersOf(c) {
    if (!c) return [];
    if (c.conversation && Array.isArray(c.conversation.members)) return c.conversation.members;
    if (Array.isArray(c.members)) return c.members;
    return [];
  }

  var KIND_LABEL = { photo: "Фото", video: "Відео", voice: "Голосове" };
  function previewOf(m) {
    if (!m) return "";
    if (m.deleted) return m.outgoing ? "Ви: Повідомлення видалено" : "Повідомлення видалено";
    var text = m.text ? String(m.text) : "";
    var out = text;
    if (Array.isArray(m.attachments) && m.attachments.length) {
      var label = KIND_LABEL[m.attachments[0] && m.attachments[0].kind] || "Файл";
      out = text ? label + " · " + text : label;
    }
    if (m.outgoing) out = "Ви: " + out;
    return out || "Повідомлення";
  }

  function initials(name) {
    var s = String(name || "?");
    if (s.charAt(0) === "@") s = s.slice(1);
    s = s.replace(/[_.\-]+/g, " ").trim();
    if (!s) return "?";
    var words = s.split(/\s+/);
    if (words.length === 1) return Array.from(words[0]).slice(0, 2).join("").toUpperCase();
    return (Array.from(words[0])[0] + Array.from(words[1])[0]).toUpperCase();
  }

  var PALETTE = ["#9b5cf6", "#7F00FF", "#12a594", "#e07a5f", "#c26fb0", "#3f8f5b", "#b8860b", "#6f4a9e", "#d05c7c", "#7d5ce0"];
  function colorIndex(seed) {
    var s = seed ? String(seed) : "?";
    var h = 0;
    for (var i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) >>> 0;
    return h % PALETTE.length;
  }
  function colorFor(seed) { return PALETTE[colorIndex(seed)]; }

  // The colour goes through a class, not a style attribute, so the page
  // needs no inline styles under the host's content policy.
  function avatarHTML(name, seed, extra) {
    return "<div class=\"avatar av-c" + colorIndex(seed || name) + (extra ? " " + esc(extra) : "") + "\">" +
      esc(initials(name)) + "</div>";
  }

  function setAvatar(el, name, seed, extra) {
    if (!el) return;
    el.className = "avatar av-c" + colorIndex(seed || name) + (extra ? " " + extra : "");
    el.textContent = initials(name);
  }

  function icon(name, cls) {
    return "<svg class=\"icon" + (cls ? " " + cls : "") + "\" aria-hidden=\"true\"><use href=\"#i-" + name + "\"></use></svg>";
  }

  /* ------------------------------------------------------------------
   * Toasts, errors, notifications
   * ------------------------------------------------------------------ */

  function errText(err) {
    if (!err) return "Невідома помилка";
    if (typeof err === "string") return err;
    if (err.message) return String(err.message);
    return String(err);
  }

  function toast(message, kind) {
    var box = $("toasts");
    if (!box) return;
    var el = document.createElement("div");
    el.className = "toast" + (kind === "success" || kind === "error" ? " " + kind : "");
    el.setAttribute("role", kind === "error" ? "alert" : "status");
    el.innerHTML = icon(kind === "success" ? "check" : kind === "error" ? "info" : "shield") +
      "<span class=\"toast-text\">" + esc(message) + "</span>";
    box.appendChild(el);
    setTimeout(function () {
      el.classList.add("out");
      setTimeout(function () { el.remove(); }, 220);
    }, kind === "error" ? 5200 : 3200);
  }

  function notifyDesktop(title, body) {
    try {
      if (typeof window.Notification !== "function") return;
      var perm = window.Notification.permission;
      if (perm === "granted") {
        new window.Notification(title, { body: body, silent: false });
      } else if (perm === "default") {
        var r = window.Notification.requestPermission();
        if (r && typeof r.then === "function") r.then(null, function () {});
      }
    } catch (e) { /* notifications are best effort */ }
  }

  /* ------------------------------------------------------------------
   * Dialogs and busy buttons
   * ------------------------------------------------------------------ */

  function openModal(html, wide) {
    var m = $("modal");
    m.className = "modal" + (wide ? " wide" : "");
    m.innerHTML = html;
    $("modalBackdrop").classList.remove("hidden");
  }

  function closeModal() {
    $("modalBackdrop").classList.add("hidden");
    $("modal").innerHTML = "";
  }

  function modalOpen() { return !$("modalBackdrop").classList.contains("hidden"); }

  function askConfirm(title, text, confirmLabel, danger) {
    return new Promise(function (resolve) {
      var back = document.createElement("div");
      back.className = "confirm-backdrop";
      if (state.locked) back.classList.add("over-lock");
      back.innerHTML =
        "<div class=\"confirm-box\" role=\"alertdialog\" aria-modal=\"true\">" +
        "<div class=\"modal-head\"><h2>" + esc(title) + "</h2>" +
        "<button type=\"button\" class=\"icon-btn\" data-answer=\"no\" title=\"Закрити\" aria-label=\"Закрити\">" + icon("close") + "</button></div>" +
        "<p>" + esc(text) + "</p>" +
        "<div class=\"modal-actions\"><button type=\"button\" class=\"btn\" data-answer=\"no\">Скасувати</button>" +
        "<button type=\"button\" class=\"btn " + (danger ? "danger" : "primary") + "\" data-answer=\"yes\">" +
        esc(confirmLabel || "Підтвердити") + "</button></div></div>";
      var done = false;
      function answer(v) {
        if (done) return;
        done = true;
        back.remove();
        resolve(v);
      }
      back.addEventListener("click", function (e) {
        if (e.target === back) return answer(false);
        var b = e.target.closest("[data-answer]");
        if (b) answer(b.getAttribute("data-answer") === "yes");
      });
      document.body.appendChild(back);
      var yes = back.querySelector("[data-answer=yes]");
      if (yes) yes.focus();
    });
  }

  var authButtons = ["loginSubmit", "registerSubmit"];

  function setBusy(btn, busy, label) {
    if (!btn) return;
    if (busy) {
      if (btn.hasAttribute("data-busy")) return;
      btn.setAttribute("data-busy", "1");
      btn._savedHTML = btn.innerHTML;
      btn.innerHTML = "<span class=\"spin\"></span><span>" + esc(label || "Зачекайте...") + "</span>";
      btn.disabled = true;
    } else {
      if (!btn.hasAttribute("data-busy")) return;
      btn.removeAttribute("data-busy");
      if (btn._savedHTML !== undefined) btn.innerHTML = btn._savedHTML;
      btn._savedHTML = undefined;
      btn.disabled = authButtons.indexOf(btn.id) >= 0 && !torReady();
    }
  }

  /* ------------------------------------------------------------------
   * Theme
   * ------------------------------------------------------------------ */

  function normalizeTheme(t) {
    t = String(t || "").toLowerCase();
    return t === "light" || t === "dark" ? t : "system";
  }

  function storedTheme() {
    try {
      var v = window.localStorage.getItem("velmo-theme");
      return v === null || v === undefined ? null : v;
    } catch (e) {
      return null;
    }
  }

  function applyTheme(t, store) {
    t = normalizeTheme(t);
    state.theme = t;
    document.documentElement.setAttribute("data-theme", t);
    if (store) {
      try { window.localStorage.setItem("velmo-theme", t); } catch (e) { /* storage may be off */ }
    }
    var btns = document.querySelectorAll("[data-theme-choice]");
    for (var i = 0; i < btns.length; i++) {
      btns[i].classList.toggle("active", btns[i].getAttribute("data-theme-choice") === t);
    }
  }

  function themeFromSettings() {
    var s = storedTheme();
    if (s !== null) return normalizeTheme(s);
    if (state.settings && state.settings.theme) return normalizeTheme(state.settings.theme);
    return "system";
  }

  function setTheme(t) {
    applyTheme(t, true);
    api("setTheme", { theme: normalizeTheme(t) }).then(null, function () {});
  }

  function watchSystemTheme() {
    if (!window.matchMedia) return;
    var mq = window.matchMedia("(prefers-color-scheme: dark)");
    var onChange = function () {
      if (state.theme === "system") document.documentElement.setAttribute("data-theme", "system");
    };
    if (mq.addEventListener) mq.addEventListener("change", onChange);
    else if (mq.addListener) mq.addListener(onChange);
  }

  /* ------------------------------------------------------------------
   * Screens and snapshots
   * ------------------------------------------------------------------ */

  function show(id) { $(id).classList.remove("hidden"); }
  function hide(id) { $(id).classList.add("hidden"); }

  function showAuth() {
    hide("lock");
    hide("app");
    show("auth");
    hide("loader");
    state.locked = false;
    state.auth = false;
    state.activeId = null;
    setAuthTab("login");
    renderTor();
    setTimeout(function () {
      var f = $("loginUsername");
      if (f && !$("auth").classList.contains("hidden")) f.focus();
    }, 80);
  }

  function showApp() {
    hide("lock");
    hide("auth");
    show("app");
    hide("loader");
    state.locked = false;
    state.auth = true;
    renderMe();
    renderChats();
    var chat = state.activeId ? findChat(state.activeId) : null;
    if (chat) {
      showConversationPanel(chat);
      renderMessages(state.messages);
    } else {
      state.activeId = null;
      showWelcome();
    }
  }

  function applyState(st) {
    if (!st || typeof st !== "object") return;
    if (st.locked) {
      if (st.lock) state.lock = st.lock;
      state.chats = [];
      state.messages = [];
      showLock(state.lock, "");
      return;
    }
    state.locked = false;
    state.auth = !!st.auth;
    state.user = st.user && typeof st.user === "object" ? Object.assign({}, st.user) : null;
    if (st.lock && st.lock.enabled) state.lock = st.lock;
    if (state.user && typeof st.discoverable === "boolean") state.user.discoverable = st.discoverable;
    state.deviceId = st.device_id || "";
    state.deviceName = st.device_name || "";
    state.dataDir = st.data_dir || "";
    state.config = st.config || state.config;
    state.settings = st.settings || state.settings;
    if (st.tor) state.tor = st.tor;
    if (st.settings && st.settings.theme && storedTheme() === null) applyTheme(st.settings.theme, false);
    state.chats = Array.isArray(st.chats) ? st.chats.slice() : [];
    sortChats();
    renderTor();
    if (state.auth) showApp();
    else showAuth();
  }

  /* ------------------------------------------------------------------
   * Events from the service
   * ------------------------------------------------------------------ */

  var STATUS_RANK = { sent: 1, delivered: 2, read: 3 };
  function rank(s) { return STATUS_RANK[s] || 0; }

  var handlers = {
    rpc: settleRPC,
    chats: function (p) {
      if (!Array.isArray(p)) return;
      state.chats = p.slice();
      sortChats();
      renderChats();
      var chat = state.activeId ? findChat(state.activeId) : null;
      if (chat) renderChatHeader(chat);
    },
    message: function (p) {
      if (!p || typeof p !== "object") return;
      var msg = p.message && typeof p.message === "object" ? p.message : null;
      var chat = p.chat && typeof p.chat === "object" ? p.chat : null;
      if (!msg && !chat) return;
      if (chat) upsertChat(chat);
      if (msg) {
        var cid = p.conversation_id || msg.conversation_id;
        if (state.activeId && cid === state.activeId) {
          if (!msg.conversation_id) msg.conversation_id = cid;
          appendMessage(msg);
        } else if (!msg.outgoing) {
          var preview = previewOf(msg);
          toast((msg.sender_name || "Нове повідомлення") + ": " + preview);
          notifyDesktop(msg.sender_name || "Velmo", preview);
        }
      }
      renderChats();
    },
    message_status: function (p) {
      if (!p || !state.activeId || p.conversation_id !== state.activeId) return;
      if (!Array.isArray(p.cids) || !p.cids.length) return;
      var r = rank(p.status);
      state.messages.forEach(function (m) {
        if (m.outgoing && m.cid && p.cids.indexOf(m.cid) >= 0 && r > rank(m.status)) m.status = p.status;
      });
      renderMessages(state.messages);
    },
    message_deleted: function (p) {
      if (!p || !state.activeId || p.conversation_id !== state.activeId) return;
      if (!Array.isArray(p.cids) || !p.cids.length) return;
      state.messages.forEach(function (m) {
        if (m.cid && p.cids.indexOf(m.cid) >= 0) {
          m.deleted = true;
          m.text = "";
          m.attachments = [];
        }
      });
      renderMessages(state.messages);
    },
    locked: function () {
      state.pinEntry = "";
      api("lockStatus").then(function (info) {
        showLock(info || state.lock, "Застосунок заблоковано.");
      }, function () {
        showLock(state.lock, "Застосунок заблоковано.");
      });
    },
    unlocked: function () {},
    lock_reset: function () {},
    auth_expired: function (p) {
      toast((p && p.message) || "Сесія завершилася. Увійдіть знову.", "error");
      state.user = null;
      state.chats = [];
      state.messages = [];
      showAuth();
    },
    call: function (p) { if (p && typeof p === "object") handleCallEvent(p); },
    tor: function (p) { if (p && typeof p === "object") syncTor(p); },
    theme: function (p) { if (p && p.theme) applyTheme(p.theme, true); }
  };

  function handleEvent(name, payload) {
    if (typeof name !== "string" || !Object.prototype.hasOwnProperty.call(handlers, name)) return;
    try {
      handlers[name](payload === undefined ? null : payload);
    } catch (e) {
      if (window.console) console.error("event " + name + ":", e);
    }
  }

  /* ------------------------------------------------------------------
   * Activity ping and Tor
   * ------------------------------------------------------------------ */

  function bindActivity() {
    var onInput = function () {
      if (!state.auth || state.locked) return;
      var now = Date.now();
      if (lastPing !== null && now - lastPing < 20000) return;
      lastPing = now;
      api("activity").then(null, function () {});
    };
    ["mousemove", "mousedown", "keydown", "wheel", "touchstart"].forEach(function (ev) {
      window.addEventListener(ev, onInput, { passive: true });
    });
  }

  function torStatus() {
    return state.tor || { enabled: false, state: "off", progress: 0 };
  }

  function torReady() {
    var t = torStatus();
    return !t.enabled || t.state === "ready";
  }

  function torProgress(t) {
    var p = Number(t.progress);
    return isFinite(p) ? p : 0;
  }

  function torLabel(t) {
    t = t || torStatus();
    if (!t.enabled) return { text: "Вимкнено", cls: "" };
    switch (t.state) {
      case "ready": return { text: "З’єднання активне", cls: "ok" };
      case "error": return { text: "Помилка Tor", cls: "err" };
      case "stopping": return { text: "Зупинка Tor...", cls: "" };
      case "bootstrapping": return { text: "Підключення " + torProgress(t) + "%", cls: "" };
      default: return { text: "Запуск Tor...", cls: "" };
    }
  }

  function renderTor() {
    var t = torStatus();
    var lbl = torLabel(t);
    var toggle = $("authTorToggle");
    toggle.checked = !!t.enabled;
    toggle.disabled = t.state === "stopping";
    var st = $("authTorState");
    st.textContent = lbl.text;
    st.className = "tor-state" + (lbl.cls ? " " + lbl.cls : "");

    var showProgress = !!t.enabled && t.state !== "ready" && t.state !== "error";
    $("authTorProgress").classList.toggle("hidden", !showProgress);
    var pct = torProgress(t);
    $("authTorBar").style.width = Math.max(2, Math.min(100, pct)) + "%";
    $("authTorHint").textContent = t.tag && t.tag !== "done" ? "Крок: " + t.tag : "Запуск Tor...";
    $("authTorPct").textContent = pct + "%";

    var errEl = $("authTorError");
    if (t.enabled && t.state === "error") {
      errEl.textContent = t.error || "Tor не підключився";
      errEl.classList.remove("hidden");
    } else {
      errEl.textContent = "";
      errEl.classList.add("hidden");
    }

    var chip = $("torChip");
    chip.classList.toggle("hidden", !t.enabled);
    chip.classList.remove("ready", "err", "booting");
    chip.classList.add(t.state === "ready" ? "ready" : t.state === "error" ? "err" : "booting");
    chip.title = "Tor: " + lbl.text;

    if (typeof later.renderTorSettingsBox === "function") later.renderTorSettingsBox();

    var ready = torReady();
    authButtons.forEach(function (id) {
      var b = $(id);
      if (!b.hasAttribute("data-busy")) b.disabled = !ready;
    });
    if (!ready || state.sending) $("sendBtn").disabled = true;
    else composerInput();
  }

  function syncTor(st) {
    if (!st || typeof st !== "object") return;
    var wasReady = torReady();
    state.tor = st;
    renderTor();
    if (!wasReady && torReady() && !state.auth) refreshConfig().then(null, function () {});
  }

  function startTorPolling() {
    if (state.torTimer) clearInterval(state.torTimer);
    state.torTimer = setInterval(function () {
      if (!state.tor || !state.tor.enabled) return;
      api("torStatus").then(syncTor, function () {});
    }, 2000);
  }

  function switchTor(enabled) {
    api("setTor", { enabled: !!enabled }).then(function (st) {
      if (st && typeof st === "object") state.tor = st;
      renderTor();
      toast(enabled ? "Tor увімкнено. Зачекайте на підключення." : "Tor вимкнено");
    }, function (err) {
      toast(errText(err), "error");
      renderTor();
    });
  }

  /* ------------------------------------------------------------------
   * Sign-in and registration
   * ------------------------------------------------------------------ */

  function setAuthTab(tab) {
    tab = tab === "register" ? "register" : "login";
    var tabs = document.querySelectorAll("#auth .tab");
    for (var i = 0; i < tabs.length; i++) tabs[i].classList.toggle("active", tabs[i].getAttribute("data-tab") === tab);
    $("loginForm").classList.toggle("hidden", tab !== "login");
    $("registerForm").classList.toggle("hidden", tab !== "register");
    if (!$("auth").classList.contains("hidden")) {
      setTimeout(function () {
        var f = $(tab === "login" ? "loginUsername" : "regUsername");
        if (f) f.focus();
      }, 60);
    }
  }

  function minPasswordLength() {
    var n = state.config && Number(state.config.password_min_length);
    return n && n > 0 ? n : 10;
  }

  function submitAuth(kind) {
    if (!torReady()) {
      var t = torStatus();
      if (t.state === "error") toast("Tor недоступний: " + (t.error || "помилка"), "error");
      else toast("Tor ще підключається (" + torProgress(t) + "%). Зачекайте, будь ласка.", "error");
      return;
    }
    var payload, btn;
    if (kind === "login") {
      payload = {
        username: $("loginUsername").value.trim().toLowerCase(),
        password: $("loginPassword").value
      };
      if (!payload.username || !payload.password) {
        toast("Вкажіть username та пароль", "error");
        return;
      }
      btn = $("loginSubmit");
    } else {
      payload = {
        username: $("regUsername").value.trim().toLowerCase(),
        display_name: $("regDisplayName").value.trim(),
        password: $("regPassword").value,
        invite_code: $("regInvite").value.trim()
      };
      if (!/^[a-z0-9_]{3,32}$/.test(payload.username)) {
        toast("Username: 3-32 символи, лише a-z, 0-9 та _", "error");
        return;
      }
      if (!payload.display_name) {
        toast("Вкажіть ім'я для показу", "error");
        return;
      }
      var min = minPasswordLength();
      if (payload.password.length < min) {
        toast("Пароль має містити щонайменше " + min + " символів", "error");
        return;
      }
      btn = $("registerSubmit");
    }
    if (btn.hasAttribute("data-busy")) return;
    setBusy(btn, true, kind === "login" ? "Вхід..." : "Створення...");
    api(kind === "login" ? "login" : "register", payload).then(function (st) {
      $("loginPassword").value = "";
      $("regPassword").value = "";
      applyState(st);
      toast(kind === "login" ? "Ви увійшли в акаунт" : "Акаунт створено. Ключі E2EE збережено на пристрої.", "success");
      refreshConfig().then(null, function () {});
      if (state.chats.length) openChat(state.chats[0].id);
    }, function (err) {
      toast(errText(err), "error");
    }).then(function () {
      setBusy(btn, false);
    });
  }

  function applyConfig(cfg, statusText) {
    state.config = cfg;
    var dot = $("serverDot");
    dot.classList.remove("err");
    dot.classList.add("ok");
    $("serverStatus").textContent = statusText;
    $("inviteField").classList.toggle("hidden", cfg.invite_code_required !== true);
    var min = Number(cfg.password_min_length) > 0 ? Number(cfg.password_min_length) : 10;
    $("regNote").innerHTML = icon("shield", "tiny") + " " +
      esc("Під час реєстрації створюються ключі E2EE на цьому пристрої. Мінімальна довжина пароля: " + min + ".");
  }

  function refreshConfig() {
    if (DEMO) {
      var cfg = demoConfig();
      applyConfig(cfg, "Демо-режим · локальні дані");
      return Promise.resolve(cfg);
    }
    return api("config").then(function (cfg) {
      if (!cfg || typeof cfg !== "object") throw new Error("Порожня відповідь");
      applyConfig(cfg, (cfg.name || "Сервер") + " · доступний");
      return cfg;
    }, function (err) {
      var dot = $("serverDot");
      dot.classList.remove("ok");
      dot.classList.add("err");
      $("serverStatus").textContent = "Сервер недоступний";
      throw err;
    });
  }

  /* ------------------------------------------------------------------
   * Sidebar: own card and chat list
   * ------------------------------------------------------------------ */

  function renderMe() {
    var u = state.user;
    var name = u ? displayName(u) : "Користувач";
    setAvatar($("meAvatar"), name, (u && u.username) || "me", "sm");
    $("meName").textContent = name;
    $("meUsername").textContent = u && u.username ? "@" + u.username : "";
    $("accountLine").textContent = u && u.username ? "@" + u.username : "Захищений зв'язок";
  }

  function chatTime(c) { return parseDate(c.updated_at || c.created_at).getTime(); }

  function sortChats() {
    // Array.prototype.sort is stable, so equal times keep their order.
    var keyed = state.chats.map(function (c) { return { c: c, t: chatTime(c) }; });
    keyed.sort(function (a, b) { return b.t - a.t; });
    state.chats = keyed.map(function (k) { return k.c; });
  }

  function findChat(id) {
    if (!id) return undefined;
    for (var i = 0; i < state.chats.length; i++) if (state.chats[i].id === id) return state.chats[i];
    return undefined;
  }

  function upsertChat(chat) {
    if (!chat || typeof chat !== "object" || !chat.id) return;
    var i;
    for (i = 0; i < state.chats.length; i++) {
      if (state.chats[i].id === chat.id) {
        state.chats[i] = Object.assign({}, state.chats[i], chat);
        break;
      }
    }
    if (i === state.chats.length) state.chats.push(chat);
    sortChats();
  }

  function chatMatches(c, q) {
    if (!q) return true;
    if (chatTitle(c).toLowerCase().indexOf(q) >= 0) return true;
    return ((c.subtitle || "") + " " + (c.peer_username || "")).toLowerCase().indexOf(q) >= 0;
  }

  function renderChats() {
    var q = $("chatSearch").value.trim().toLowerCase();
    var list = $("chatList");
    $("chatCount").textContent = String(state.chats.length);
    var none = state.chats.length === 0;
    $("chatListEmpty").classList.toggle("hidden", !none);
    list.classList.toggle("hidden", none);
    if (none) {
      list.innerHTML = "";
      return;
    }
    var matches = state.chats.filter(function (c) { return chatMatches(c, q); });
    if (!matches.length) {
      list.innerHTML = "<div class=\"no-match\">" + esc("Нічого не знайдено за запитом «" + q + "»") + "</div>";
      return;
    }
    list.innerHTML = matches.map(function (c) {
      var title = chatTitle(c);
      var unread = Number(c.unread) || 0;
      var badge = unread > 0 ? "<span class=\"badge\">" + (unread > 99 ? "99+" : unread) + "</span>" : "";
      return "<button type=\"button\" class=\"chat-item" + (c.id === state.activeId ? " active" : "") +
        "\" role=\"listitem\" data-id=\"" + esc(c.id) + "\">" +
        avatarHTML(title, c.avatar_seed || c.peer_username || c.id, c.type === "group" ? "group" : "") +
        "<span class=\"chat-main\"><span class=\"chat-row\"><span class=\"chat-title\">" + esc(title) + "</span>" +
        "<span class=\"chat-time\">" + esc(listTime(c.updated_at || c.created_at)) + "</span></span>" +
        "<span class=\"chat-row\"><span class=\"chat-preview" + (unread > 0 ? " unread" : "") + "\">" +
        esc(c.subtitle || "Повідомлень ще немає") + "</span>" + badge + "</span></span></button>";
    }).join("");
  }

  function onSearchInput() {
    $("chatSearchClear").classList.toggle("hidden", $("chatSearch").value === "");
    renderChats();
  }

  /* ------------------------------------------------------------------
   * Conversation view
   * ------------------------------------------------------------------ */

  function showWelcome() {
    hide("conversation");
    show("welcome");
    $("app").classList.remove("has-conv");
  }

  function showConversationPanel(chat) {
    renderChatHeader(chat);
    hide("welcome");
    show("conversation");
    $("app").classList.add("has-conv");
  }

  function renderChatHeader(chat) {
    if (!chat) return;
    var title = chatTitle(chat);
    $("convName").textContent = title;
    setAvatar($("convAvatar"), title, chat.avatar_seed || chat.id, "sm" + (chat.type === "group" ? " group" : ""));
    var count = Number(chat.member_count) || membersOf(chat).length;
    $("convSub").innerHTML = icon("lock", "tiny") + " " +
      esc((chat.type === "group" && count ? count + " учасників · " : "") + "наскрізне шифрування");
  }

  function clearReply() {
    state.replyTo = null;
    $("replyBar").classList.add("hidden");
  }

  function openChat(id) {
    if (!id) return;
    if (state.activeId) state.drafts[state.activeId] = $("composer").value;
    state.activeId = id;
    clearReply();
    var seq = ++state.openSeq;
    $("app").classList.add("has-conv");
    var chat = findChat(id);
    if (chat) {
      showConversationPanel(chat);
      renderMessages(state.messages);
    }
    renderChats();
    api("open", { id: id }).then(function (res) {
      if (seq !== state.openSeq) return;
      if (res && res.chat) {
        upsertChat(res.chat);
        showConversationPanel(findChat(id) || res.chat);
      }
      state.messages = res && Array.isArray(res.messages) ? res.messages.slice() : [];
      sortMessages();
      renderChats();
      renderMessages(state.messages);
      var composer = $("composer");
      composer.value = state.drafts[id] || "";
      composerInput();
      if (window.innerWidth > 760) composer.focus();
    }, function (err) {
      toast("Не вдалося відкрити чат: " + errText(err), "error");
    });
  }

  function closeChat() {
    if (state.activeId) state.drafts[state.activeId] = $("composer").value;
    state.activeId = null;
    clearReply();
    state.openSeq++;
    showWelcome();
    renderChats();
  }

  function sortMessages() {
    var keyed = state.messages.map(function (m) { return { m: m, t: parseDate(m.created_at).getTime() }; });
    keyed.sort(function (a, b) { return a.t - b.t; });
    state.messages = keyed.map(function (k) { return k.m; });
  }

  function statusMark(m) {
    if (!m.outgoing || m.deleted) return "";
    if (m.status === "failed" || m.decrypt_failed) return icon("info", "tiny");
    if (m.status === "read") return icon("check2", "read");
    if (m.status === "delivered") return icon("check2");
    return icon("check");
  }

  function renderAttachments(m) {
    var media = [], other = [];
    (m.attachments || []).forEach(function (a, i) {
      if (a && (a.kind === "photo" || a.kind === "video")) media.push({ a: a, i: i });
      else other.push({ a: a || {}, i: i });
    });
    var html = "";
    if (media.length) {
      html += "<div class=\"media-grid " + (media.length === 1 ? "one" : media.length === 2 ? "two" : "many") + "\">" +
        media.map(function (x) {
          return "<div class=\"media-cell\" data-mid=\"" + esc(m.id) + "\" data-index=\"" + x.i + "\" data-kind=\"" +
            esc(x.a.kind) + "\">" + icon("image") + "<span>Завантаження...</span></div>";
        }).join("") + "</div>";
    }
    other.forEach(function (x) {
      if (x.a.kind === "voice") {
        html += "<div class=\"voice-chip media-cell\" data-mid=\"" + esc(m.id) + "\" data-index=\"" + x.i +
          "\" data-kind=\"voice\">" + icon("mic") + "<span>Голосове...</span></div>";
      } else {
        html += "<div class=\"file-card\">" + icon("file") + "<div class=\"file-meta\"><b>" + esc(x.a.name || "Файл") +
          "</b><span>" + esc(formatSize(x.a.size)) + "</span></div></div>";
      }
    });
    return html;
  }

  function renderMessage(m, idx, grouped, label) {
    var cls = "msg-row" + (m.outgoing ? " out" : " in") + (grouped ? " grouped" : "");
    var body;
    if (m.deleted) {
      body = "<div class=\"bubble deleted\"><span class=\"text\">Повідомлення видалено</span>" +
        "<div class=\"meta\"><span>" + esc(timeHM(m.created_at)) + "</span></div></div>";
    } else {
      var inner = "";
      if (m.reply_text) inner += "<div class=\"quote\"><b>" + esc(m.reply_name) + "</b><br>" + esc(m.reply_text) + "</div>";
      if (Array.isArray(m.attachments) && m.attachments.length) inner += renderAttachments(m);
      if (m.text) inner += "<div class=\"text\">" + linkify(m.text) + "</div>";
      if (!inner) inner = "<div class=\"text\">Повідомлення</div>";
      body = "<div class=\"bubble" + (m.decrypt_failed ? " failed" : "") + "\">" + inner +
        "<div class=\"meta\"><span>" + esc(timeHM(m.created_at)) + "</span>" + statusMark(m) + "</div></div>";
    }
    return "<div class=\"" + cls + "\" data-idx=\"" + idx + "\">" +
      (label ? "<div class=\"sender\">" + esc(label) + "</div>" : "") + body + "</div>";
  }

  function renderMessages(list) {
    var area = $("messages");
    list = Array.isArray(list) ? list : [];
    var html = "<div class=\"e2e-banner\">" + icon("shield", "tiny") + " Повідомлення захищені наскрізним шифруванням</div>";
    if (!list.length) {
      html += "<div class=\"empty-conv\">Повідомлень ще немає. Напишіть перше — воно буде зашифроване на цьому пристрої.</div>";
      area.innerHTML = html;
      return;
    }
    var chat = findChat(state.activeId);
    var isGroup = chat && chat.type === "group";
    var prev = null, prevDay = null;
    list.forEach(function (m, i) {
      var day = dayKey(m.created_at);
      if (day !== prevDay) {
        html += "<div class=\"day-divider\">" + esc(dayLabel(m.created_at)) + "</div>";
        prevDay = day;
        prev = null;
      }
      var grouped = !!prev && prev.sender_id === m.sender_id && !!prev.outgoing === !!m.outgoing &&
        parseDate(m.created_at).getTime() - parseDate(prev.created_at).getTime() < 300000;
      var label = isGroup && !m.outgoing && !grouped ? (m.sender_name || "Учасник") : "";
      html += renderMessage(m, i, grouped, label);
      prev = m;
    });
    area.innerHTML = html;
    if (typeof later.hydrateMedia === "function") later.hydrateMedia(area);
    area.scrollTop = area.scrollHeight;
  }

  function appendMessage(msg) {
    if (!msg || typeof msg !== "object") return;
    for (var i = 0; i < state.messages.length; i++) if (state.messages[i].id === msg.id) return;
    state.messages.push(msg);
    sortMessages();
    if (state.activeId && msg.conversation_id === state.activeId) renderMessages(state.messages);
  }

  function composerInput() {
    var c = $("composer");
    c.style.height = "auto";
    c.style.height = Math.min(150, c.scrollHeight) + "px";
    $("sendBtn").disabled = (c.value.trim() === "" && state.staged.length === 0) || state.sending || !torReady();
  }

  /* ------------------------------------------------------------------
   * Lock screen
   * ------------------------------------------------------------------ */

  function lockInfo() {
    return state.lock || { enabled: true, pin_length: 4, idle_minutes: 5, retry_after: 0 };
  }

  function renderLockDots() {
    var n = Number(lockInfo().pin_length) || 4;
    var html = "";
    for (var i = 0; i < n; i++) html += "<span class=\"lock-dot" + (i < state.pinEntry.length ? " on" : "") + "\"></span>";
    $("lockDots").innerHTML = html;
  }

  function setLockError(text) {
    var el = $("lockError");
    el.textContent = text || "";
    el.classList.toggle("hidden", !text);
  }

  function setPadEnabled(on) {
    var keys = document.querySelectorAll("#lockPad button");
    for (var i = 0; i < keys.length; i++) keys[i].disabled = !on;
  }

  function stopLockCountdown() {
    if (state.lockTimer) clearInterval(state.lockTimer);
    state.lockTimer = null;
  }

  function startLockCountdown(seconds) {
    stopLockCountdown();
    var remaining = Math.max(0, Math.ceil(Number(seconds) || 0));
    if (remaining === 0) {
      setPadEnabled(true);
      setLockError("");
      return;
    }
    setPadEnabled(false);
    var tick = function () {
      if (remaining > 0) {
        setLockError("Забагато спроб. Спробуйте через " + remaining + " с");
        remaining--;
      } else {
        stopLockCountdown();
        setPadEnabled(true);
        setLockError("");
      }
    };
    tick();
    state.lockTimer = setInterval(tick, 1000);
  }

  function showLock(info, message) {
    state.locked = true;
    state.auth = false;
    state.pinEntry = "";
    state.lockBusy = false;
    if (info && typeof info === "object") state.lock = info;
    closeModal();
    hide("callOverlay");
    hide("app");
    hide("auth");
    hide("loader");
    show("lock");
    var li = lockInfo();
    var idle = Number(li.idle_minutes) || 0;
    $("lockSub").textContent = message ? message : idle > 0
      ? "Застосунок блокується автоматично після " + idle + " хв бездіяльності."
      : "Застосунок заблоковано. Введіть PIN, щоб продовжити.";
    renderLockDots();
    setLockError("");
    startLockCountdown(li.retry_after);
  }

  function hideLock() {
    hide("lock");
    state.locked = false;
    state.pinEntry = "";
    stopLockCountdown();
  }

  function lockPress(key) {
    if (!state.locked || state.lockBusy) return;
    if (key === "back") {
      state.pinEntry = state.pinEntry.slice(0, -1);
      setLockError("");
      renderLockDots();
      return;
    }
    if (!/^[0-9]$/.test(key)) return;
    var len = Number(lockInfo().pin_length) || 4;
    if (state.pinEntry.length >= len) return;
    state.pinEntry += key;
    renderLockDots();
    if (state.pinEntry.length === len) setTimeout(submitPIN, 90);
  }

  function submitPIN() {
    if (state.lockBusy || !state.pinEntry) return;
    state.lockBusy = true;
    setPadEnabled(false);
    var pin = state.pinEntry;
    api("unlock", { pin: pin }).then(function (st) {
      state.pinEntry = "";
      state.lockBusy = false;
      setPadEnabled(true);
      hideLock();
      var next = st ? Promise.resolve(st) : api("bootstrap");
      return next.then(function (snap) {
        applyState(snap);
        refreshConfig().then(null, function () {});
      });
    }, function (err) {
      state.pinEntry = "";
      state.lockBusy = false;
      setPadEnabled(true);
      renderLockDots();
      var text = errText(err);
      var m = /через (\d+)/.exec(text);
      var wait = m ? Number(m[1]) : 0;
      if (wait > 0) startLockCountdown(wait);
      else setLockError(text);
      var card = $("lockCard");
      card.classList.add("shake");
      setTimeout(function () { card.classList.remove("shake"); }, 400);
      if (!m) {
        api("lockStatus").then(function (info) {
          if (info && typeof info === "object") state.lock = info;
          renderLockDots();
          if (info && info.retry_after > 0) startLockCountdown(info.retry_after);
        }, function () {});
      }
    }).then(null, function (err) {
      toast(errText(err), "error");
    });
  }

  function lockNow() {
    api("lockNow").then(function () {
      return api("lockStatus").then(function (info) {
        if (info && info.enabled) showLock(info, "");
      }, function () {
        showLock(state.lock, "");
      });
    }, function (err) {
      toast(errText(err), "error");
    });
  }

  /* ------------------------------------------------------------------
   * Hooks filled by the later page parts (settings, dialogs, composer,
   * calls). Each is looked up when used, so the shell runs without them.
   * ------------------------------------------------------------------ */

  var later = {};
  function callLater(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    return function () {
      if (typeof later[name] === "function") later[name].apply(null, args);
    };
  }
  function handleCallEvent(ev) {
    if (typeof later.handleCallEvent === "function") later.handleCallEvent(ev);
  }

  /* ------------------------------------------------------------------
   * Binding
   * ------------------------------------------------------------------ */

  function on(id, ev, fn) {
    var el = $(id);
    if (el) el.addEventListener(ev, fn);
  }

  function bindStatic() {
    var tabs = document.querySelectorAll("#auth .tab");
    for (var i = 0; i < tabs.length; i++) {
      tabs[i].addEventListener("click", function (e) { setAuthTab(e.currentTarget.getAttribute("data-tab")); });
    }
    var toggles = document.querySelectorAll(".pw-toggle");
    for (var j = 0; j < toggles.length; j++) {
      toggles[j].addEventListener("click", function (e) {
        var b = e.currentTarget;
        var input = $(b.getAttribute("data-for"));
        var showing = input.type === "password";
        input.type = showing ? "text" : "password";
        b.innerHTML = icon(showing ? "eyeoff" : "eye");
      });
    }
    on("loginForm", "submit", function (e) { e.preventDefault(); submitAuth("login"); });
    on("registerForm", "submit", function (e) { e.preventDefault(); submitAuth("register"); });
    on("authTorToggle", "change", function (e) { switchTor(e.currentTarget.checked); });

    on("chatSearch", "input", onSearchInput);
    on("chatSearchClear", "click", function () {
      $("chatSearch").value = "";
      onSearchInput();
      $("chatSearch").focus();
    });
    on("chatList", "click", function (e) {
      var item = e.target.closest(".chat-item");
      if (item) openChat(item.getAttribute("data-id"));
    });
    ["newChatBtn", "welcomeNewChatBtn", "emptyNewChatBtn"].forEach(function (id) { on(id, "click", callLater("openNewChat")); });
    ["newGroupBtn", "welcomeNewGroupBtn"].forEach(function (id) { on(id, "click", callLater("openNewGroup")); });
    on("settingsBtn", "click", callLater("openSettings", "profile"));
    on("profileBtn", "click", callLater("openSettings", "profile"));
    on("lockNowBtn", "click", lockNow);

    on("backBtn", "click", closeChat);
    on("audioCallBtn", "click", callLater("startCall", false));
    on("videoCallBtn", "click", callLater("startCall", true));
    on("convInfoBtn", "click", callLater("openChatInfo"));
    on("refreshBtn", "click", callLater("syncNow"));
    on("composer", "input", composerInput);
    on("replyCancel", "click", clearReply);

    on("modalBackdrop", "click", function (e) {
      if (e.target === e.currentTarget || e.target.closest("[data-close]")) closeModal();
    });
    on("lightboxClose", "click", closeLightbox);
    on("lightbox", "click", function (e) { if (e.target === e.currentTarget) closeLightbox(); });

    on("lockPad", "click", function (e) {
      var k = e.target.closest("[data-key]");
      if (k && !k.disabled) lockPress(k.getAttribute("data-key"));
    });
    on("forgotPinBtn", "click", callLater("forgotPin"));

    document.addEventListener("keydown", onKey);
    document.addEventListener("click", function () { hide("ctxMenu"); });
  }

  function closeLightbox() {
    hide("lightbox");
    $("lightboxImg").removeAttribute("src");
  }

  function onKey(e) {
    if (state.locked) {
      if (/^[0-9]$/.test(e.key)) { e.preventDefault(); lockPress(e.key); return; }
      if (e.key === "Backspace") { e.preventDefault(); lockPress("back"); return; }
      if (e.key === "Enter") { e.preventDefault(); if (state.pinEntry) submitPIN(); return; }
    }
    if (e.key === "Escape") {
      if (!$("lightbox").classList.contains("hidden")) closeLightbox();
      else if (modalOpen()) closeModal();
      return;
    }
    if ((e.ctrlKey || e.metaKey) && (e.key === "k" || e.key === "K")) {
      if (!$("app").classList.contains("hidden")) {
        e.preventDefault();
        $("chatSearch").focus();
      }
    }
  }

  /* ------------------------------------------------------------------
   * Demo mode: an in-page stand-in for the service
   * ------------------------------------------------------------------ */

  var demo = null;
  var DEMO_PIN = "2580";

  function demoConfig() {
    return {
      name: "Velmo API (демо)",
      registration_enabled: true,
      login_enabled: true,
      invite_code_required: false,
      password_min_length: 10,
      username_pattern: "^[a-z0-9_]{3,32}$",
      max_devices_per_user: 5,
      uploads: { enabled: true, max_file_size_mb: 100, max_request_size_mb: 100, max_photos_per_message: 4 },
      message_retention_days: 30,
      rtc_enabled: true
    };
  }

  function clone(v) { return v === undefined ? null : JSON.parse(JSON.stringify(v)); }
  function minutesAgo(start, m) { return new Date(start - m * 60000).toISOString(); }

  function buildDemo() {
    var start = Date.now();
    var me = { id: "u-me", username: "olena_k", display_name: "Олена Коваль" };
    var users = [
      { id: "u-taras", username: "taras_m", display_name: "Тарас Мельник" },
      { id: "u-iryna", username: "iryna_sh", display_name: "Ірина Шевчук" },
      { id: "u-andriy", username: "andriy_b", display_name: "Андрій Бойко" },
      { id: "u-oksana", username: "oksana_p", display_name: "Оксана Петренко" },
      { id: "u-dmytro", username: "dmytro_k", display_name: "Дмитро Кравець" },
      { id: "u-sofia", username: "sofia_l", display_name: "Софія Лисенко" },
      { id: "u-maksym", username: "maksym_h", display_name: "Максим Гончаренко" }
    ];
    function user(name) { return users.filter(function (u) { return u.username === name; })[0]; }
    function member(u) { return { id: u.id, username: u.username, display_name: u.display_name, role: "member" }; }
    var seq = 0;
    function msg(convId, who, minutes, text, extra) {
      seq++;
      var out = who === me;
      return Object.assign({
        id: "m-demo-" + seq,
        conversation_id: convId,
        sender_id: who.id,
        sender_name: out ? "" : who.display_name,
        outgoing: out,
        kind: "text",
        text: text,
        attachments: [],
        created_at: minutesAgo(start, minutes),
        status: out ? "read" : "",
        cid: "cid-demo-" + seq
      }, extra || {});
    }
    var taras = user("taras_m"), sofia = user("sofia_l");
    var fam = [user("iryna_sh"), user("oksana_p"), user("dmytro_k")];
    var chats = [
      {
        conv: { id: "c-demo-taras", type: "direct", title: null, created_at: minutesAgo(start, 60 * 24 * 9), members: [member(me), member(taras)] },
        unread: 0, minutes: 4,
        messages: [
          msg("c-demo-taras", taras, 64, "Привіт! Ти вже бачила новий макет презентації?"),
          msg("c-demo-taras", me, 61, "Ще ні, скинь, будь ласка"),
          msg("c-demo-taras", taras, 45, "Ось посилання на чернетку: https://example.org/velmo-demo"),
          msg("c-demo-taras", me, 42, "Зробила скриншот першого слайда", {
            kind: "media", status: "sent",
            attachments: [{ kind: "photo", name: "presentation.png", size: 184320, mime: "image/svg+xml" }]
          }),
          msg("c-demo-taras", taras, 4, "Виглядає чудово! Завтра покажемо команді.")
        ]
      },
      {
        conv: { id: "c-demo-family", type: "group", title: "Родина", created_at: minutesAgo(start, 60 * 24 * 40), members: [member(me)].concat(fam.map(member)) },
        unread: 2, minutes: 38,
        messages: [
          msg("c-demo-family", fam[0], 310, "Хто в неділю на обід до бабусі?"),
          msg("c-demo-family", me, 290, "Я буду, принесу пиріг."),
          msg("c-demo-family", fam[1], 210, "Ми теж приїдемо, десь о другій."),
          msg("c-demo-family", fam[2], 38, "Я куплю квіти, не забудьте листівку!")
        ]
      },
      {
        conv: { id: "c-demo-sofia", type: "direct", title: null, created_at: minutesAgo(start, 60 * 24 * 3), members: [member(me), member(sofia)] },
        unread: 0, minutes: 140,
        messages: [
          msg("c-demo-sofia", sofia, 180, "Дякую за рекомендацію книжки!"),
          msg("c-demo-sofia", me, 170, "Нема за що. Як тобі перші розділи?"),
          msg("c-demo-sofia", sofia, 150, "Дуже затягує. Обговоримо в суботу?"),
          msg("c-demo-sofia", me, 140, "Так, домовились!", { status: "delivered" })
        ]
      }
    ];
    var lockOn = /(?:^|[?&])lock=1(?:&|$)/.test(window.location.search || "");
    demo = {
      me: me,
      users: users,
      signedIn: true,
      discoverable: true,
      chats: {},
      order: [],
      theme: "system",
      torOn: false,
      torSince: null,
      lock: lockOn ? { enabled: true, pin_length: 4, idle_minutes: 5, failed_attempts: 0, retry_after: 0 } : null,
      pin: lockOn ? DEMO_PIN : null,
      locked: lockOn
    };
    chats.forEach(function (c) {
      var last = c.messages[c.messages.length - 1];
      demo.chats[c.conv.id] = {
        conversation: c.conv,
        messages: c.messages,
        unread: c.unread,
        updated_at: minutesAgo(start, c.minutes),
        last_message: last
      };
      demo.order.push(c.conv.id);
    });
  }

  function demoUser(id) {
    if (demo.me.id === id) return demo.me;
    return demo.users.filter(function (u) { return u.id === id; })[0];
  }

  function demoChatView(id) {
    var c = demo.chats[id];
    if (!c) return null;
    var conv = c.conversation;
    var members = conv.members.map(function (m) {
      var u = demoUser(m.id) || m;
      return { id: m.id, username: u.username, display_name: u.display_name, role: m.role };
    });
    var view = {
      id: conv.id,
      type: conv.type,
      title: conv.title || "",
      subtitle: c.last_message ? previewOf(c.last_message) : "",
      avatar_seed: conv.id,
      members: members,
      member_count: members.length,
      unread: c.unread,
      updated_at: c.updated_at,
      created_at: conv.created_at,
      conversation: Object.assign({}, conv, { members: members })
    };
    if (conv.type === "direct") {
      var peer = members.filter(function (m) { return m.id !== demo.me.id; })[0];
      if (peer) {
        view.title = displayName(peer);
        view.peer_username = peer.username;
        view.avatar_seed = peer.username;
      }
      if (!view.title) view.title = "Особистий чат";
    } else if (conv.seed) {
      view.avatar_seed = conv.seed;
    }
    if (!view.title) view.title = "Група";
    if (c.last_message) view.last_message = c.last_message;
    return clone(view);
  }

  function demoChats() {
    var views = demo.order.map(demoChatView).filter(Boolean);
    views.sort(function (a, b) { return parseDate(b.updated_at) - parseDate(a.updated_at); });
    return views;
  }

  function demoTor() {
    if (!demo.torOn) return { enabled: false, state: "off", progress: 0 };
    var secs = (Date.now() - demo.torSince) / 1000;
    var progress = Math.min(100, Math.floor(34 * secs));
    return {
      enabled: true,
      state: progress >= 100 ? "ready" : "bootstrapping",
      progress: progress,
      tag: progress >= 100 ? "done" : progress >= 60 ? "loading_descriptors" : progress >= 30 ? "loading_status" : "handshake",
      error: "",
      version: "0.4.9.14"
    };
  }

  function demoState() {
    var st = {
      version: VERSION,
      auth: demo.signedIn,
      device_id: "dev-demo-7c1f2a",
      device_name: "Velmo " + VERSION + " · Linux x64",
      config: demoConfig(),
      chats: demo.signedIn ? demoChats() : [],
      settings: {
        api_base: "https://api.velmo.example",
        platform: PLATFORM,
        app_key_hint: "vk_…3f9a",
        tor: demo.torOn,
        theme: demo.theme
      },
      data_dir: "/home/olena/.config/Velmo",
      locked: !!(demo.lock && demo.lock.enabled && demo.locked),
      tor: demoTor()
    };
    if (demo.signedIn) {
      st.user = clone(demo.me);
      st.discoverable = demo.discoverable;
    }
    if (demo.lock) st.lock = clone(demo.lock);
    return st;
  }

  function demoAttachment(name) {
    var clean = String(name || "").replace(/[<>&"]/g, "");
    var svg = "<svg xmlns='http://www.w3.org/2000/svg' width='900' height='600' viewBox='0 0 900 600'>" +
      "<defs><linearGradient id='g' x1='0' y1='0' x2='1' y2='1'>" +
      "<stop offset='0' stop-color='#3c0078'/><stop offset='.55' stop-color='#7F00FF'/><stop offset='1' stop-color='#c9a3ff'/>" +
      "</linearGradient></defs><rect width='900' height='600' fill='url(#g)'/>" +
      "<circle cx='760' cy='110' r='170' fill='#ffffff' fill-opacity='.08'/>" +
      "<circle cx='120' cy='520' r='210' fill='#ffffff' fill-opacity='.07'/>" +
      "<g fill='#ffffff' text-anchor='middle' font-family='sans-serif'>" +
      "<text x='450' y='230' font-size='34' fill-opacity='.85'>Velmo</text>" +
      "<text x='450' y='320' font-size='64' font-weight='700'>" + clean + "</text>" +
      "<text x='450' y='390' font-size='26' fill-opacity='.85'>Демонстраційне зображення · E2EE</text></g></svg>";
    var b64 = btoa(unescape(encodeURIComponent(svg)));
    return "data:image/svg+xml;base64," + b64;
  }

  function demoStoreMessage(id, m) {
    var c = demo.chats[id];
    c.messages.push(m);
    c.last_message = m;
    c.updated_at = m.created_at;
  }

  var DEMO_OK = ["active", "activity", "deleteDevice", "changePassword", "resetSessions", "block", "unblock",
    "deleteMessage", "leaveConversation", "callEnd", "callInvite"];

  function demoReplyText(chat, text) {
    if (chat.conversation.type === "group") return "Добре, я передам усім.";
    var t = String(text || "").toLowerCase();
    if (t.indexOf("привіт") >= 0 || t.indexOf("вітаю") >= 0) return "Привіт! Радий тебе чути.";
    if (t.indexOf("дякую") >= 0) return "Нема за що!";
    if (t.indexOf("?") >= 0) return "Гарне питання, давай обговоримо деталі.";
    return "Зрозумів. Тримай мене в курсі.";
  }

  function demoScheduleReply(id, text) {
    setTimeout(function () {
      var c = demo.chats[id];
      if (!c) return;
      var from = c.conversation.members.filter(function (m) { return m.id !== demo.me.id; })[0] || demo.me;
      var u = demoUser(from.id) || from;
      var now = Date.now();
      var reply = {
        id: "m-" + now,
        conversation_id: id,
        sender_id: u.id,
        sender_name: u.display_name || "",
        outgoing: false,
        kind: "text",
        text: demoReplyText(c, text),
        attachments: [],
        created_at: new Date(now).toISOString(),
        status: "",
        cid: "c-" + now
      };
      demoStoreMessage(id, reply);
      if (state.activeId === id) {
        appendMessage(clone(reply));
      } else {
        c.unread += 1;
        toast(reply.sender_name + ": " + previewOf(reply));
      }
      upsertChat(demoChatView(id));
      renderChats();
    }, 1600);
  }

  function demoOutgoing(id, kind, text, attachments, reply) {
    var now = Date.now();
    var m = {
      id: "m-" + now,
      conversation_id: id,
      sender_id: demo.me.id,
      sender_name: "",
      outgoing: true,
      kind: kind,
      text: text,
      attachments: attachments,
      created_at: new Date(now).toISOString(),
      status: "sent",
      cid: "c-" + now
    };
    if (reply && reply.text) {
      m.reply_name = reply.name || "";
      m.reply_text = reply.text;
    }
    demoStoreMessage(id, m);
    demo.chats[id].unread = 0;
    return m;
  }

  var demoActions = {
    bootstrap: function () { return demoState(); },
    sync: function () { return demoState(); },
    config: function () { return demoConfig(); },
    torStatus: function () { return demoTor(); },
    setTor: function (p) {
      if (p.enabled) {
        demo.torOn = true;
        if (demo.torSince === null) demo.torSince = Date.now();
      } else {
        demo.torOn = false;
        demo.torSince = null;
      }
      return demoTor();
    },
    restartTor: function () {
      demo.torSince = Date.now();
      return demoTor();
    },
    waitTor: function () {
      var t = demoTor();
      if (t.enabled && t.state !== "ready") throw new Error("Tor ще підключається (" + t.progress + "%). Зачекайте, будь ласка.");
      return t;
    },
    setTheme: function (p) {
      demo.theme = normalizeTheme(p.theme);
      return { theme: demo.theme };
    },
    login: function () {
      demo.signedIn = true;
      return demoState();
    },
    register: function (p) {
      demo.signedIn = true;
      if (p.username) demo.me.username = String(p.username);
      demo.me.display_name = p.display_name ? String(p.display_name) : "Новий користувач";
      return demoState();
    },
    logout: function () { demo.signedIn = false; return demoState(); },
    deleteAccount: function () { demo.signedIn = false; return demoState(); },
    updateProfile: function (p) {
      if (p.display_name) demo.me.display_name = String(p.display_name);
      if (typeof p.discoverable === "boolean") demo.discoverable = p.discoverable;
      return demoState();
    },
    open: function (p) {
      var c = demo.chats[p.id];
      if (!c) throw new Error("Чат не знайдено");
      c.unread = 0;
      return { chat: demoChatView(p.id), messages: clone(c.messages) };
    },
    sendText: function (p) {
      var id = p.conversation_id;
      if (!demo.chats[id]) throw new Error("Чат не знайдено");
      var m = demoOutgoing(id, "text", String(p.text || ""), [], p.reply);
      demoScheduleReply(id, p.text);
      return { message: clone(m), chat: demoChatView(id) };
    },
    sendMedia: function (p) {
      var id = p.conversation_id;
      if (!demo.chats[id]) throw new Error("Чат не знайдено");
      var files = Array.isArray(p.files) ? p.files : [];
      var atts = files.map(function (f) {
        var mime = String((f && f.mime) || "");
        return {
          kind: mime.indexOf("image/") === 0 ? "photo" : mime === "video/mp4" ? "video" : "file",
          mime: mime,
          name: String((f && f.name) || ""),
          size: 120000
        };
      });
      var m = demoOutgoing(id, "media", String(p.caption || ""), atts, p.reply);
      return { message: clone(m), chat: demoChatView(id) };
    },
    attachment: function () {
      return { url: demoAttachment("Velmo"), name: "presentation.png", mime: "image/svg+xml", size: 184320 };
    },
    search: function (p) {
      var q = String(p.query || "").toLowerCase();
      return clone(demo.users.filter(function (u) {
        return u.username.toLowerCase().indexOf(q) >= 0 || u.display_name.toLowerCase().indexOf(q) >= 0;
      }));
    },
    createDirect: function (p) {
      var name = String(p.username || "").toLowerCase();
      var u = demo.users.filter(function (x) { return x.username === name; })[0];
      if (!u) throw new Error("Користувача не знайдено");
      for (var i = 0; i < demo.order.length; i++) {
        var c = demo.chats[demo.order[i]];
        if (c.conversation.type === "direct" && c.conversation.members.some(function (m) { return m.id === u.id; })) {
          return { chat: demoChatView(c.conversation.id), messages: clone(c.messages) };
        }
      }
      var now = new Date().toISOString();
      var id = "c-" + Date.now();
      demo.chats[id] = {
        conversation: {
          id: id, type: "direct", title: null, created_at: now,
          members: [demo.me, u].map(function (x) { return { id: x.id, username: x.username, display_name: x.display_name, role: "member" }; })
        },
        messages: [], unread: 0, updated_at: now, last_message: null
      };
      demo.order.push(id);
      return { chat: demoChatView(id), messages: null };
    },
    createGroup: function (p) {
      var title = String(p.title || "");
      var names = Array.isArray(p.usernames) ? p.usernames.map(function (n) { return String(n).toLowerCase(); }) : [];
      var members = [demo.me].concat(demo.users.filter(function (u) { return names.indexOf(u.username) >= 0; }));
      var now = new Date().toISOString();
      var id = "c-" + Date.now();
      demo.chats[id] = {
        conversation: {
          id: id, type: "group", title: title, seed: title, created_at: now,
          members: members.map(function (x) { return { id: x.id, username: x.username, display_name: x.display_name, role: "member" }; })
        },
        messages: [], unread: 0, updated_at: now, last_message: null
      };
      demo.order.push(id);
      return { chat: demoChatView(id), messages: null };
    },
    devices: function () {
      var now = Date.now();
      return [
        { id: "dev-demo-7c1f2a", name: "Velmo " + VERSION + " · Linux x64", platform: PLATFORM, last_seen_at: new Date(now).toISOString(), created_at: new Date(now - 3 * 86400000).toISOString(), current: true },
        { id: "dev-demo-phone", name: "Телефон Олени", platform: "android", last_seen_at: new Date(now - 7200000).toISOString(), created_at: new Date(now - 21 * 86400000).toISOString(), current: false }
      ];
    },
    security: function () {
      return {
        protocol: "Signal Protocol v3 (X3DH + Double Ratchet)",
        fingerprint: "05a3 9f1c 7e22 b0d4 61c8 3a7f e915 2b6d 48c0 d7e3 1f9a 6c52",
        registration_id: 4821,
        signed_prekey_id: 1,
        prekey_count: 87
      };
    },
    about: function () {
      return {
        name: "Velmo",
        version: VERSION,
        api: "https://api.velmo.example",
        platform: PLATFORM,
        platform_note: "Linux-клієнт надсилає X-Client-Platform: linux.",
        data_dir: "/home/olena/.config/Velmo",
        encryption: "Signal protocol (X3DH + Double Ratchet), E2EE",
        headers: ["X-Client-Platform", "X-App-Key", "Authorization"]
      };
    },
    lockStatus: function () { return demo.lock ? clone(demo.lock) : { enabled: false }; },
    unlock: function (p) {
      if (!demo.lock) {
        demo.locked = false;
        return demoState();
      }
      if (String(p.pin || "") !== demo.pin) {
        demo.lock.failed_attempts = (demo.lock.failed_attempts || 0) + 1;
        throw new Error("невірний PIN");
      }
      demo.locked = false;
      demo.lock.failed_attempts = 0;
      return demoState();
    },
    lockNow: function () {
      if (demo.lock && demo.lock.enabled) demo.locked = true;
      return { ok: true, locked: demo.locked };
    },
    setAppLock: function (p) {
      var pin = String(p.pin || "");
      if (!/^[0-9]{4,6}$/.test(pin)) throw new Error("PIN: 4-6 цифр");
      demo.pin = pin;
      var idle = p.idle_minutes === undefined || p.idle_minutes === null ? 5 : Number(p.idle_minutes);
      demo.lock = { enabled: true, pin_length: pin.length, idle_minutes: idle, failed_attempts: 0, retry_after: 0 };
      demo.locked = false;
      return demoState();
    },
    changeAppLock: function (p) {
      if (!demo.pin || String(p.current_pin || "") !== demo.pin) throw new Error("поточний PIN неправильний");
      var pin = String(p.pin || "");
      if (!/^[0-9]{4,6}$/.test(pin)) throw new Error("PIN: 4-6 цифр");
      demo.pin = pin;
      if (demo.lock) demo.lock.pin_length = pin.length;
      return demoState();
    },
    setLockIdle: function (p) {
      if (demo.lock) demo.lock.idle_minutes = Number(p.idle_minutes) || 0;
      return demoState();
    },
    disableAppLock: function (p) {
      if (demo.lock) {
        if (String(p.pin || "") !== demo.pin) throw new Error("невірний PIN");
        demo.lock = null;
        demo.pin = null;
      }
      return demoState();
    },
    resetAppLock: function () {
      demo.lock = null;
      demo.pin = null;
      demo.locked = false;
      demo.signedIn = false;
      return demoState();
    },
    blocks: function () { return []; },
    callStart: function (p) { return demoCall(p); },
    callJoin: function (p) { return demoCall(p); },
    callStatus: function () { return { active: false, count: 0, participants: [] }; }
  };
  DEMO_OK.forEach(function (a) { demoActions[a] = function () { return { ok: true }; }; });

  function demoCall(p) {
    return {
      url: "wss://livekit.velmo.example",
      room: "chat_demo",
      token: "demo-token",
      expires_at: new Date(Date.now() + 3600000).toISOString(),
      ice_servers: [],
      video: !!p.video,
      conversation_id: String(p.conversation_id || "")
    };
  }

  function demoApi(action, payload) {
    return new Promise(function (resolve, reject) {
      setTimeout(function () {
        try {
          if (!demo) buildDemo();
          var fn = Object.prototype.hasOwnProperty.call(demoActions, action) ? demoActions[action] : null;
          if (!fn) throw new Error("Невідома дія: " + action);
          resolve(fn(payload && typeof payload === "object" ? payload : {}));
        } catch (e) {
          reject(e);
        }
      }, 260);
    });
  }

  /* ------------------------------------------------------------------
   * Start-up
   * ------------------------------------------------------------------ */

  function init() {
    applyTheme(themeFromSettings(), false);
    watchSystemTheme();
    bindStatic();
    bindActivity();
    window.__velmoEvent = handleEvent;
    if (DEMO) buildDemo();
    api("bootstrap").then(function (st) {
      if (!st || typeof st !== "object") {
        // Without a snapshot there is nothing to show but the sign-in screen.
        showAuth();
        startTorPolling();
        refreshConfig().then(null, function () {});
        return;
      }
      applyState(st);
      startTorPolling();
      if (!st.locked) refreshConfig().then(null, function () {});
    }, function (err) {
      if (window.console) console.error("bootstrap:", err);
      showAuth();
      toast("Не вдалося запустити застосунок: " + errText(err), "error");
    });
  }

  // The later page parts and the page tests reach the shell through this.
  window.velmoPage = {
    state: state,
    later: later,
    mediaCache: mediaCache,
    api: api,
    settleRPC: settleRPC,
    rpcPendingCount: function () { return rpcPending.size; },
    handleEvent: handleEvent,
    applyState: applyState,
    showAuth: showAuth,
    showApp: showApp,
    showLock: showLock,
    hideLock: hideLock,
    lockNow: lockNow,
    normalizeTheme: normalizeTheme,
    applyTheme: applyTheme,
    setTheme: setTheme,
    themeFromSettings: themeFromSettings,
    toast: toast,
    errText: errText,
    notifyDesktop: notifyDesktop,
    openModal: openModal,
    closeModal: closeModal,
    askConfirm: askConfirm,
    setBusy: setBusy,
    esc: esc,
    icon: icon,
    parseDate: parseDate,
    timeHM: timeHM,
    dayKey: dayKey,
    dayLabel: dayLabel,
    listTime: listTime,
    fullTime: fullTime,
    formatSize: formatSize,
    linkify: linkify,
    displayName: displayName,
    chatTitle: chatTitle,
    membersOf: membersOf,
    previewOf: previewOf,
    initials: initials,
    colorFor: colorFor,
    avatarHTML: avatarHTML,
    torLabel: torLabel,
    torReady: torReady,
    renderTor: renderTor,
    syncTor: syncTor,
    switchTor: switchTor,
    startTorPolling: startTorPolling,
    setAuthTab: setAuthTab,
    submitAuth: submitAuth,
    refreshConfig: refreshConfig,
    renderMe: renderMe,
    renderChats: renderChats,
    upsertChat: upsertChat,
    findChat: findChat,
    openChat: openChat,
    closeChat: closeChat,
    renderChatHeader: renderChatHeader,
    renderMessages: renderMessages,
    appendMessage: appendMessage,
    composerInput: composerInput,
    demoConfig: demoConfig,
    demoAttachment: demoAttachment,
    isDemo: DEMO
  };

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
  else init();
})();
