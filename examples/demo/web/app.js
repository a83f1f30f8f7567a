// The page's statistics: pushed once a second over the WebSocket /ws/stats,
// or fetched from /api/stats once a second while that socket is not open.
// Each document updates the tables and adds one sample to the chart.
'use strict';

const HISTORY = 120;      // samples the chart keeps: two minutes
const RETRY_MS = 5000;  // a closed statistics socket is opened again after this
const POLL_MS = 1000;
const FPS_COLOUR = '#0b5cad';
const SEND_COLOUR = '#c2410c';

const samples = [];  // {fps, send}: camera frames per second, send bits per second
// Documents taken by each way; the page check reads them.
const received = {websocket: 0, polling: 0};
window.demoStats = {received, samples};

let pollTimer = null;
let lastUptime = null;

function rate(bits) {
  if (bits >= 1e6) return (bits / 1e6).toFixed(2) + ' Mbit/s';
  if (bits >= 1e3) return (bits / 1e3).toFixed(1) + ' kbit/s';
  return bits + ' bit/s';
}

function duration(seconds) {
  const s = Math.floor(seconds);
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
  return (h ? h + 'h ' : '') + (h || m ? m + 'm ' : '') + (s % 60) + 's';
}

function setText(id, text) {
  document.getElementById(id).textContent = text;
}

function cell(row, text) {
  row.insertCell().textContent = text;
}

function setStatus(text, live, source) {
  const status = document.getElementById('status');
  status.textContent = text;
  status.className = 'status ' + (live ? 'live' : 'down');
  status.dataset.source = source || '';
  setText('source', source === 'websocket' ? 'pushed over the WebSocket /ws/stats every second'
                                           : 'polling /api/stats every second (no WebSocket)');
}

function show(stats) {
  setText('uptime', duration(stats.uptime));
  const c = stats.camera;
  setText('picture', c.width + ' \u00d7 ' + c.height);
  setText('camera', c.rate.toFixed(1) + ' fps now (set to ' + c.fps + '), ' + c.frames + ' frames, last ' +
          (c.frameBytes / 1024).toFixed(1) + ' KiB');
  const limit = stats.rates.limitKbits ? ' (limit ' + rate(stats.rates.limitKbits * 1024) + ')' : '';
  setText('send', rate(stats.rates.sendBitsPerSecond) + limit);
  setText('play', rate(stats.rates.playBitsPerSecond));
  const s = stats.sessions;
  setText('sessions', s.viewers + ' viewers, ' + s.websockets + ' WebSockets, ' + s.proxies + ' proxies, ' +
          s.requests + ' requests, ' + s.workers + ' request threads');
  const body = document.querySelector('#viewers tbody');
  body.replaceChildren();
  for (const v of stats.viewers) {
    const row = body.insertRow();
    cell(row, v.id);
    cell(row, v.kind);
    cell(row, v.peer);
    cell(row, duration(v.seconds));
    cell(row, v.delivered);
    cell(row, v.fps.toFixed(1));
    cell(row, v.dropped + v.limited);
    cell(row, v.queue.put + ' / ' + v.queue.got + ' / ' + v.queue.queued);
  }
}

// An axis label: as short as the value allows.
function axisRate(bits) {
  if (bits >= 1e6) return +(bits / 1e6).toFixed(2) + ' Mbit/s';
  if (bits >= 1e3) return +(bits / 1e3).toFixed(1) + ' kbit/s';
  return Math.round(bits) + ' bit/s';
}

// Axis top: the next of 1, 2, 5 times a power of ten at or above value.
function niceTop(value) {
  if (!(value > 0)) return 1;
  const power = Math.pow(10, Math.floor(Math.log10(value)));
  for (const step of [1, 2, 5, 10])
    if (step * power >= value) return step * power;
  return 10 * power;
}

