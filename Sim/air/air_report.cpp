/*
 * Gathers a run's air log records and console lines in memory and turns them into one HTML page at
 * the end. open() takes the file before the run, the add calls append strings that are already
 * JSON, and write() lets page() join the fixed head, the data block and the script, then sends the
 * text and closes the file. The descriptor ties the calls together: it is valid from a successful
 * open() until write() ends, and write() returns false outside that span. Drawing is left to the
 * browser, where the script parses the data block.
 */
#include "air_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "air_log.h"
#include "reception.h"

namespace sim {

namespace {

// The page. The data block is JSON inside a script element of type
// application/json: the browser does not run it, and "</" never appears in
// it (escaped below), so it cannot close the element early.
constexpr const char* kHead = R"HTML(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>@TITLE@</title>
<style>
body{font:13px/1.4 sans-serif;margin:12px;color:#222;background:#fff}
h1{font-size:17px;margin:0 0 6px}
#bar{margin:6px 0}
#bar button{font:inherit;margin-right:4px}
#view{margin-left:8px;color:#555}
#chart{width:100%;border:1px solid #ccc;cursor:grab;user-select:none;display:block}
#chart.drag{cursor:grabbing}
.axis text,.row text{font-size:11px;fill:#333}
.axis line{stroke:#ddd}
.row .sep{stroke:#eee}
.console text{font-size:10px;fill:#555}
.legend{display:flex;flex-wrap:wrap;gap:4px 14px;margin:8px 0}
.legend span.k{display:inline-block;width:12px;height:10px;margin-right:4px;vertical-align:middle;border:1px solid #0003}
table{border-collapse:collapse;margin-top:6px}
td,th{border:1px solid #ccc;padding:2px 6px;text-align:right}
th{background:#f4f4f4}
td:first-child,th:first-child{text-align:left}
#info{min-height:1.4em;color:#333;margin-top:4px;font-family:monospace;white-space:pre-wrap}
</style></head>
<body>
<h1>@TITLE@</h1>
<div id="bar"><button id="zin" title="zoom in (+)">+</button><button id="zout" title="zoom out (-)">&minus;</button><button id="fit" title="whole run (0)">fit</button><span id="view"></span></div>
<svg id="chart" xmlns="http://www.w3.org/2000/svg" role="img" aria-label="radio activity over time"></svg>
<div id="info">Wheel: zoom at the pointer. Drag: pan. Double click: whole run. Hover a mark for its details.</div>
<h2 style="font-size:15px">Legend</h2>
<div id="legend-states" class="legend"></div>
<div id="legend-tx" class="legend"></div>
<div id="legend-reasons" class="legend"></div>
<h2 style="font-size:15px">Summary</h2>
<table id="summary"></table>
<script type="application/json" id="data">)HTML";

// Closes the data element, then parses and draws it; times are nanoseconds. A transmission whose
// end_ns is null is drawn up to endTime, the latest time in the data, or 1 s if there is none.
// setView() keeps at least 1000 ns in view, so the axis scale does not divide by zero. With more
// than 4000 marks of a kind in view, thin() keeps the first per row and pixel column. An outcome
// on the sender's own row is drawn faint and left out of the summary's counts. The field names
// read here must match those in the records.
constexpr const char* kTail = R"HTML(</script>
<script>
"use strict";
(function () {
const scriptStart = performance.now();
const NS = "http://www.w3.org/2000/svg";
const D = JSON.parse(document.getElementById("data").textContent);
const REASONS = D.reasons;  // [name, text] in the order of the log's enumeration
const reasonText = {};
REASONS.forEach(([n, t]) => reasonText[n] = t);
const STATE_COLOURS = {off: "#bdbdbd", sleep: "#e0e0e0", standby: "#9ecae1", synthesizer: "#fdd0a2",
  receive: "#74c476", transmit: "#fb6a4a", carrier: "#a50f15", cad: "#9e9ac8"};
const SF_COLOURS = {6: "#1f77b4", 7: "#ff7f0e", 8: "#2ca02c", 9: "#9467bd", 10: "#8c564b", 11: "#e377c2", 12: "#17becf"};
const FSK_COLOUR = "#7f7f7f", CARRIER_COLOUR = "#67000d";
const PALETTE = ["#d62728", "#ff7f0e", "#bcbd22", "#8c564b", "#e377c2", "#17becf", "#9467bd", "#7f7f7f",
  "#1f77b4", "#aec7e8", "#ffbb78", "#98df8a", "#ff9896", "#c5b0d5", "#c49c94", "#f7b6d2", "#dbdb8d", "#9edae5"];
const reasonColour = name => name === "received" ? "#2ca02c"
  : PALETTE[Math.max(0, REASONS.findIndex(r => r[0] === name)) % PALETTE.length];
const txColour = t => t.carrier ? CARRIER_COLOUR : t.modem === "fsk" ? FSK_COLOUR : (SF_COLOURS[t.lora.sf] || "#000");
const txKind = t => t.carrier ? "carrier" : t.modem === "fsk" ? "FSK" : "SF" + t.lora.sf;

// ---- the records
let boards = [], endTime = 0;
const states = {}, txs = [], outcomes = [];
for (const r of D.air) {
  if (r.type === "header") boards = r.boards;
  else if (r.type === "state") (states[r.board] = states[r.board] || []).push([r.time_ns, r.state]);
  else if (r.type === "transmission") txs.push(r);
  else if (r.type === "end") endTime = r.time_ns;
}
for (const t of txs) {
  endTime = Math.max(endTime, t.start_ns, t.end_ns === null ? 0 : t.end_ns);
  for (const o of t.outcomes) { outcomes.push({t: t, o: o}); endTime = Math.max(endTime, o.time_ns); }
}
for (const c of D.console) endTime = Math.max(endTime, c[1]);
if (endTime <= 0) endTime = 1e9;
const rows = [];
if (txs.some(t => t.source === "peer")) rows.push("peer");
rows.push(...boards);
const rowOf = {};
rows.forEach((r, i) => rowOf[r] = i);
txs.sort((a, b) => a.start_ns - b.start_ns);
outcomes.sort((a, b) => a.o.time_ns - b.o.time_ns);
const stateSpans = [];
for (const b of boards) {
  const s = states[b] || [];
  for (let i = 0; i < s.length; i++) {
    stateSpans.push({board: b, from: s[i][0], to: i + 1 < s.length ? s[i + 1][0] : endTime, state: s[i][1]});
  }
}

// ---- view
const LEFT = 56, ROW = 58, TOP = 26;
const svg = document.getElementById("chart");
let width = 800, t0 = 0, t1 = endTime;
const height = TOP + rows.length * ROW + 4;
svg.setAttribute("height", height);
const x = t => LEFT + (t - t0) / (t1 - t0) * (width - LEFT);
const fmt = ns => {
  const s = ns / 1e9, span = (t1 - t0) / 1e9;
  const digits = Math.min(9, Math.max(0, Math.ceil(-Math.log10(span / 10))));
  return s.toFixed(digits) + " s";
};
const fmtExact = ns => (ns / 1e9).toFixed(9).replace(/0{1,5}$/, "") + " s";
function el(tag, attrs, parent, title) {
  const e = document.createElementNS(NS, tag);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  if (title) { const ti = document.createElementNS(NS, "title"); ti.textContent = title; e.appendChild(ti); }
  if (parent) parent.appendChild(e);
  return e;
}
function txTitle(t) {
  const p = t.modem === "lora"
    ? `SF${t.lora.sf} ${t.lora.bandwidth_hz / 1000} kHz CR ${t.lora.coding_rate} preamble ${t.lora.preamble} ${t.lora.header} CRC ${t.lora.crc ? "on" : "off"} IQ ${t.lora.iq} sync ${t.lora.sync_word}`
    : `FSK ${t.fsk.bitrate} bit/s deviation ${t.fsk.deviation_hz} Hz`;
  return `transmission ${t.id} from ${t.source}${t.carrier ? " (carrier)" : ""}\n` +
    `${fmtExact(t.start_ns)} to ${t.end_ns === null ? "(still on)" : fmtExact(t.end_ns)}\n` +
    `${(t.frequency_hz / 1e6).toFixed(6)} MHz ${p} ${t.power_dbm} dBm\npayload ${t.payload || "(none)"}` +
    (t.corrupted ? "\nsent corrupted" : "") + (t.truncated ? "\ncut short" : "");
}
function outcomeTitle(t, o) {
  let s = `${o.board}: transmission ${t.id} from ${t.source}: ${reasonText[o.reason] || o.reason}`;
  if (o.received) s += `, RSSI ${o.rssi_dbm} dBm` + (o.snr_db === null || o.snr_db === undefined ? "" : `, SNR ${o.snr_db} dB`);
  if (o.damaged) s += ", payload damaged";
  if (o.reason === "below_sensitivity") s += `: level ${o.level_dbm} dBm, limit ${o.limit_dbm} dBm`;
  if (o.reason === "collision") s += `: with transmission ${o.interferer}, margin ${o.margin_db} dB`;
  if (o.reason === "captured" && o.by) s += `: held by transmission ${o.by} (${o.margin_db} dB)`;
  if (o.signalled && o.signalled !== "none") s += ` (chip signalled ${o.signalled})`;
  return s + `\ndecided at ${fmtExact(o.time_ns)}`;
}
// Too many marks in view: one per pixel column of a row and kind is drawn.
const DENSE = 4000;
function render() {
  width = Math.max(300, svg.clientWidth || 800);
  svg.setAttribute("viewBox", `0 0 ${width} ${height}`);
  while (svg.firstChild) svg.removeChild(svg.firstChild);
  // axis
  const axis = el("g", {class: "axis"}, svg);
  const span = t1 - t0, target = span / Math.max(2, (width - LEFT) / 110);
  const decade = Math.pow(10, Math.floor(Math.log10(target)));
  const step = Math.max(1, [1, 2, 5, 10].map(m => m * decade).find(s => s >= target));
  for (let t = Math.ceil(t0 / step) * step; t <= t1; t += step) {
    const xx = x(t);
    el("line", {x1: xx, x2: xx, y1: TOP - 4, y2: height}, axis);
    const lab = el("text", {x: xx + 2, y: 12}, axis);
    lab.textContent = fmt(t);
  }
  // rows
  rows.forEach((name, i) => {
    const g = el("g", {class: "row", "data-row": name}, svg);
    const y = TOP + i * ROW;
    el("line", {class: "sep", x1: 0, x2: width, y1: y + ROW - 1, y2: y + ROW - 1}, g);
  });
  const clip = el("g", {}, svg);
  const layer = name => el("g", {class: name}, clip);
  const gStates = layer("states"), gTx = layer("transmissions"), gOut = layer("outcomes"), gCon = layer("console");
  const visible = (from, to) => to >= t0 && from <= t1;
  const thin = (list, key) => {
    if (list.length <= DENSE) return list;
    const seen = new Set();
    return list.filter(item => { const k = key(item); if (seen.has(k)) return false; seen.add(k); return true; });
  };
  const clampX = t => Math.min(width + 1, Math.max(LEFT - 1, x(t)));
  // radio states
  let vs = stateSpans.filter(s => visible(s.from, s.to));
  vs = thin(vs, s => s.board + ":" + Math.round(clampX(s.from)));
  for (const s of vs) {
    const a = clampX(s.from), b = clampX(s.to), y = TOP + rowOf[s.board] * ROW;
    el("rect", {class: "state", x: a, y: y + 4, width: Math.max(1, b - a), height: 9, fill: STATE_COLOURS[s.state] || "#000",
      "data-board": s.board, "data-state": s.state, "data-from": s.from, "data-to": s.to}, gStates,
      `${s.board}: ${s.state} from ${fmtExact(s.from)} to ${fmtExact(s.to)}`);
  }
  // transmissions
  let vt = txs.filter(t => visible(t.start_ns, t.end_ns === null ? endTime : t.end_ns));
  vt = thin(vt, t => t.source + ":" + Math.round(clampX(t.start_ns)));
  for (const t of vt) {
    const a = clampX(t.start_ns), b = clampX(t.end_ns === null ? endTime : t.end_ns), y = TOP + rowOf[t.source] * ROW;
    el("rect", {class: "tx", x: a, y: y + 16, width: Math.max(1, b - a), height: 15, fill: txColour(t),
      "data-id": t.id, "data-source": t.source, "data-start": t.start_ns, "data-end": t.end_ns === null ? "" : t.end_ns,
      "data-kind": txKind(t)}, gTx, txTitle(t));
  }
  // outcomes
  let vo = outcomes.filter(e => visible(e.o.time_ns, e.o.time_ns));
  vo = thin(vo, e => e.o.board + ":" + Math.round(x(e.o.time_ns)));
  for (const e of vo) {
    const xx = x(e.o.time_ns), y = TOP + rowOf[e.o.board] * ROW + 34;
    const own = e.o.board === e.t.source;
    el("path", {class: "outcome" + (own ? " own" : ""), d: e.o.received ? `M${xx - 4},${y + 9}L${xx},${y}L${xx + 4},${y + 9}Z`
      : `M${xx - 4},${y}L${xx + 4},${y + 9}M${xx + 4},${y}L${xx - 4},${y + 9}`,
      fill: reasonColour(e.o.reason), stroke: reasonColour(e.o.reason), "stroke-width": e.o.received ? 1 : 2.5,
      opacity: own ? 0.35 : 1, "data-tx": e.t.id, "data-board": e.o.board, "data-reason": e.o.reason,
      "data-time": e.o.time_ns}, gOut, outcomeTitle(e.t, e.o));
  }
  // console lines: a tick each, and the text where there is room for it
  let vc = D.console.filter(c => visible(c[1], c[1]));
  vc = thin(vc, c => c[0] + ":" + Math.round(x(c[1])));
  // Where the next line of the same board begins, for each line.
  const nextX = new Array(vc.length).fill(Infinity), seenX = {};
  for (let i = vc.length - 1; i >= 0; i--) {
    if (seenX[vc[i][0]] !== undefined) nextX[i] = seenX[vc[i][0]];
    seenX[vc[i][0]] = x(vc[i][1]);
  }
  for (let i = 0; i < vc.length; i++) {
    const c = vc[i], b = boards[c[0]], xx = x(c[1]), y = TOP + rowOf[b] * ROW + 46;
    const g = el("g", {class: "console-line", "data-board": b, "data-time": c[1]}, gCon, `${b} ${fmtExact(c[1])}: ${c[2]}`);
    el("rect", {x: xx - 0.5, y: y, width: 1.5, height: 10, fill: "#444"}, g);
    const room = Math.min(nextX[i], width) - xx - 4;
    if (room > 40 && xx >= LEFT) {
      const tx = el("text", {x: xx + 3, y: y + 9}, g);
      const max = Math.floor(room / 5.5);
      tx.textContent = c[2].length > max ? c[2].slice(0, Math.max(1, max - 1)) + "\u2026" : c[2];
    }
  }
  // the label column covers marks left of the axis' start
  const cover = el("rect", {x: 0, y: TOP, width: LEFT - 2, height: height - TOP, fill: "#fff"}, svg);
  cover.setAttribute("pointer-events", "none");
  rows.forEach((name, i) => {
    const lab = el("text", {x: 4, y: TOP + i * ROW + 30, "font-weight": "bold"}, svg);
    lab.textContent = name;
  });
  document.getElementById("view").textContent = `${fmtExact(t0)} to ${fmtExact(t1)} (${fmt(t1 - t0).replace(" s", "")} s shown)`;
}
function setView(a, b) {
  const minSpan = 1000;  // 1 us
  let span = Math.max(minSpan, Math.min(endTime, b - a));
  a = Math.max(0, Math.min(endTime - span, a));
  t0 = a; t1 = a + span;
  render();
}
function zoom(factor, at) {
  const c = at === undefined ? (t0 + t1) / 2 : at;
  setView(c - (c - t0) * factor, c + (t1 - c) * factor);
}
const timeAt = px => t0 + (px - LEFT) / (width - LEFT) * (t1 - t0);
svg.addEventListener("wheel", e => {
  e.preventDefault();
  const r = svg.getBoundingClientRect();
  zoom(e.deltaY > 0 ? 1.25 : 0.8, timeAt((e.clientX - r.left) * width / r.width));
}, {passive: false});
let drag = null;
svg.addEventListener("mousedown", e => { drag = {x: e.clientX, t0: t0, t1: t1}; svg.classList.add("drag"); });
window.addEventListener("mouseup", () => { drag = null; svg.classList.remove("drag"); });
window.addEventListener("mousemove", e => {
  if (!drag) return;
  const r = svg.getBoundingClientRect();
  const dt = (e.clientX - drag.x) * width / r.width / (width - LEFT) * (drag.t1 - drag.t0);
  setView(drag.t0 - dt, drag.t1 - dt);
});
svg.addEventListener("dblclick", () => setView(0, endTime));
svg.addEventListener("mouseover", e => {
  const target = e.target.closest("[data-id],[data-tx],[data-state],[data-time]");
  const title = target && target.querySelector("title");
  if (title) document.getElementById("info").textContent = title.textContent;
});
document.getElementById("zin").onclick = () => zoom(0.5);
document.getElementById("zout").onclick = () => zoom(2);
document.getElementById("fit").onclick = () => setView(0, endTime);
window.addEventListener("keydown", e => {
  if (e.key === "+" || e.key === "=") zoom(0.5);
  else if (e.key === "-") zoom(2);
  else if (e.key === "0") setView(0, endTime);
  else if (e.key === "ArrowLeft") setView(t0 - (t1 - t0) / 4, t1 - (t1 - t0) / 4);
  else if (e.key === "ArrowRight") setView(t0 + (t1 - t0) / 4, t1 + (t1 - t0) / 4);
});
window.addEventListener("resize", render);

// ---- legend and summary
function legend(id, items) {
  const box = document.getElementById(id);
  for (const [colour, name, text] of items) {
    const s = document.createElement("span");
    s.className = "item";
    s.dataset.name = name;
    s.innerHTML = '<span class="k"></span>';
    s.firstChild.style.background = colour;
    s.appendChild(document.createTextNode(text && text !== name ? `${name}: ${text}` : name));
    box.appendChild(s);
  }
}
legend("legend-states", Object.entries(STATE_COLOURS).map(([n, c]) => [c, n, ""]));
const kinds = [...new Set(txs.map(txKind))].sort();
legend("legend-tx", kinds.map(k => [k === "carrier" ? CARRIER_COLOUR : k === "FSK" ? FSK_COLOUR : SF_COLOURS[k.slice(2)], k, ""]));
const present = new Set(outcomes.map(e => e.o.reason));
legend("legend-reasons", REASONS.filter(r => present.has(r[0])).map(([n, t]) => [reasonColour(n), n, t]));
const lostReasons = REASONS.map(r => r[0]).filter(n => n !== "received" &&
  outcomes.some(e => e.o.reason === n && e.o.board !== e.t.source));
const table = document.getElementById("summary");
const head = table.insertRow();
for (const h of ["board", "sent", "received", ...lostReasons]) {
  const th = document.createElement("th");
  th.textContent = h;
  if (reasonText[h]) th.title = reasonText[h];
  head.appendChild(th);
}
for (const b of rows) {
  const tr = table.insertRow();
  tr.dataset.board = b;
  const count = pred => outcomes.filter(e => e.o.board === b && e.o.board !== e.t.source && pred(e.o)).length;
  const cells = [b, txs.filter(t => t.source === b).length, b === "peer" ? "" : count(o => o.received),
    ...lostReasons.map(n => b === "peer" ? "" : count(o => o.reason === n))];
  cells.forEach((v, i) => {
    const td = tr.insertCell();
    td.textContent = v;
    td.dataset.column = i === 0 ? "board" : i === 1 ? "sent" : i === 2 ? "received" : lostReasons[i - 3];
  });
}
// "#t=FROM,TO" (nanoseconds) opens the page on that stretch of the run.
const wanted = /^#t=(\d+),(\d+)$/.exec(location.hash);
if (wanted) setView(Number(wanted[1]), Number(wanted[2])); else setView(0, endTime);
// The first picture is built (the browser paints it next): how long since
// the page was requested, and how long the script took (read by the tests
// and for the figures in the README).
document.body.dataset.builtMs = performance.now().toFixed(1);
document.body.dataset.scriptMs = (performance.now() - scriptStart).toFixed(1);
// When the first picture was on screen (read by the tests through the DOM).
requestAnimationFrame(() => requestAnimationFrame(() => {
  document.body.dataset.drawnMs = performance.now().toFixed(1);
  const fcp = performance.getEntriesByName("first-contentful-paint")[0];
  if (fcp) document.body.dataset.firstPaintMs = fcp.startTime.toFixed(1);
}));
})();
</script>
</body></html>
)HTML";

// Makes text fit for element content and double-quoted attributes. page() uses it for the title,
// which lands in both the title and the h1 element; without it a title such as "A<B" would start a
// tag there. The data block does not go through here, since a browser does not decode entities
// inside a script element.
std::string escape_html(const std::string& text) {
  std::string s;
  // Each input character is looked at once and the result goes to a separate string, so the "&" of
  // an entity just written is not escaped again: "<&" becomes "&lt;&amp;".
  for (const char c : text) {
    switch (c) {
      case '<':
        s += "&lt;";
        break;
      case '>':
        s += "&gt;";
        break;
      case '&':
        s += "&amp;";
        break;
      case '"':
        s += "&quot;";
        break;
      default:
        // Bytes of multi-byte UTF-8 characters are all above 0x7F, so they match no case and pass
        // through whole; the page declares that charset.
        s += c;
    }
  }
  return s;
}

// `s` with every `from` replaced by `to` (built anew, left to right).
std::string replace_all(const std::string& s, const std::string& from, const std::string& to) {
  // `from` must not be empty: find() would then hit at `at` itself, `at` would not move and the
  // loop would not end. Both uses in page() pass a fixed, non-empty string.
  std::string out;
  // The input's size is only a first guess at the capacity; the string still grows when `to` is
  // longer than `from`.
  out.reserve(s.size());
  std::size_t at = 0;
  // The search runs over `s`, not over `out`, and resumes behind the last hit, so a `to` that
  // contains `from` is not replaced again. With "x</y" and "</" to "<\/": the hit is at 1, "x" and
  // "<\/" are appended, `at` becomes 3, and the tail "y" follows after the loop.
  for (std::size_t hit = s.find(from); hit != std::string::npos; hit = s.find(from, at)) {
    out.append(s, at, hit - at);
    out += to;
    at = hit + from.size();
  }
  // Copies what is left behind the last hit; without a hit `at` is still 0 and this copies the
  // whole input.
  out.append(s, at, std::string::npos);
  return out;
}

}  // namespace

// Closes the file only if write() has not done so, as write() sets fd_ back to -1. A run that ends
// without write() leaves the file empty, since open() truncated it and page content is written
// nowhere else.
AirReport::~AirReport() {
  if (fd_ >= 0) ::close(fd_);
}

// Taking the file before the run shows a bad path at once instead of after a long run. The path is
// stored even when opening fails, so path() can still name the file in a message.
bool AirReport::open(const std::string& path) {
  path_ = path;
  // A second open() would otherwise lose the earlier descriptor and leak it. Records gathered so
  // far are kept and will go into the new file.
  if (fd_ >= 0) ::close(fd_);
  // O_TRUNC drops an older page at this point, so a run that stops early cannot leave a previous
  // run's picture behind as if it were its own. O_CLOEXEC keeps the descriptor out of programs
  // this process may execute. The mode 0644 is still narrowed by the umask.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return fd_ >= 0;
}

// Turns the line into its final JSON form straight away, so page() only has to join strings. Board
// 1 with the text ok at 2500000 ns gives [1,2500000,"ok"]. The script reads the elements by
// position: the first is an index into the header record's list of boards, the second the time,
// the third the text, so their order must stay as it is.
void AirReport::add_console(int board, Time time, const std::string& text) {
  std::string entry(1, '[');
  entry += std::to_string(board);
  entry += ',';
  entry += std::to_string(time);
  entry += ',';
  // Console text can hold quotes, backslashes or control characters. Put in raw, one such
  // character would break the JSON of the whole page, because the script parses the block in a
  // single call.
  entry += json_string(text);
  entry += ']';
  // Moving hands the finished buffer to the list instead of copying it; `entry` is not used
  // afterwards.
  console_.push_back(std::move(entry));
}

// Works on its arguments and the reason tables alone, so a page can be made as text without any
// file. The strings in `air` and `console` are inserted as they are: each must be one complete
// JSON value, since a single malformed one makes JSON.parse fail and leaves the whole page without
// a picture.
std::string AirReport::page(const std::string& title, const std::vector<std::string>& air,
                            const std::vector<std::string>& console) {
  std::string data = "{\"reasons\":[";
  // Names and texts are read with the same index, so the two tables must run in parallel. The
  // position also matters in the browser: the script takes a reason's colour from its place in
  // this list, and orders the legend and the summary's loss columns by it.
  for (std::size_t i = 0; i < kReasonCount; ++i) {
    // JSON allows no trailing comma, so the separator goes before each item except the first.
    if (i != 0) data += ",";
    data += '[';
    data += json_string(std::string(kReasonNames[i]));
    data += ',';
    data += json_string(std::string(kReasonTexts[i]));
    data += ']';
  }
  data += "],\n\"air\":[";
  for (std::size_t i = 0; i < air.size(); ++i) {
    // One record per line keeps the page's source readable and easy to search; the line breaks lie
    // between values, where JSON ignores them. An empty list adds nothing here and comes out as
    // [], which the script accepts.
    data += i == 0 ? "\n" : ",\n";
    data += air[i];
  }
  data += "],\n\"console\":[";
  for (std::size_t i = 0; i < console.size(); ++i) {
    data += i == 0 ? "\n" : ",\n";
    data += console[i];
  }
  data += "]}";
  // "</" cannot close the data element when written "<\/" (the same string in JSON).
  return replace_all(kHead, "@TITLE@", escape_html(title)) + replace_all(data, "</", "<\\/") +
         kTail;
}

// Can be used once per open(): it closes the file whatever the outcome. On false the file may be
// missing, empty or cut off in the middle, so the caller should not present it as a finished page.
bool AirReport::write(const std::string& title) {
  if (fd_ < 0) return false;
  // The whole page is built in memory before the first byte goes out, so for a long run it exists
  // next to the stored records for a moment.
  const std::string text = page(title, air_, console_);
  std::size_t done = 0;
  bool ok = true;
  // A single call may take only part of the text, so the loop goes on from where the last one
  // stopped. If 65536 of 100000 bytes were taken, the next call starts at offset 65536 with 34464
  // left.
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    // A signal interrupted the call before it wrote anything, so the same piece is tried again.
    // errno has a meaning only after a negative result, hence the order of the two tests.
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as a failure too: `done` would not advance and the loop could spin
    // forever.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close() can be the first to report an error that the system delayed, such as a full quota, so
  // its result counts as well. It also runs after a failed write, and `ok` stays false then.
  if (::close(fd_) != 0) ok = false;
  // Marks the descriptor as gone, so neither the destructor nor a later open() closes a number the
  // system may have given to another file by then.
  fd_ = -1;
  return ok;
}

}  // namespace sim
