// The status page: reads the API's JSON routes every few seconds and draws them. Every text that
// comes from the miner (pool addresses, coin names, log lines, board answers) goes into the page as
// text nodes, never as markup.
"use strict";

const REFRESH_MS = 5000;   // the reports and the log
const HISTORY_MS = 60000;  // the history takes one sample a minute
const TIMEOUT_MS = 4000;   // a reply slower than this counts as no answer
const LOG_LINES = 40;
const SVG = "http://www.w3.org/2000/svg";

const state = {
  minutes: 60,           // the chart's window: 60 or 1440
  history: null,         // {rig: Map time -> sample, devices: Map serial -> Map time -> sample}
  historyAt: 0,          // when the history was last asked for (ms)
  log: [],               // newest first: {tag, message, hash}
  lostSince: null,       // Date of the first failed refresh, null while the miner answers
  refreshes: 0,
};

const $ = (id) => document.getElementById(id);

function el(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (className) node.className = className;
  return node;
}

function formatRate(hps) {
  const units = ["H/s", "kH/s", "MH/s", "GH/s", "TH/s", "PH/s"];
  let value = Number(hps) || 0;
  let i = 0;
  while (value >= 1000 && i < units.length - 1) {
    value /= 1000;
    i++;
  }
  return value.toFixed(value >= 100 ? 0 : 2) + " " + units[i];
}

function formatUptime(seconds) {
  let s = Math.max(0, Math.floor(Number(seconds) || 0));
  const d = Math.floor(s / 86400);
  s %= 86400;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return (d ? d + "d " : "") + h + "h " + m + "m";
}

// The JSON of one route; throws on no answer, a time-out or a status other than 200.
async function getJson(path) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), TIMEOUT_MS);
  try {
    // From the origin alone: a page opened as http://user:password@host/ has the credentials in its own
    // address, and the browser refuses a request built from such an address; it sends the credentials
    // it was given for the page with every request to that origin.
    const reply = await fetch(location.origin + path,
                              {cache: "no-store", credentials: "same-origin", signal: controller.signal});
    if (!reply.ok) {
      const error = new Error(reply.status === 401 ? "the miner asks for credentials: reload the page"
                                                   : "the miner answered " + reply.status);
      error.status = reply.status;
      throw error;
    }
    return await reply.json();
  } finally {
    clearTimeout(timer);
  }
}

// ---- the history: kept by minute, merged from each reply ----

function emptyHistory() {
  return {rig: new Map(), devices: new Map(), algorithms: new Map()};
}

function mergeHistory(reply) {
  if (!state.history) state.history = emptyHistory();
  const h = state.history;
  for (const sample of reply.rig || []) h.rig.set(sample.time, sample);
  for (const device of reply.devices || []) {
    if (!h.devices.has(device.serial)) h.devices.set(device.serial, new Map());
    const samples = h.devices.get(device.serial);
    for (const sample of device.samples || []) samples.set(sample.time, sample);
  }
  const oldest = (Number(reply.now) || 0) - 1440 * 60;
  for (const samples of [h.rig, ...h.devices.values()])
    for (const time of samples.keys()) if (time <= oldest) samples.delete(time);
}

// The samples of the chart's window, oldest first.
function windowed(samples, now) {
  if (!samples) return [];
  const from = now - state.minutes * 60;
  return [...samples.values()].filter((s) => s.time > from).sort((a, b) => a.time - b.time);
}

async function refreshHistory(force) {
  const now = Date.now();
  if (!force && state.history && now - state.historyAt < HISTORY_MS) return;
  // A fresh page (or a new window) asks for the whole window; later only for the newest minutes.
  const minutes = force || !state.history ? state.minutes : 2;
  state.historyAt = now;
  try {
    const reply = await getJson("/history?minutes=" + minutes);
    if (force) state.history = null;
    mergeHistory(reply);
    state.historyNow = Number(reply.now) || Math.floor(now / 1000);
  } catch (error) {
    state.historyAt = 0; // asked again on the next refresh
  }
}

