#include "shell/page.hpp"

#include <QWebEngineNewWindowRequest>
#include <cstdio>
#include <cstdlib>

namespace dovrel::shell {

namespace {

app::Permission permissionOf(QWebEnginePage::Feature f) {
  switch (f) {
    case QWebEnginePage::MediaAudioCapture:
      return app::Permission::Microphone;
    case QWebEnginePage::MediaVideoCapture:
      return app::Permission::Camera;
    case QWebEnginePage::MediaAudioVideoCapture:
      return app::Permission::MicrophoneAndCamera;
    case QWebEnginePage::Notifications:
      return app::Permission::Notifications;
    case QWebEnginePage::Geolocation:
      return app::Permission::Geolocation;
    default:
      return app::Permission::Other;
  }
}

// The origin as the policies compare it: scheme, host and a port other than the scheme's own.
std::string originText(const QUrl& url) {
  QUrl o;
  o.setScheme(url.scheme());
  o.setHost(url.host());
  o.setPort(url.port());
  return o.toString(QUrl::FullyEncoded).toStdString();
}

}  // namespace

std::string endReason(QWebEnginePage::RenderProcessTerminationStatus status, int exitCode) {
  switch (status) {
    case QWebEnginePage::CrashedTerminationStatus:
      return "çöktü";
    case QWebEnginePage::KilledTerminationStatus:
      return "sonlandırıldı";
    case QWebEnginePage::AbnormalTerminationStatus:
      return "beklenmedik biçimde bitti, çıkış kodu " + std::to_string(exitCode);
    case QWebEnginePage::NormalTerminationStatus:
      break;
  }
  return "bitti";
}

ShellPage::ShellPage(QWebEngineProfile* profile, PagePolicies policies, QObject* parent)
    : QWebEnginePage(profile, parent), policies_(std::move(policies)) {
  connect(this, &QWebEnginePage::featurePermissionRequested, this, &ShellPage::answerPermission);
  connect(this, &QWebEnginePage::newWindowRequested, this, &ShellPage::answerNewWindow);
  connect(this, &QWebEnginePage::renderProcessTerminated, this, &ShellPage::renderEnded);
}

void ShellPage::answerPermission(const QUrl& origin, Feature feature) {
  if (!policies_.permissions) return;
  // The engine has no prompt of its own: a request left open would wait forever, so what the
  // policy leaves open is refused.
  const bool grant = policies_.permissions(originText(origin), permissionOf(feature)) ==
                     app::PermissionAnswer::Grant;
  // Answered from the event loop, not from inside the engine's request.
  QMetaObject::invokeMethod(
      this,
      [this, origin, feature, grant] {
        setFeaturePermission(origin, feature,
                             grant ? PermissionGrantedByUser : PermissionDeniedByUser);
      },
      Qt::QueuedConnection);
}

bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  if (!isMainFrame || !policies_.navigation) return true;
  const bool clicked =
      type == NavigationTypeLinkClicked && policies_.userActed && policies_.userActed();
  const auto how = clicked ? app::Navigation::Link : app::Navigation::Other;
  return policies_.navigation(url.toString(QUrl::FullyEncoded).toStdString(), how);
}

void ShellPage::answerNewWindow(QWebEngineNewWindowRequest& request) {
  // No window ever opens another: the policy may send the address elsewhere, and the request
  // is left unanswered, which drops it.
  if (!policies_.navigation) return;
  // Only a gesture of the operator's may hand an address on: a script's window.open is refused.
  const bool gesture = request.isUserInitiated() && (!policies_.userActed || policies_.userActed());
  (void)policies_.navigation(request.requestedUrl().toString(QUrl::FullyEncoded).toStdString(),
                             gesture ? app::Navigation::NewWindow : app::Navigation::ScriptWindow);
}

void ShellPage::renderEnded(RenderProcessTerminationStatus status, int exitCode) {
  if (status == NormalTerminationStatus || !policies_.gone) return;
  const std::string reason = endReason(status, exitCode);
  // Reloaded from the event loop, once the engine has finished with the ended process.
  QMetaObject::invokeMethod(
      this, [gone = policies_.gone, reason] { gone(reason); }, Qt::QueuedConnection);
}

void ShellPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message,
                                         int line, const QString& source) {
  static const bool on = std::getenv("DOVREL_PAGE_CONSOLE") != nullptr;
  if (on)
    std::fprintf(stderr, "[sayfa] %s:%d %s\n", source.toUtf8().constData(), line,
                 message.toUtf8().constData());
}

}  // namespace dovrel::shell
