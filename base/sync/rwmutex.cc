#include "base/sync/rwmutex.h"

#include <cstdlib>

namespace zivo::base {

RwMutex::RwMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // The non-recursive writer preference is the only one glibc honours.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&rw_, &attr) != 0)
    std::abort();
  pthread_rwlockattr_destroy(&attr);
}

RwMutex::~RwMutex() {
  pthread_rwlock_destroy(&rw_);
}

// Failures here are misuse (unlocking a lock not held, a deadlock the library detects) and abort
// rather than continue with a broken lock.
void RwMutex::lock() {
  if (pthread_rwlock_wrlock(&rw_) != 0)
    std::abort();
}
bool RwMutex::try_lock() {
  return pthread_rwlock_trywrlock(&rw_) == 0;
}
void RwMutex::unlock() {
  if (pthread_rwlock_unlock(&rw_) != 0)
    std::abort();
}

void RwMutex::lock_shared() {
  if (pthread_rwlock_rdlock(&rw_) != 0)
    std::abort();
}
bool RwMutex::try_lock_shared() {
  return pthread_rwlock_tryrdlock(&rw_) == 0;
}
void RwMutex::unlock_shared() {
  if (pthread_rwlock_unlock(&rw_) != 0)
    std::abort();
}

}  // namespace zivo::base
