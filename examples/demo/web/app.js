// Refreshes the statistics tables from /api/stats once a second.
'use strict';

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

function show(stats) {
  setText('uptime', duration(stats.uptime));
  setText('camera', stats.camera.fps + ' fps, ' + stats.camera.frames + ' frames, last ' +
          (stats.camera.frameBytes / 1024).toFixed(1) + ' KiB');
  const limit = stats.rates.limitKbits ? ' (limit ' + rate(stats.rates.limitKbits * 1024) + ')' : '';
  setText('send', rate(stats.rates.sendBitsPerSecond) + limit);
  setText('play', rate(stats.rates.playBitsPerSecond));
  const s = stats.sessions;
  setText('sessions', s.viewers + ' viewers, ' + s.websockets + ' WebSockets, ' + s.proxies + ' proxies, ' +
          s.requests + ' requests');
  const body = document.querySelector('#viewers tbody');
  body.replaceChildren();
  for (const v of stats.viewers) {
    const row = body.insertRow();
    cell(row, v.id);
    cell(row, v.kind);
    cell(row, v.peer);
    cell(row, v.delivered);
    cell(row, v.fps.toFixed(1));
    cell(row, v.dropped + v.limited);
    cell(row, v.queue.put + ' / ' + v.queue.got + ' / ' + v.queue.queued);
  }
}

async function refresh() {
  const status = document.getElementById('status');
  try {
    const answer = await fetch('/api/stats', {cache: 'no-store'});
    if (!answer.ok) throw new Error('HTTP ' + answer.status);
    show(await answer.json());
    status.textContent = 'live';
    status.className = 'status live';
  } catch (e) {
    status.textContent = 'no statistics: ' + e.message;
    status.className = 'status down';
  }
}

refresh();
setInterval(refresh, 1000);
