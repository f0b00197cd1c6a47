/*
 * Builds the tray menu and turns its choices into calls on the hub, the shell and the session
 * code. Menu actions run as tasks, so a server sync may block without holding up the shell, while
 * a click on the icon calls showWindow directly. What would disturb a call looks at the hub first:
 * quitting asks, logging out is refused with a note, and a reload leaves the panel page alone.
 * Without a hub, no call is assumed.
 */
#include "app/tray.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "app/badges.hpp"
#include "app/call_window.hpp"
#include "app/install.hpp"
#include "app/names.hpp"
#include "app/page_rules.hpp"
#include "app/panel.hpp"
#include "app/quit.hpp"
#include "app/sync.hpp"
#include "app/tray_note.hpp"
#include "util/log.hpp"

namespace dovrel::app {

std::string folderURL(const std::filesystem::path& dir) {
  static constexpr auto chars = boost::urls::pchars + '/';
  return "file://" + boost::urls::encode(dir.lexically_normal().string(), chars);
}

std::vector<MenuItem> trayMenu(Desktop& d, bool callOnTop) {
  using K = MenuItem::Kind;
  // The shell calls an action on its UI thread; the action itself runs as a task of the
  // controller, which the controller waits for when it ends.
  auto plain = [&d](std::string text, std::function<void()> fn) {
    auto action = [&d, fn = std::move(fn)](bool) { d.spawn(fn); };
    return MenuItem{K::Plain, "", std::move(text), true, false, std::move(action)};
  };
  auto check = [&d](const char* id, std::string text, bool on, std::function<void(bool)> fn) {
    auto action = [&d, fn = std::move(fn)](bool checked) {
      // Captured by value, as the task can outlive this call.
      d.spawn([fn, checked] { fn(checked); });
    };
    return MenuItem{K::Check, id, std::move(text), true, on, std::move(action)};
  };
  const MenuItem sep{K::Separator, "", "", true, false, nullptr};
  std::vector<MenuItem> items;
  items.push_back(MenuItem{K::Plain, "", "Dovrel " + d.version, false, false, nullptr});
  items.push_back(sep);
  items.push_back(plain("Paneli aç", [&d] { showWindow(d); }));
  items.push_back(plain("Telefonu göster", [&d] { onShowPhone(d); }));
  items.push_back(check(kCallTopItem, "Arama penceresi her zaman üstte", callOnTop,
                        [&d](bool on) { trayCallTop(d, on); }));
  items.push_back(plain("Paneli yenile", [&d] { trayReload(d); }));
  items.push_back(plain("Güncellemeleri denetle", [&d] {
    // A list that is not empty makes syncDist re-arm stopped pages even when the server sends
    // nothing new; "cert" also requests the certificate before its renewal is due.
    syncDist(d, "elle", {"config", "update", "cert"});
  }));
  items.push_back(
      check(kAutostartItem, autostartLabel(), false, [&d](bool on) { trayAutostart(d, on); }));
  items.push_back(plain("Ses aygıtları (mikrofon, kulaklık, zil)", [&d] { trayAudio(d); }));
  items.push_back(plain("Günlük klasörünü aç", [&d] { trayLogFolder(d); }));
  items.push_back(sep);
  items.push_back(plain("Oturumu kapat", [&d] { trayLogout(d); }));
  items.push_back(plain("Çıkış", [&d] { trayQuit(d); }));
  return items;
}

void setupTray(Desktop& d, bool callOnTop) {
  Shell& sh = d.shell;
  sh.SetTrayTooltip(plainTooltip(d));
  sh.OnTrayClick([&d] { showWindow(d); });
  setupNote(d);
  sh.SetTrayMenu(trayMenu(d, callOnTop));
  d.tray.callTop = true;
  startQuitCheck(d);
  sh.ShowTray();
}

void trayQuit(Desktop& d) {
  if (d.hub && d.hub->InCall()) {
    askQuit(d);
    return;
  }
  d.shell.Quit();
}

void trayLogout(Desktop& d) {
  if (d.hub && d.hub->InCall()) {
    log::line("oturum kapatılmadı: görüşme sürüyor");
    showNote(d, "Görüşme sürerken oturum kapatılmaz — önce görüşmeyi bitirin", kLogoutNoteTime);
    return;
  }
  // With false, the browser tabs are not asked to pair again, unlike when the server finds the
  // session invalid.
  endSession(d, false);
}

void trayReload(Desktop& d) {
  // Read once, so that rearmPages and the load below act on the same answer even if a call begins
  // in between.
  const bool loads = d.hub && d.hub->Session() && !d.hub->InCall();
  rearmPages(d, loads);
  if (loads) d.loader->Try();
}

void trayCallTop(Desktop& d, bool on) {
  (void)d.prefs.update([on](config::Prefs& p) { p.CallOnTop = on; });
  // Runs whether or not the preference could be saved.
  d.shell.SetAlwaysOnTop(Win::Call, on);
}

void trayAutostart(Desktop& d, bool on) {
  if (auto st = d.ops.setAutostart(on); !st)
    log::f("otomatik başlatma ayarlanamadı: {}", st.error().text());
}

void trayAudio(Desktop& d) {
  // The window comes first, so the audio view opens where the operator can see it.
  showWindow(d);
  if (d.hub) d.hub->SendPage(bridge::Msg{{"t", "open_view"}, {"view", "audio"}});
}

void trayLogFolder(Desktop& d) {
  (void)d.shell.OpenURL(folderURL(d.dir));
}

}  // namespace dovrel::app
