// The welcome page's one platform-dependent sentence. Loaded by index.html as a module; loaded
// as a module anywhere else it only gives its three functions and touches nothing.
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
}
