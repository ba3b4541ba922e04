#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/process/cgroup.h"

namespace zivo::platform::process {
namespace {

using base::Fail;
using base::FromErrno;
using base::Result;

constexpr const char* kJobPrefix = "job-";
// How long a killed cgroup may take to empty before it is left for a later clean-up.
constexpr int kEmptyLimitMs = 5000;

std::string ReadSmall(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mount point of the first cgroup2 mount of the hierarchy's root, from mountinfo: "id parent
// major:minor root mount-point options ... - fstype source super-options".
std::string Cgroup2Mount() {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos)
      continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type;
    tail >> type;
    if (type == "cgroup2" && root == "/")
      return point;
  }
  return {};
}

// This process's place in the cgroup2 hierarchy: the path of the "0::" line of /proc/self/cgroup.
std::string OwnCgroup() {
  std::istringstream in(ReadSmall("/proc/self/cgroup"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0::"))
      return line.substr(3);
  }
  return {};
}

// The inode of this process's pid namespace, which tells the namespaces apart while they live.
uint64_t PidNamespace() {
  struct stat st {};
  return stat("/proc/self/ns/pid", &st) == 0 ? st.st_ino : 0;
}

int Depth(std::string_view rel) {
  int n = 0;
  bool in_name = false;
  for (char c : rel) {
    if (c != '/' && !in_name)
      ++n;
    in_name = c != '/';
  }
  return n;
}

JobForm DecideForm() {
  const std::string mount = Cgroup2Mount();
  if (mount.empty())
    return {.why = "no cgroup2 mount"};
  const std::string own = OwnCgroup();
  if (own.empty())
    return {.why = "not in a cgroup2 hierarchy"};
  // A systemd service's cgroup is delegated to it by the unit (Delegate=yes); run by hand, the
  // jobs go where every start finds them again.
  const std::string rel = own.ends_with(".service") ? own : "/zivo";
  const std::string base = mount + (rel == "/" ? "" : rel);
  if (mkdir(base.c_str(), 0755) != 0 && errno != EEXIST)
    return {.why = FromErrno("mkdir " + base).Text()};
  if (access((base + "/cgroup.kill").c_str(), W_OK) != 0)
    return {.why = FromErrno("cgroup.kill of " + base).Text()};
  // A cgroup that may take processes: made and removed once.
  const std::string probe = fmt::format("{}/probe-{}", base, getpid());
  if (mkdir(probe.c_str(), 0755) != 0)
    return {.why = FromErrno("mkdir " + probe).Text()};
  rmdir(probe.c_str());
  return {.base = base, .base_level = Depth(rel)};
}

struct Table {
  std::mutex mu;
  struct Entry {
    JobCgroup cgroup;
    std::string program;
  };
  std::map<const void*, Entry> jobs;
  std::function<void()> hook;
};
Table& Jobs() {
  static Table* const t = new Table;  // never destroyed: jobs may close during exit
  return *t;
}

// Blocks until `dir`'s cgroup.events says "populated 0", at most `limit_ms`.
bool WaitEmpty(const std::string& dir, int limit_ms) {
  const int fd = open((dir + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  bool empty = false;
  for (;;) {
    char buf[256];
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n < 0)
      break;
    buf[n] = '\0';
    if (std::string_view(buf).find("populated 0") != std::string_view::npos) {
      empty = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0)
      break;
    // The file signals a change of its content as POLLPRI.
    pollfd p{.fd = fd, .events = POLLPRI};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
      break;
  }
  close(fd);
  return empty;
}

}  // namespace

namespace {
JobForm& Form() {
  static JobForm form = DecideForm();
  return form;
}
}  // namespace

const JobForm& NativeJobForm() {
  return Form();
}

std::vector<JobCgroup> JobsOf(std::string_view program) {
  Table& t = Jobs();
  std::lock_guard lock(t.mu);
  std::vector<JobCgroup> out;
  for (const auto& [job, e] : t.jobs) {
    if (e.program == program)
      out.push_back(e.cgroup);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.dir < b.dir; });
  return out;
}

void OnJobStart(std::function<void()> hook) {
  Table& t = Jobs();
  std::lock_guard lock(t.mu);
  t.hook = std::move(hook);
}

Result<int> KillOrphanJobs() {
  const JobForm& form = NativeJobForm();
  if (form.base.empty())
    return 0;
  DIR* d = opendir(form.base.c_str());
  if (d == nullptr)
    return Fail(FromErrno("opendir " + form.base));
  const uint64_t own_ns = PidNamespace();
  std::vector<std::string> gone;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    long long pid = 0;
    unsigned long long start = 0;
    unsigned long long n = 0;
    unsigned long long ns = 0;
    const int fields =
        name.starts_with(kJobPrefix)
            ? std::sscanf(name.c_str() + 4, "%lld-%llu-%llu-%llu", &pid, &start, &n, &ns)
            : 0;
    if (fields < 3)
      continue;
    // The owner's pid means nothing in another pid namespace (a service in a container that
    // shares this cgroup tree, or the machine's seen from one): whether it lives cannot be told
    // from here, so its jobs are left to it. A name without the namespace is an earlier start's
    // of this one.
    if (fields == 4 && ns != own_ns)
      continue;
    if (pid > 0 && ProcessStartTime(static_cast<pid_t>(pid)) == start)
      continue;  // its owner lives
    gone.push_back(form.base + "/" + name);
  }
  closedir(d);
  std::vector<base::Error> errors;
  for (const std::string& dir : gone) {
    if (auto killed = internal::KillCgroup(dir); !killed)
      errors.push_back(killed.error());
  }
  if (!errors.empty())
    return Fail(base::Join(std::move(errors)));
  return static_cast<int>(gone.size());
}

