// The toolkit alone, as the start-up bench compares the program with it: one application, two
// frameless web views with one local page each (the panel shown, the call window made and its
// page loaded but hidden, as the program starts), nothing else: no bridge, no tray, no settings.
//   dovrel-bare PANEL.html CALL.html
#include <unistd.h>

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
  if (argc != 3) {
    qCritical("kullanım: dovrel-bare PANEL.html ARAMA.html");
    return 2;
  }
  // As the program does: the engine's sandbox refuses to start as root.
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QWidget* panel = frameless(QString::fromLocal8Bit(argv[1]), 1280, 820);
  QWidget* call = frameless(QString::fromLocal8Bit(argv[2]), 340, 210);
  panel->show();
  const int rc = QApplication::exec();
  delete call;
  delete panel;
  return rc;
}
