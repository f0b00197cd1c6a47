/*
 * Builds the web engine's arguments, puts them into the command line the toolkit was made with,
 * and owns the profile that the windows' views are attached to. The arguments must be in AppArgs
 * before Engine::start makes the profile; attach comes after start, and stop once the pages are
 * gone.
 */
#include "shell/engine.hpp"

#include <QLoggingCategory>
#include <QWebEngineNotification>
#include <QWebEngineProfile>

#include "shell/platform.hpp"
#include "shell/renderer_prefix.hpp"
#include "shell/scheme.hpp"
#include "shell/window.hpp"
#include "util/log.hpp"

namespace dovrel::shell {

bool remoteDebuggingAllowed(std::string_view buildType, bool devtools) {
  return buildType != "Release" || devtools;
}

std::vector<std::string> engineArgs(const std::vector<std::string>& browserArgs,
                                    const std::vector<std::string>& disabledFeatures) {
  std::vector<std::string> args = browserArgs;
  if (!disabledFeatures.empty()) {
    std::string list;
    // Joins the names with commas: "A" and "B" give "--disable-features=A,B".
    for (const auto& f : disabledFeatures)
      list += (list.empty() ? "" : ",") + f;
    args.push_back("--disable-features=" + list);
  }
  if (auto insecure = insecureOriginArg(browserArgs); !insecure.empty()) {
    if (auto prefix = rendererPrefixArgs(platform::executablePath(), insecure)) {
      args.insert(args.end(), prefix->begin(), prefix->end());
      log::f(
          "sayfa süreçleri web motorunun korumalı alanı (sandbox) olmadan çalışıyor: iç ağ http "
          "adresi ({}) mikrofon için güvenli sayılsın diye; https adresli bir gateway ile "
          "korumalı alan açık kalır",
          insecure.substr(insecure.find('=') + 1));
    } else {
      log::line(
          "program yolu boşluk içeriyor: iç ağ http adresleri sayfalarda güvenli sayılmayabilir");
    }
  }
  return args;
}

AppArgs::AppArgs() {
  // Growing a deque at its end leaves its elements where they are, so these pointers hold even for
  // short texts kept inside the string object itself.
  argv_[argc_++] = store_.emplace_back("dovrel").data();
}

std::vector<std::string> AppArgs::giveEngine(const std::vector<std::string>& args) {
  std::vector<std::string> left;
  if (argc_ > 1) return left;
  argv_[argc_++] = store_.emplace_back("--webEngineArgs").data();
  for (const auto& a : args) {
    if (a.empty()) continue;
    // argc_ - 2 is the number of engine arguments so far. At 512 of them argc_ is 514, and
    // argv_[514], the last of the 515 slots, stays null to end the array.
    if (static_cast<std::size_t>(argc_) - 2 >= kRoom) {
      left.push_back(a);
      continue;
    }
    argv_[argc_++] = store_.emplace_back(a).data();
  }
  return left;
}

Engine::~Engine() {
  stop();
}

void Engine::start(Notify notify) {
  if (profile_) return;
  // The engine's start-up report (its graphics and its arguments) is for its own developers, not
  // for an operator's terminal; the program's log says what matters. QT_LOGGING_RULES, read
  // after these rules, still turns it on.
  QLoggingCategory::setFilterRules(
      QStringLiteral("qt.webenginecontext.debug=false\nqt.webenginecontext.info=false"));
  profile_ = new QWebEngineProfile(QStringLiteral("dovrel"));
  // Without a folder the profile keeps the engine's own default paths.
  if (auto dir = platform::profileDir(); !dir.empty()) {
    profile_->setPersistentStoragePath(QString::fromStdString(dir.string()));
    profile_->setCachePath(QString::fromStdString((dir / "cache").string()));
  }
  scheme_ = new SchemeHandler(profile_);
  profile_->installUrlSchemeHandler(kScheme, scheme_);
  profile_->setNotificationPresenter(
      [notify = std::move(notify)](std::unique_ptr<QWebEngineNotification> n) {
        if (notify) notify(n->title(), n->message());
      });
}

void Engine::attach(ShellWindow& window) {
  window.attach(profile_);
}

void Engine::stop() {
  // The handler is the profile's child and goes with it, so scheme_ is only cleared. The null
  // profile_ makes running() false and a second stop harmless.
  delete profile_;
  profile_ = nullptr;
  scheme_ = nullptr;
}

}  // namespace dovrel::shell
