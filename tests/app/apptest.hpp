// What the controller's tests share: the start-up settings that keep a test inside its own
// folder and port, and the wiring of a controller made without start-up (with the credential
// store in memory and the panel page's connection of tests/support).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/call_window.hpp"
#include "app/hooks.hpp"
#include "app/notifications.hpp"
#include "app/panel.hpp"
#include "app/quit.hpp"
#include "app/startup.hpp"
#include "app/tray.hpp"
#include "session/store.hpp"
#include "support/doubles.hpp"

namespace dovrel::apptest {

inline const std::string kPageKey(64, 'a');

using testkit::MemoryStore;
using testkit::PageConn;  // the panel page as the hub sees it

// Start-up inside `dir`, on a free loopback port, with a fixed page key, the store `store`,
// the program counting as installed and start at login kept in memory.
inline app::Deps deps(const std::filesystem::path& dir, session::Backend& store) {
  app::Deps d;
  d.configDir = dir;
  d.listen = "127.0.0.1:0";
  d.pageKey = kPageKey;
  d.certPaths = std::make_pair(dir / "local.crt", dir / "local.key");
  app::Ops ops = app::defaultOps();
  ops.store = &store;
  ops.installed = [] { return true; };
  auto autostart = std::make_shared<bool>(false);
  ops.setAutostart = [autostart](bool on) -> Status {
    *autostart = on;
    return {};
  };
  ops.autostartEnabled = [autostart]() -> Result<bool> { return *autostart; };
  d.ops = ops;
  return d;
}

// Gives a Desktop made without start-up (as if its listener listened) its preferences and
// should-quit hook, its windows on `shell`, a page loader whose retries never fire, a hub with
// `page` announced as the panel page, and the tray.
inline void wire(app::Desktop& d, app::Shell& shell, const std::shared_ptr<bridge::Conn>& page) {
  d.listening.on = true;  // as if the listener listened: the pages get the page key
  // As start-up does: the preferences of the settings folder, and the should-quit hook.
  d.prefs.open(d.base.dir);
  app::AppOptions opts;
  opts.shouldQuit = [&d] { return app::quitHook(d); };
  EXPECT_TRUE(shell.CreateApp(opts));
  EXPECT_TRUE(
      shell.CreateWindow(app::Win::Panel, app::panelOptions(d, "/?platform=linux", app::bgDark)));
  EXPECT_TRUE(shell.CreateWindow(app::Win::Call, app::callOptions(d, false)));
  shell.OnClosing(app::Win::Panel, [&d] { return app::onPanelClosing(d); });
  shell.OnClosing(app::Win::Call, [&d] { return app::onCallClosing(d); });
  d.loader = bridge::NewPageLoader(app::panelLoad(d),
                                   [](std::chrono::milliseconds, std::function<void()>) {
                                     return bridge::PageLoader::StopFn([] { return true; });
                                   });
  app::setupNotices(d);
  d.hub = bridge::NewHub(d.pageKey, app::makeHooks(d));
  d.hub->ConnectFrom(page, "dovrel://localhost", true);
  d.hub->Handle(Context(), page, {{"t", "page"}, {"key", d.pageKey}});
  app::setupTray(d, false);
}

}  // namespace dovrel::apptest
