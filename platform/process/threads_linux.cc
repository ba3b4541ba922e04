/*
 * Reads the calling thread's CPU affinity mask and switches the calling thread to SCHED_BATCH,
 * reporting no error.
 */
#include <sched.h>

#include <algorithm>

#include "platform/process/threads.h"

namespace zivo::platform::process {

int ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return 1;
  return std::max(CPU_COUNT(&set), 1);
}

void RunAsBatchWork() {
  sched_param none{};
  (void)sched_setscheduler(0, SCHED_BATCH, &none);
}

}  // namespace zivo::platform::process
