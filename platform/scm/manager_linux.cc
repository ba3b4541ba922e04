/*
 * Registers, starts, stops, queries and removes services through systemd by writing a unit file
 * under /etc/systemd/system and calling the systemd manager over the system D-Bus with sd-bus.
 * Connect uses this backend only when the machine was booted with systemd, and otherwise falls
 * back to the file-backed model. SystemdManager creates or reopens a registration and hands out
 * SystemdService objects that share its bus connection. A service's recovery settings live only in
 * the unit text, so each change rebuilds it with internal::UnitFile, replaces the file and asks
 * systemd to reload. LeaveServiceGroup moves a process into a transient scope and waits until
 * /proc shows the move.
 */
#include <fmt/format.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/fileio/fileio.h"
#include "base/setting/setting.h"
#include "platform/scm/manager.h"

namespace zivo::platform::scm {

// These errors are shared with the model backend, so callers can test for them with Is() whichever
// manager Connect returned.
const base::Error kErrServiceExists("The specified service already exists.", 1073);
const base::Error kErrServiceDoesNotExist(
    "The specified service does not exist as an installed service.", 1060);
const base::Error kErrServiceNotActive("The service has not been started.", 1062);

namespace {

using base::Fail;
using base::Result;
using namespace std::chrono_literals;

// Create writes and Open reads unit files here, named after the service plus ".service". kDest,
// kPath and kManagerIface address the systemd manager object on the bus.
constexpr const char* kUnitDir = "/etc/systemd/system";
constexpr const char* kDest = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerIface = "org.freedesktop.systemd1.Manager";

// ExecStart's program as one word: systemd unquotes C-style escapes and expands "%" specifiers
// and "$" variables, so those are escaped.
Result<std::string> QuoteExec(std::string_view path) {
  // The whole value is wrapped in double quotes so spaces stay inside one word. For example,
  // 100%/$HOME becomes "100%%/$$HOME" with the quotes included.
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '\n':
      case '\r':
      case '\0':
        // A line break would end the ExecStart= line, and what follows would be read as another
        // directive, so the path is refused rather than escaped. A NUL byte is refused the same
        // way.
        return Fail("program path {} cannot stand in a unit file: it holds a line break", path);
      case '\\':
      case '"':
        out.push_back('\\');
        out.push_back(c);
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// Description= and the leading comment are single lines of the unit file, so a CR or LF anywhere
// in the text fails the whole unit instead of being escaped.
Result<std::string> OneLine(std::string_view what, std::string_view text) {
  if (text.find_first_of("\r\n") != text.npos)
    return Fail("{} must be one line", what);
  return std::string(text);
}

base::Error BusError(std::string_view call, int r, const sd_bus_error& e) {
  // The D-Bus error's errno and message are preferred when the call set one. Otherwise the
  // negative return code from sd-bus is turned into an errno and its strerror text.
  const int code = sd_bus_error_is_set(&e) ? sd_bus_error_get_errno(&e) : -r;
  std::string text =
      sd_bus_error_is_set(&e) && e.message != nullptr ? e.message : std::strerror(-r);
  return base::Error(std::string(call) + ": " + text, code);
}

// A method call on the systemd manager, its reply dropped.
class Bus {
 public:
  // Holds one reference to a system-bus connection. If the connect fails, the sd-bus code is
  // reported as an errno.
  static Result<Bus> Open() {
    sd_bus* bus = nullptr;
    if (int r = sd_bus_open_system(&bus); r < 0)
      return Fail(base::FromErrno(-r, "connect to the system bus"));
    return Bus(bus);
  }
  // A copy shares the same connection by taking another reference, which is how the manager hands
  // its bus to every service it opens. Assignment is deleted, so bus_ is set only at construction.
  Bus(const Bus& o) : bus_(sd_bus_ref(o.bus_)) {}
  Bus& operator=(const Bus&) = delete;
  ~Bus() {
    if (bus_ != nullptr)
      sd_bus_flush_close_unref(bus_);
  }
  sd_bus* get() const { return bus_; }

  template <class... A>
  Result<void> Call(const char* method, const char* types, A... args) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r =
        sd_bus_call_method(bus_, kDest, kPath, kManagerIface, method, &err, &reply, types, args...);
    Result<void> out;
    if (r < 0)
      out = Fail(BusError(method, r, err));
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    return out;
  }

  // The unit's ActiveState ("active", "inactive", "activating", ...).
  Result<std::string> ActiveState(const std::string& unit) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // LoadUnit is used instead of a plain lookup, so a unit that is not loaded still yields an
    // object path whose ActiveState can be read, usually "inactive".
    int r = sd_bus_call_method(bus_, kDest, kPath, kManagerIface, "LoadUnit", &err, &reply, "s",
                               unit.c_str());
    if (r < 0) {
      auto e = BusError("LoadUnit", r, err);
      sd_bus_error_free(&err);
      return Fail(e);
    }
    const char* path = nullptr;
    r = sd_bus_message_read(reply, "o", &path);
    // path points into the reply message, so it is copied before the reply is unreferenced.
    std::string object = r >= 0 && path != nullptr ? path : "";
    sd_bus_message_unref(reply);
    if (r < 0)
      return Fail(base::FromErrno(-r, "LoadUnit reply"));
    char* state = nullptr;
    r = sd_bus_get_property_string(bus_, kDest, object.c_str(), "org.freedesktop.systemd1.Unit",
                                   "ActiveState", &err, &state);
    if (r < 0) {
      auto e = BusError("ActiveState", r, err);
      sd_bus_error_free(&err);
      return Fail(e);
    }
    std::string out = state;
    // sd_bus_get_property_string returns a malloc'd string that the caller must free.
    std::free(state);
    return out;
  }

