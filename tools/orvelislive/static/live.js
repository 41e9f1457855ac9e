// The live page: reads /view.json once a second and draws it. The server holds the state; the
// page keeps nothing but what it draws. The PSD map is an image of the server's binned counts
// in a logarithmic colour scale; spectra, count rate and FOM are Chart.js charts.
"use strict";

const UPDATE_MS = 1000;
const SPECTRUM_BIN = 8; // channels per point of the spectra
const MAP = { left: 62, right: 78, top: 12, bottom: 44 };
const PARAM_FIRST = 30;
const PARAM_LAST = 4005;

// Page figures for scripts and tests: how often it was updated and what it drew last.
window.orvelisLive = {
  updates: 0, mapBins: 0, spectrumPoints: 0, pulsesCounted: 0, eventsReceived: 0, state: "",
  updateStarts: [], // performance.now() of the last updates' starts
};

// Viridis, as a polynomial in t (0..1) per channel.
const VIRIDIS = [
  [0.2777273272234177, 0.005407344544966578, 0.3340998053353061],
  [0.1050930431085774, 1.404613529898575, 1.384590162594685],
  [-0.3308618287255563, 0.214847559468213, 0.09509516302823659],
  [-4.634230498983486, -5.799100973351585, -19.33244095627987],
  [6.228269936347081, 14.17993336680509, 56.69055260068105],
  [4.776384997670288, -13.74514537774601, -65.35303263337234],
  [-5.435455855934631, 4.645852612178535, 26.3124352495832],
];
function viridis(t) {
  const out = [0, 0, 0];
  for (let c = 0; c < 3; c++) {
    let v = 0;
    for (let k = VIRIDIS.length - 1; k >= 0; k--) v = v * t + VIRIDIS[k][c];
    out[c] = Math.max(0, Math.min(255, Math.round(255 * v)));
  }
  return out;
}

function text(id, value) {
  document.getElementById(id).textContent = value;
}

function fmt(v, digits) {
  if (v === null || v === undefined) return "-";
  return typeof v === "number" ? v.toFixed(digits) : String(v);
}

function drawMap(map) {
  const canvas = document.getElementById("map");
  const ctx = canvas.getContext("2d");
  ctx.fillStyle = "#fff";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  const w = canvas.width - MAP.left - MAP.right;
  const h = canvas.height - MAP.top - MAP.bottom;
  const nx = map ? map.bins : 256;
  const binWidth = map ? map.bin : 16;
  const ny = Math.ceil((PARAM_LAST - PARAM_FIRST + 1) / binWidth);
  let vmax = 1;
  if (map) for (const v of map.v) vmax = Math.max(vmax, v);
  const image = ctx.createImageData(nx, ny);
  image.data.fill(255);
  let drawn = 0;
  if (map) {
    const scale = vmax > 1 ? Math.log(vmax) : 1;
    for (let i = 0; i < map.v.length; i++) {
      if (map.y[i] >= ny) continue;
      const [r, g, b] = viridis(Math.log(map.v[i]) / scale);
      const at = ((ny - 1 - map.y[i]) * nx + map.x[i]) * 4; // parameter upwards
      image.data[at] = r;
      image.data[at + 1] = g;
      image.data[at + 2] = b;
      drawn++;
    }
  }
  const bitmap = document.createElement("canvas");
  bitmap.width = nx;
  bitmap.height = ny;
  bitmap.getContext("2d").putImageData(image, 0, 0);
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(bitmap, MAP.left, MAP.top, w, h);
  ctx.strokeStyle = "#444";
  ctx.strokeRect(MAP.left, MAP.top, w, h);
  // Axes: energy across, discrimination parameter up.
  ctx.fillStyle = "#222";
  ctx.font = "11px sans-serif";
  ctx.textAlign = "center";
  for (let e = 0; e <= 4000; e += 500) {
    const x = MAP.left + (e / (nx * binWidth)) * w;
    ctx.fillText(String(e), x, MAP.top + h + 14);
  }
  ctx.fillText("energy (ADC channels)", MAP.left + w / 2, MAP.top + h + 32);
  ctx.textAlign = "right";
  for (let p = 500; p <= 4000; p += 500) {
    const y = MAP.top + h - ((p - PARAM_FIRST) / (ny * binWidth)) * h;
    ctx.fillText(String(p), MAP.left - 4, y + 4);
  }
  ctx.save();
  ctx.translate(14, MAP.top + h / 2);
  ctx.rotate(-Math.PI / 2);
  ctx.textAlign = "center";
  ctx.fillText("discrimination parameter", 0, 0);
  ctx.restore();
  // Colour bar: 1 count to the largest bin, logarithmic.
  const bx = MAP.left + w + 12;
  for (let i = 0; i < h; i++) {
    const [r, g, b] = viridis(1 - i / (h - 1));
    ctx.fillStyle = `rgb(${r},${g},${b})`;
    ctx.fillRect(bx, MAP.top + i, 14, 1);
  }
  ctx.fillStyle = "#222";
  ctx.textAlign = "left";
  ctx.fillText(String(vmax), bx + 17, MAP.top + 9);
  ctx.fillText("1", bx + 17, MAP.top + h);
  ctx.fillText(`${binWidth}x${binWidth}`, bx, MAP.top + h + 14);
  window.orvelisLive.mapBins = drawn;
}

