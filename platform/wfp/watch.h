// Keeping the rendered table in force against other programs. Loading a distribution's firewall
// ("flush ruleset" first) or stopping it removes every table, ours with the rest, and nothing
// tells the store. The watch hears the kernel's nftables notifications of the namespace it was
// started in, and when a committed change touched the table "inet zivo" and came from another
// process, it puts the stored set back in force (Rerender) at once. A change is this process's
// when the kernel's generation number of it is one the renderer saw its own commit make
// (commits.h): nothing another process holds (a netlink port id, a name) makes its change pass
// for ours or ours for its, also in a pid namespace of its own. The set put back judges every
// flow, as a first one does: what the flows met meanwhile was no rule of ours at all.
//
// A change by another process of the product (a firewall-reset, a second session) is rendered
// again too: the store holds what it wrote, so this only repeats its set.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error/error.h"
#include "platform/wfp/wfp.h"

namespace zivo::platform::wfp {

struct WatchHooks {
  // One line per change noticed and per outcome of putting the set back.
  std::function<void(std::string_view line)> logf;
  // What other programs did to the table before the start is not known (a watch started long
  // after the set went in force): the set is put back at once, as after a change by another.
  bool unknown_before = false;
};

class TableWatch {
 public:
  // Listens in the calling thread's network namespace; the set is taken as in force unless
  // `hooks.unknown_before`. Fails only when the kernel refuses the socket or its notifications.
  static base::Result<std::unique_ptr<TableWatch>> Start(Options options, WatchHooks hooks = {});
  // Stops listening; a putting back under way ends first.
  ~TableWatch();
  TableWatch(const TableWatch&) = delete;
  TableWatch& operator=(const TableWatch&) = delete;

  // False from a change by another process until the stored set is in force again. The
  // notifications of changes committed before the call are read first, so that an answer never
  // lags the kernel.
  bool InForce();

 private:
  struct Impl;
  explicit TableWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zivo::platform::wfp
