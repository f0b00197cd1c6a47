/*
 * Decides what a window's page is granted, where it may go and whether it is loaded again after
 * its process ends. Permissions and navigation both rest on comparing origins, which originOf puts
 * in one normal form. Links that lead out pass through openOutside to onOpenURL, where the link
 * check decides. Page ends are counted for each window in d.pages under its mutex; onPageGone
 * reloads or stops the page, and rearmPages clears the counts and retries the stopped ones.
 */
#include "app/page_rules.hpp"

#include <boost/url/parse.hpp>

#include "app/problems.hpp"
#include "app/tray_note.hpp"
#include "app/urlcheck.hpp"
#include "app/welcome.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace dovrel::app {

namespace {

const char* windowName(Win w) {
  return w == Win::Panel ? "panel" : "arama";
}

// Whether `what` is refused for the first time (each is logged once).
bool firstTime(PageRulesState& pages, const std::string& what) {
  std::lock_guard lock(pages.mu);
  return pages.refused.insert(what).second;
}

// The scheme of a link as the log names it: lower-case, or "(şema yok)".
std::string schemeOf(std::string_view url) {
  const auto colon = url.find(':');
  // Without a colon the slice is empty. Whatever doesn't look like a scheme ends up under the one
  // name below, so such links share a single log line however they differ; "mailto:x" gives
  // "mailto".
  const std::string_view s = url.substr(0, colon == url.npos ? 0 : colon);
  if (s.empty() || s.size() > 32 ||
      s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") !=
          s.npos)
    return "(şema yok)";
  return text::asciiLower(s);
}

bool webScheme(const std::string& url) {
  const auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  const auto scheme = text::asciiLower(std::string(u->scheme()));
  return scheme == "http" || scheme == "https";
}

// A link or an allowed new window goes to the system browser, on a task of the controller (the
// engine asks on the UI thread).
void openOutside(Desktop& d, const std::string& url) {
  // The task copies the URL but refers to d, which must outlive it.
  d.spawn([&d, url] {
    const auto u = boost::urls::parse_uri(url);
    onOpenURL(d, url, u ? std::string(u->host()) : std::string());
  });
}

bool navigation(Desktop& d, Win w, const std::optional<std::string>& allowedToo,
                const std::string& url, Navigation how) {
  const auto target = originOf(url);
  const bool newWindow = how == Navigation::NewWindow || how == Navigation::ScriptWindow;
  if (!newWindow && target && (*target == kOwnOrigin || (allowedToo && *target == *allowedToo))) {
    return true;
  }
  // A clicked link goes out whatever its scheme, since onOpenURL checks it. A new window must be
  // http or https, and one that a script asked for falls through to the refusal.
  if (how == Navigation::Link || (how == Navigation::NewWindow && webScheme(url))) {
    openOutside(d, url);
    return false;
  }
  const std::string shown = target.value_or("(adres yok)");
  const bool scripted = how == Navigation::ScriptWindow;
  if (firstTime(d.pages, std::string(scripted ? "pencere " : "") + windowName(w) + " " + shown)) {
    if (scripted)
      log::f("{} penceresinin sayfası kendiliğinden yeni pencere istedi; engellendi: {}",
             windowName(w), shown);
    else
      log::f("{} penceresi başka bir adrese yönlendirilmek istendi; engellendi: {}", windowName(w),
             shown);
  }
  return false;
}

void reload(Desktop& d, Win w) {
  // The call window has only the program's own page, so a plain reload is enough.
  if (w == Win::Call) {
    d.shell.Reload(Win::Call);
    return;
  }
  if (heldSession(d)) {
    // A fresh page code, as the tray's reload gets; the window is not brought up for it.
    d.spawn([&d] { d.loader->TryBackground(); });
  } else {
    d.shell.SetURL(Win::Panel, welcomePage(d));
  }
}

}  // namespace

std::optional<std::string> originOf(const std::string& url) {
  const auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority() || u->host().empty()) return std::nullopt;
  // After an authority the path starts with "/": the parser reads "http://127.0.0.1.x.example/"
  // as the host 127.0.0.1 and the path ".x.example/", which is not the address a browser goes to.
  if (!u->encoded_path().empty() && !u->encoded_path().starts_with('/')) return std::nullopt;
  const std::string scheme = text::asciiLower(std::string(u->scheme()));
  std::string out = scheme + "://" + text::asciiLower(std::string(u->encoded_host()));
  const std::string port(u->port());
  const bool own = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  if (!port.empty() && !own) out += ":" + port;
  return out;
}

std::optional<std::string> sessionOrigin(Desktop& d) {
  const auto s = heldSession(d);
  return s ? originOf(s->BaseURL) : std::nullopt;
}

