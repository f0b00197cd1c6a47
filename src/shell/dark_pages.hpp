// The pages' prefers-color-scheme while the program runs. The engine (Qt WebEngine 6.4) reads the
// desktop's dark preference once, at its start; a later change reaches a page through the
// engine's DevTools protocol (Emulation.setEmulatedMedia), spoken by a hidden page that the engine
// takes for the page's DevTools front end and that runs none of it. No page is reloaded: the
// operator's work on the panel page stays as it is.
#pragma once

#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QWebEnginePage;
class QWebEngineProfile;

namespace dovrel::shell {

namespace linux_desktop {
class DarkWatch;
}

class DarkPages {
 public:
  // From now on, at each change of the desktop's preference (read by `systemDark`) that the
  // session bus announces, the pages that `pages` gives then see it, and the log says so.
  // `engineDark`: the preference the engine gives every page from its start.
  DarkPages(bool engineDark, std::function<bool()> systemDark,
            std::function<std::vector<QWebEnginePage*>()> pages);
  ~DarkPages();
  DarkPages(const DarkPages&) = delete;
  DarkPages& operator=(const DarkPages&) = delete;

 private:
  struct Front;

  void check();
  // From now on `page` sees the preference `dark`. Nothing is made while that is the engine's.
  void set(QWebEnginePage* page, bool dark);

  bool engineDark_;
  bool dark_;
  std::function<bool()> systemDark_;
  std::function<std::vector<QWebEnginePage*>()> pages_;
  QWebEngineProfile* profile_ = nullptr;  // the front ends' own, off the record
  std::map<QWebEnginePage*, std::unique_ptr<Front>> fronts_;
  std::unique_ptr<linux_desktop::DarkWatch> watch_;
};

}  // namespace dovrel::shell