function drawChart() {
  const canvas = document.getElementById('chart');
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth, height = canvas.clientHeight;
  if (!width || !height) return;
  if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
  }
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, width, height);

  const left = 44, right = 84, top = 8, bottom = 20;
  const plotW = width - left - right, plotH = height - top - bottom;
  const fpsTop = niceTop(Math.max(1, ...samples.map((p) => p.fps)));
  const sendTop = niceTop(Math.max(1, ...samples.map((p) => p.send)));

  g.font = '11px system-ui, sans-serif';
  g.lineWidth = 1;
  g.strokeStyle = '#e1e4e8';
  g.textBaseline = 'middle';
  for (let i = 0; i <= 4; ++i) {
    const y = top + plotH - (plotH * i) / 4;
    g.beginPath();
    g.moveTo(left, y + 0.5);
    g.lineTo(left + plotW, y + 0.5);
    g.stroke();
    g.fillStyle = FPS_COLOUR;
    g.textAlign = 'right';
    g.fillText(String(+(fpsTop * i / 4).toFixed(1)), left - 6, y);
    g.fillStyle = SEND_COLOUR;
    g.textAlign = 'left';
    g.fillText(axisRate(sendTop * i / 4), left + plotW + 6, y);
  }
  g.fillStyle = '#57606a';
  g.textBaseline = 'top';
  g.textAlign = 'left';
  g.fillText('\u2212' + HISTORY / 60 + ' min', left, top + plotH + 5);
  g.textAlign = 'right';
  g.fillText('now', left + plotW, top + plotH + 5);

  const x = (i) => left + plotW - ((samples.length - 1 - i) * plotW) / (HISTORY - 1);
  const line = (colour, value, topValue) => {
    if (samples.length < 1) return;
    g.strokeStyle = colour;
    g.lineWidth = 2;
    g.beginPath();
    samples.forEach((p, i) => {
      const y = top + plotH - (plotH * Math.min(value(p), topValue)) / topValue;
      if (i === 0) g.moveTo(x(i), y);
      else g.lineTo(x(i), y);
    });
    if (samples.length === 1) g.lineTo(x(0) - 2, top + plotH - (plotH * value(samples[0])) / topValue);
    g.stroke();
  };
  line(FPS_COLOUR, (p) => p.fps, fpsTop);
  line(SEND_COLOUR, (p) => p.send, sendTop);
}

function take(stats, way) {
  received[way]++;
  show(stats);
  // Both ways may deliver the same second; it is one sample.
  if (stats.uptime !== lastUptime) {
    lastUptime = stats.uptime;
    samples.push({fps: stats.camera.rate, send: stats.rates.sendBitsPerSecond});
    if (samples.length > HISTORY) samples.shift();
    const last = samples[samples.length - 1];
    setText('chart-fps', last.fps.toFixed(1) + ' fps');
    setText('chart-send', rate(last.send));
    drawChart();
  }
}

async function poll() {
  try {
    const answer = await fetch('/api/stats', {cache: 'no-store'});
    if (!answer.ok) throw new Error('HTTP ' + answer.status);
    const stats = await answer.json();
    if (pollTimer === null) return;  // the socket came back meanwhile
    take(stats, 'polling');
    setStatus('live', true, 'polling');
  } catch (e) {
    setStatus('no statistics: ' + e.message, false, 'polling');
  }
}

function startPolling() {
  if (pollTimer !== null) return;
  pollTimer = setInterval(poll, POLL_MS);
  poll();
}

function stopPolling() {
  if (pollTimer === null) return;
  clearInterval(pollTimer);
  pollTimer = null;
}

function openSocket() {
  let socket;
  try {
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    socket = new WebSocket(scheme + location.host + '/ws/stats');
  } catch (e) {
    startPolling();
    setTimeout(openSocket, RETRY_MS);
    return;
  }
  socket.onmessage = (event) => {
    let stats;
    try {
      stats = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    stopPolling();
    take(stats, 'websocket');
    setStatus('live', true, 'websocket');
  };
  // An error is always followed by the close.
  socket.onclose = () => {
    startPolling();
    setTimeout(openSocket, RETRY_MS);
  };
}

window.addEventListener('resize', drawChart);
openSocket();
// A socket that opens but stays silent is no better than a closed one.
setTimeout(() => {
  if (received.websocket === 0) startPolling();
}, 2 * POLL_MS);
