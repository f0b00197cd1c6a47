#include "shell/engine.hpp"

#include <QLoggingCategory>
#include <QWebEngineNotification>
#include <QWebEngineProfile>

#include "shell/linux/desktop_linux.hpp"
#include "shell/scheme.hpp"
#include "shell/window.hpp"

namespace dovrel::shell {

FlagsLine flagsLine(const std::vector<std::string>& args) {
  FlagsLine out;
  for (const auto& a : args) {
    if (a.empty()) continue;
    if (a.find('"') != std::string::npos) {
      out.left.push_back(a);
      continue;
    }
    if (!out.line.empty()) out.line += ' ';
    out.line += a.find(' ') == std::string::npos ? a : '"' + a + '"';
  }
  return out;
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
  if (auto dir = linux_desktop::webProfileDir(); !dir.empty()) {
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
  delete profile_;
  profile_ = nullptr;
  scheme_ = nullptr;
}

}  // namespace dovrel::shell
