// For tests: the process layer with the failures that a real child cannot produce on request.
//
// FakeProcesses forwards to a real layer (Native() by default), so children are real programs,
// and fails or holds back where a test says so. Knobs are set before use; every call is
// thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/process/process.h"

namespace zivo::platform::process {

class FakeProcesses final : public Processes {
 public:
  explicit FakeProcesses(Processes& real = Native()) : real_(real) {}
  // Closes the held jobs.
  ~FakeProcesses() override;

  // NewJob fails with this error.
  void FailJob(base::Error err);
  // NewPipe fails with this error.
  void FailPipe(base::Error err);
  // Job::Assign fails with this error (the child is still spawned into the real job).
  void FailAssign(base::Error err);
  // Closing (or destroying) a job leaves its processes running, as a child that does not end;
  // they end at ReleaseHeld or when this fake goes.
  void HoldJobs();
  void ReleaseHeld();

  // The pids spawned so far, in order.
  std::vector<int> Spawned() const;

  base::Result<std::unique_ptr<Job>> NewJob() override;
  base::Result<Pipe> NewPipe() override;
  base::Result<std::unique_ptr<Child>> Spawn(Spec spec, Job& job) override;

 private:
  class FakeJob;

  Processes& real_;
  mutable std::mutex mu_;
  std::optional<base::Error> job_error_;
  std::optional<base::Error> pipe_error_;
  std::optional<base::Error> assign_error_;
  bool hold_ = false;
  std::vector<std::unique_ptr<Job>> held_;
  std::vector<int> spawned_;
};

}  // namespace zivo::platform::process