function logChart(id, xLabel, yLabel, datasets, xMax) {
  return new Chart(document.getElementById(id), {
    type: "line",
    data: { datasets },
    options: {
      animation: false,
      parsing: false,
      normalized: true,
      maintainAspectRatio: false,
      spanGaps: false,
      elements: { point: { radius: 0 }, line: { borderWidth: 1.2 } },
      scales: {
        x: { type: "linear", min: 0, max: xMax, title: { display: true, text: xLabel } },
        y: { type: "logarithmic", title: { display: true, text: yLabel } },
      },
      plugins: { legend: { display: datasets.length > 1 } },
    },
  });
}

const spectra = logChart("spectra", "energy (ADC channels)", `counts per ${SPECTRUM_BIN} channels`, [
  { label: "amplitude", data: [], borderColor: "#1f5fa8", backgroundColor: "#1f5fa8" },
  { label: "integral", data: [], borderColor: "#c0502a", backgroundColor: "#c0502a" },
], 4096);
const rate = logChart("rate", "acquisition time since the first pulse (s)", "pulses per second", [
  { label: "counted", data: [], borderColor: "#2a7d2a", backgroundColor: "#2a7d2a", stepped: true },
]);
const fomChart = new Chart(document.getElementById("fom"), {
  type: "scatter",
  data: { datasets: [{ label: "FOM", data: [], borderColor: "#6a3d9a", backgroundColor: "#6a3d9a" }] },
  options: {
    animation: false,
    maintainAspectRatio: false,
    elements: { point: { radius: 4 } },
    scales: {
      x: { type: "logarithmic", title: { display: true, text: "energy slice centre (ADC channels)" } },
      y: { type: "linear", beginAtZero: true, title: { display: true, text: "FOM" } },
    },
    plugins: { legend: { display: false } },
  },
});

function spectrumPoints(counts) {
  const points = [];
  for (let i = 0; i < counts.length; i += SPECTRUM_BIN) {
    let sum = 0;
    for (let k = i; k < i + SPECTRUM_BIN && k < counts.length; k++) sum += counts[k];
    points.push({ x: i + SPECTRUM_BIN / 2, y: sum > 0 ? sum : null });
  }
  return points;
}

