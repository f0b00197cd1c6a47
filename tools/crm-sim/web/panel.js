// The operator panel page that the desktop application shows in its panel window. It reads the
// page code, the page key and the bridge URL from its fragment (#code=…&key=…&ws=…), redeems the
// code at the server, announces itself to the bridge as the panel page and runs a simulated
// softphone: it reports status, badges and calls, answers phone data requests and carries out
// the call window's commands.
'use strict';

const $ = (id) => document.getElementById(id);

const frag = new URLSearchParams(location.hash.slice(1));
const start = { code: frag.get('code') || '', key: frag.get('key') || '', ws: frag.get('ws') || '' };
// The page key must not linger in the address or the history.
history.replaceState(null, '', location.pathname + location.search);

const wsOK = /^wss?:\/\/(127\.0\.0\.1|localhost|local\.[a-z0-9.-]+)(:\d+)?\//.test(start.ws);

const LINES = [
  { id: '1', label: 'Hat 1 · 0850 000 00 01', short: 'Hat 1', def: true, off: false },
  { id: '2', label: 'Hat 2 · 0212 000 00 02', short: 'Hat 2', def: false, off: false },
  { id: '3', label: 'Hat 3 · yedek', short: 'Hat 3', def: false, off: true },
];
const KIND_TEXT = {
  ringing: 'Gelen arama', incoming: 'Aktarılan arama', held: 'Beklemede',
  dialing: 'Aranıyor…', active: 'Görüşmede',
};
const TEAM_STATES = ['on', 'busy', 'off'];

const sim = {
  operator: null,   // the redeemed operator
  team: [],
  calls: [],        // {id, kind, name, number, line, since, dir}
  muted: false,
  history: [],      // newest first
  nextId: 1,
  caps: null,
  focusCount: 0,
};

let ws = null;
let retry = null;

// ---- bridge ---------------------------------------------------------------------------------

function send(m) {
  if (!ws || ws.readyState !== WebSocket.OPEN) return false;
  ws.send(JSON.stringify(m));
  return true;
}

function setBridge(state, text) {
  const el = $('bridge-state');
  el.dataset.state = state;
  el.textContent = text;
}

function connect() {
  clearTimeout(retry);
  if (!wsOK || !start.key) {
    setBridge('off', 'yapılandırma eksik');
    return;
  }
  setBridge('wait', 'bağlanıyor…');
  ws = new WebSocket(start.ws);
  ws.onopen = () => {
    setBridge('on', 'bağlı');
    send({ t: 'page', key: start.key });
    sendTheme();
    report();
  };
  ws.onmessage = (ev) => {
    let m;
    try {
      m = JSON.parse(ev.data);
    } catch {
      return;
    }
    if (m && typeof m === 'object' && !Array.isArray(m)) onMessage(m);
  };
  ws.onclose = () => {
    setBridge('off', 'köprü yok');
    retry = setTimeout(connect, 2000);
  };
}

function logMessage(m) {
  const li = document.createElement('li');
  li.dataset.t = typeof m.t === 'string' ? m.t : '';
  if (typeof m.action === 'string') li.dataset.action = m.action;
  const b = document.createElement('b');
  b.textContent = li.dataset.t || '?';
  li.append(b, ' ', JSON.stringify(m));
  const log = $('log');
  log.prepend(li);
  while (log.children.length > 100) log.lastChild.remove();
}

function onMessage(m) {
  logMessage(m);
  switch (m.t) {
    case 'caps':
      sim.caps = m;
      $('show-phone').disabled = m.phone_window !== true;
      $('open-url').disabled = m.open_url !== true;
      for (const id of ['win-min', 'win-max', 'win-close']) $(id).hidden = m.frameless !== true;
      break;
    case 'focus':
      sim.focusCount++;
      $('focus-count').textContent = `· öne getirme: ${sim.focusCount}`;
      if (m.view === 'phone') expand(true);
      break;
    case 'open_chat':
      showChat(str(m.name), str(m.phone), str(m.subno));
      break;
    case 'open_view':
      if (m.view === 'audio') $('audio-view').hidden = false;
      break;
    case 'phone_req':
      answerPhoneReq(str(m.what), str(m.q));
      break;
    case 'call_cmd':
      callCommand(m);
      break;
  }
}

function str(v) {
  return typeof v === 'string' ? v : '';
}

// ---- what the panel reports ------------------------------------------------------------------

