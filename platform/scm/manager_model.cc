/*
 * Emulates a service manager by keeping each registration as a JSON file named after the service
 * in a configured directory, holding its settings and a run state that start and stop simply
 * rewrite. ModelManager creates that file or checks that it exists. ModelService reads, changes
 * and writes the file back on every call, so no state is kept in memory between calls. Before
 * doing anything, each operation asks the optional fail hook by name and fails if the hook returns
 * an error. stop_hangs makes a stop leave the service pending.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fileio/fileio.h"
#include "base/json/json.h"
#include "platform/scm/manager.h"

namespace zivo::platform::scm {

namespace {

using base::Fail;
using base::Result;

struct FailureAction {
  std::string type;  // "restart"
  int64_t delayMs = 0;
};
constexpr auto JsonFields(base::json::Tag<FailureAction>) {
  using base::json::Field;
  // These field names are the JSON keys in the model's file.
  return base::json::Fields(Field("type", &FailureAction::type),
                            Field("delayMs", &FailureAction::delayMs));
}

// The model's file: every setting a registration has, and the state.
struct Record {
  std::string name;
  std::string displayName;
  std::string description;
  // The defaults are written as they stand for every setting that Create does not fill in from the
  // Config.
  std::string serviceType = "own process";
  std::string startType = "auto";
  std::string errorControl = "normal";
  std::string binaryPath;  // the program quoted as one command-line argument, then its arguments
  std::string account = "LocalSystem";
  std::vector<std::string> dependencies;
  std::string loadOrderGroup;
  std::string sidType = "unrestricted";
  std::vector<FailureAction> failureActions;
  int64_t resetPeriodS = 0;
  bool failureActionsOnNonCrash = false;
  std::string state = "stopped";  // "running", "stop pending"
};
constexpr auto JsonFields(base::json::Tag<Record>) {
  using base::json::Field;
  return base::json::Fields(
      Field("name", &Record::name), Field("displayName", &Record::displayName),
      Field("description", &Record::description), Field("serviceType", &Record::serviceType),
      Field("startType", &Record::startType), Field("errorControl", &Record::errorControl),
      Field("binaryPath", &Record::binaryPath), Field("account", &Record::account),
      Field("dependencies", &Record::dependencies),
      Field("loadOrderGroup", &Record::loadOrderGroup), Field("sidType", &Record::sidType),
      Field("failureActions", &Record::failureActions),
      Field("resetPeriodS", &Record::resetPeriodS),
      Field("failureActionsOnNonCrash", &Record::failureActionsOnNonCrash),
      Field("state", &Record::state));
}

// The result is a view over the string's bytes, valid only while the string lives.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

State StateOf(const std::string& s) {
  if (s == "running")
    return State::kRunning;
  if (s == "stop pending")
    return State::kStopPending;
  return State::kStopped;
}

Status StatusOf(const Record& r) {
  const State st = StateOf(r.state);
  // Only the running state accepts stop and shutdown. Any state string that is not known reads as
  // stopped.
  return {.state = st, .accepts = st == State::kRunning ? kAcceptStop | kAcceptShutdown : 0u};
}

class ModelService final : public Service {
 public:
  ModelService(const ModelOptions& opt, std::string path) : opt_(opt), path_(std::move(path)) {}

  Result<void> SetRecovery(const Recovery& recovery) override {
    ZIVO_TRY(Hook("recovery"));
    return Change([&](Record& r) {
      // A negative restart count gives no actions. For example, restarts 3 with a 5s delay give
      // three restart entries, each with delayMs 5000.
      r.failureActions.assign(
          static_cast<size_t>(std::max(recovery.restarts, 0)),
          {.type = "restart",
           .delayMs =
               std::chrono::duration_cast<std::chrono::milliseconds>(recovery.delay).count()});
      r.resetPeriodS = recovery.reset.count();
    });
  }

  Result<void> SetRecoveryOnFailure(bool on) override {
    ZIVO_TRY(Hook("flag"));
    return Change([&](Record& r) { r.failureActionsOnNonCrash = on; });
  }

  Result<void> Start() override {
    ZIVO_TRY(Hook("start"));
    auto r = ZIVO_TRY(Load());
    // Any state other than "stopped", including "stop pending", refuses a new start.
    if (r.state != "stopped")
      return Fail("An instance of the service is already running.");
    r.state = "running";
    return Save(r);
  }

  Result<Status> Stop() override {
    ZIVO_TRY(Hook("stop"));
    auto r = ZIVO_TRY(Load());
    if (r.state == "stopped")
      return Fail(kErrServiceNotActive);
    // With stop_hangs set, the file is left in "stop pending", and later queries keep reporting
    // kStopPending.
    r.state = opt_.stop_hangs ? "stop pending" : "stopped";
    ZIVO_TRY(Save(r));
    return StatusOf(r);
  }

  Result<Status> Query() override {
    ZIVO_TRY(Hook("query"));
    return StatusOf(ZIVO_TRY(Load()));
  }

  Result<void> Delete() override {
    ZIVO_TRY(Hook("delete"));
    // Removing the file is the whole deletion. A file that is already gone maps to
    // kErrServiceDoesNotExist.
    if (unlink(path_.c_str()) != 0) {
      if (errno == ENOENT)
        return Fail(kErrServiceDoesNotExist);
      return Fail(base::FromErrno("unlink " + path_));
    }
    return {};
  }

 private:
  Result<void> Hook(std::string_view op) const {
    // The hook gets the operation's name ("recovery", "flag", "start", "stop", "query", "delete",
    // or "create" in Create). Any error it returns is passed back unchanged before the file is
    // touched.
    if (opt_.fail) {
      if (auto err = opt_.fail(op))
        return Fail(*err);
    }
    return {};
  }

  Result<Record> Load() const {
    // A missing file means the registration was deleted after Open, and it is reported as such.
    // Any other read or JSON error is passed on, with the JSON error wrapped with the path.
    auto bytes = base::ReadFile(path_);
    if (!bytes) {
      if (base::IsNotExist(bytes.error()))
        return Fail(kErrServiceDoesNotExist);
      return Fail(bytes.error());
    }
    Record r;
    ZIVO_TRY_WRAP(
        base::json::Read(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), r),
        path_);
    return r;
  }

  Result<void> Save(const Record& r) const {
    // The record is replaced as a whole file with mode 0600.
    return base::ReplaceFile(path_, Bytes(ZIVO_TRY(base::json::Write(r))), 0600);
  }

  template <class F>
  Result<void> Change(F&& f) {
    // Every change is a full load, modify and save. Nothing is cached, so two objects opened on
    // the same name always see each other's writes.
    auto r = ZIVO_TRY(Load());
    f(r);
    return Save(r);
  }

  const ModelOptions opt_;
  const std::string path_;
};

class ModelManager final : public Manager {
 public:
  explicit ModelManager(ModelOptions opt) : opt_(std::move(opt)) {}

  Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    const std::string path = Path(name);
    // Only the file's existence is checked here. Its contents are first read by the next
    // operation.
    if (access(path.c_str(), F_OK) != 0)
      return Fail(kErrServiceDoesNotExist);
    return std::make_unique<ModelService>(opt_, path);
  }

  Result<std::unique_ptr<Service>> Create(const Config& c) override {
    if (opt_.fail) {
      if (auto err = opt_.fail("create"))
        return Fail(*err);
    }
    // The directory is created on each call with mode 0700, and a directory that already exists
    // lets Create go on.
    if (auto made = base::MakeDir(opt_.dir, 0700); !made)
      return Fail(base::Wrap(made.error(), "mkdir " + opt_.dir));
    // before_network gives the "boot" start type, and takes precedence over auto_start. The
    // program is wrapped in double quotes, and the arguments are appended as they are, one space
    // apart.
    Record r{.name = c.name,
             .displayName = c.display_name,
             .description = c.description,
             .startType = c.before_network ? "boot"
                          : c.auto_start   ? "auto"
                                           : "demand",
             .binaryPath = "\"" + c.program + "\""};
    for (const std::string& a : c.args)
      r.binaryPath += " " + a;
    const std::string path = Path(c.name);
    // A false result from CreateNewFile means the file already exists, so an earlier registration
    // is left as it was.
    if (!ZIVO_TRY(base::CreateNewFile(path, Bytes(ZIVO_TRY(base::json::Write(r))), 0600)))
      return Fail(kErrServiceExists);
    return std::make_unique<ModelService>(opt_, path);
  }

 private:
  std::string Path(std::string_view name) const {
    return opt_.dir + "/" + std::string(name) + ".json";
  }

  const ModelOptions opt_;
};

}  // namespace

std::unique_ptr<Manager> NewModel(ModelOptions options) {
  return std::make_unique<ModelManager>(std::move(options));
}

}  // namespace zivo::platform::scm