// ---- charts ----

function svgNode(tag, attributes) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
  return node;
}

// Draws the reported and the proven points [{x: 0..1, y: value}] into svg, scaled together to width x
// height (the reported line with the area under it when area is set); returns the peak value.
function drawLines(svg, reported, proven, width, height, area) {
  while (svg.firstChild) svg.removeChild(svg.firstChild);
  const peak = Math.max(0, ...reported.map((p) => p.y), ...proven.map((p) => p.y));
  const scale = peak > 0 ? (height - 6) / (peak * 1.1) : 0;
  // Inset by a few units, so that a point at either end or at zero stays whole.
  const at = (points) => points.map((p) => (3 + p.x * (width - 6)).toFixed(1) + "," +
                                           (height - 3 - p.y * scale).toFixed(1));
  const line = (points, className) => {
    const xy = at(points);
    if (points.length === 1) {
      const [x, y] = xy[0].split(",");
      svg.appendChild(svgNode("circle", {cx: x, cy: y, r: 3, class: className}));
    }
    if (area && className === "reported" && points.length > 1)
      svg.appendChild(svgNode("polygon", {points: [xy[0].split(",")[0] + "," + height, ...xy,
                                                   xy[xy.length - 1].split(",")[0] + "," + height].join(" ")}));
    svg.appendChild(svgNode("polyline", {points: xy.join(" "), "data-count": points.length, class: className}));
  };
  line(reported, "reported");
  line(proven, "proven");
  return peak;
}

// The chart's points of one figure of the samples: "hashrate" (reported) or "proven".
function chartPoints(samples, now, figure) {
  const span = state.minutes * 60;
  return samples.map((s) => ({x: 1 - (now - s.time) / span, y: Number(s[figure]) || 0}));
}

function drawRigChart() {
  const now = state.historyNow || Math.floor(Date.now() / 1000);
  const samples = windowed(state.history && state.history.rig, now);
  const peak = drawLines($("chart"), chartPoints(samples, now, "hashrate"), chartPoints(samples, now, "proven"),
                         600, 160, true);
  $("from").textContent = state.minutes === 60 ? "1 hour ago" : "24 hours ago";
  $("peak").textContent = samples.length ? "peak " + formatRate(peak) : "no samples yet: one a minute";
}

// ---- the tables ----

function cell(row, text, className) {
  const td = el("td", text, className);
  row.appendChild(td);
  return td;
}

// Each cell names its column, for the narrow layout where a row is a card without the table's head.
function labelled(table, rows) {
  const names = [...table.tHead.rows[0].cells].map((th) => th.textContent);
  for (const row of rows) [...row.cells].forEach((td, i) => { td.dataset.label = names[i]; });
  return rows;
}

// A board's shares since the miner started, as /device and /metrics count them; they add up to the
// pools' counts.
function shareCounts(shares) {
  const s = shares || {};
  return (Number(s.accepted) || 0) + " / " + (Number(s.rejected) || 0) + " / " + (Number(s.dropped) || 0);
}

function drawBoards(devices) {
  const body = $("boards").tBodies[0];
  const rows = [];
  const now = state.historyNow || Math.floor(Date.now() / 1000);
  for (const d of devices) {
    const row = el("tr");
    row.dataset.serial = d.serial;
    cell(row, d.serial);
    cell(row, d.algo);
    cell(row, formatRate(d.hashrate), "num").dataset.value = d.hashrate;
    cell(row, formatRate(d.proven_5m), "num proven").dataset.value = d.proven_5m;
    cell(row, Number(d.temp).toFixed(1) + " \u00B0C", "num").dataset.value = d.temp;
    cell(row, d.status, d.status === "Working" ? "working" : "idle");
    cell(row, shareCounts(d.shares), "num");
    const samples = windowed(state.history && state.history.devices.get(d.serial), now);
    const spark = svgNode("svg", {viewBox: "0 0 100 24", preserveAspectRatio: "none", class: "spark"});
    drawLines(spark, chartPoints(samples, now, "hashrate"), chartPoints(samples, now, "proven"), 100, 24, false);
    cell(row, "").appendChild(spark);
    rows.push(row);
  }
  body.replaceChildren(...labelled($("boards"), rows));
  const sum = (key) => devices.reduce((total, d) => total + (Number(d[key]) || 0), 0);
  $("total").textContent = formatRate(sum("hashrate"));
  $("proven").textContent = "proven " + formatRate(sum("proven_5m"));
}

