#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

#include "platform/process/session.h"

namespace zivo::platform::process {
namespace {

using base::Fail;
using base::Result;

constexpr uint32_t kNoSession = 4294967295u;

// What a desktop program needs of its session: the user's own folders and language, the display
// (an X server's address and cookie, or a Wayland compositor's socket), the session's folders and
// its bus. A GNOME session keeps its X cookie at a place of its own choosing (XAUTHORITY).
constexpr std::array<std::string_view, 9> kSessionEnv = {
    "HOME=",       "USER=",    "PATH=",
    "LANG=",       "DISPLAY=", "WAYLAND_DISPLAY=",
    "XAUTHORITY=", "XDG_",     "DBUS_SESSION_BUS_ADDRESS="};

// The variables that tell a process of the graphical session from one started before it (the
// session's first process has none of them yet).
constexpr std::array<std::string_view, 4> kDisplayEnv = {
    "DISPLAY=", "WAYLAND_DISPLAY=", "XAUTHORITY=", "DBUS_SESSION_BUS_ADDRESS="};

template <class T>
std::optional<T> Number(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.remove_suffix(1);
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty())
    return std::nullopt;
  return v;
}

std::optional<std::string> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The pids under `proc`, in ascending order.
std::vector<int> Pids(const std::string& proc) {
  std::vector<int> pids;
  DIR* d = opendir(proc.c_str());
  if (d == nullptr)
    return pids;
  while (dirent* e = readdir(d)) {
    if (auto pid = Number<int>(e->d_name); pid && *pid > 0)
      pids.push_back(*pid);
  }
  closedir(d);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<uint32_t> ReadU32(const std::string& path) {
  auto text = Slurp(path);
  if (!text)
    return std::nullopt;
  return Number<uint32_t>(*text);
}

// The real uid and gid of /proc/PID/status ("Uid:\t1000\t1000\t1000\t1000").
std::optional<std::pair<uid_t, gid_t>> RealIds(const std::string& dir) {
  auto text = Slurp(dir + "/status");
  if (!text)
    return std::nullopt;
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    auto first = [&](std::string_view key) -> std::optional<uint32_t> {
      if (!line.starts_with(key))
        return std::nullopt;
      line.remove_prefix(key.size());
      while (!line.empty() && (line.front() == '\t' || line.front() == ' '))
        line.remove_prefix(1);
      return Number<uint32_t>(line.substr(0, line.find_first_of("\t ")));
    };
    if (auto v = first("Uid:"))
      uid = *v;
    else if (auto v = first("Gid:"))
      gid = *v;
  }
  if (!uid || !gid)
    return std::nullopt;
  return std::make_pair(*uid, *gid);
}

std::vector<std::string> SessionEnv(const std::string& environ) {
  std::vector<std::string> out;
  std::string_view rest = environ;
  while (!rest.empty()) {
    std::string_view item = rest.substr(0, rest.find('\0'));
    rest.remove_prefix(std::min(rest.size(), item.size() + 1));
    for (auto prefix : kSessionEnv) {
      if (item.starts_with(prefix)) {
        out.emplace_back(item);
        break;
      }
    }
  }
  return out;
}

size_t DisplayScore(const std::vector<std::string>& env) {
  return static_cast<size_t>(std::count_if(env.begin(), env.end(), [](const std::string& e) {
    return std::any_of(kDisplayEnv.begin(), kDisplayEnv.end(),
                       [&e](std::string_view key) { return e.starts_with(key); });
  }));
}

}  // namespace

namespace internal {

Result<SessionUser> UserOfSession(const std::string& proc, uint32_t session) {
  // The environment is that of the session's own graphical programs: of the user's processes in
  // the session, the one whose environment holds most of the display's variables, the first of
  // those by pid.
  std::optional<SessionUser> best;
  size_t best_score = 0;
  for (int pid : Pids(proc)) {
    const std::string dir = proc + "/" + std::to_string(pid);
    if (ReadU32(dir + "/sessionid") != session)
      continue;
    auto login = ReadU32(dir + "/loginuid");
    auto ids = RealIds(dir);
    // A process that another user runs in the session (su, sudo) is not the session's user.
    if (!login || *login == kNoSession || !ids || ids->first != *login)
      continue;
    auto environ = Slurp(dir + "/environ");
    if (!environ)
      continue;  // gone meanwhile
    std::vector<std::string> env = SessionEnv(*environ);
    const size_t score = DisplayScore(env);
    if (best && score <= best_score)
      continue;
    best = SessionUser{.creds = {.uid = ids->first, .gid = ids->second}, .env = std::move(env)};
    best_score = score;
  }
  if (best) {
    SessionUser user = std::move(*best);

    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(user.creds.uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
      return Fail("session {}: uid {} has no account", session, user.creds.uid);
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (getgrouplist(pw.pw_name, user.creds.gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<size_t>(n));
      if (getgrouplist(pw.pw_name, user.creds.gid, groups.data(), &n) < 0)
        return Fail("session {}: groups of {}", session, pw.pw_name);
    }
    groups.resize(static_cast<size_t>(n));
    user.creds.groups = std::move(groups);
    return user;
  }
  return Fail("no live process in session {}", session);
}

}  // namespace internal

std::vector<uint32_t> ProcSessions::AppSessions(const std::string& exe) {
  std::vector<uint32_t> out;
  for (int pid : Pids(proc_)) {
    const std::string dir = proc_ + "/" + std::to_string(pid);
    std::array<char, 4096> buf;
    const ssize_t n = readlink((dir + "/exe").c_str(), buf.data(), buf.size());
    if (n < 0 || static_cast<size_t>(n) >= buf.size() ||
        std::string_view(buf.data(), static_cast<size_t>(n)) != exe) {
      continue;
    }
    auto session = ReadU32(dir + "/sessionid");
    if (!session || *session == 0 || *session == kNoSession)
      continue;
    if (std::find(out.begin(), out.end(), *session) == out.end())
      out.push_back(*session);
  }
  return out;
}

Result<void> ProcSessions::LaunchInSession(uint32_t session, const std::string& program) {
  auto user = ZIVO_TRY(internal::UserOfSession(proc_, session));
  const size_t slash = program.rfind('/');
  ZIVO_TRY(StartDetached({
      .path = program,
      .argv = {program},
      .cwd = slash == std::string::npos || slash == 0 ? "/" : program.substr(0, slash),
      .env = std::move(user.env),
      .user = std::move(user.creds),
  }));
  return {};
}

}  // namespace zivo::platform::process