 private:
  explicit Bus(sd_bus* bus) : bus_(bus) {}
  sd_bus* bus_;
};

// "reloading" still counts as running, and only a running unit accepts stop and shutdown.
// "inactive", "failed" and any other value map to kStopped.
Status StatusOfActive(std::string_view s) {
  if (s == "active" || s == "reloading")
    return {.state = State::kRunning, .accepts = kAcceptStop | kAcceptShutdown};
  if (s == "activating")
    return {.state = State::kStartPending};
  if (s == "deactivating")
    return {.state = State::kStopPending};
  return {.state = State::kStopped};
}

// The result is a view over the string's own storage, valid only while that string lives and is
// unchanged.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The Config and the unit path are fixed for the object's life. The recovery settings and the
// on-failure flag are kept so each setter can regenerate the entire unit from all three.
class SystemdService final : public Service {
 public:
  SystemdService(Bus bus, Config config, std::string path, Recovery recovery = {},
                 bool on_failure = false)
      : bus_(std::move(bus)),
        config_(std::move(config)),
        path_(std::move(path)),
        recovery_(recovery),
        on_failure_(on_failure) {}

  // Each setter updates its field and then writes the whole unit again. If Rewrite fails, the
  // field keeps the new value even though the file does not.
  Result<void> SetRecovery(const Recovery& recovery) override {
    recovery_ = recovery;
    return Rewrite();
  }
  Result<void> SetRecoveryOnFailure(bool on) override {
    on_failure_ = on;
    return Rewrite();
  }

  // systemd's start limit counts every start, a manual one too, while only restarts after a
  // failure may use it up: a start asked for sets the count back first, so it is never refused
  // and leaves the whole budget to the restarts after it. A unit that is not loaded has no count.
  Result<void> Start() override {
    (void)bus_.Call("ResetFailedUnit", "s", Unit().c_str());
    return bus_.Call("StartUnit", "ss", Unit().c_str(), "replace");
  }

  // The first query turns "already stopped" into kErrServiceNotActive. StopUnit only queues a job,
  // so the second query may still report kStopPending.
  Result<Status> Stop() override {
    Status now = ZIVO_TRY(Query());
    if (now.state == State::kStopped)
      return Fail(kErrServiceNotActive);
    ZIVO_TRY(bus_.Call("StopUnit", "ss", Unit().c_str(), "replace"));
    return Query();
  }

