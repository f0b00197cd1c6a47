// The CRM page: operator login, pairing the desktop application over its local bridge, and
// following the operator panel's status. The bridge port comes from the query (?port=8761).
'use strict';

const $ = (id) => document.getElementById(id);

const bridgePort = (() => {
  const p = new URLSearchParams(location.search).get('port') || '8761';
  return /^[0-9]{1,5}$/.test(p) && +p > 0 && +p < 65536 ? p : '8761';
})();
const bridgeURL = `ws://127.0.0.1:${bridgePort}/ws`;

let me = null;       // the logged-in operator
let ws = null;       // the bridge connection
let retry = null;    // reconnect timer

// One call of this server's API; gives "data" of a success envelope or throws its message.
async function api(path, body) {
  const res = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    credentials: 'same-origin',
    body: JSON.stringify(body || {}),
  });
  return envelopeData(res);
}

function show(loggedIn) {
  $('login-box').hidden = loggedIn;
  $('desktop').hidden = !loggedIn;
  $('status').hidden = !loggedIn;
  $('logout').hidden = !loggedIn;
  $('who').textContent = loggedIn ? `${me.name} — ${me.company} (${me.uniq_code} / ${me.agent_id})` : '';
}

function setPill(el, state, text) {
  el.dataset.state = state;
  el.textContent = text;
}

function result(state, text) {
  const el = $('pair-result');
  el.dataset.state = state;
  el.textContent = text;
  el.className = state === 'error' ? 'error' : state === 'paired' ? 'ok' : '';
}

function logMessage(m) {
  const li = document.createElement('li');
  li.dataset.t = typeof m.t === 'string' ? m.t : '';
  const b = document.createElement('b');
  b.textContent = li.dataset.t || '?';
  li.append(b, ' ', JSON.stringify(m));
  const log = $('log');
  log.prepend(li);
  while (log.children.length > 100) log.lastChild.remove();
}

function valueText(v) {
  if (v === null || v === undefined) return '—';
  return typeof v === 'string' ? v : JSON.stringify(v);
}

function send(m) {
  if (!ws || ws.readyState !== WebSocket.OPEN) return false;
  ws.send(JSON.stringify(m));
  return true;
}

function onMessage(m) {
  logMessage(m);
  switch (m.t) {
    case 'hello':
      if (m.paired === true) {
        setPill($('desktop-state'), 'paired', `eşleşmiş: ${valueText(m.uniq)} / ${valueText(m.agent_id)}` +
          (m.in_call === true ? ' · görüşmede' : ''));
      } else {
        setPill($('desktop-state'), 'unpaired', 'eşleşmemiş ya da bu sayfayı tanımıyor');
      }
      send({ t: 'subscribe' });
      break;
    case 'paired':
      setPill($('desktop-state'), 'paired', `eşleşmiş: ${valueText(m.uniq)} / ${valueText(m.agent_id)}`);
      result('paired', `Eşleşti: firma ${valueText(m.uniq)}, operatör ${valueText(m.agent_id)}`);
      send({ t: 'subscribe' });
      break;
    case 'error':
      result('error', valueText(m.message));
      break;
    case 'unpaired':
      setPill($('desktop-state'), 'unpaired', 'eşleşme kaldırıldı');
      result('unpaired', m.repair === true
        ? 'Uygulamanın oturumu sona erdi; yeniden eşleştirin.'
        : 'Uygulama bu sayfadan ayrıldı (çıkış ya da başka bir operatör eşleşti).');
      break;
    case 'shell':
      $('shell-status').textContent = valueText(m.status);
      $('shell-ringing').textContent = valueText(m.ringing);
      $('shell-badges').textContent = valueText(m.badges);
      break;
  }
}

function connect() {
  clearTimeout(retry);
  $('bridge-url').textContent = bridgeURL;
  setPill($('bridge-state'), 'wait', 'bağlanıyor…');
  try {
    ws = new WebSocket(bridgeURL);
  } catch {
    retry = setTimeout(connect, 2000);
    return;
  }
  ws.onopen = () => setPill($('bridge-state'), 'on', 'bağlı');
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
    setPill($('bridge-state'), 'off', 'bağlı değil');
    retry = setTimeout(connect, 2000);
  };
}

async function getCode() {
  const data = await api('/crm/api/pair-code');
  $('pair-code').textContent = data.code;
  return data;
}

async function pairWith(code, baseURL) {
  if (!send({ t: 'pair', code, base_url: baseURL })) {
    result('error', 'Masaüstü uygulamasına bağlanılamadı: uygulama açık mı?');
    return;
  }
  result('wait', 'Eşleştiriliyor…');
}

function guard(fn) {
  return async (ev) => {
    if (ev) ev.preventDefault();
    try {
      await fn();
    } catch (e) {
      result('error', e.message);
    }
  };
}

$('origin').textContent = location.origin;

$('login-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  $('login-error').textContent = '';
  try {
    me = await api('/crm/api/login', { user: $('login-user').value.trim(), password: $('login-pass').value });
    $('login-pass').value = '';
    show(true);
  } catch (e) {
    $('login-error').textContent = e.message;
  }
});

$('logout').addEventListener('click', guard(async () => {
  await api('/crm/api/logout');
  me = null;
  show(false);
}));

$('pair').addEventListener('click', guard(async () => {
  const data = await getCode();
  await pairWith(data.code, data.base_url);
}));
$('get-code').addEventListener('click', guard(getCode));
$('pair-with-code').addEventListener('click', guard(async () => {
  const code = $('pair-code-input').value.trim();
  if (!code) throw new Error('Önce bir eşleşme kodu girin');
  await pairWith(code, me.base_url);
}));
$('revoke').addEventListener('click', async () => {
  try {
    await api('/crm/api/revoke');
    $('revoke-result').textContent = 'Masaüstü oturumu sunucuda kapatıldı.';
  } catch (e) {
    $('revoke-result').textContent = e.message;
  }
});

$('subscribe').addEventListener('click', () => send({ t: 'subscribe' }));
$('focus').addEventListener('click', () => send({ t: 'focus', view: '' }));
$('focus-phone').addEventListener('click', () => send({ t: 'focus', view: 'phone' }));
$('chat-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  send({ t: 'open_chat', phone: $('chat-phone').value, name: $('chat-name').value, subno: $('chat-subno').value });
});

(async () => {
  try {
    me = await api('/crm/api/me');
    show(true);
  } catch {
    show(false);
  }
  connect();
})();