uint64_t ProcessStartTime(int pid) {
  const std::string stat =
      ReadSmall(pid == 0 ? std::string("/proc/self/stat") : fmt::format("/proc/{}/stat", pid));
  // The command name (field 2) may hold blanks and parentheses: fields count after the last ')'.
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos)
    return 0;
  std::istringstream fields(stat.substr(paren + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    // A process that ended and is not yet reaped (Z) or is being torn down (X) keeps its stat
    // with its start time, but it lives no more.
    if (i == 3 && (field == "Z" || field == "X"))
      return 0;
    if (i == 22)
      return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

namespace internal {

Result<JobCgroup> MakeJobCgroup() {
  const JobForm& form = NativeJobForm();
  if (form.base.empty())
    return Fail("no cgroup for jobs: {}", form.why);
  static std::atomic<uint64_t> next{0};
  static const uint64_t start = ProcessStartTime(0);
  static const uint64_t ns = PidNamespace();
  const std::string dir =
      fmt::format("{}/{}{}-{}-{}-{}", form.base, kJobPrefix, getpid(), start, ++next, ns);
  if (mkdir(dir.c_str(), 0755) != 0)
    return Fail(FromErrno("mkdir " + dir));
  return JobCgroup{.dir = dir, .level = form.base_level + 1};
}

Result<void> KillCgroup(const std::string& dir) {
  const int fd = open((dir + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return {};
    return Fail(FromErrno("open " + dir + "/cgroup.kill"));
  }
  const bool written = write(fd, "1", 1) == 1;
  const int err = errno;
  close(fd);
  if (!written)
    return Fail(FromErrno(err, "write " + dir + "/cgroup.kill"));
  if (!WaitEmpty(dir, kEmptyLimitMs))
    return Fail("cgroup {} still holds processes after its kill", dir);
  if (rmdir(dir.c_str()) != 0 && errno != ENOENT)
    return Fail(FromErrno("rmdir " + dir));
  return {};
}

Result<bool> InCgroup(pid_t pid, const std::string& dir) {
  const std::string mount = Cgroup2Mount();
  std::istringstream in(ReadSmall(fmt::format("/proc/{}/cgroup", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0::"))
      return !mount.empty() && mount + line.substr(3) == dir;
  }
  return Fail("process {} has no cgroup2 line", pid);
}

Result<std::string> NestJobsIn(std::string_view name) {
  JobForm& form = Form();
  if (form.base.empty())
    return Fail("no cgroup for jobs: {}", form.why);
  const std::string base = fmt::format("{}/{}", form.base, name);
  if (mkdir(base.c_str(), 0755) != 0 && errno != EEXIST)
    return Fail(FromErrno("mkdir " + base));
  form.base = base;
  ++form.base_level;
  return base;
}

void Register(const void* job, const JobCgroup& cgroup, std::string program) {
  Table& t = Jobs();
  std::lock_guard lock(t.mu);
  t.jobs[job] = {.cgroup = cgroup, .program = std::move(program)};
}

void Unregister(const void* job) {
  Table& t = Jobs();
  std::lock_guard lock(t.mu);
  t.jobs.erase(job);
}

void JobStarting() {
  std::function<void()> hook;
  {
    Table& t = Jobs();
    std::lock_guard lock(t.mu);
    hook = t.hook;
  }
  if (hook)
    hook();
}

}  // namespace internal
}  // namespace zivo::platform::process
