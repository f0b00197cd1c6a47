/*
 * Finds icons by comparing size and pixels, in a list ordered by last use.
 */
#include "shell/icons.hpp"

#include <QImage>
#include <QPixmap>

namespace dovrel::shell {

QIcon IconCache::get(const Image& img) {
  if (img.empty() || !img.valid()) return {};
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->img.width == img.width && it->img.height == img.height && it->img.pix == img.pix) {
      // Splicing relinks the node without copying it, so the iterator stays good for the return.
      entries_.splice(entries_.begin(), entries_, it);
      return it->icon;
    }
  }
  // This QImage only borrows the pixels; the conversion makes the copy that outlives them.
  const QImage q =
      QImage(img.pix.data(), img.width, img.height, img.width * 4, QImage::Format_RGBA8888)
          .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  entries_.push_front({img, QIcon(QPixmap::fromImage(q))});
  if (entries_.size() > kCapacity) entries_.pop_back();
  return entries_.front().icon;
}

}  // namespace dovrel::shell
