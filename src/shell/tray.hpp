// The tray icon: its image, tooltip, menu with check items, and the left click. Made on first
// use; every method runs on the UI thread.
#pragma once

#include <QIcon>
#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/shell.hpp"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace dovrel::shell {

class Tray {
 public:
  // `appIcon`: the image shown until another is set; `parent` owns the icon object.
  Tray(QObject* parent, const QIcon& appIcon);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  bool visible() const;
  // A null icon puts the application icon back.
  void setIcon(const QIcon& icon);
  void setTooltip(const std::string& text);
  // Menu actions run on the UI thread (the controller moves what waits to its tasks); a check
  // item's action gets its new state.
  void setMenu(std::vector<app::MenuItem> items);
  void setChecked(const std::string& id, bool on);
  void onClick(std::function<void()> fn);
  void show();
  // A balloon message (the web pages' notifications), shown while the icon is.
  void message(const QString& title, const QString& text);

 private:
  QIcon appIcon_;
  QSystemTrayIcon* icon_ = nullptr;
  std::unique_ptr<QMenu> menu_;
  std::map<std::string, QAction*> actions_;
  std::function<void()> click_;
};

}  // namespace dovrel::shell