  Result<Status> Query() override { return StatusOfActive(ZIVO_TRY(bus_.ActiveState(Unit()))); }

  // The unit files are disabled first, while the file still exists, so systemd removes its install
  // links. An already missing file is not an error, and Reload makes systemd forget the unit.
  Result<void> Delete() override {
    const std::string unit = Unit();
    ZIVO_TRY(bus_.Call("DisableUnitFiles", "asb", 1, unit.c_str(), 0));
    if (unlink(path_.c_str()) != 0 && errno != ENOENT)
      return Fail(base::FromErrno("unlink " + path_));
    return bus_.Call("Reload", "");
  }

 private:
  // The systemd unit name used in every bus call, such as "name.service".
  std::string Unit() const { return config_.name + ".service"; }

  // The registration lives in the unit file: a change rewrites it and has systemd read it again.
  Result<void> Rewrite() {
    // Writes the unit with mode 0644, the mode Create also uses, and then calls Reload. Without
    // the reload, systemd would keep using the text it loaded earlier.
    const std::string text = ZIVO_TRY(internal::UnitFile(config_, recovery_, on_failure_));
    ZIVO_TRY(base::ReplaceFile(path_, Bytes(text), 0644));
    return bus_.Call("Reload", "");
  }

  Bus bus_;
  const Config config_;
  const std::string path_;
  Recovery recovery_;
  bool on_failure_ = false;
};

// Every service it returns gets a copy of this manager's bus and so shares its connection.
class SystemdManager final : public Manager {
 public:
  explicit SystemdManager(Bus bus) : bus_(std::move(bus)) {}

  Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    // Any failure to open the file, not only its absence, is reported as kErrServiceDoesNotExist.
    const std::string path = Path(name);
    std::ifstream in(path);
    if (!in)
      return Fail(kErrServiceDoesNotExist);
    // The settings that later changes keep are read back from the unit we wrote.
    Config config{.name = std::string(name)};
    Recovery recovery;
    bool on_failure = false;
    // Each line is matched by its prefix. StartLimitBurst is read back as restarts by taking away
    // the first start: 4 gives 3, and 0 or an unreadable number gives 0. Keys that are not listed
    // are ignored.
    for (std::string line; std::getline(in, line);) {
      auto value = [&](std::string_view key) -> std::optional<std::string> {
        if (line.starts_with(key))
          return line.substr(key.size());
        return std::nullopt;
      };
      // Description= holds the display name. The first line starting with "# " is the description
      // that UnitFile writes at the top.
      if (auto v = value("Description="))
        config.display_name = *v;
      else if (auto v = value("# "); v && config.description.empty())
        config.description = *v;
      else if (auto v = value("ExecStart=")) {
        // The first word is the program and the rest are its arguments. An ExecStart= with no
        // quoted word leaves both as they were.
        std::vector<std::string> words = Words(*v);
        if (!words.empty()) {
          config.program = words.front();
          config.args.assign(words.begin() + 1, words.end());
        }
      } else if (line == "Type=oneshot")
        config.before_network = true;
      else if (auto v = value("Restart="))
        on_failure = *v == "on-failure";
      else if (auto v = value("RestartSec="))
        recovery.delay = std::chrono::seconds(std::atoll(v->c_str()));
      else if (auto v = value("StartLimitBurst="))
        recovery.restarts = std::max(0, std::atoi(v->c_str()) - 1);
      else if (auto v = value("StartLimitIntervalSec="))
        recovery.reset = std::chrono::seconds(std::atoll(v->c_str()));
    }
    return std::unique_ptr<Service>(
        std::make_unique<SystemdService>(bus_, std::move(config), path, recovery, on_failure));
  }

