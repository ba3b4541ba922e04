/*
 * Installs, removes, starts and stops the service through the service manager, and RunCommand maps
 * command words to these actions. Install creates the service and its recovery settings, a boot
 * task that puts the persistent kill-switch filters back, an event-log source and, when given a
 * desktop program, that program's group and set-group-id bit. A failure after the service exists
 * deletes the service and what was made before. Remove stops and deletes the service, then the
 * task and source, then runs the firewall, resolver and group callbacks and joins their errors.
 * RunTool runs external tools and uses their captured output as error text.
 */
#include "service/svc/install.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/format/format.h"
#include "platform/dpapi/dpapi.h"
#include "platform/hostnet/hostnet.h"
#include "platform/iphlp/iphlp.h"
#include "platform/process/process.h"
#include "platform/wfp/wfp.h"
#include "platform/wintun/wintun.h"
#include "service/engine/route_record.h"
#include "service/firewall/firewall.h"
#include "service/keys/keys.h"
#include "service/svc/cleanup.h"
#include "service/svc/protect.h"
#include "service/svc/svc.h"

namespace zivo::svc {

const base::Error kErrNotInstalled("service zivo not installed");

namespace {

using base::Fail;
using base::Result;
namespace reg = platform::registry;
namespace scm = platform::scm;

// No errors means success; any errors, even a single one, go through base::Join.
Result<void> Joined(std::vector<base::Error> errors) {
  if (errors.empty())
    return {};
  return Fail(base::Join(std::move(errors)));
}
using namespace std::chrono_literals;

// The manager's own text for a service it does not know is the other system's wording; every word
// that needs the service says it the one way.
Result<std::unique_ptr<scm::Service>> OpenService(scm::Manager& m) {
  auto s = m.Open(kServiceName);
  if (!s && s.error().Is(scm::kErrServiceDoesNotExist))
    return Fail(kErrNotInstalled);
  return s;
}

constexpr std::string_view kEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
constexpr std::string_view kEventSource = "Application\\zivo";
// The stop wait lasts up to 20 s with a status query every 300 ms, so at most about 67 polls.
constexpr auto kStopLimit = 20s;
constexpr auto kStopPoll = 300ms;

std::string EventSourceKey() {
  return std::string(kEventLogKey) + "\\" + std::string(kEventSource);
}

// The Application log's source "zivo", as the system's event-message tool registers one.
Result<void> InstallEventSource(reg::Registry& r) {
  const std::string key = EventSourceKey();
  // A true result from CreateKey means the key was already there. The error text then contains
  // "already exists", which Install accepts through isAlreadyExists.
  if (ZIVO_TRY(r.CreateKey(reg::Root::kLocalMachine, key)))
    return Fail("{} registry key already exists", key);
  ZIVO_TRY(r.SetValue(reg::Root::kLocalMachine, key, "CustomSource", reg::Value::Dword(1)));
  ZIVO_TRY(r.SetValue(reg::Root::kLocalMachine, key, "EventMessageFile",
                      reg::Value::ExpandString("%SystemRoot%\\System32\\EventCreate.exe")));
  ZIVO_TRY(r.SetValue(reg::Root::kLocalMachine, key, "TypesSupported", reg::Value::Dword(7)));
  return {};
}

// Runs a system tool to its end: its output is the error's text when it fails.
Result<void> RunTool(std::vector<std::string> argv) {
  namespace process = platform::process;
  auto job = ZIVO_TRY(process::Native().NewJob());
  auto in = ZIVO_TRY(process::Native().NewPipe());
  auto out = ZIVO_TRY(process::Native().NewPipe());
  // The write end of the child's input pipe is closed at once, so a tool that reads its input sees
  // end of file instead of waiting.
  in.write.Close();
  const std::string path = argv.front();
  auto child = ZIVO_TRY(process::Native().Spawn({.path = path,
                                                 .argv = std::move(argv),
                                                 .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                                                 .stdin_read = std::move(in.read),
                                                 .output_write = std::move(out.write)},
                                                *job));
  std::string said;
  char buf[1024];
  // Output is read until end of file or a read error before Wait, so a tool whose output fills the
  // pipe cannot block the wait.
  while (auto n = out.read.Read(buf, base::Context::Background())) {
    if (*n == 0)
      break;
    said.append(buf, *n);
  }
  const auto st = ZIVO_TRY(child->Wait(base::Context::Background()));
  if (st.ok())
    return {};
  // Trailing newlines and blanks are trimmed, so the tool's last words follow the exit text; a
  // silent tool gives only its path and the exit text.
  while (!said.empty() && (said.back() == '\n' || said.back() == ' '))
    said.pop_back();
  return Fail("{}: {}{}", path, process::ExitText(st), said.empty() ? "" : ": " + said);
}

// The group's number as the account files of `place` hold it; none when it is not there.
std::optional<gid_t> GroupId(const internal::AppGroupPlace& place) {
  // The group file under place.prefix is read with fgetgrent instead of getgrnam, so a prefixed
  // tree is searched. A file that cannot be opened means no group.
  const std::string path = place.prefix + "/etc/group";
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr)
    return std::nullopt;
  std::optional<gid_t> gid;
  while (const struct group* g = fgetgrent(f)) {
    if (place.group == g->gr_name) {
      gid = g->gr_gid;
      break;
    }
  }
  std::fclose(f);
  return gid;
}

// "Zivo" beside the running executable: the installed desktop program, when this is the installed
// service.
std::vector<std::string> InstalledApps() {
  auto self = platform::process::ExecutablePath();
  if (!self)
    return {};
  // When the path has no slash, rfind gives npos and npos + 1 is 0, so the result is the bare
  // program name.
  return {self->substr(0, self->rfind('/') + 1) + "Zivo"};
}

// What a service that died left in this namespace's network: the host routes its record in `dir`
// names, and the policy rules of its mark while no tunnel of ours is up.
Result<void> DeleteLeftRoutes(const std::string& dir) {
  auto ip = platform::iphlp::NativeIpHelper();
  std::vector<base::Error> errors;
  // Both the route record and the policy rules are tried; each failure is kept and the two are
  // joined.
  if (auto deleted = engine::RouteRecord(dir + "/routes.json").DeleteLeft(*ip); !deleted)
    errors.push_back(deleted.error());
  if (auto released = engine::ReleaseLeftRules(*ip, engine::AwgAdapterThere); !released)
    errors.push_back(base::Wrap(released.error(), "policy rules"));
  return Joined(std::move(errors));
}

Result<void> TakeAppGroup() {
  // When DefaultAppExe fails, the path is empty, so takeAppGroup skips the file and goes straight
  // to the group.
  return internal::takeAppGroup(DefaultAppExe().value_or(""), InstalledApps(), {});
}

Result<void> MakeAppGroup(const std::string& appExe) {
  // The system group is created only when it does not exist yet; the program is given the group
  // either way.
  if (getgrnam(std::string(kAppGroup).c_str()) == nullptr)
    ZIVO_TRY(RunTool({"/usr/sbin/groupadd", "--system", std::string(kAppGroup)}));
  return internal::giveAppGroup(appExe, std::string(kAppGroup));
}

// The task runs this same executable with the word firewall-restore, which RunCommand maps to
// applying the persistent filters.
scm::Config RestoreTask(const std::string& exe) {
  return {.name = std::string(kRestoreName),
          .display_name = "Zivo VPN firewall",
          .description = "Puts the Zivo VPN kill switch's persistent filters in force at boot.",
          .program = exe,
          .args = {"firewall-restore"},
          .before_network = true};
}

// The boot task goes; one that is not there is no error.
Result<void> DeleteRestoreTask(scm::Manager& m) {
  auto task = m.Open(kRestoreName);
  if (!task)
    return task.error().Is(scm::kErrServiceDoesNotExist) ? Result<void>() : Fail(task.error());
  return (*task)->Delete();
}

}  // namespace

