// The welcome page's one platform-dependent sentence, and its status line: what the operator
// must act on, named by the program in the query's "sorun" parameter. Loaded by index.html as a
// module; loaded as a module anywhere else it only gives its functions and touches nothing.
const PLATFORMS = ['windows', 'darwin', 'linux'];

// The platform named by the query's "platform" parameter when it is one the page knows;
// otherwise "darwin" for a Mac user agent, else empty.
export function platformOf(search, ua) {
  let p = null;
  try {
    p = new URLSearchParams(search || '').get('platform');
  } catch {
    p = null;
  }
  if (PLATFORMS.includes(p)) return p;
  ua = String(ua || '');
  return ua.includes('Macintosh') || ua.includes('Mac OS X') ? 'darwin' : '';
}

// Where the program goes on living once its window is closed.
export function trayPlace(platform) {
  return platform === 'darwin' ? 'menü çubuğunda (sistem tepsisinde)' : 'sistem tepsisinde';
}

// What each problem the program names means, and what to do. `port` is the bridge's port.
const PROBLEMS = {
  port: (port) => ['Yerel bağlantı noktası kullanımda.',
    `Başka bir program 127.0.0.1:${port || '8761'} adresini tutuyor; CRM sayfaları Dovrel'e bağlanamaz. ` +
    "O programı kapatın: Dovrel her 10 saniyede yeniden dener ve kendiliğinden devam eder."],
  anahtarlik: () => ['Parola kasası yok ya da kilitli.',
    'Sistemin parola kasası (Secret Service) yanıt vermiyor; eşleşme kaydedilemez. ' +
    "Oturumun anahtarlığını açın ya da kurun (ör. gnome-keyring), sonra Dovrel'i yeniden başlatın."],
  tepsi: () => ['Bu masaüstünde sistem tepsisi yok.',
    'Pencereyi kapatınca Dovrel görev çubuğunda simge durumunda çalışmaya devam eder; ' +
    'oradan ya da menüdeki Dovrel ile yeniden açın.'],
  'arama-panel': () => ['Numara aranamadı: panel bağlı değil.',
    'Önce CRM ekranından eşleşin; panel açılınca bağlantıya yeniden tıklayın.'],
  'arama-izin': () => ['Numara aranamadı: panelin arama izni yok.',
    'Arama izni için CRM yöneticinize başvurun.'],
};

// The problems named by the query's "sorun" parameter that the page knows, in order, each as
// [heading, what to do].
export function problemsOf(search) {
  let params;
  try {
    params = new URLSearchParams(search || '');
  } catch {
    return [];
  }
  const port = (params.get('port') || '').replace(/[^0-9]/g, '');
  const names = (params.get('sorun') || '').split(',');
  return names.filter((n, i) => Object.hasOwn(PROBLEMS, n) && names.indexOf(n) === i)
    .map((n) => PROBLEMS[n](port));
}

// What the page says once an operator is paired (the query's "eslesti" is "1"): the panel page is
// on its way and replaces this page once it loads.
const PAIRED = ['Eşleşildi.',
  'Operatör paneli CRM sunucusundan açılıyor; sunucuya ulaşılamazsa Dovrel kendiliğinden yeniden dener.'];
const PAIRED_PILL = 'Eşleşildi — operatör paneli açılıyor';

// True when the query says that an operator is paired.
export function pairedOf(search) {
  try {
    return new URLSearchParams(search || '').get('eslesti') === '1';
  } catch {
    return false;
  }
}

// The status line's look: "problem" while one holds, else "paired" or "waiting".
export function showProblems(doc, problems, names, paired = false) {
  const status = doc.getElementById('status');
  if (!status) return;
  status.replaceChildren();
  const lines = problems.length ? problems : paired ? [PAIRED] : [];
  for (const [head, todo] of lines) {
    const p = doc.createElement('p');
    const b = doc.createElement('b');
    b.textContent = head;
    p.append(b, ' ', todo);
    status.append(p);
  }
  const state = problems.length ? 'problem' : paired ? 'paired' : 'waiting';
  status.dataset.state = state;
  status.hidden = lines.length === 0;
  doc.documentElement.setAttribute('data-status', state);
  doc.documentElement.setAttribute('data-paired', paired ? 'yes' : 'no');
  const pill = doc.getElementById('pill-text');
  if (pill && paired) pill.textContent = PAIRED_PILL;
  const blocked = names.includes('port') || names.includes('anahtarlik');
  doc.documentElement.setAttribute('data-pairing', blocked ? 'blocked' : 'open');
  if (names.includes('tepsi')) {
    const place = doc.getElementById('tray-place');
    if (place) place.textContent = 'görev çubuğunda (simge durumunda)';
    const close = doc.getElementById('w-close');
    if (close) close.title = 'Kapat — Dovrel görev çubuğunda çalışmaya devam eder';
  }
}

export function apply(doc, platform) {
  const place = doc.getElementById('tray-place');
  if (place) place.textContent = trayPlace(platform);
  if (platform === 'darwin') {
    const close = doc.getElementById('w-close');
    if (close) close.title = 'Kapat — Dovrel menü çubuğunda çalışmaya devam eder';
  }
  doc.documentElement.setAttribute('data-platform', platform || 'other');
}

if (typeof document !== 'undefined' && typeof location !== 'undefined' &&
    document.getElementById('tray-place')) {
  apply(document, platformOf(location.search, typeof navigator === 'undefined' ? '' : navigator.userAgent));
  const names = new URLSearchParams(location.search).get('sorun')?.split(',') || [];
  showProblems(document, problemsOf(location.search), names, pairedOf(location.search));
}
