// The badges' icons are kept by their pictures: the same picture gives the same icon (and so
// the same entries in the toolkit's pixmap cache), however often it comes back, and the cache of
// icons stays bounded.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "shell/icons.hpp"

namespace dovrel::shell {
namespace {

Image picture(int n) {
  Image img(16, 16);
  for (std::size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = static_cast<std::uint8_t>(n);
    img.pix[i + 1] = static_cast<std::uint8_t>(n >> 8);
    img.pix[i + 3] = 255;
  }
  return img;
}

TEST(IconCache, APictureThatComesBackGetsTheIconItHad) {
  IconCache cache;
  const qint64 one = cache.get(picture(1)).cacheKey();
  const qint64 two = cache.get(picture(2)).cacheKey();
  EXPECT_NE(one, two);
  // A badge going back and forth between two counts.
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(cache.get(picture(1)).cacheKey(), one);
    EXPECT_EQ(cache.get(picture(2)).cacheKey(), two);
  }
  EXPECT_EQ(cache.size(), 2u);
}

TEST(IconCache, KeepsTheMostRecentPicturesOnly) {
  IconCache cache;
  const qint64 first = cache.get(picture(0)).cacheKey();
  for (int n = 1; n <= int(IconCache::kCapacity); ++n) {
    cache.get(picture(n));
    EXPECT_LE(cache.size(), IconCache::kCapacity);
  }
  // The first picture was the least recently used: it is made anew.
  EXPECT_NE(cache.get(picture(0)).cacheKey(), first);
  EXPECT_EQ(cache.size(), IconCache::kCapacity);
  // The most recent one is still kept.
  const qint64 recent = cache.get(picture(int(IconCache::kCapacity))).cacheKey();
  EXPECT_EQ(cache.get(picture(int(IconCache::kCapacity))).cacheKey(), recent);
}

TEST(IconCache, EmptyOrBrokenPictureGivesNoIcon) {
  IconCache cache;
  Image broken(4, 4);
  broken.pix.pop_back();
  EXPECT_TRUE(cache.get(Image{}).isNull());
  EXPECT_TRUE(cache.get(broken).isNull());
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace dovrel::shell

int main(int argc, char** argv) {
  // Pixmaps need the application object; no screen is needed for them.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
