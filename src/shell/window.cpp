#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QPalette>
#include <QVBoxLayout>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "shell/internal.hpp"
#include "shell/qt_shell.hpp"

namespace dovrel::shell {

namespace {

QByteArray mimeOf(const QString& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},          {".png", "image/png"},      {".svg", "image/svg+xml"},
      {".json", "application/json"}, {".ico", "image/x-icon"},   {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},        {".ogg", "audio/ogg"},      {".woff2", "font/woff2"},
  };
  for (const auto& [ext, type] : kTypes)
    if (path.endsWith(QLatin1String(ext), Qt::CaseInsensitive)) return type;
  return "application/octet-stream";
}

QByteArray readResource(const QString& name) {
  QFile f(name);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The web channel's client followed by our module, so the module needs no global script.
const QByteArray& windowModule() {
  static const QByteArray body =
      readResource(":/qtwebchannel/qwebchannel.js") + "\n" + readResource(":/shell/window.js");
  return body;
}

}  // namespace

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (job->requestMethod() != "GET" || url.host() != "localhost") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  QString path = url.path();
  if (path.isEmpty() || path == "/") path = "/index.html";
  QByteArray body;
  QByteArray mime;
  if (path == "/_shell/window.js") {
    body = windowModule();
    mime = "text/javascript";
  } else {
    if (path.contains("..") || path.contains("//")) {
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    QFile f(":/assets" + path);
    if (!f.open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    body = f.readAll();
    mime = mimeOf(path);
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(body);
  buffer->open(QIODevice::ReadOnly);
  job->reply(mime, buffer);
}

ShellWindow::ShellWindow(const app::WindowOptions& opts) : resizable_(opts.resizable) {
  Qt::WindowFlags flags = Qt::Window;
  if (opts.frameless) flags |= Qt::FramelessWindowHint;
  if (opts.alwaysOnTop) flags |= Qt::WindowStaysOnTopHint;
  setWindowFlags(flags);
  setObjectName(QString::fromStdString(opts.name));
  setWindowTitle(QString::fromStdString(opts.title));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  const int w = opts.width > 0 ? opts.width : 800, h = opts.height > 0 ? opts.height : 600;
  if (opts.resizable) {
    resize(w, h);
    if (opts.minWidth > 0 || opts.minHeight > 0) setMinimumSize(opts.minWidth, opts.minHeight);
  } else {
    setFixedSize(w, h);
  }
}

ShellWindow::~ShellWindow() = default;

void ShellWindow::attach(QWebEngineProfile* profile) {
  if (view_) return;
  view_ = new QWebEngineView(this);
  view_->setPage(new ShellPage(profile, view_));
  if (background_.isValid()) view_->page()->setBackgroundColor(background_);
  layout()->addWidget(view_);
  if (!pendingUrl_.isEmpty()) view_->setUrl(std::exchange(pendingUrl_, QUrl()));
}

QUrl ShellWindow::url() const {
  return view_ ? view_->url() : pendingUrl_;
}

void ShellWindow::setUrl(const QUrl& url) {
  if (view_)
    view_->setUrl(url);
  else
    pendingUrl_ = url;
}

void ShellWindow::setBackground(const QColor& c) {
  background_ = c;
  if (view_) view_->page()->setBackgroundColor(c);
  QPalette p = palette();
  p.setColor(QPalette::Window, c);
  setPalette(p);
  setAutoFillBackground(true);
}

void ShellWindow::closeEvent(QCloseEvent* e) {
  if (closing && closing()) {
    e->ignore();
    return;
  }
  e->accept();  // a top-level widget that is closed is only hidden
}

void ShellWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (shown && !e->spontaneous()) shown();
}

bool WindowControl::ownPage() const {
  return window_.url().scheme() == kScheme;
}

void WindowControl::minimise() {
  if (ownPage()) shell_.Minimise(win_);
}
void WindowControl::toggleMaximise() {
  if (ownPage()) shell_.ToggleMaximise(win_);
}
void WindowControl::hide() {
  if (ownPage()) shell_.Hide(win_);
}
void WindowControl::close() {
  if (ownPage()) window_.close();
}
void WindowControl::startMove() {
  if (ownPage()) shell_.StartMove(win_);
}
void WindowControl::startResize(const QString& edge) {
  if (ownPage()) shell_.StartResize(win_, edge.toStdString());
}

void ShellPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message,
                                         int line, const QString& source) {
  static const bool on = std::getenv("DOVREL_PAGE_CONSOLE") != nullptr;
  if (on)
    std::fprintf(stderr, "[sayfa] %s:%d %s\n", source.toUtf8().constData(), line,
                 message.toUtf8().constData());
}

}  // namespace dovrel::shell
