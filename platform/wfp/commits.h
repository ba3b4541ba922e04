// Which nftables generations this process committed, for the table watch. The kernel numbers each
// committed batch with a new generation and reports it with the batch's notifications; a
// generation is this process's when the kernel's count moved by exactly one across one of its
// commits. Neither the committer's netlink port id (any process may hold the one the kernel would
// give ours) nor its process id (of the kernel's initial pid namespace) tells that; the number
// cannot be given by anyone else. A commit that another process's got between is not known as
// ours and counts as another's: the set is put back once more, never left out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "base/error/error.h"

namespace zivo::platform::wfp::internal {

class OwnCommits {
 public:
  // The process's one.
  static OwnCommits& Get();

  // Runs `commit`, one libnftables batch that changes the ruleset (every batch the renderer makes
  // adds or deletes something, so a successful one always makes a generation).
  base::Result<void> Run(const std::function<base::Result<void>()>& commit);

  enum class Verdict { kOwn, kOther, kUndecided };
  // kUndecided while a commit of ours is under way, which `generation` may be.
  Verdict Of(uint32_t generation);
  // Until no commit of ours is under way, at most `limit`; false when one still is.
  bool Settle(std::chrono::milliseconds limit);

  // Another process changed our table: what the renderer put in force last is no longer what the
  // flows met, so its next set judges them all.
  void ChangedByOther();
  // How many times that happened, so far.
  uint64_t ChangesByOthers();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;           // guarded by mu_
  std::deque<uint32_t> own_;  // guarded by mu_; the latest of ours, oldest first
  uint64_t by_others_ = 0;    // guarded by mu_
};

// The ruleset's generation now.
base::Result<uint32_t> CurrentGeneration();

}  // namespace zivo::platform::wfp::internal
