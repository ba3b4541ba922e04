/*
 * FakeProcesses wraps a real process layer for tests: it can fail job, pipe or assign calls with a
 * stored error, and can keep closed jobs' processes running. NewJob wraps each real job in a
 * FakeJob. Spawn accepts only an open FakeJob, unwraps it to the real job and records the new pid.
 * Setters, FakeJob and ReleaseHeld all share the knobs, the held jobs and the pid list under mu_.
 */
#include "platform/process/fake.h"

#include <utility>

namespace zivo::platform::process {

using base::Error;
using base::Fail;
using base::Result;

class FakeProcesses::FakeJob final : public Job {
 public:
  FakeJob(FakeProcesses& owner, std::unique_ptr<Job> real)
      : owner_(owner), real_(std::move(real)) {}
  // With holding on, destroying the FakeJob hands the real job to the owner's held_ instead of
  // killing its processes.
  ~FakeJob() override { Close(); }

  Result<void> Assign(Child& child) override {
    {
      std::lock_guard lock(owner_.mu_);
      // The stored error is never cleared, so every later Assign fails the same way.
      if (owner_.assign_error_)
        return Fail(*owner_.assign_error_);
    }
    return real_->Assign(child);
  }

  void Close() override {
    if (real_ == nullptr)
      return;
    std::lock_guard lock(owner_.mu_);
    // Moving real_ away leaves this FakeJob closed: Spawn refuses it, and a second Close returns
    // early.
    if (owner_.hold_) {
      owner_.held_.push_back(std::move(real_));
      return;
    }
    real_->Close();
    real_.reset();
  }

  Job& real() { return *real_; }
  bool closed() const { return real_ == nullptr; }

 private:
  FakeProcesses& owner_;
  std::unique_ptr<Job> real_;
};

FakeProcesses::~FakeProcesses() {
  // Held jobs are closed here, so their processes end with the fake.
  ReleaseHeld();
}

void FakeProcesses::FailJob(Error err) {
  std::lock_guard lock(mu_);
  job_error_ = std::move(err);
}

void FakeProcesses::FailPipe(Error err) {
  std::lock_guard lock(mu_);
  pipe_error_ = std::move(err);
}

void FakeProcesses::FailAssign(Error err) {
  std::lock_guard lock(mu_);
  assign_error_ = std::move(err);
}

void FakeProcesses::HoldJobs() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void FakeProcesses::ReleaseHeld() {
  std::vector<std::unique_ptr<Job>> held;
  {
    std::lock_guard lock(mu_);
    hold_ = false;
    // The held jobs are taken out under the lock but closed outside it, so a real Close that waits
    // for its cgroup does not block other calls on mu_.
    held.swap(held_);
  }
  for (auto& job : held)
    job->Close();
}

std::vector<int> FakeProcesses::Spawned() const {
  std::lock_guard lock(mu_);
  return spawned_;
}

Result<std::unique_ptr<Job>> FakeProcesses::NewJob() {
  {
    std::lock_guard lock(mu_);
    if (job_error_)
      return Fail(*job_error_);
  }
  auto real = ZIVO_TRY(real_.NewJob());
  // The FakeJob keeps a reference to this fake, which must outlive it.
  return std::make_unique<FakeJob>(*this, std::move(real));
}

Result<Pipe> FakeProcesses::NewPipe() {
  {
    std::lock_guard lock(mu_);
    if (pipe_error_)
      return Fail(*pipe_error_);
  }
  return real_.NewPipe();
}

Result<std::unique_ptr<Child>> FakeProcesses::Spawn(Spec spec, Job& job) {
  // A job from another layer, such as one made by Native() directly, fails the cast and is
  // refused.
  auto* fake = dynamic_cast<FakeJob*>(&job);
  if (fake == nullptr || fake->closed())
    return Fail("spawn: the job is not an open job of this fake");
  auto child = ZIVO_TRY(real_.Spawn(std::move(spec), fake->real()));
  std::lock_guard lock(mu_);
  // Only a spawn that succeeded is recorded.
  spawned_.push_back(child->Pid());
  return child;
}

}  // namespace zivo::platform::process
