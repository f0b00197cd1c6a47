#include "shell/dark_pages.hpp"

#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "shell/linux/dark_watch.hpp"
#include "util/log.hpp"

namespace dovrel::shell {

namespace {

// Runs in the front end's page before any of its own: its scripts are taken out before they
// run, and the engine's calls to the front end (DevToolsAPI.*) find something that does nothing.
constexpr const char* kFrontScript = R"js(
window.DevToolsAPI = new Proxy({}, {get: () => () => {}});
new MutationObserver(changes => {
  for (const change of changes)
    for (const node of change.addedNodes)
      if (node.tagName === 'SCRIPT') { node.type = 'none'; node.remove(); }
}).observe(document, {childList: true, subtree: true});
)js";

// The front end's message to the engine, which hands the command on to the page.
QString emulationCall(bool dark) {
  return QString(
             "DevToolsHost.sendMessageToEmbedder(JSON.stringify({id: 1, method: "
             "'dispatchProtocolMessage', params: [JSON.stringify({id: 1, method: "
             "'Emulation.setEmulatedMedia', params: {features: [{name: 'prefers-color-scheme', "
             "value: '%1'}]}})]}))")
      .arg(dark ? "dark" : "light");
}

}  // namespace

struct DarkPages::Front {
  QPointer<QWebEnginePage> page;
  std::unique_ptr<QWebEnginePage> front;
  bool loaded = false;
  bool dark = false;

  void send() {
    if (loaded) front->runJavaScript(emulationCall(dark));
  }
};

DarkPages::DarkPages(bool engineDark, std::function<bool()> systemDark,
                     std::function<std::vector<QWebEnginePage*>()> pages)
    : engineDark_(engineDark),
      dark_(engineDark),
      systemDark_(std::move(systemDark)),
      pages_(std::move(pages)),
      watch_(std::make_unique<linux_desktop::DarkWatch>([this] { check(); }, nullptr)) {
  check();  // a change between the engine's start and now
}

DarkPages::~DarkPages() {
  watch_.reset();
  fronts_.clear();
  delete profile_;
}

void DarkPages::check() {
  const bool dark = systemDark_();
  if (dark == dark_) return;
  dark_ = dark;
  log::f("masaüstünün tema tercihi değişti: sayfalar artık {}", dark ? "koyu" : "açık");
  for (QWebEnginePage* page : pages_())
    set(page, dark);
}

void DarkPages::set(QWebEnginePage* page, bool dark) {
  if (!page) return;
  auto at = fronts_.find(page);
  if (at != fronts_.end() && !at->second->page) {
    fronts_.erase(at);  // a page that has gone, whose address is in use again
    at = fronts_.end();
  }
  if (at == fronts_.end()) {
    if (dark == engineDark_) return;
    if (!profile_) profile_ = new QWebEngineProfile();
    auto f = std::make_unique<Front>();
    f->page = page;
    f->front = std::make_unique<QWebEnginePage>(profile_);
    QWebEngineScript script;
    script.setName("dovrel-front");
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setSourceCode(kFrontScript);
    f->front->scripts().insert(script);
    Front* raw = f.get();
    QObject::connect(f->front.get(), &QWebEnginePage::loadFinished, [raw](bool) {
      raw->loaded = true;
      raw->send();
    });
    at = fronts_.emplace(page, std::move(f)).first;
    page->setDevToolsPage(raw->front.get());
  }
  at->second->dark = dark;
  at->second->send();
}

}  // namespace dovrel::shell
