// The dialog of a fatal start-up error. It may come before the application object exists (a bad
// settings file stops the program before that), so it makes one of its own when it must.
#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <memory>

#include "shell/platform.hpp"
#include "shell/qt_shell.hpp"
#include "shell/translations.hpp"

namespace dovrel::shell {
namespace {

void showCritical(const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.exec();
}

}  // namespace

void QtShell::ShowFatal(const std::string& title, const std::string& text) {
  const QString t = QString::fromStdString(title), m = QString::fromStdString(text);
  if (QCoreApplication* app = QCoreApplication::instance()) {
    if (!qobject_cast<QApplication*>(app)) return;
    if (QThread::currentThread() == app->thread())
      showCritical(t, m);
    else
      QMetaObject::invokeMethod(
          app, [&] { showCritical(t, m); }, Qt::BlockingQueuedConnection);
    return;
  }
  // With an X server that cannot be reached the toolkit would abort the process.
  if (!platform::prepareDisplay()) return;
  static char name[] = "dovrel";
  static char* argv[] = {name, nullptr};
  int argc = 1;
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Dovrel"));
  useTurkishToolkitTexts(app);
  showCritical(t, m);
}

}  // namespace dovrel::shell
