// A read-write lock that lets a waiting writer in before new readers.
//
// std::shared_mutex on glibc prefers readers: readers that keep overlapping starve a writer for
// as long as they keep coming. The data plane read-locks on every packet and write-locks only to
// reconfigure, so it needs the other policy. Meets the SharedMutex requirements, so it works with
// std::shared_lock, std::unique_lock and std::lock_guard. Not recursive: a thread that holds a
// shared lock must not take another one while a writer may be waiting.
#pragma once

#include <pthread.h>

namespace zivo::base {

class RwMutex {
 public:
  RwMutex();
  ~RwMutex();
  RwMutex(const RwMutex&) = delete;
  RwMutex& operator=(const RwMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace zivo::base