  Result<std::unique_ptr<Service>> Create(const Config& config) override {
    const std::string path = Path(config.name);
    // The new unit starts with no recovery and the on-failure flag off.
    const std::string text = ZIVO_TRY(internal::UnitFile(config, {}, false));
    // A false result from CreateNewFile means the file was already there, so an existing
    // registration is never overwritten.
    if (!ZIVO_TRY(base::CreateNewFile(path, Bytes(text), 0644)))
      return Fail(kErrServiceExists);
    // systemd must read the new file before EnableUnitFiles can find the unit.
    ZIVO_TRY(bus_.Call("Reload", ""));
    const std::string unit = config.name + ".service";
    // The array holds one unit name, followed by runtime set to false and force set to true.
    ZIVO_TRY(bus_.Call("EnableUnitFiles", "asbb", 1, unit.c_str(), 0, 1));
    return std::unique_ptr<Service>(std::make_unique<SystemdService>(bus_, config, path));
  }

 private:
  static std::string Path(std::string_view name) {
    return std::string(kUnitDir) + "/" + std::string(name) + ".service";
  }
  // The words of an ExecStart= line as QuoteExec wrote them: each quoted, one blank apart.
  static std::vector<std::string> Words(std::string_view v) {
    // Characters outside the quotes are skipped. Inside them, a backslash takes the next character
    // as it is and a doubled % or $ yields one, which undoes QuoteExec. For example, "/opt/a b"
    // "x" gives /opt/a b and x.
    std::vector<std::string> out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] != '"')
        continue;
      std::string w;
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size())
          w.push_back(v[++i]);
        else if ((v[i] == '%' || v[i] == '$') && i + 1 < v.size() && v[i + 1] == v[i])
          w.push_back(v[i++]);
        else
          w.push_back(v[i]);
      }
      out.push_back(std::move(w));
    }
    return out;
  }

  Bus bus_;
};

// The process's whole cgroup file is read, and the match against the unit is left to
// internal::CgroupNamesUnit.
bool CgroupOfNames(int pid, const std::string& unit) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return internal::CgroupNamesUnit(text, unit);
}

}  // namespace

namespace internal {

// Every argument is quoted like the program, one space apart. Either text field containing a line
// break makes the whole call fail before anything is built.
Result<std::string> UnitFile(const Config& config, const Recovery& recovery, bool on_failure) {
  std::string exec = ZIVO_TRY(QuoteExec(config.program));
  for (const std::string& a : config.args)
    exec += " " + ZIVO_TRY(QuoteExec(a));
  const std::string display = ZIVO_TRY(OneLine("display name", config.display_name));
  const std::string description = ZIVO_TRY(OneLine("description", config.description));
  std::string u;
  u += "# " + description + "\n";
  u += "[Unit]\n";
  u += "Description=" + display + "\n";
  // A boot task ignores the recovery settings and auto_start. It always runs once and stays
  // active, and it is pulled in by sysinit.target.
  if (config.before_network) {
    // Early in the boot, as a firewall's own unit: before anything brings a network interface up,
    // and after the file systems that hold what it reads.
    u += "DefaultDependencies=no\n";
    u += "Wants=network-pre.target\n";
    u += "Before=network-pre.target shutdown.target\n";
    // After the distribution's firewall, whose load flushes every table, ours too.
    u += "After=local-fs.target nftables.service\n";
    u += "Conflicts=shutdown.target\n";
    u += "\n[Service]\n";
    u += "Type=oneshot\n";
    u += "RemainAfterExit=yes\n";
    u += "ExecStart=" + exec + "\n";
    u += "Environment=ZIVO_HOST_NETWORK=1\n";
    u += "\n[Install]\nWantedBy=sysinit.target\n";
    return u;
  }
  // restarts of 0 or less writes no start limit and no Restart= line, so systemd does not restart
  // the service. For example, restarts 3 and reset 86400s give StartLimitIntervalSec=86400 and
  // StartLimitBurst=4.
  if (recovery.restarts > 0) {
    // The start limit counts the first start too: `restarts` restarts need one start more. A
    // start asked for (Service::Start) sets the count back, so only restarts after failures use
    // it up.
    u += fmt::format("StartLimitIntervalSec={}\n", recovery.reset.count());
    u += fmt::format("StartLimitBurst={}\n", recovery.restarts + 1);
  }
  u += "\n[Service]\n";
  u += "Type=notify\n";
  u += "ExecStart=" + exec + "\n";
  // The installed service guards the machine's own network.
  u += "Environment=ZIVO_HOST_NETWORK=1\n";
  // Its jobs are cgroups of their own below the service's.
  u += "Delegate=yes\n";
  if (recovery.restarts > 0) {
    // With on_failure set, a non-zero exit also restarts the service. Without it, only an abnormal
    // end such as a signal or a watchdog timeout does.
    u += std::string("Restart=") + (on_failure ? "on-failure" : "on-abnormal") + "\n";
    u += fmt::format("RestartSec={}\n", recovery.delay.count());
  }
  // Without an [Install] section, the EnableUnitFiles call in Create has no target to link the
  // unit into.
  if (config.auto_start)
    u += "\n[Install]\nWantedBy=multi-user.target\n";
  return u;
}

}  // namespace internal

