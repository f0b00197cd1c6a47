/*
 * Keeps the list of current problems and tells the operator of them on the welcome page and by
 * notification. raiseProblem adds a name, refreshes the page and notifies; clearProblem removes it
 * and refreshes. The names already notified are kept apart and outlast clearing, so a problem that
 * returns shows on the page without a second notification. The mutex must be free before
 * refreshWelcome, because welcomePage takes it again.
 */
#include "app/problems.hpp"

#include <algorithm>

#include "app/welcome.hpp"
#include "util/log.hpp"

namespace dovrel::app {
namespace {

// True when the panel window shows the welcome page (not the panel page of a CRM server).
bool showsWelcome(Desktop& d) {
  const std::string url = d.shell.URL(Win::Panel);
  return url.empty() || url.starts_with("/?") || url.starts_with("dovrel://localhost/?") ||
         url == "dovrel://localhost/";
}

}  // namespace

void refreshWelcome(Desktop& d) {
  // The panel page of a session must not be replaced, so a change is then only kept in the list.
  if (!showsWelcome(d)) return;
  const std::string want = welcomePage(d);
  const std::string now = d.shell.URL(Win::Panel);
  // The shell may report the address with or without the program's origin; either form means that
  // the page is already right and needs no reload.
  if (now == want || now == "dovrel://localhost" + want) return;
  d.shell.SetURL(Win::Panel, want);
}

std::string welcomePage(Desktop& d) {
  std::vector<std::string> now;
  {
    std::lock_guard lock(d.problems.mu);
    now = d.problems.now;
  }
  const auto colon = d.listenAddr.rfind(':');
  return welcomeURL(now, colon == std::string::npos ? "" : d.listenAddr.substr(colon + 1),
                    heldSession(d).has_value());
}

void raiseProblem(Desktop& d, const std::string& name, const std::string& title,
                  const std::string& body) {
  {
    std::lock_guard lock(d.problems.mu);
    auto& now = d.problems.now;
    // Raising a problem again, as checkTray does at each hide without a tray, must not list it
    // twice.
    if (std::ranges::find(now, name) == now.end()) now.push_back(name);
  }
  refreshWelcome(d);
  notifyProblem(d, name, title, body);
}

void notifyProblem(Desktop& d, const std::string& name, const std::string& title,
                   const std::string& body) {
  bool notify = false;
  {
    std::lock_guard lock(d.problems.mu);
    // insert reports true only for a name not seen before, which decides under the lock which
    // caller notifies.
    notify = d.problems.notified.insert(name).second;
  }
  if (notify && d.shell.NotificationsAvailable()) {
    Notice n;
    n.app = "Dovrel";
    n.title = title;
    n.body = body;
    if (auto id = d.shell.ShowNotification(n); !id)
      log::f("bildirim gösterilemedi: {}", id.error().text());
  }
}

void sayStartProblems(Desktop& d, bool storeFailed) {
  if (storeFailed) {
    raiseProblem(
        d, kProblemKeyring, "Dovrel eşleşemez",
        "Sistemin parola kasası (Secret Service) yok ya da kilitli. Oturumun anahtarlığını "
        "açın, sonra Dovrel'i yeniden başlatın.");
  }
  if (!d.shell.TrayAvailable())
    log::line("sistem tepsisi yok: panel penceresi kapatılınca simge durumuna küçülür");
  checkTray(d);
}

void checkTray(Desktop& d) {
  if (d.shell.TrayAvailable()) {
    clearProblem(d, kProblemTray);
    return;
  }
  raiseProblem(d, kProblemTray, "Dovrel çalışıyor",
               "Bu masaüstünde sistem tepsisi yok: panel penceresini kapatınca Dovrel görev "
               "çubuğunda simge durumunda çalışmaya devam eder.");
}

void clearProblem(Desktop& d, const std::string& name) {
  {
    std::lock_guard lock(d.problems.mu);
    auto& now = d.problems.now;
    const auto at = std::ranges::find(now, name);
    // A problem that wasn't raised leaves the page alone, so checkTray can call this every time.
    if (at == now.end()) return;
    now.erase(at);
  }
  refreshWelcome(d);
}

}  // namespace dovrel::app
