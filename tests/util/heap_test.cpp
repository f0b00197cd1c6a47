#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "util/heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace dovrel {
namespace {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The bytes in blocks with pages of their own.
std::size_t ownPagesBytes() {
  return mallinfo2().hblkhd;
}

// A block at the size, and one a byte below, take pages of their own or the heap's; a freed large
// block must not move the next ones of its size into the heap. The program fixes the size only
// once it has started, after the library has raised it (and the size from which the heap's free
// top goes back to the system) on the first large block freed: both come down again.
TEST(Heap, LargeBlocksKeepPagesOfTheirOwnAfterOneIsFreed) {
  {
    auto* early = static_cast<volatile char*>(std::malloc(8u << 20));
    ASSERT_NE(early, nullptr);
    early[0] = 1;
    std::free(const_cast<char*>(early));
  }
  ASSERT_TRUE(heap::keepLargeBlocksApart());
  struct Case {
    std::size_t size;
    bool own;
  };
  const Case cases[] = {{4u << 20, true},
                        {4u << 20, true},
                        {heap::kOwnPagesFrom, true},
                        {heap::kOwnPagesFrom - 4096, false},
                        {1u << 20, true}};
  for (const auto& c : cases) {
    const auto before = ownPagesBytes();
    auto* p = static_cast<volatile char*>(std::malloc(c.size));
    ASSERT_NE(p, nullptr);
    p[0] = 1;
    p[c.size - 1] = 1;
    EXPECT_EQ(ownPagesBytes() >= before + c.size, c.own) << c.size;
    std::free(const_cast<char*>(p));
    EXPECT_EQ(ownPagesBytes(), before) << c.size;
  }
  EXPECT_EQ(heap::kOwnPagesFrom, 128u * 1024);

  // 8 MiB of heap blocks freed again: the free top goes back to the system.
  std::vector<void*> blocks;
  for (int i = 0; i < 128; ++i) {
    auto* p = static_cast<volatile char*>(std::malloc(64 * 1024));
    ASSERT_NE(p, nullptr);
    p[0] = 1;
    blocks.push_back(const_cast<char*>(p));
  }
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
    std::free(*it);
  EXPECT_LT(mallinfo2().keepcost, 1u << 20);
}
#endif

}  // namespace
}  // namespace dovrel
