// The program's own origin, "dovrel://localhost": the embedded folder at its root and the
// window-control module at "/_shell/window.js".
#pragma once

#include <QWebEngineUrlSchemeHandler>

namespace dovrel::shell {

inline constexpr const char* kScheme = "dovrel";
inline constexpr const char* kOrigin = "dovrel://localhost/";

// Registers the scheme with the engine; before the application object exists.
void registerScheme();

class SchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace dovrel::shell
