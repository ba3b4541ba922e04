#include "service/svc/install.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/process/process.h"
#include "platform/wintun/wintun.h"
#include "service/firewall/firewall.h"
#include "service/keys/keys.h"
#include "service/svc/cleanup.h"

namespace zivo::svc {
namespace {

using base::Fail;
using base::Result;
namespace reg = platform::registry;
namespace scm = platform::scm;
using namespace std::chrono_literals;

constexpr std::string_view kEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
constexpr std::string_view kEventSource = "Application\\zivo";
constexpr auto kStopLimit = 20s;
constexpr auto kStopPoll = 300ms;

std::string EventSourceKey() {
  return std::string(kEventLogKey) + "\\" + std::string(kEventSource);
}

// The Application log's source "zivo", as the system's event-message tool registers one.
Result<void> InstallEventSource(reg::Registry& r) {
  const std::string key = EventSourceKey();
  if (ZIVO_TRY(r.CreateKey(reg::Root::kLocalMachine, key)))
    return Fail("{} registry key already exists", key);
  ZIVO_TRY(r.SetValue(reg::Root::kLocalMachine, key, "CustomSource", reg::Value::Dword(1)));
  ZIVO_TRY(r.SetValue(reg::Root::kLocalMachine, key, "EventMessageFile",
                      reg::Value::ExpandString("%SystemRoot%\\System32\\EventCreate.exe")));
  ZIVO_TRY(r.SetValue(reg::Root::kLocalMachine, key, "TypesSupported", reg::Value::Dword(7)));
  return {};
}

}  // namespace

namespace internal {

Result<void> stopAndWait(scm::Service& service, base::Duration limit, base::Clock& clock) {
  scm::Status st = ZIVO_TRY(service.Stop());
  const base::SteadyTime deadline = base::DeadlineAfter(clock.Steady(), limit);
  std::mutex mu;
  std::condition_variable cv;
  while (st.state != scm::State::kStopped) {
    if (clock.Steady() >= deadline)
      return Fail("timed out waiting for the service to stop");
    std::unique_lock lock(mu);
    clock.WaitUntil(lock, cv, base::DeadlineAfter(clock.Steady(), kStopPoll), [] { return false; });
    lock.unlock();
    st = ZIVO_TRY(service.Query());
  }
  return {};
}

bool isAlreadyExists(const base::Error& err) {
  if (err.Code() == 183)
    return true;
  std::string text = err.Text();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return text.find("already exists") != std::string::npos;
}

}  // namespace internal

Result<void> Install(scm::Manager& m, reg::Registry& r, const std::string& exe) {
  if (m.Open(kServiceName))
    return Fail("service {} already exists", kServiceName);
  auto s = ZIVO_TRY(m.Create({
      .name = std::string(kServiceName),
      .display_name = "Zivo VPN",
      .description = "Keeps the Zivo VPN connection, kill switch and updates running.",
      .program = exe,
      .auto_start = true,
  }));
  if (auto set = s->SetRecovery({.restarts = 3, .delay = 5s, .reset = 86400s}); !set) {
    (void)s->Delete();
    return Fail(base::Wrap(set.error(), "recovery actions"));
  }
  if (auto set = s->SetRecoveryOnFailure(true); !set) {
    (void)s->Delete();
    return Fail(base::Wrap(set.error(), "recovery on non-crash failures"));
  }
  if (auto source = InstallEventSource(r); !source && !internal::isAlreadyExists(source.error())) {
    (void)s->Delete();
    return Fail(base::Wrap(source.error(), "event log source"));
  }
  return {};
}

Result<void> Remove(scm::Manager& m, reg::Registry& r,
                    const std::function<Result<void>()>& firewall, base::Clock& clock) {
  auto s = m.Open(kServiceName);
  if (!s)
    return Fail("service {} not installed", kServiceName);
  (void)internal::stopAndWait(**s, kStopLimit, clock);
  ZIVO_TRY((*s)->Delete());
  (void)r.DeleteTree(reg::Root::kLocalMachine, EventSourceKey());
  return firewall ? firewall() : Result<void>();
}

Result<void> Start(scm::Manager& m) {
  auto s = ZIVO_TRY(m.Open(kServiceName));
  return s->Start();
}

Result<void> Stop(scm::Manager& m, base::Clock& clock) {
  auto s = ZIVO_TRY(m.Open(kServiceName));
  return internal::stopAndWait(*s, kStopLimit, clock);
}

std::optional<Result<void>> RunCommand(std::string_view word) {
  auto firewall = [] { return firewall::Cleanup(); };
  if (word == "cleanup" || word == "cleanup-purge") {
    reg::Registry r;
    return Cleanup(
        word == "cleanup-purge",
        {.DataDir = keys::DefaultDir(), .Registry = &r, .Firewall = firewall, .Wintun = [] {
           return platform::wintun::NativeDriver().DeleteDriver();
         }});
  }
  if (word != "install" && word != "remove" && word != "start" && word != "stop")
    return std::nullopt;
  auto exe = platform::process::ExecutablePath();
  if (word == "install" && !exe)
    return Fail(exe.error());
  auto m = scm::Connect();
  if (!m)
    return Fail(m.error());
  reg::Registry r;
  if (word == "install")
    return Install(**m, r, *exe);
  if (word == "remove")
    return Remove(**m, r, firewall);
  if (word == "start")
    return Start(**m);
  return Stop(**m);
}

}  // namespace zivo::svc
