// Icons made from the controller's images (badge overlays, the tray's image), kept by their
// pixels. The toolkit keeps every icon's pixmaps in its pixmap cache under a key of that icon's
// own, so an icon made anew for each badge change leaves one dead entry a change until the
// cache's 10 MiB are full; a badge that comes back to a picture it showed before gets the icon it
// had, and the cache holds one entry a picture. Used on the UI thread only.
#pragma once

#include <QIcon>
#include <cstddef>
#include <list>

#include "util/image.hpp"

namespace dovrel::shell {

class IconCache {
 public:
  // How many pictures are kept: a badge has a few dozen (counts, the urgent mark, both windows
  // and the tray).
  static constexpr std::size_t kCapacity = 64;

  // The icon of `img`, made on first use; a null icon for an empty or broken image.
  QIcon get(const Image& img);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Image img;
    QIcon icon;
  };
  std::list<Entry> entries_;  // most recently used first
};

}  // namespace dovrel::shell
