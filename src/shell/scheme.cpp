/*
 * Serves pages on the program's own scheme from resources built into it. registerScheme first
 * tells the engine how to treat the scheme; later requests arrive in requestStarted, which either
 * fails the job or replies from a buffer. One path gets a script joined in memory, the others are
 * looked up below :/assets.
 */
#include "shell/scheme.hpp"

#include <QBuffer>
#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <utility>

namespace dovrel::shell {

namespace {

QByteArray mimeOf(const QString& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},          {".png", "image/png"},      {".svg", "image/svg+xml"},
      {".json", "application/json"}, {".ico", "image/x-icon"},   {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},        {".ogg", "audio/ogg"},      {".woff2", "font/woff2"},
  };
  // Compares the end of the path without regard to case, so "/A.PNG" gives image/png.
  for (const auto& [ext, type] : kTypes)
    if (path.endsWith(QLatin1String(ext), Qt::CaseInsensitive)) return type;
  return "application/octet-stream";
}

// A resource that can't be opened gives an empty array, the same as an empty file.
QByteArray readResource(const QString& name) {
  QFile f(name);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The web channel's client followed by our module, so the module needs no global script.
const QByteArray& windowModule() {
  // Joined once, on first use. The newline keeps a final line comment in the first script from
  // swallowing the start of the second.
  static const QByteArray body =
      readResource(":/qtwebchannel/qwebchannel.js") + "\n" + readResource(":/shell/window.js");
  return body;
}

}  // namespace

void registerScheme() {
  static bool done = false;
  if (done) return;
  done = true;
  QWebEngineUrlScheme scheme(kScheme);
  // Host syntax gives the URLs a host but no port, which is why requestStarted can compare
  // url.host().
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
  // The secure flag makes pages here a secure context; the CORS flag is needed for module scripts
  // and fetch on a custom scheme.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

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
    // A plain substring test, so a name such as "/a..b.js" is refused as well.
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
  // The reply is read after this function returns, so the buffer lives on the heap and the job, as
  // its parent, deletes it.
  auto* buffer = new QBuffer(job);
  buffer->setData(body);
  buffer->open(QIODevice::ReadOnly);
  job->reply(mime, buffer);
}

}  // namespace dovrel::shell
