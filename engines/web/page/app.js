// The cards, live: one WebSocket to the server that served this page, which sends each card's
// state on every change; a state is drawn at once, or a few milliseconds later when one was just
// drawn, so that a burst of changes costs a drawing now and then and shows the latest.
"use strict";

const LINES = 24;
const PORTS = 3;
const hex = (n) => n.toString(16).toUpperCase().padStart(6, "0");

const page = {
  socket: null,
  hello: null,
  states: new Map(),     // card -> latest state
  pending: new Map(),    // card -> state not drawn yet
  lastDrawn: null,       // when a state was last drawn (performance.now())
  drawTimer: null,
  token: "",             // kept while the page is open, never stored
  mayWrite: false,
  retryMs: 250,
  nextId: 1,
};

// The token may come in the address's fragment (#token=...), which no request carries; it is
// taken from there and the address shown without it.
function tokenFromAddress() {
  const match = /(?:^#|&)token=([^&]+)/.exec(location.hash);
  if (!match) return;
  page.token = decodeURIComponent(match[1]);
  history.replaceState(null, "", location.pathname + location.search);
  if (page.hello && !page.hello.readOnly && page.hello.token) send({ op: "auth", token: page.token });
}
tokenFromAddress();
window.addEventListener("hashchange", tokenFromAddress);

const $ = (id) => document.getElementById(id);

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key.startsWith("aria-") || key.startsWith("data-")) node.setAttribute(key, value);
    else node[key] = value;
  }
  for (const child of children) node.append(child);
  return node;
}

function send(object) {
  if (page.socket && page.socket.readyState === WebSocket.OPEN) {
    page.socket.send(JSON.stringify(object));
    return true;
  }
  return false;
}

function writable() {
  return page.hello && !page.hello.readOnly && page.mayWrite;
}

function buildCard(card) {
  const section = el("section", { class: "card", id: `card-${card}`, "aria-labelledby": `card-${card}-title` });
  const status = el("span", { class: "status", text: "…" });
  section.append(el("h2", { id: `card-${card}-title` }, [`Card ${card}`, status]));
  const ports = el("div", { class: "ports" });
  for (let port = PORTS - 1; port >= 0; port--) {
    const dir = el("button", { type: "button", class: "dir", text: "in", disabled: true,
      "aria-label": `port ${port} direction`, "aria-pressed": "false" });
    dir.addEventListener("click", () => {
      const state = page.states.get(card);
      if (state) write({ op: "port", card, port, output: !(state.outputs & (1 << port)) });
    });
    const leds = el("div", { class: "leds" });
    for (let line = port * 8 + 7; line >= port * 8; line--) {
      const led = el("button", { type: "button", class: "led", text: String(line),
        "aria-label": `line ${line}`, "data-line": String(line), disabled: true });
      led.addEventListener("click", () => {
        const state = page.states.get(card);
        if (state) write({ op: "line", card, line, level: (state.latch >> line) & 1 ? 0 : 1 });
      });
      leds.append(led);
    }
    ports.append(el("div", { class: "port", "data-port": String(port) }, [
      el("div", { class: "porthead" }, [el("span", { text: `Port ${port} · ${port * 8 + 7}–${port * 8}` }), dir]),
      leds]));
  }
  section.append(ports);
  const lines = el("output", { class: "lines", text: "------" });
  const latch = el("output", { class: "latch", text: "------" });
  const input = el("input", { type: "text", maxLength: 6, pattern: "[0-9A-Fa-f]{1,6}",
    "aria-label": `card ${card} output word in hex`, spellcheck: false, autocomplete: "off" });
  const set = el("button", { type: "submit", text: "Set" });
  const form = el("form", { class: "hex" }, [input, set]);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (!/^[0-9A-Fa-f]{1,6}$/.test(input.value)) {
      showMessage("Give the word as 1 to 6 hex digits, such as 00FF00.");
      return;
    }
    write({ op: "word", card, word: parseInt(input.value, 16) });
  });
  section.append(el("div", { class: "words" }, [
    el("span", {}, ["Lines ", lines]), el("span", {}, ["Latch ", latch]), form]));
  section.parts = { status, lines, latch, input, set, form,
    dirs: [...ports.querySelectorAll(".dir")].reverse(), leds: new Map() };
  for (const led of ports.querySelectorAll(".led")) section.parts.leds.set(Number(led.dataset.line), led);
  return section;
}

