// The web page of a window, and the answers that belong to it: which permissions a page gets,
// where its main frame may go, what becomes of the new windows it asks for, and what happens when
// its render process ends. The answers come from the window's policies (app::WindowOptions); a
// window without a policy leaves the engine's own answer.
#pragma once

#include <QWebEnginePage>
#include <functional>
#include <string>

#include "app/shell.hpp"

class QWebEngineNewWindowRequest;

namespace dovrel::shell {

struct PagePolicies {
  app::PermissionPolicy permissions;
  app::NavigationPolicy navigation;
  // The render process ended abnormally; gets the reason in words.
  std::function<void(const std::string& reason)> gone;
  // The operator pressed a mouse button or a key in the window a moment ago: the engine reports
  // a script's navigation like a followed link, so a link counts as clicked only then.
  std::function<bool()> userActed;
};

class ShellPage final : public QWebEnginePage {
  Q_OBJECT
 public:
  ShellPage(QWebEngineProfile* profile, PagePolicies policies, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  // Copies the page's console to standard error when DOVREL_PAGE_CONSOLE is set.
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;

 private:
  void answerPermission(const QUrl& origin, Feature feature);
  void answerNewWindow(QWebEngineNewWindowRequest& request);
  void renderEnded(RenderProcessTerminationStatus status, int exitCode);

  PagePolicies policies_;
};

// The words for how a render process ended ("çöktü", "öldürüldü", …).
std::string endReason(QWebEnginePage::RenderProcessTerminationStatus status, int exitCode);

}  // namespace dovrel::shell
