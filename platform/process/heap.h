// The heap of a long-running process.
#pragma once

namespace zivo::platform::process {

// Keeps the heap's footprint near what is live: at most 2 heap arenas for all threads, and
// blocks of 128 KiB and more mapped on their own, so that each goes back to the system when it
// is freed. Call before the process starts threads.
void BoundHeap();

}  // namespace zivo::platform::process