const isRinging = (c) => c.kind === 'ringing' || c.kind === 'incoming';

function counts() {
  const ringing = sim.calls.filter(isRinging).length;
  return { ringing, active: sim.calls.length - ringing };
}

function badgeValue(id) {
  const n = Math.trunc(Number($(id).value));
  return Number.isFinite(n) && n > 0 ? n : 0;
}

function report() {
  if (!sim.operator) return;
  const { ringing, active } = counts();
  send({
    t: 'shell',
    status: $('status').value,
    badges: {
      chats: badgeValue('badge-chats'),
      internal: badgeValue('badge-internal'),
      system: badgeValue('badge-system'),
      phone: badgeValue('badge-phone'),
    },
    ringing,
    in_call: active > 0,
  });
  send({
    t: 'call_state',
    calls: sim.calls.map((c) => {
      const out = { id: c.id, kind: c.kind, name: c.name, number: c.number, line: c.line };
      if (c.since) out.since = c.since;
      return out;
    }),
    muted: sim.muted,
    pc: $('pc').checked,
    dial: $('perm-dial').checked,
    error: $('phone-error').value,
    ringing,
    active,
  });
}

function sendTheme() {
  const mode = $('theme').value;
  const dark = matchMedia('(prefers-color-scheme: dark)').matches;
  document.documentElement.dataset.theme = mode === 'system' ? (dark ? 'dark' : 'light') : mode;
  send({ t: 'theme', mode, dark });
}

// ---- phone data ------------------------------------------------------------------------------

function teamRows() {
  return sim.team.map((p, i) => {
    const state = TEAM_STATES[i % TEAM_STATES.length];
    return { name: p.name, ext: p.ext, state, can: state !== 'off' };
  });
}

function answerPhoneReq(what, q) {
  if (what === 'lines') {
    const def = LINES.find((l) => l.def);
    send({
      t: 'phone_data', what, error: '',
      data: {
        lines: LINES.map(({ id, label, def: d, off }) => ({ id, label, def: d, off })),
        selected: def.id,
        perms: { dial: $('perm-dial').checked, history: $('perm-history').checked },
      },
    });
  } else if (what === 'team') {
    send({ t: 'phone_data', what, data: teamRows(), error: '' });
  } else if (what === 'history') {
    if (!$('perm-history').checked) {
      send({ t: 'phone_data', what, data: null, error: 'Arama geçmişini görme yetkiniz yok' });
      return;
    }
    const needle = q.trim().toLocaleLowerCase('tr');
    const rows = sim.history.filter((h) => !needle ||
      h.name.toLocaleLowerCase('tr').includes(needle) || h.number.includes(needle));
    send({ t: 'phone_data', what, data: rows, error: '' });
  }
}

// ---- the softphone ---------------------------------------------------------------------------

function lineOf(id) {
  return LINES.find((l) => l.id === id) || LINES.find((l) => l.def);
}

function find(id) {
  return sim.calls.find((c) => c.id === id);
}

function holdOthers(except) {
  for (const c of sim.calls) if (c !== except && c.kind === 'active') c.kind = 'held';
}

function addCall(kind, name, number, lineId, dir) {
  const call = {
    id: `c${sim.nextId++}`, kind, name, number, line: lineOf(lineId).short,
    since: kind === 'dialing' ? Date.now() : 0, dir,
  };
  sim.calls.push(call);
  return call;
}

