// The state file's content: every object with the session that owns it, if any.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "platform/wfp/wfp.h"

namespace zivo::platform::wfp::internal {

// The dynamic session an object belongs to. The start time (in clock ticks since boot, as
// /proc/PID/stat gives it) tells a live process from a later one that got the same id.
struct Owner {
  std::string session;
  int64_t pid = 0;
  uint64_t start = 0;
  bool operator==(const Owner&) const = default;
};

template <class T>
struct Owned {
  T object;
  std::optional<Owner> owner;
  bool operator==(const Owned&) const = default;
};

struct State {
  std::vector<Owned<Provider>> providers;
  std::vector<Owned<SubLayer>> sublayers;
  std::vector<Owned<Filter>> filters;
  bool operator==(const State&) const = default;
};

// The file's forms. The first wrote every condition as a record of its own, 1.5 to 2 kB of JSON
// for each range a split tunnel leaves out; the second writes a run of prefixes on one field as a
// set in text, each set once. Both read; only the second is written by the engine, the first only
// by tests and benchmarks that need a store of an earlier service.
enum class StateForm { kFirst, kSets };

// Reads either form, refusing what the engine would not have written: unknown fields, values and
// versions, a filter AddFilter refuses.
base::Result<State> DecodeState(std::string_view text);
base::Result<std::string> EncodeState(const State& state, StateForm form = StateForm::kSets);

// The state file at `path`, decoded; the text this process last read or wrote there is not
// decoded again. A missing file is an error that base::IsNotExist tells.
base::Result<std::shared_ptr<const State>> ReadStateFile(const std::string& path);
// Replaces the state file with `state` in one step.
base::Result<void> WriteStateFile(const std::string& path, const State& state);

std::vector<Filter> FiltersOf(const State& state);

}  // namespace zivo::platform::wfp::internal
