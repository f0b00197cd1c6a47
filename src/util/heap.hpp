// The C heap's free memory. A long-running process that frees most of what it made (the web
// engine's part of this one does, page after page) keeps the freed pages in the heap; giving them
// back lowers what the process holds without touching anything in use.
#pragma once

#include <cstddef>

namespace dovrel::heap {

// Blocks of this size and more get pages of their own, which go back to the system when freed.
inline constexpr std::size_t kOwnPagesFrom = 128 * 1024;

// Keeps kOwnPagesFrom as the size from which blocks get pages of their own; true when the C
// library took it. Left to itself, the library raises that size to the largest block freed so
// far, up to 32 MiB: the web engine's large passing buffers (frames, messages, pictures) then land
// in the heap between small long-lived blocks, and over a day of calls the heap holds several
// times what is in use. Called once the program has started (its first page loaded): until
// then every such block costs a mapping of its own, faulted in and cleared page by page.
bool keepLargeBlocksApart();

// Gives the heap's free pages back to the system; true when there were any. Takes the heap's
// locks one arena at a time, for a few milliseconds on a heap of a hundred MiB.
bool releaseFree();

}  // namespace dovrel::heap
