// The live trend page: one chart per gate, drawn with Chart.js (served by
// the gateway from the local installation), filled from the history API and
// kept current through Server-Sent Events. Nothing is fetched from elsewhere.
#include "page.h"

namespace tclink::tool::serve {

// Holds the whole trend page as one HTML string served at "/". On load its script fetches
// /api/gates for the window and point limit, builds one card and chart per gate, then fetches each
// gate's history with max_points set to the card's width in pixels, at least 100. An EventSource
// on /events then adds each new read to its chart, trims points older than the window or beyond
// the limit, and refreshes the card. A failed read leaves a gap in the line and a cross at the
// last good value. A writable gate's form POSTs the value and, after a 401, asks once for a token
// kept in sessionStorage.
const char kTrendPage[] = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tclink serve</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 0; background: #f4f5f7; color: #222; }
  header { padding: .6em 1em; background: #263238; color: #fff; display: flex; gap: 1em; align-items: baseline; flex-wrap: wrap; }
  header h1 { font-size: 1.1em; margin: 0; }
  #conn { font-size: .85em; }
  main { display: grid; grid-template-columns: repeat(auto-fill, minmax(320px, 1fr)); gap: .8em; padding: .8em; }
  .card { background: #fff; border-radius: 6px; padding: .6em .8em; box-shadow: 0 1px 2px rgba(0,0,0,.15); }
  .head { display: flex; justify-content: space-between; align-items: baseline; gap: .5em; }
  .name { font-weight: 600; }
  .label { color: #555; font-size: .9em; }
  .value { font-size: 1.6em; font-variant-numeric: tabular-nums; }
  .meta { font-size: .8em; color: #555; }
  .bad { color: #c62828; }
  .good { color: #2e7d32; }
  .chart { position: relative; height: 180px; }
  form { margin-top: .4em; display: flex; gap: .4em; }
  form input { flex: 1; min-width: 0; }
  .error { color: #c62828; padding: 1em; }
</style>
</head>
<body>
<header><h1>tclink serve</h1><span id="conn">connecting…</span></header>
<main id="cards"></main>
<script src="/chart.js"></script>
<script>
"use strict";
const charts = {};          // key "line/gate" -> {chart, card, gate}
window.tclinkCharts = charts;
window.tclinkUpdates = 0;   // events drawn since the page loaded
let windowMs = 3600000;
let maxPoints = 3600;

function key(g) { return g.line + "/" + g.gate; }
function localTime(ms) { return new Date(ms).toLocaleTimeString(); }

function card(g) {
  const el = document.createElement("section");
  el.className = "card";
  el.innerHTML = '<div class="head"><span><span class="name"></span> <span class="label"></span></span>' +
    '<span class="value">–</span></div><div class="meta"></div><div class="chart"><canvas></canvas></div>';
  el.querySelector(".name").textContent = g.gate + (g.line ? "  (" + g.line + ")" : "");
  el.querySelector(".label").textContent = g.label || g.meaning || "";
  if (g.writable) {
    const form = document.createElement("form");
    form.innerHTML = '<input name="value" placeholder="new value" autocomplete="off"><button>Write</button>';
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      const value = form.value.value.trim();
      const send = () => {
        const headers = {"Content-Type": "application/json"};
        const token = sessionStorage.getItem("tclinkToken");
        if (token) headers["Authorization"] = "Bearer " + token;
        return fetch("/api/gates/" + encodeURIComponent(g.gate) + "?line=" + encodeURIComponent(g.line),
                     {method: "POST", headers: headers, body: JSON.stringify({value: value})});
      };
      let res = await send();
      if (res.status === 401) {
        // The gateway was started with a token: ask for it once per tab.
        const token = prompt("Token of this gateway");
        if (token) { sessionStorage.setItem("tclinkToken", token); res = await send(); }
      }
      const answer = await res.json().catch(() => ({}));
      el.querySelector(".meta").textContent = res.ok ? "written: " + value : (answer.error || res.statusText);
    });
    el.appendChild(form);
  }
  document.getElementById("cards").appendChild(el);
  const chart = new Chart(el.querySelector("canvas"), {
    type: "line",
    data: { datasets: [
      { label: "value", data: [], borderColor: "#1565c0", backgroundColor: "#1565c0", pointRadius: 0,
        borderWidth: 2, spanGaps: false },
      { label: "failed", data: [], type: "scatter", borderColor: "#c62828", backgroundColor: "#c62828",
        pointStyle: "crossRot", pointRadius: 5 } ] },
    options: {
      animation: false, responsive: true, maintainAspectRatio: false, parsing: false, normalized: true,
      plugins: { legend: { display: false } },
      scales: { x: { type: "linear", ticks: { maxTicksLimit: 6, callback: (v) => localTime(v) } } } }
  });
  charts[key(g)] = {chart, card: el, gate: g, lastGood: null};
}

function show(g) {
  const c = charts[key(g)];
  if (!c) return;
  const v = c.card.querySelector(".value");
  if (g.value !== null) v.textContent = g.shown || g.value;
  v.className = "value " + (g.ok ? "good" : g.status === "waiting" ? "" : "bad");
  const meta = [];
  meta.push(g.ok ? "ok" : g.status === "waiting" ? "waiting" : "failed: " + (g.reason || ""));
  if (g.last_good) meta.push("last good " + new Date(g.last_good).toLocaleString());
  meta.push(g.reads + " reads, " + g.failures + " failed");
  c.card.querySelector(".meta").textContent = meta.join(" · ");
}

function addPoint(c, time, ok, value) {
  const good = c.chart.data.datasets[0].data, bad = c.chart.data.datasets[1].data;
  if (ok) { good.push({x: time, y: value}); c.lastGood = value; }
  else { good.push({x: time, y: null}); if (c.lastGood !== null) bad.push({x: time, y: c.lastGood}); }
  const oldest = time - windowMs;
  while (good.length > maxPoints || (good.length && good[0].x < oldest)) good.shift();
  while (bad.length && bad[0].x < oldest) bad.shift();
  // The time axis spans the points, not rounded-out ticks.
  if (good.length) {
    c.chart.options.scales.x.min = good[0].x;
    c.chart.options.scales.x.max = good[good.length - 1].x;
  }
}

async function load() {
  const res = await fetch("/api/gates");
  const all = await res.json();
  windowMs = all.window_ms; maxPoints = all.history_points;
  for (const g of all.gates) { card(g); show(g); }
  // The histories at once, each thinned to about a point per pixel.
  await Promise.all(all.gates.map(async (g) => {
    const c = charts[key(g)];
    const width = Math.max(100, Math.ceil(c.card.clientWidth));
    const h = await (await fetch("/api/gates/" + encodeURIComponent(g.gate) + "/history?max_points=" +
                                 width + "&line=" + encodeURIComponent(g.line))).json();
    for (const p of h.points) addPoint(c, p.time, p.ok, p.value);
    c.chart.update("none");
  }));
  const events = new EventSource("/events");
  events.onopen = () => { document.getElementById("conn").textContent = "live"; };
  events.onerror = () => { document.getElementById("conn").textContent = "reconnecting…"; };
  events.onmessage = (m) => {
    const g = JSON.parse(m.data);
    const c = charts[key(g)];
    if (!c) return;
    addPoint(c, g.time, g.ok, g.value);
    c.chart.update("none");
    show(g);
    window.tclinkUpdates++;
  };
}

if (typeof Chart === "undefined") {
  document.getElementById("cards").innerHTML =
    '<p class="error">The chart library is not installed on the gateway host (Debian package libjs-chart.js).</p>';
} else {
  load().catch((e) => { document.getElementById("conn").textContent = "error: " + e; });
}
</script>
</body>
</html>
)page";

}  // namespace tclink::tool::serve
