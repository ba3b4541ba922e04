// The cgroup v2 side of jobs on Linux: where the jobs' cgroups live, the open jobs by program, and
// the clean-up of jobs whose owner died. Internal to the process layer; process.h is the contract.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "platform/process/process.h"

namespace zivo::platform::process::internal {

// A job's cgroup made under the form's base: "job-<owner pid>-<owner start>-<n>-<owner's pid
// namespace inode>", so that the next start of the service can tell the jobs of a dead owner,
// and leaves those of an owner in another pid namespace alone.
base::Result<JobCgroup> MakeJobCgroup();

// Writes "1" to its cgroup.kill, waits (at most a few seconds) until no process is left in it and
// removes it. A cgroup that cannot be removed stays for the clean-up of a later start.
base::Result<void> KillCgroup(const std::string& dir);

// Whether process `pid` is in the cgroup `dir` (a folder under the cgroup2 mount).
base::Result<bool> InCgroup(pid_t pid, const std::string& dir);

// For tests: the jobs made from now on, and the clean-up of dead owners' jobs, go to the cgroup
// `name` below the form's base (made when missing), so that a test run owns every job it judges
// and no other run on the machine meets them. Not thread-safe: before any job is made. Returns the
// new base.
base::Result<std::string> NestJobsIn(std::string_view name);

// The table of open jobs: their cgroups with the program first spawned into them.
void Register(const void* job, const JobCgroup& cgroup, std::string program);
void Unregister(const void* job);
// The hook of OnJobStart, called without any lock of the table held.
void JobStarting();

}  // namespace zivo::platform::process::internal
