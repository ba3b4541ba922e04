// The calling process's and thread's place on the CPUs, for the data plane's routines.
//
// Linux: the affinity mask and the SCHED_BATCH policy.
#pragma once

namespace zivo::platform::process {

// The CPUs this process may run on, at least 1.
int ProcessorCount();

// Lets the calling thread run as batch work: when another thread wakes it, it does not preempt
// the waker but waits for a free CPU or the waker's next sleep. Its share of the CPU and its nice
// value stay as they were. A failure leaves the thread as it was.
void RunAsBatchWork();

}  // namespace zivo::platform::process