namespace internal {

// A missing program file is no error. O_NOFOLLOW refuses a link in its place, and fstat then
// refuses anything that is not a regular file. Working on one open descriptor keeps stat, chown
// and chmod on the same file.
Result<void> giveAppGroup(const std::string& appExe, const std::string& group) {
  const struct group* g = getgrnam(group.c_str());
  if (g == nullptr)
    return Fail("group {} missing", base::Quote(group));
  const int fd = open(appExe.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return {};
    return Fail(base::FromErrno("open " + appExe));
  }
  struct stat st {};
  Result<void> done;
  // The change of group clears the bit, so the mode comes after it.
  if (fstat(fd, &st) != 0)
    done = Fail(base::FromErrno("stat " + appExe));
  else if (!S_ISREG(st.st_mode))
    done = Fail("{}: not a file", appExe);
  else if (fchown(fd, static_cast<uid_t>(-1), g->gr_gid) != 0)
    done = Fail(base::FromErrno("chown " + appExe));
  else if (fchmod(fd, (st.st_mode & 0777 & ~S_IWGRP & ~S_IWOTH) | S_ISGID) != 0)
    done = Fail(base::FromErrno("chmod " + appExe));
  close(fd);
  return done;
}

// The group goes after the bit: a program set-group-id to a group number that is free again
// would hand that number's rights to whatever group gets it next. For the same reason it stays
// while an installed program of ours is still in it.
Result<void> takeAppGroup(const std::string& appExe, const std::vector<std::string>& installed,
                          const AppGroupPlace& place,
                          const std::function<Result<void>(const std::string&)>& groupdel) {
  // The group and its programs are the machine's: a clean-up in a network namespace of its own (a
  // test's, a lab's) is not the machine's uninstall, and leaves both as they are.
  if (!platform::hostnet::InMachineNetns(place.machine_netns))
    return {};
  std::vector<base::Error> errors;
  const std::optional<gid_t> gid = GroupId(place);
  // An empty path skips the program and a missing program is no error; any other open failure is
  // kept.
  const int fd = appExe.empty() ? -1 : open(appExe.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && !appExe.empty() && errno != ENOENT)
    errors.push_back(base::FromErrno("open " + appExe));
  if (fd >= 0) {
    struct stat st {};
    // The program is reset only when it is a regular file whose group number is this group's; a
    // program in another group is left alone.
    if (fstat(fd, &st) != 0) {
      errors.push_back(base::FromErrno("stat " + appExe));
    } else if (S_ISREG(st.st_mode) && gid && st.st_gid == *gid) {
      // Back to root's group, which clears the bit; the mode after it, to be sure.
      if (fchown(fd, static_cast<uid_t>(-1), 0) != 0)
        errors.push_back(base::FromErrno("chown " + appExe));
      else if (fchmod(fd, st.st_mode & 0777) != 0)
        errors.push_back(base::FromErrno("chmod " + appExe));
    }
    close(fd);
  }
  // Any failure on the program stops here and keeps the group, so its number is not freed while
  // the bit may still point at it.
  if (!errors.empty())
    return Joined(std::move(errors));
  // No such group in the file means there is nothing to delete.
  if (!gid)
    return {};
  for (const std::string& other : installed) {
    struct stat st {};
    // lstat follows no link, so only a regular file at the path itself, still in the group, keeps
    // the group.
    if (lstat(other.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_gid == *gid)
      return {};
  }
  // A supplied groupdel takes the tool's place; the tool gets --prefix only when the place names
  // one.
  if (groupdel)
    return groupdel(place.group);
  std::vector<std::string> argv = {"/usr/sbin/groupdel"};
  if (!place.prefix.empty())
    argv.insert(argv.end(), {"--prefix", place.prefix});
  argv.push_back(place.group);
  return RunTool(std::move(argv));
}

Result<void> stopAndWait(scm::Service& service, base::Duration limit, base::Clock& clock) {
  // When the status Stop returns is already stopped, no polling happens.
  scm::Status st = ZIVO_TRY(service.Stop());
  const base::SteadyTime deadline = base::DeadlineAfter(clock.Steady(), limit);
  std::mutex mu;
  std::condition_variable cv;
  while (st.state != scm::State::kStopped) {
    if (clock.Steady() >= deadline)
      return Fail("timed out waiting for the service to stop");
    std::unique_lock lock(mu);
    // The predicate never holds, so each round waits out the whole poll interval on the given
    // clock before querying again.
    clock.WaitUntil(lock, cv, base::DeadlineAfter(clock.Steady(), kStopPoll), [] { return false; });
    lock.unlock();
    st = ZIVO_TRY(service.Query());
  }
  return {};
}

bool isAlreadyExists(const base::Error& err) {
  // An error counts when its code is 183 or its text contains "already exists" in any ASCII case.
  if (err.Code() == 183)
    return true;
  std::string text = err.Text();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return text.find("already exists") != std::string::npos;
}

}  // namespace internal

Result<void> Install(scm::Manager& m, reg::Registry& r, const std::string& exe,
                     const std::string& appExe) {
  // An existing service stops the install before anything is created.
  if (m.Open(kServiceName))
    return Fail("service {} already exists", kServiceName);
  auto s = ZIVO_TRY(m.Create({
      .name = std::string(kServiceName),
      .display_name = "Zivo VPN",
      .description = "Keeps the Zivo VPN connection, kill switch and updates running.",
      .program = exe,
      .auto_start = true,
  }));
  // A failure here or in the next setting deletes the service just created.
  if (auto set = s->SetRecovery({.restarts = 3, .delay = 5s, .reset = 86400s}); !set) {
    (void)s->Delete();
    return Fail(base::Wrap(set.error(), "recovery actions"));
  }
  if (auto set = s->SetRecoveryOnFailure(true); !set) {
    (void)s->Delete();
    return Fail(base::Wrap(set.error(), "recovery on non-crash failures"));
  }
  auto undo = [&] {
    (void)DeleteRestoreTask(m);
    (void)s->Delete();
  };
  // One left by an earlier installation is replaced, so that it runs this program.
  (void)DeleteRestoreTask(m);
  // When the task cannot be made, only the service is deleted, since nothing else has been added
  // yet.
  if (auto task = m.Create(RestoreTask(exe)); !task) {
    (void)s->Delete();
    return Fail(base::Wrap(task.error(), "firewall restore"));
  }
  // An event source left by an earlier installation is not a failure.
  if (auto source = InstallEventSource(r); !source && !internal::isAlreadyExists(source.error())) {
    undo();
    return Fail(base::Wrap(source.error(), "event log source"));
  }
  // Without a desktop program path, no group is made.
  if (!appExe.empty()) {
    if (auto group = MakeAppGroup(appExe); !group) {
      undo();
      (void)r.DeleteTree(reg::Root::kLocalMachine, EventSourceKey());
      return Fail(base::Wrap(group.error(), "desktop program group"));
    }
  }
  return {};
}

Result<void> Remove(scm::Manager& m, reg::Registry& r,
                    const std::function<Result<void>()>& firewall,
                    const std::function<Result<bool>()>& resolver,
                    const std::function<Result<void>()>& appGroup, base::Clock& clock) {
  // A service that does not exist ends the command with kErrNotInstalled, before anything is
  // removed.
  auto s = OpenService(m);
  if (!s)
    return Fail(s.error());
  (void)internal::stopAndWait(**s, kStopLimit, clock);
  // A stop that fails or times out is ignored, but a failed delete ends the command before the
  // task, the source and the callbacks are touched.
  ZIVO_TRY((*s)->Delete());
  (void)DeleteRestoreTask(m);
  (void)r.DeleteTree(reg::Root::kLocalMachine, EventSourceKey());
  std::vector<base::Error> errors;
  // Each callback is optional and runs whatever the others returned; the resolver's boolean is
  // dropped.
  if (auto done = firewall ? firewall() : Result<void>(); !done)
    errors.push_back(done.error());
  if (auto restored = resolver ? resolver() : Result<bool>(false); !restored)
    errors.push_back(base::Wrap(restored.error(), "resolver file"));
  if (auto group = appGroup ? appGroup() : Result<void>(); !group)
    errors.push_back(base::Wrap(group.error(), "desktop program group"));
  return Joined(std::move(errors));
}

Result<void> FirewallReset(scm::Manager& m, const std::function<Result<void>()>& firewall,
                           const std::function<Result<bool>()>& resolver) {
  std::vector<base::Error> errors;
  if (auto done = firewall(); !done)
    errors.push_back(done.error());
  if (auto restored = resolver(); !restored)
    errors.push_back(base::Wrap(restored.error(), "resolver file"));
  // The boot task is deleted only when the service cannot be opened, so an installed service keeps
  // its restore at boot.
  if (!m.Open(kServiceName)) {
    if (auto gone = DeleteRestoreTask(m); !gone)
      errors.push_back(base::Wrap(gone.error(), "firewall restore"));
  }
  return Joined(std::move(errors));
}

Result<void> Start(scm::Manager& m) {
  auto s = ZIVO_TRY(OpenService(m));
  return s->Start();
}

Result<void> Stop(scm::Manager& m, base::Clock& clock) {
  auto s = ZIVO_TRY(OpenService(m));
  return internal::stopAndWait(*s, kStopLimit, clock);
}

// For a word it does not handle, it returns nullopt; otherwise it returns that command's result.
// The cleanup words and firewall-restore need no service manager, and the others connect first.
std::optional<Result<void>> RunCommand(std::string_view word) {
  auto firewall = [] { return firewall::Cleanup(); };
  auto resolver = [] { return platform::iphlp::RestoreResolvConf(); };
  // "cleanup-purge" also removes the key folders and the program group.
  if (word == "cleanup" || word == "cleanup-purge") {
    reg::Registry r;
    return Cleanup(word == "cleanup-purge",
                   {.DataDir = keys::DefaultDir(),
                    .Registry = &r,
                    .Resolver = resolver,
                    .Routes = [] { return DeleteLeftRoutes(keys::DefaultDir()); },
                    .Firewall = firewall,
                    .Wintun = [] { return platform::wintun::NativeDriver().DeleteDriver(); },
                    .ProductDirs = {platform::wfp::DefaultOptions().dir,
                                    platform::registry::DefaultOptions().machine_dir},
                    .KeyDirs = {platform::dpapi::MachineScope().dir()},
                    .AppGroup = TakeAppGroup});
  }
  if (word == "firewall-restore") {
    const std::string app = ZIVO_TRY(DefaultAppExe());
    // Each line the kill switch reports goes to standard error, with a newline after it.
    return platform::wfp::ApplyPersistent(killSwitchPlatform(app, [](std::string_view l) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(l.size()), l.data());
    }));
  }
  if (word != "install" && word != "remove" && word != "start" && word != "stop" &&
      word != "firewall-reset")
    return std::nullopt;
  auto exe = platform::process::ExecutablePath();
  // Only install needs the executable path; for the other words its failure is ignored.
  if (word == "install" && !exe)
    return Fail(exe.error());
  auto m = scm::Connect();
  if (!m)
    return Fail(m.error());
  if (word == "firewall-reset")
    return FirewallReset(**m, firewall, resolver);
  reg::Registry r;
  if (word == "install")
    return Install(**m, r, *exe, ZIVO_TRY(DefaultAppExe()));
  if (word == "remove")
    return Remove(**m, r, firewall, resolver, TakeAppGroup);
  if (word == "start")
    return Start(**m);
  return Stop(**m);
}

}  // namespace zivo::svc