function endCall(call, missed) {
  sim.calls = sim.calls.filter((c) => c !== call);
  sim.history.unshift({
    name: call.name, number: call.number, at: new Date().toISOString(), missed,
    sec: call.since && !missed ? Math.round((Date.now() - call.since) / 1000) : 0,
    dir: call.dir, dial: call.number.replace(/[^0-9+*#]/g, ''),
  });
  sim.history.length = Math.min(sim.history.length, 50);
  if (sim.calls.length === 0) {
    sim.muted = false;
    $('dtmf').textContent = '';
  }
}

function changed() {
  render();
  report();
}

function callCommand(m) {
  const action = str(m.action);
  const call = find(str(m.id));
  switch (action) {
    case 'answer':
      if (call && isRinging(call)) {
        holdOthers(call);
        call.kind = 'active';
        call.since = Date.now();
        $('pc').checked = true;
      }
      break;
    case 'reject':
      if (call && isRinging(call)) endCall(call, true);
      break;
    case 'hangup':
      if (call) endCall(call, false);
      break;
    case 'mute':
    case 'unmute':
      if (sim.calls.some((c) => c.kind === 'active')) sim.muted = action === 'mute';
      break;
    case 'hold':
      if (call && call.kind === 'active') call.kind = 'held';
      break;
    case 'resume':
      if (call && call.kind === 'held') {
        holdOthers(call);
        call.kind = 'active';
      }
      break;
    case 'dial':
      dial(str(m.number), str(m.name), str(m.line));
      return;
    case 'dtmf': {
      const active = sim.calls.find((c) => c.kind === 'active');
      if (active && /^[0-9*#]$/.test(str(m.tone))) $('dtmf').textContent += str(m.tone);
      break;
    }
    case 'open':
      if (call) showChat(call.name, call.number, '');
      break;
    case 'expand':
      expand(true);
      break;
    default:
      return;
  }
  changed();
}

function dial(number, name, lineId) {
  const clean = number.replace(/[^0-9+*#]/g, '').slice(0, 32);
  if (!clean) return;
  if (!$('perm-dial').checked) {
    $('phone-error').value = 'Numara çevirme yetkiniz yok';
    changed();
    return;
  }
  $('phone-error').value = '';
  const call = addCall('dialing', name, clean, lineId || '', 'out');
  holdOthers(call);
  $('pc').checked = true;
  changed();
}

function showChat(name, phone, subno) {
  $('chat-card').hidden = false;
  $('chat-name').textContent = name;
  $('chat-phone').textContent = phone;
  $('chat-subno').textContent = subno;
}

function expand(on) {
  $('phone').dataset.expanded = String(on);
  $('expanded').hidden = !on;
}

// ---- drawing ---------------------------------------------------------------------------------

function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k.startsWith('data-')) el.setAttribute(k, v);
    else el[k] = v;
  }
  el.append(...children);
  return el;
}

function duration(since) {
  if (!since) return '';
  const s = Math.max(0, Math.floor((Date.now() - since) / 1000));
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
}

function callButtons(c) {
  const cmd = (action, text, cls) => h('button', {
    className: cls || '', textContent: text, 'data-testid': `call-${action}`,
    onclick: () => callCommand({ t: 'call_cmd', action, id: c.id }),
  });
  if (isRinging(c)) return [cmd('answer', 'Cevapla', 'go'), cmd('reject', 'Reddet', 'stop')];
  if (c.kind === 'held') return [cmd('resume', 'Devam'), cmd('hangup', 'Kapat', 'stop')];
  const out = [];
  if (c.kind === 'active') {
    out.push(sim.muted ? cmd('unmute', 'Sesi aç') : cmd('mute', 'Sessiz'), cmd('hold', 'Beklet'));
  }
  out.push(cmd('hangup', 'Kapat', 'stop'));
  return out;
}

function render() {
  const list = $('calls');
  list.replaceChildren(...sim.calls.map((c) => h('li',
    { 'data-testid': 'call', 'data-id': c.id, 'data-kind': c.kind },
    h('div', { className: 'row' },
      h('span', { className: 'kind', textContent: KIND_TEXT[c.kind] || c.kind }),
      h('span', { className: 'sub', textContent: c.line }),
      h('span', { className: 'sub timer', textContent: duration(c.since), 'data-since': String(c.since) })),
    h('div', {}, h('b', { textContent: c.name || c.number || 'Bilinmeyen numara' }),
      ' ', h('span', { className: 'sub', textContent: c.name ? c.number : '' })),
    h('div', { className: 'row' }, ...callButtons(c)))));
  $('no-calls').hidden = sim.calls.length > 0;
  const { ringing, active } = counts();
  $('phone-summary').textContent = `· çalan ${ringing}, süren ${active}`;
  $('muted').hidden = !sim.muted;
  $('history').replaceChildren(...sim.history.map((r) => h('li', { 'data-missed': String(r.missed) },
    `${r.dir === 'out' ? '↗' : '↙'} ${r.name || r.number || 'Bilinmeyen numara'} · ` +
    (r.missed ? 'Cevapsız' : `${r.sec} sn`))));
  $('transfer').disabled = !sim.calls.some((c) => c.kind === 'active');
}

setInterval(() => {
  for (const el of document.querySelectorAll('.timer')) el.textContent = duration(+el.dataset.since);
}, 1000);

// ---- controls --------------------------------------------------------------------------------

function simLine() {
  return $('sim-line').value;
}

$('sim-line').replaceChildren(...LINES.map((l) => h('option', { value: l.id, textContent: l.short })));

$('sim-ring').onclick = () => {
  addCall('ringing', $('sim-name').value, $('sim-number').value, simLine(), 'in');
  changed();
};
$('sim-transfer').onclick = () => {
  addCall('incoming', $('sim-name').value, $('sim-number').value, simLine(), 'in');
  changed();
};
$('sim-connect').onclick = () => {
  const c = sim.calls.find((x) => x.kind === 'dialing');
  if (!c) return;
  c.kind = 'active';
  c.since = Date.now();
  changed();
};
// The other side hangs up: the oldest call in progress ends; a ringing call that was never
// answered becomes a missed call.
$('sim-end').onclick = () => {
  const c = sim.calls.find((x) => !isRinging(x)) || sim.calls[0];
  if (!c) return;
  const missed = isRinging(c);
  endCall(c, missed);
  if (missed) $('badge-phone').value = badgeValue('badge-phone') + 1;
  changed();
};
$('dial-form').onsubmit = (ev) => {
  ev.preventDefault();
  dial($('dial-number').value, '', '');
  $('dial-number').value = '';
};
$('transfer').onclick = () => {
  const c = sim.calls.find((x) => x.kind === 'active');
  if (c) endCall(c, false);
  expand(false);
  changed();
};
$('collapse').onclick = () => expand(false);
$('audio-close').onclick = () => { $('audio-view').hidden = true; };

for (const id of ['status', 'badge-chats', 'badge-internal', 'badge-system', 'badge-phone',
  'pc', 'perm-dial', 'perm-history', 'phone-error']) {
  $(id).addEventListener('change', report);
}
$('theme').addEventListener('change', sendTheme);
matchMedia('(prefers-color-scheme: dark)').addEventListener('change', sendTheme);

$('refresh').onclick = () => send({
  t: 'refresh',
  what: [...document.querySelectorAll('.refresh-part:checked')].map((el) => el.value),
});
$('open-url').onclick = () => send({ t: 'open_url', url: $('open-url-input').value });
$('show-phone').onclick = () => send({ t: 'show_phone' });
$('hide').onclick = () => send({ t: 'hide' });
$('win-min').onclick = () => send({ t: 'win', op: 'min' });
$('win-max').onclick = () => send({ t: 'win', op: 'max' });
$('win-close').onclick = () => send({ t: 'win', op: 'close' });
$('win-reload').onclick = () => send({ t: 'win', op: 'reload' });
$('relogin').onclick = () => send({ t: 'relogin', key: start.key });

// The title strip moves the frameless window; a double click toggles maximise.
$('strip').addEventListener('mousedown', (ev) => {
  if (ev.button === 0 && !ev.target.closest('button') && ev.detail === 1) send({ t: 'win', op: 'drag' });
});
$('strip').addEventListener('dblclick', (ev) => {
  if (!ev.target.closest('button')) send({ t: 'win', op: 'max' });
});
for (const el of document.querySelectorAll('.edge')) {
  el.addEventListener('mousedown', (ev) => {
    if (ev.button === 0) send({ t: 'win', op: 'resize', edge: el.dataset.edge });
  });
}

// ---- start -----------------------------------------------------------------------------------

function fail(text) {
  const el = $('panel-error');
  el.hidden = false;
  el.textContent = text;
}

async function redeem() {
  if (!start.code) throw new Error('Sayfa kodu yok: panel uygulamadan açılmalı');
  const res = await fetch(new URL('desktop/session', location.href), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ code: start.code }),
  });
  return envelopeData(res);
}

(async () => {
  render();
  if (!wsOK || !start.key) fail('Yapılandırma eksik: köprü adresi ya da sayfa anahtarı yok');
  try {
    const op = await redeem();
    sim.operator = op;
    sim.team = Array.isArray(op.team) ? op.team : [];
    $('operator').textContent = `${op.name} · ${op.company} (${op.uniq_code} / ${op.agent_id})`;
    $('transfer-to').replaceChildren(...sim.team.map((p) =>
      h('option', { value: p.ext, textContent: `${p.name} (${p.ext})` })));
    document.body.dataset.ready = 'true';
  } catch (e) {
    $('operator').textContent = 'giriş yapılamadı';
    fail(e.message);
    document.body.dataset.ready = 'false';
  }
  report();
  connect();
})();
