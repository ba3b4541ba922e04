#include <malloc.h>

#include "platform/process/heap.h"

namespace zivo::platform::process {

void BoundHeap() {
  // Every thread that allocates would otherwise get an arena of its own (up to 8 per processor),
  // and each arena keeps what it once held. A fixed mmap threshold also ends the allocator's
  // habit of raising it to the largest block freed so far, which kept megabyte buffers inside
  // the arenas.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  mallopt(M_TRIM_THRESHOLD, 256 << 10);
}

}  // namespace zivo::platform::process
