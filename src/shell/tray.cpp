/*
 * Wraps a system tray icon and the menu that hangs from it. Each setMenu builds a fresh menu and
 * an index from item id to action, which setChecked uses later. Clicks and menu choices come back
 * through the stored functions.
 */
#include "shell/tray.hpp"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

namespace dovrel::shell {

Tray::Tray(QObject* parent, const QIcon& appIcon)
    : appIcon_(appIcon), icon_(new QSystemTrayIcon(appIcon, parent)) {
  QObject::connect(icon_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason r) {
    // Only a plain click counts; other activation reasons are ignored.
    if (r == QSystemTrayIcon::Trigger && click_) click_();
  });
}

Tray::~Tray() {
  // Has to run before the parent is destroyed, which would delete the icon too; Impl declares tray
  // after app, so its members go in that order.
  delete icon_;
}

bool Tray::visible() const {
  return icon_->isVisible();
}

void Tray::setIcon(const QIcon& icon) {
  icon_->setIcon(icon.isNull() ? appIcon_ : icon);
}

void Tray::setTooltip(const std::string& text) {
  icon_->setToolTip(QString::fromStdString(text));
}

void Tray::setMenu(std::vector<app::MenuItem> items) {
  auto menu = std::make_unique<QMenu>();
  // These pointers belong to the old menu, which goes at the end of this method.
  actions_.clear();
  for (auto& item : items) {
    if (item.kind == app::MenuItem::Kind::Separator) {
      menu->addSeparator();
      continue;
    }
    QAction* a = menu->addAction(QString::fromStdString(item.text));
    a->setEnabled(item.enabled);
    if (item.kind == app::MenuItem::Kind::Check) {
      a->setCheckable(true);
      a->setChecked(item.checked);
    }
    if (!item.id.empty()) actions_[item.id] = a;
    if (item.action)
      QObject::connect(a, &QAction::triggered, [fn = item.action](bool checked) { fn(checked); });
  }
  // setContextMenu takes no ownership: menu_ keeps the menu alive, and the old one is freed only
  // after the icon has let go of it.
  icon_->setContextMenu(menu.get());
  menu_ = std::move(menu);
}

void Tray::setChecked(const std::string& id, bool on) {
  auto it = actions_.find(id);
  // Setting the state from code does not emit triggered, so the item's action does not run.
  if (it != actions_.end()) it->second->setChecked(on);
}

void Tray::onClick(std::function<void()> fn) {
  click_ = std::move(fn);
}

void Tray::show() {
  icon_->show();
}

void Tray::message(const QString& title, const QString& text) {
  if (icon_->isVisible()) icon_->showMessage(title, text, appIcon_);
}

}  // namespace dovrel::shell