function showStatus(s) {
  const state = document.getElementById("state");
  state.textContent = s.state;
  state.className = `state ${s.state}`;
  text("since", s.seconds_since_last === null ? "" : `${s.seconds_since_last.toFixed(1)} s since the last datagram`);
  text("stream-id", s.stream_id === null ? "-" : `${s.stream_id} from ${s.source}`);
  text("pulses-counted", String(s.pulses_counted));
  text("events-received", String(s.events_received));
  text("pulses-read", fmt(s.pulses_read, 0));
  text("pulses-discarded", fmt(s.pulses_discarded, 0));
  text("acquisition-time", s.acquisition_time_s === null || s.acquisition_time_s === undefined ? "-"
    : `${s.acquisition_time_s.toFixed(3)} s (${fmt(s.acquisition_time_without_loss_s, 3)} s without losses)`);
  text("rates", `${fmt(s.rate_with_loss, 1)} / ${fmt(s.rate_without_loss, 1)} s-1`);
  const gain = s.gain_state === "calibrating" ? "being calibrated" : `${fmt(s.gain_ratio, 4)} (${s.gain_state || "-"})`;
  text("gain-ratio", s.gain_state ? gain : "-");
  text("losses", s.losses === null || s.losses === undefined ? "-"
    : `${s.lost_pulses} pulses in ${s.losses} losses, ${fmt(s.loss_time_s, 6)} s`);
  text("datagrams-lost", String(s.datagrams_lost));
  text("events-missing", fmt(s.events_missing, 0));
  text("malformed-foreign", `${s.datagrams_malformed} / ${s.datagrams_foreign}`);
  window.orvelisLive.pulsesCounted = s.pulses_counted;
  window.orvelisLive.eventsReceived = s.events_received;
  window.orvelisLive.state = s.state;
}

function showFom(fits) {
  const rows = ["<tr><th>slice</th><th>counts</th><th>FOM</th></tr>"];
  const points = [];
  for (const f of fits || []) {
    const value = f.ok ? `${f.fom.toFixed(3)} &plusmn; ${f.fom_err.toFixed(3)}` : `- (${f.reason})`;
    rows.push(`<tr><td>${f.emin}-${f.emax}</td><td>${f.counts}</td><td>${value}</td></tr>`);
    if (f.ok) points.push({ x: Math.sqrt(f.emin * f.emax), y: f.fom });
  }
  document.getElementById("fom-table").innerHTML = rows.join("");
  fomChart.data.datasets[0].data = points;
  fomChart.update();
}

let last = null;

function draw() {
  if (!last) return;
  showStatus(last.status);
  const which = document.getElementById("map-matrix").value;
  drawMap(last.maps ? last.maps[which] : null);
  if (last.spectra) {
    spectra.data.datasets[0].data = spectrumPoints(last.spectra.Eamp);
    spectra.data.datasets[1].data = spectrumPoints(last.spectra.Eint);
    window.orvelisLive.spectrumPoints = spectra.data.datasets[0].data.filter((p) => p.y !== null).length;
  } else {
    spectra.data.datasets.forEach((d) => (d.data = []));
    window.orvelisLive.spectrumPoints = 0;
  }
  spectra.update();
  if (last.rate) {
    const w = last.rate.width_s;
    rate.data.datasets[0].data = last.rate.per_s.map((v, i) => ({ x: (i + 0.5) * w, y: v > 0 ? v : null }));
  } else {
    rate.data.datasets[0].data = [];
  }
  rate.update();
  showFom(last.fom);
}

// The next update is due UPDATE_MS after this one started, however long fetching and drawing
// took (at once when they took longer).
async function update() {
  const started = performance.now();
  window.orvelisLive.updateStarts = window.orvelisLive.updateStarts.slice(-9).concat([started]);
  try {
    const response = await fetch("/view.json", { cache: "no-store" });
    if (response.ok) {
      last = await response.json();
      draw();
      window.orvelisLive.updates++;
    }
  } catch (e) {
    text("since", "viewer not reachable");
  }
  setTimeout(update, Math.max(0, UPDATE_MS - (performance.now() - started)));
}

function save(dataUrl, what) {
  const a = document.createElement("a");
  const id = last && last.status && last.status.stream_id ? last.status.stream_id : "run";
  a.href = dataUrl;
  a.download = `orvelis-${id}-${what}.png`;
  document.body.appendChild(a);
  a.click();
  a.remove();
}

document.getElementById("map-matrix").addEventListener("change", draw);
document.getElementById("save-map").addEventListener("click", () =>
  save(document.getElementById("map").toDataURL("image/png"), `map-${document.getElementById("map-matrix").value}`));
document.getElementById("save-spectra").addEventListener("click", () => save(spectra.toBase64Image(), "spectra"));
drawMap(null);
update();