function draw(state) {
  const section = $(`card-${state.card}`);
  if (!section) return;
  const p = section.parts;
  const can = writable() && state.available;
  section.classList.toggle("pulled", !state.available);
  p.status.classList.toggle("pulled", !state.available);
  p.status.textContent = state.available ? "plugged in"
    : state.holder ? `pulled · now held by ${state.holder}` : "pulled";
  p.lines.value = state.available ? hex(state.lines) : "------";
  p.latch.value = hex(state.latch);
  for (let port = 0; port < PORTS; port++) {
    const out = !!(state.outputs & (1 << port));
    p.dirs[port].textContent = out ? "out" : "in";
    p.dirs[port].setAttribute("aria-pressed", String(out));
    p.dirs[port].disabled = !can;
  }
  for (let line = 0; line < LINES; line++) {
    const led = p.leds.get(line);
    const out = !!(state.outputs & (1 << Math.floor(line / 8)));
    const high = !!(state.lines & (1 << line));
    led.classList.toggle("on", state.available && high);
    led.classList.toggle("out", out);
    led.classList.toggle("writable", can && out);
    led.disabled = !(can && out);
    led.setAttribute("aria-label", `line ${line}, ${out ? "output" : "input"}, ${high ? "high" : "low"}`);
    if (out) led.setAttribute("aria-pressed", String(high));
    else led.removeAttribute("aria-pressed");
  }
  p.input.disabled = p.set.disabled = !can;
  p.form.hidden = !(page.hello && !page.hello.readOnly);
  if (window.karvexRecord) window.karvexRecord.push([performance.timeOrigin + performance.now(), state.card, state.lines]);
}

function drawPending() {
  for (const state of page.pending.values()) draw(state);
  page.pending.clear();
  page.lastDrawn = performance.now();
}

// A state is drawn at once unless one was drawn less than a few milliseconds ago; then the
// latest of those that come meanwhile is drawn when that time is up. A timer rather than the
// next animation frame, which a hidden page never gets.
const DRAW_GAP_MS = 8;

function takeState(state) {
  page.states.set(state.card, state);
  page.pending.set(state.card, state);
  if (page.drawTimer) return;
  const wait = (page.lastDrawn ?? -Infinity) + DRAW_GAP_MS - performance.now();
  if (wait <= 0) {
    drawPending();
  } else {
    page.drawTimer = setTimeout(() => {
      page.drawTimer = null;
      drawPending();
    }, wait);
  }
}

function redrawAll() {
  for (const state of page.states.values()) page.pending.set(state.card, state);
  drawPending();
}

function showMessage(text) {
  $("message").textContent = text;
}

function setMode() {
  const h = page.hello;
  let mode = "";
  if (h.readOnly) mode = "read-only";
  else if (page.mayWrite) mode = "writes allowed";
  else if (h.token) mode = "read only until unlocked";
  $("mode").textContent = mode;
  $("unlock").hidden = !(h.token && !h.readOnly && !page.mayWrite);
}

function takeHello(hello) {
  page.hello = hello;
  const main = $("cards");
  const wanted = hello.cards.map((c) => `card-${c}`).join(",");
  if (main.dataset.cards !== wanted) {
    main.replaceChildren(...hello.cards.map(buildCard));
    main.dataset.cards = wanted;
  }
  $("others").replaceChildren(...hello.others.map((o) =>
    el("p", { text: `Card ${o.card}: held by ${o.holder}, not served here` })));
  if (!hello.readOnly && !hello.token) page.mayWrite = true;
  else if (page.token && !page.mayWrite) send({ op: "auth", token: page.token });
  setMode();
}

function write(request) {
  if (!writable()) return;
  request.id = page.nextId++;
  if (!send(request)) showMessage("Not connected: the write was not sent.");
}

function onMessage(event) {
  let message;
  try { message = JSON.parse(event.data); } catch { return; }
  switch (message.type) {
  case "hello": takeHello(message); break;
  case "card": takeState(message); break;
  case "auth":
    page.mayWrite = !!message.ok;
    if (message.ok) {
      $("tokenForm").hidden = true;
      $("tokenMessage").textContent = "";
      showMessage("");
    } else {
      page.token = "";
      $("tokenMessage").textContent = message.text || "refused";
      $("tokenForm").hidden = false;
    }
    setMode();
    redrawAll();
    break;
  case "result":
    showMessage(message.ok ? "" : `Card ${message.card}: ${message.text}`);
    break;
  }
}

function connect() {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const socket = new WebSocket(`${scheme}//${location.host}/live`);
  page.socket = socket;
  socket.onopen = () => {
    page.retryMs = 250;
    document.body.classList.remove("lost");
    $("link").className = "link live";
    $("link").textContent = "live";
  };
  socket.onmessage = onMessage;
  socket.onclose = () => {
    if (page.socket !== socket) return;
    page.socket = null;
    page.mayWrite = false;
    document.body.classList.add("lost");
    $("link").className = "link lost";
    $("link").textContent = "connection lost · reconnecting…";
    if (page.hello) { setMode(); redrawAll(); }
    setTimeout(connect, page.retryMs);
    page.retryMs = Math.min(page.retryMs * 2, 2000);
  };
}

$("unlock").addEventListener("click", () => {
  $("tokenForm").hidden = false;
  $("token").focus();
});
$("tokenCancel").addEventListener("click", () => { $("tokenForm").hidden = true; });
$("tokenForm").addEventListener("submit", (event) => {
  event.preventDefault();
  page.token = $("token").value.trim();
  $("token").value = "";
  if (!send({ op: "auth", token: page.token })) $("tokenMessage").textContent = "Not connected.";
});

connect();