PermissionAnswer panelPermission(const std::optional<std::string>& sessionOrigin,
                                 const std::string& origin, Permission p) {
  const auto asked = originOf(origin);
  // With no session held, or an origin that can't be read, the answer is a refusal before the kind
  // is looked at.
  if (!sessionOrigin || !asked || *asked != *sessionOrigin) return PermissionAnswer::Deny;
  switch (p) {
    case Permission::Microphone:
    case Permission::Notifications:
      return PermissionAnswer::Grant;
    // A request for both devices is refused whole, not cut down to the microphone. The refused
    // kinds are listed without a default, so a compiler can warn when a new kind has no answer.
    case Permission::Camera:
    case Permission::MicrophoneAndCamera:
    case Permission::Geolocation:
    case Permission::Other:
      break;
  }
  return PermissionAnswer::Deny;
}

PermissionAnswer callPermission(const std::string&, Permission) {
  return PermissionAnswer::Deny;
}

bool panelNavigation(Desktop& d, const std::string& url, Navigation how) {
  // The session's origin is read at each navigation, so a changed session takes effect without
  // making the window again.
  return navigation(d, Win::Panel, sessionOrigin(d), url, how);
}

bool callNavigation(Desktop& d, const std::string& url, Navigation how) {
  return navigation(d, Win::Call, std::nullopt, url, how);
}

void onOpenURL(Desktop& d, const std::string& url, const std::string& host) {
  const auto checked = checkURL(url);
  if (!checked) {
    // Once per scheme: a chat full of refused links does not fill the log.
    if (firstTime(d.pages, "şema " + schemeOf(url)))
      log::f("bağlantı açılmadı ({}): adres reddedildi", host);
    return;
  }
  // The address opened is the one the check returned, not the page's text.
  if (auto st = d.shell.OpenURL(*checked); !st) {
    log::f("bağlantı tarayıcıda açılamadı ({}): {}", host, st.error().text());
    return;
  }
  log::f("bağlantı tarayıcıda açıldı: {}", host);
}

// Ends at 0, 10 and 20 s are each followed by a reload; a fourth at 30 s stops the page. A fourth
// at 61 s would find the one at 0 s expired, leaving two, and reload again. The choice is made
// under the lock and carried out after it.
void onPageGone(Desktop& d, Win w, const std::string& reason) {
  const auto now = d.ops.now();
  const auto at = static_cast<std::size_t>(w);
  bool stop = false;
  {
    std::lock_guard lock(d.pages.mu);
    if (d.pages.stopped[at]) return;
    auto& times = d.pages.reloads[at];
    // Times are appended in order, so the expired ones are at the front.
    while (!times.empty() && now - times.front() >= kPageReloadSpan)
      times.pop_front();
    stop = static_cast<int>(times.size()) >= kPageReloads;
    if (stop)
      d.pages.stopped[at] = true;
    else
      times.push_back(now);
  }
  if (!stop) {
    log::f("{} penceresinin sayfa süreci bitti ({}); yeniden yükleniyor", windowName(w), reason);
    reload(d, w);
    return;
  }
  log::f(
      "{} penceresinin sayfa süreci bitti ({}); bir dakikada {} kez bitti, yeniden yüklenmiyor "
      "(tepsiden \"Paneli yenile\", bir eşleşme ya da eşitleme yeniden dener)",
      windowName(w), reason, kPageReloads + 1);
  if (w == Win::Panel && d.loader) d.loader->Reset();
  showNote(d, kPageStoppedNote, kPageNoteTime);
  // notifyProblem rather than raiseProblem: the latter also refreshes the welcome page, which
  // could load a page into the window that has just been stopped.
  notifyProblem(d, kProblemPageStopped, "Panel açık tutulamadı",
                "Sayfa süreci tekrar tekrar çöktü. Tepsiden \"Paneli yenile\" ile yeniden açın.");
}

bool pageStopped(Desktop& d, Win w) {
  std::lock_guard lock(d.pages.mu);
  return d.pages.stopped[static_cast<std::size_t>(w)];
}

void rearmPages(Desktop& d, bool panelLoadsAnyway) {
  std::array<bool, 2> was{};
  {
    std::lock_guard lock(d.pages.mu);
    // The flags are copied and cleared before any reload, so an end reported during the reload is
    // counted afresh and not ignored as that of a stopped page.
    was = d.pages.stopped;
    d.pages.stopped = {};
    for (auto& times : d.pages.reloads)
      times.clear();
  }
  for (const Win w : {Win::Panel, Win::Call}) {
    if (!was[static_cast<std::size_t>(w)]) continue;
    log::f("{} penceresinin sayfası yeniden deneniyor", windowName(w));
    // Skipping the panel when the caller loads it avoids two loads in a row.
    if (w == Win::Call || !panelLoadsAnyway) reload(d, w);
  }
}

void watchPages(Desktop& d) {
  d.shell.OnPageGone(Win::Panel,
                     [&d](const std::string& reason) { onPageGone(d, Win::Panel, reason); });
  d.shell.OnPageGone(Win::Call,
                     [&d](const std::string& reason) { onPageGone(d, Win::Call, reason); });
}

}  // namespace dovrel::app
