// The toolkit alone, as the start-up bench compares the program with it: one application, two
// frameless web views with one local page each (the panel shown, the call window made and its
// page loaded but hidden, as the program starts), nothing else: no bridge, no tray, no settings.
// With --show-call both windows are shown, as during a call (bench/bare/tick.html is the call's
// ticking time).
//   dovrel-bare [--show-call] PANEL.html CALL.html
#include <unistd.h>

#include <string_view>

#include <QApplication>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <QWidget>

namespace {

QWidget* frameless(const QString& file, int w, int h) {
  auto* win = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint);
  auto* layout = new QVBoxLayout(win);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new QWebEngineView(win);
  layout->addWidget(view);
  win->resize(w, h);
  view->setUrl(QUrl::fromLocalFile(file));
  return win;
}

}  // namespace

int main(int argc, char** argv) {
  const bool showCall = argc == 4 && std::string_view(argv[1]) == "--show-call";
  if (argc != 3 && !showCall) {
    qCritical("kullanım: dovrel-bare [--show-call] PANEL.html ARAMA.html");
    return 2;
  }
  char** pages = argv + (showCall ? 2 : 1);
  // As the program does: the engine's sandbox refuses to start as root.
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QWidget* panel = frameless(QString::fromLocal8Bit(pages[0]), 1280, 820);
  QWidget* call = frameless(QString::fromLocal8Bit(pages[1]), 340, 210);
  panel->show();
  if (showCall) call->show();
  const int rc = QApplication::exec();
  delete call;
  delete panel;
  return rc;
}
