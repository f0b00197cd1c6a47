// The C heap's free memory. A long-running process that frees most of what it made (the web
// engine's part of this one does, page after page) keeps the freed pages in the heap; giving them
// back lowers what the process holds without touching anything in use.
#pragma once

namespace dovrel::heap {

// Gives the heap's free pages back to the system; true when there were any. Takes the heap's
// locks one arena at a time, for a few milliseconds on a heap of a hundred MiB.
bool releaseFree();

}  // namespace dovrel::heap