function drawPools(pools) {
  // An entry of the pool list mines when a board works for it (two entries may share a coin symbol);
  // its difficulty shows with all its digits ("diff" keeps six decimals only).
  const rows = pools.map((p) => {
    const row = el("tr", null, p.mining ? "mining" : "");
    cell(row, p.coin);
    cell(row, p.address);
    cell(row, p.algo);
    const status = cell(row, p.status);
    if (p.mining) status.appendChild(el("span", " \u00B7 mining", "mining-tag"));
    cell(row, String(Number(p.diff_exact)), "num");
    cell(row, p.accepted + " / " + p.rejected + " / " + (p.dropped || 0), "num");
    return row;
  });
  $("pools").tBodies[0].replaceChildren(...labelled($("pools"), rows));
}

function drawLog(entries) {
  const seen = new Set(state.log.map((e) => e.hash));
  state.log = entries.filter((e) => !seen.has(e.hash)).concat(state.log).slice(0, LOG_LINES);
  const items = state.log.map((e) => {
    const item = el("li", null, String(e.tag || "").toLowerCase());
    if (e.tag) item.appendChild(el("span", e.tag, "tag"));
    item.appendChild(document.createTextNode(e.message));
    return item;
  });
  $("log").replaceChildren(...items);
}

// ---- the refresh ----

function showLink(ok, why) {
  const link = $("link");
  const lost = $("lost");
  document.body.classList.toggle("stale", !ok);
  if (ok) {
    link.textContent = "Connected";
    link.className = "ok";
    lost.className = "hide";
    lost.textContent = "";
    return;
  }
  link.textContent = "No answer";
  link.className = "down";
  lost.className = "";
  lost.textContent = "Lost the miner at " + state.lostSince.toLocaleTimeString() + " (" + why +
                     "). Trying again every few seconds\u2026";
}

async function refresh() {
  try {
    const since = state.log.length ? "?since=" + encodeURIComponent(state.log[0].hash) : "";
    const [stats, devices, pools, log] =
        await Promise.all([getJson("/stats"), getJson("/device"), getJson("/pool"), getJson("/log" + since)]);
    const back = state.lostSince !== null;
    state.lostSince = null;
    // After an outage the miner may have restarted: its history and log start over.
    await refreshHistory(back || !state.history);
    $("version").textContent = stats.version;
    $("uptime").textContent = "up " + formatUptime(stats.uptime);
    $("miners").textContent = "(" + stats.miners + ")";
    drawBoards(devices.response || []);
    drawPools(pools.response || []);
    if (back) state.log = [];
    drawLog(Array.isArray(log) ? log : []);
    drawRigChart();
    showLink(true);
    state.refreshes++;
    document.body.dataset.refreshes = state.refreshes;
  } catch (error) {
    if (state.lostSince === null) state.lostSince = new Date();
    showLink(false, error.name === "AbortError" ? "no reply in time" : error.status ? error.message : "no answer");
  }
  setTimeout(refresh, REFRESH_MS);
}

function chooseWindow(minutes) {
  state.minutes = minutes;
  $("hour").className = minutes === 60 ? "on" : "";
  $("day").className = minutes === 1440 ? "on" : "";
  refreshHistory(true).then(() => {
    drawRigChart();
  });
}

document.addEventListener("DOMContentLoaded", () => {
  $("hour").addEventListener("click", () => chooseWindow(60));
  $("day").addEventListener("click", () => chooseWindow(1440));
  refresh();
});