Result<std::unique_ptr<Manager>> Connect() {
  // sd_booted is positive only when systemd is the running init. Otherwise the model keeps its
  // files in the zivo-scm directory under the ZIVO_PROGRAMDATA setting, or under /var/lib when
  // that setting is absent.
  if (sd_booted() > 0)
    return std::unique_ptr<Manager>(std::make_unique<SystemdManager>(ZIVO_TRY(Bus::Open())));
  return NewModel({.dir = base::Setting("ZIVO_PROGRAMDATA").value_or("/var/lib") + "/zivo-scm"});
}

Result<void> LeaveServiceGroup(int pid, std::string_view service) {
  if (!ZIVO_TRY(IsService(service)))
    return {};
  auto bus = ZIVO_TRY(Bus::Open());
  // For service svc and pid 42, the scope is svc-child-42.scope.
  const std::string scope = fmt::format("{}-child-{}.scope", service, pid);
  const std::string description = fmt::format("Started by {}.service", service);
  sd_bus_message* m = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus.get(), &m, kDest, kPath, kManagerIface,
                                         "StartTransientUnit");
  if (r >= 0)
    r = sd_bus_message_append(m, "ss", scope.c_str(), "fail");
  if (r >= 0)
    r = sd_bus_message_open_container(m, 'a', "(sv)");
  if (r >= 0)
    r = sd_bus_message_append(m, "(sv)", "Description", "s", description.c_str());
  // PIDs is an array holding this one process, which systemd moves into the new scope.
  if (r >= 0)
    r = sd_bus_message_append(m, "(sv)", "PIDs", "au", 1, static_cast<uint32_t>(pid));
  // This lets systemd drop the scope as soon as it is inactive or failed, so finished scopes do
  // not accumulate.
  if (r >= 0)
    r = sd_bus_message_append(m, "(sv)", "CollectMode", "s", "inactive-or-failed");
  if (r >= 0)
    r = sd_bus_message_close_container(m);
  // StartTransientUnit's signature ends with an array of auxiliary units, sent here empty.
  if (r >= 0)
    r = sd_bus_message_append(m, "a(sa(sv))", 0);
  if (r < 0) {
    sd_bus_message_unref(m);
    return Fail(base::FromErrno(-r, "StartTransientUnit message"));
  }
  r = sd_bus_call(bus.get(), m, 0, &err, &reply);
  sd_bus_message_unref(m);
  sd_bus_message_unref(reply);
  if (r < 0) {
    auto e = BusError("StartTransientUnit", r, err);
    sd_bus_error_free(&err);
    return Fail(e);
  }
  // The job moves the process a moment later; the caller must not go on before it has.
  const std::string unit = std::string(service) + ".service";
  // The cgroup is checked every 20ms for up to 10s, which allows about 500 checks before the call
  // gives up.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (CgroupOfNames(pid, unit)) {
    if (std::chrono::steady_clock::now() >= deadline)
      return Fail("process {} is still in {} after 10s", pid, unit);
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

}  // namespace zivo::platform::scm
