#include "app/badges.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/names.hpp"
#include "util/log.hpp"

namespace dovrel::app {

using namespace std::chrono_literals;

struct Badges::State {
  Shell& shell;
  const std::string name;
  const Image plain;  // the plain tray image; empty when it could not be decoded
  const Image icon;   // the application icon; empty when it could not be decoded

  std::mutex badgeMu;  // held for a whole application, shell calls included
  Counts now;
  bool set = false;
  bool overlayLogged = false;

  mutable std::mutex tipMu;  // never held across anything else
  std::string tip;

  std::atomic<std::shared_ptr<const Counts>> latest;
  std::atomic<bool> kick{false};     // the wake-up queue of the badge task, capacity one
  std::atomic<bool> reapply{false};  // a re-application is due
  std::atomic<bool> stop{false};

  std::mutex timerMu;
  TimerPtr timer;

  std::thread task;

  State(Shell& sh, std::string n, Image p, Image i)
      : shell(sh), name(std::move(n)), plain(std::move(p)), icon(std::move(i)), tip(name) {}

  void wake() {
    if (!kick.exchange(true)) kick.notify_one();
  }
};

namespace {

// Runs with badgeMu held.
void applyLocked(Badges::State& s, const Counts& c, bool force) {
  if (!force && s.set && c == s.now) return;
  const bool changed = !s.set || c != s.now;
  s.now = c;
  s.set = true;
  const std::string tip = badge::Tooltip(s.name, c);
  if (changed) {
    {
      std::lock_guard t(s.tipMu);
      s.tip = tip;
    }
    s.shell.SetTrayTooltip(tip);
    const bool badged = (c.Phone > 0 || c.Messages > 0) && !s.plain.empty();
    s.shell.SetTrayIcon(badged ? badge::Tray(s.plain, c) : s.plain);
  }
  // The window icon: an empty image puts the plain one back.
  Status st = s.shell.SetOverlay(Win::Panel, badge::WindowIcon(s.icon, c));
  Status launcher = s.shell.SetLauncherBadge(Badges::Launcher(c));
  if (st && !launcher) st = std::move(launcher);
  if (!st && !s.overlayLogged) {
    log::f("görev çubuğu rozeti konamadı: {}", st.error().text());
    s.overlayLogged = true;
  }
}

void apply(Badges::State& s, const Counts& c, bool force) {
  std::lock_guard lock(s.badgeMu);
  applyLocked(s, c, force);
}

// The counts last applied are read and applied again under one hold of the lock, so that newer
// counts applied in between are never replaced by older ones.
void reapplyNow(Badges::State& s) {
  s.shell.Repaint(Win::Panel);
  std::lock_guard lock(s.badgeMu);
  if (s.set) applyLocked(s, Counts(s.now), true);
}

void run(Badges::State& s) {
  for (;;) {
    s.kick.wait(false);
    s.kick.store(false);
    if (s.stop) return;
    if (auto c = s.latest.load()) apply(s, *c, false);
    if (s.reapply.exchange(false)) reapplyNow(s);
  }
}

}  // namespace

namespace {

Image decodeTray(std::string_view png) {
  auto img = badge::decodePNG(png);
  if (img) return std::move(*img);
  log::f("rozet ikonu okunamadı: {}", img.error().text());
  return {};
}

}  // namespace

Badges::Badges(Shell& shell, std::string name, std::string_view trayPng, std::string_view iconPng)
    : s_(std::make_shared<State>(shell, std::move(name), decodeTray(trayPng),
                                 badge::decodePNG(iconPng).value_or(Image()))) {
  s_->task = std::thread([s = s_.get()] { run(*s); });
}

Badges::~Badges() {
  s_->stop = true;
  s_->wake();
  s_->task.join();
}

void Badges::OnBadges(const Counts& c) {
  s_->latest.store(std::make_shared<const Counts>(c));
  s_->wake();
}

void Badges::SetBadges(const Counts& c, bool force) {
  apply(*s_, c, force);
}

void Badges::Shown() {
  std::weak_ptr<State> weak = s_;
  TimerPtr t = s_->shell.After(300ms, [weak] {
    if (auto s = weak.lock()) {
      s->reapply = true;
      s->wake();
    }
  });
  std::lock_guard lock(s_->timerMu);
  s_->timer = std::move(t);
}

std::string Badges::NormalTooltip() const {
  std::lock_guard lock(s_->tipMu);
  return s_->tip;
}

const Image& Badges::PlainTray() const {
  return s_->plain;
}

LauncherBadge Badges::Launcher(const Counts& c) {
  const std::int64_t count = c.Phone > 0 ? c.Phone : std::max<std::int64_t>(c.Messages, 0);
  return {count, count > 0, c.Ringing};
}

std::string plainTooltip(const Desktop& d) {
  return "Dovrel " + d.version;
}

std::string normalTooltip(Desktop& d) {
  std::string text = d.badges ? d.badges->NormalTooltip() : plainTooltip(d);
  if (d.listening.portBusy.load()) text += std::string("\n") + kPortBusyText;
  return text;
}

void setupBadges(Desktop& d) {
  d.badges = std::make_shared<Badges>(d.shell, plainTooltip(d), d.shell.Asset("tray/tray-64.png"),
                                      d.shell.Asset("icon-256.png"));
  d.shell.OnShown(Win::Panel, [&d] { d.badges->Shown(); });
}

void onBadges(Desktop& d, const Counts& c) {
  if (d.badges) d.badges->OnBadges(c);
}

}  // namespace dovrel::app
