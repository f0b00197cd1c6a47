#include "util/heap.hpp"

#include <cstdlib>  // defines __GLIBC__ with the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace dovrel::heap {

bool keepLargeBlocksApart() {
#if defined(__GLIBC__)
  // The free top of the heap goes back to the system from the same size on: the library raised
  // that size along with the other until now.
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesFrom)) == 1 &&
         mallopt(M_TRIM_THRESHOLD, static_cast<int>(kOwnPagesFrom)) == 1;
#else
  return false;
#endif
}

bool releaseFree() {
#if defined(__GLIBC__)
  return malloc_trim(0) == 1;
#else
  return false;
#endif
}

}  // namespace dovrel::heap
