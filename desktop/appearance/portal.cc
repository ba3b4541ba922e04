// The desktop portal's Settings interface through sd-bus: ReadOne where the portal has it, Read
// (whose answer wraps the value once more) where it is older, and the SettingChanged signal.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "desktop/appearance/appearance.h"
#include "desktop/sessionbus/session_bus.h"

namespace zivo::desktop {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// The u inside a value that may be wrapped in variants more than once; none for another type.
std::optional<std::uint32_t> UnwrapU32(sd_bus_message* m) {
  // Counts the variants entered, so each one can be exited once the value has been read.
  int depth = 0;
  std::optional<std::uint32_t> out;
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    // Peek returns 0 at the end of the current container, so an empty message gives none.
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0)
      break;
    // Read wraps the value in one more variant than ReadOne does, so each 'v' is entered until a
    // basic type appears: v(v(u 2)) enters twice and reads 2.
    if (type == 'v') {
      if (sd_bus_message_enter_container(m, 'v', contents) < 0)
        break;
      ++depth;
      continue;
    }
    std::uint32_t value = 0;
    if (type == 'u' && sd_bus_message_read_basic(m, 'u', &value) >= 0)
      out = value;
    break;
  }
  // Leaves every entered variant again, restoring the message's read position to the outer level.
  while (depth-- > 0)
    sd_bus_message_exit_container(m);
  return out;
}

class PortalAppearance final : public Appearance {
 public:
  explicit PortalAppearance(sd_bus* bus) : bus_(bus) {}
  ~PortalAppearance() override {
    // The match slot, whose callback holds this, is released before the bus is flushed and
    // dropped.
    sd_bus_slot_unref(match_);
    sd_bus_flush_close_unref(bus_);
  }

  bool Start(std::chrono::milliseconds timeout) {
    // The signal first, so that a change while the first read is under way is not lost.
    if (sd_bus_match_signal(bus_, &match_, kPortal, kPortalPath, kSettings, "SettingChanged",
                            &PortalAppearance::OnSignal, this) < 0)
      return false;
    // ReadOne is tried first and Read only when it gives no u. Each try may wait the full timeout,
    // so a silent portal can hold Start for twice the timeout. When neither answers, the scheme
    // stays none.
    for (const char* method : {"ReadOne", "Read"}) {
      std::optional<std::uint32_t> value = Read(method, timeout);
      if (value) {
        Changed(ColorSchemeOf(*value));
        break;
      }
    }
    // A failed read still counts as started; only the signal match decides whether the appearance
    // is usable.
    return true;
  }

  int EventFd() const override { return sd_bus_get_fd(bus_); }
  void Process() override {
    // sd_bus_process returns a positive value while it did work, so one Process call drains every
    // queued message.
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
  }

 private:
  std::optional<std::uint32_t> Read(const char* method, std::chrono::milliseconds timeout) {
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::optional<std::uint32_t> value;
    if (sd_bus_message_new_method_call(bus_, &call, kPortal, kPortalPath, kSettings, method) >= 0 &&
        sd_bus_message_append(call, "ss", kNamespace, kKey) >= 0 &&
        sd_bus_call(bus_, call, static_cast<std::uint64_t>(timeout.count()) * 1000, &error,
                    &reply) >= 0)
      value = UnwrapU32(reply);
    // Cleanup runs on every path; the unref and free calls accept the null and empty values left
    // by an earlier failed step.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return value;
  }

  static int OnSignal(sd_bus_message* m, void* data, sd_bus_error*) {
    const char* ns = nullptr;
    const char* key = nullptr;
    // Changes to other namespaces or keys are skipped; returning 0 lets other handlers still see
    // the message.
    if (sd_bus_message_read(m, "ss", &ns, &key) < 0 || std::strcmp(ns, kNamespace) != 0 ||
        std::strcmp(key, kKey) != 0)
      return 0;
    // After the two strings comes the value, wrapped in a variant; UnwrapU32 accepts deeper
    // wrapping too.
    if (std::optional<std::uint32_t> value = UnwrapU32(m))
      static_cast<PortalAppearance*>(data)->Changed(ColorSchemeOf(*value));
    return 0;
  }

  sd_bus* bus_;
  sd_bus_slot* match_ = nullptr;
};

}  // namespace

std::unique_ptr<Appearance> OpenPortalAppearance(std::chrono::milliseconds timeout) {
  sd_bus* bus = nullptr;
  if (int r = OpenSessionBus(&bus); r < 0) {
    // OpenSessionBus reports a negative errno, which is negated for strerror.
    std::fprintf(stderr, "[zivo] colour scheme: no session bus: %s\n", std::strerror(-r));
    return nullptr;
  }
  // From here the appearance owns the bus, so an early return releases it through the destructor.
  auto appearance = std::make_unique<PortalAppearance>(bus);
  if (!appearance->Start(timeout)) {
    std::fprintf(stderr, "[zivo] colour scheme: the session bus takes no signal match\n");
    return nullptr;
  }
  return appearance;
}

}  // namespace zivo::desktop
