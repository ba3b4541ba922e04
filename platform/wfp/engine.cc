/*
 * Keeps a store of providers, sublayers and filters in a state file under one folder, serializes
 * access to it between processes with an flock on a lock file, and hands the filter set to a
 * renderer whenever the set changes. Engine::Impl runs the transactions: Begin takes the lock and
 * loads the state into `committed` and a working copy, the Add and Delete methods edit that copy,
 * and Commit renders and then writes it, putting the earlier set back in the renderer when either
 * step fails. Objects added by a dynamic session carry an owner made of a session id, a pid and a
 * process start time, and Open and Begin drop those whose owner is gone. The file also checks
 * filter conditions and decides a flow by the heaviest matching filter.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "base/fileio/fileio.h"
#include "base/fileio/remove.h"
#include "base/format/format.h"
#include "base/random/random.h"
#include "platform/hostnet/hostnet.h"
#include "platform/process/process.h"
#include "platform/wfp/nft.h"
#include "platform/wfp/store.h"
#include "platform/wfp/wfp.h"

namespace zivo::platform::wfp {
namespace {

namespace process = platform::process;
using base::Error;
using base::Fail;
using base::Result;
using internal::Owned;
using internal::Owner;
using internal::State;

Error Platform(int code, std::string_view reason) {
  // The code is shown as eight uppercase hex digits of its unsigned value, so 255 gives "reason
  // (0x000000FF)" and a negative code shows its two's complement.
  return Error(fmt::format("{} (0x{:08X})", reason, static_cast<uint32_t>(code)), code);
}

uint64_t StartTime(int64_t pid) {
  return process::ProcessStartTime(static_cast<int>(pid));
}

// What this process knows of its own sessions. A forked child starts afresh: it has none open
// and has put nothing in force.
struct ProcessSessions {
  std::mutex mu;
  int64_t pid = 0;
  uint64_t start = 0;
  std::set<std::string> ids;       // dynamic sessions open here
  std::set<std::string> rendered;  // store folders put in force by this process

  // Call with `mu` held.
  void Refresh() {
    // pid starts at 0, which getpid never returns, so the first call also fills the fields.
    if (pid == getpid())
      return;
    pid = getpid();
    start = StartTime(0);
    ids.clear();
    rendered.clear();
  }
};
ProcessSessions& Sessions() {
  static ProcessSessions s;
  return s;
}

// A session of this process is alive while it is open here, so that the objects of one whose
// close failed to remove them go at the next Begin.
bool Alive(const Owner& owner) {
  {
    // For an owner of this very process, which means the same pid and the same start time, only
    // the set of sessions open here counts.
    ProcessSessions& s = Sessions();
    std::lock_guard lock(s.mu);
    s.Refresh();
    if (owner.pid == s.pid && owner.start == s.start)
      return s.ids.contains(owner.session);
  }
  // Any other owner is alive while a process with its pid has the recorded start time, so a reused
  // pid counts as gone, and so does an owner recorded with start 0.
  return owner.start != 0 && StartTime(owner.pid) == owner.start;
}

// Drops the objects of sessions that are gone; true when there were any. Each owner is looked
// up once: a large set has thousands of filters of one session.
bool DropOrphans(State& s) {
  // The cache key is the whole owner: session, pid and start time.
  std::map<std::tuple<std::string, int64_t, uint64_t>, bool> alive;
  auto gone = [&alive](const auto& o) {
    // Objects without an owner are never dropped as orphans.
    if (!o.owner)
      return false;
    auto [it, fresh] =
        alive.try_emplace(std::tuple(o.owner->session, o.owner->pid, o.owner->start), false);
    if (fresh)
      it->second = Alive(*o.owner);
    return !it->second;
  };
  const size_t before = s.providers.size() + s.sublayers.size() + s.filters.size();
  std::erase_if(s.filters, gone);
  std::erase_if(s.sublayers, gone);
  std::erase_if(s.providers, gone);
  // Erasing only ever removes objects, so any change in the total means that something was
  // dropped.
  return s.providers.size() + s.sublayers.size() + s.filters.size() != before;
}

// Builds a random version 4 GUID: data1 takes the top 32 bits of `a`, data2 the next 16, and data3
// the low 12 bits with the version nibble 4 set above them.
Guid RandomGuid() {
  base::FastRandom& r = base::Fast();
  const uint64_t a = r.Uint64();
  const uint64_t b = r.Uint64();
  Guid g{.data1 = static_cast<uint32_t>(a >> 32),
         .data2 = static_cast<uint16_t>(a >> 16),
         .data3 = static_cast<uint16_t>((a & 0x0FFF) | 0x4000)};
  for (int i = 0; i < 8; ++i)
    g.data4[i] = static_cast<uint8_t>(b >> (56 - 8 * i));
  // Sets the variant bits to 10 in the top of the first data4 byte.
  g.data4[0] = static_cast<uint8_t>((g.data4[0] & 0x3F) | 0x80);
  return g;
}

// The store's folder, made private to this user when it is not; one that already is needs no
// change, so that a read-only store still opens.
Result<void> MakePrivate(const std::string& dir) {
  if (auto made = base::MakeDir(dir, 0700); !made)
    return Fail(Wrap(made.error(), "mkdir " + dir));
  struct stat st {};
  // lstat keeps a symlink from passing as the folder. The folder needs no change only when its
  // owner, its group and its exact mode 0700 all match already.
  if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
      st.st_gid == getegid() && (st.st_mode & 07777) == 0700)
    return {};
  return base::SetDirAccess(dir, geteuid(), getegid(), 0700);
}

// The lock file, made when missing if `create`. A shared or exclusive flock needs no write access,
// so a store on a read-only mount opens it for reading.
int OpenLock(const std::string& path, bool create) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  // Falls back to read-only opening only on EROFS. On any other failure, including ENOENT when
  // `create` is false, it returns -1 and leaves errno set for the caller.
  if (fd >= 0 || errno != EROFS)
    return fd;
  return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

template <class List>
auto FindKey(List& list, const Guid& key) {
  return std::find_if(list.begin(), list.end(),
                      [&key](const auto& o) { return o.object.key == key; });
}

bool Contiguous(uint32_t mask) {
  // This is zero only when ~mask has the form 0…01…1, that is, when the mask is ones followed by
  // zeros. For 0xFFFFFF00, ~mask is 0xFF and 0xFF & 0x100 is 0. For 0xFF00FF00 the result is
  // 0x00FF0000, which is not contiguous. A mask of 0 passes.
  return (~mask & (~mask + 1)) == 0;
}

}  // namespace

Result<void> internal::CheckCondition(const Condition& c, Layer layer) {
  const bool flags = c.field == Field::kFlags;
  // The flags field must use kFlagsAllSet, and no other field may use it.
  if ((c.match == Match::kFlagsAllSet) != flags)
    return Fail(Platform(FWP_E_MATCH_TYPE_MISMATCH, "match type mismatch"));
  auto mismatch = [] { return Fail(Platform(FWP_E_TYPE_MISMATCH, "type mismatch")); };
  switch (c.field) {
    case Field::kAleAppId:
      if (!std::holds_alternative<ByteBlob>(c.value))
        return mismatch();
      return {};
    case Field::kIpLocalAddress:
    case Field::kIpRemoteAddress:
      // An address value must match the layer's family: V4AddrMask only on a non-V6 layer,
      // V6AddrMask only on a V6 layer.
      if (const auto* v4 = std::get_if<V4AddrMask>(&c.value); v4 != nullptr && !IsV6(layer)) {
        if (!Contiguous(v4->mask))
          return Fail(Platform(FWP_E_INVALID_NET_MASK, "invalid net mask"));
        return {};
      }
      if (const auto* v6 = std::get_if<V6AddrMask>(&c.value); v6 != nullptr && IsV6(layer)) {
        if (v6->prefix_length > 128)
          return Fail(Platform(FWP_E_INVALID_NET_MASK, "invalid net mask"));
        return {};
      }
      return mismatch();
    case Field::kIpLocalPort:
    case Field::kIpRemotePort:
      if (!std::holds_alternative<uint16_t>(c.value))
        return mismatch();
      return {};
    case Field::kIpProtocol:
      if (!std::holds_alternative<uint8_t>(c.value))
        return mismatch();
      return {};
    case Field::kFlags: {
      const auto* v = std::get_if<uint32_t>(&c.value);
      if (v == nullptr)
        return mismatch();
      // No bit other than the loopback flag is allowed.
      if ((*v & ~kConditionFlagIsLoopback) != 0)
        return Fail(Platform(FWP_E_INVALID_FLAGS, "invalid flags"));
      return {};
    }
    case Field::kIpLocalInterface: {
      // What a link may be called and a renderer can quote.
      const auto* v = std::get_if<ByteBlob>(&c.value);
      // Accepts 1 to 15 bytes with no space, control character, byte at or above 0x7f, quote,
      // backslash or slash.
      if (v == nullptr || v->data.empty() || v->data.size() > 15 ||
          std::any_of(v->data.begin(), v->data.end(), [](char ch) {
            const auto u = static_cast<unsigned char>(ch);
            return u <= 0x20 || u >= 0x7f || ch == '"' || ch == '\\' || ch == '/';
          }))
        return mismatch();
      return {};
    }
  }
  return mismatch();
}

Result<void> internal::CheckFilter(const Filter& filter) {
  // Weights range from 0 to 15.
  if (filter.weight > 15)
    return Fail(Platform(FWP_E_INVALID_WEIGHT, "invalid weight"));
  for (const Condition& c : filter.conditions)
    ZIVO_TRY(CheckCondition(c, filter.layer));
  return {};
}

namespace {

bool MatchAddr(const Value& v, const base::IpAddr& ip) {
  if (const auto* v4 = std::get_if<V4AddrMask>(&v)) {
    if (!ip.Is4())
      return false;
    const auto b = ip.Bytes();
    const uint32_t a =
        (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    return (a & v4->mask) == (v4->addr & v4->mask);
  }
  const auto* v6 = std::get_if<V6AddrMask>(&v);
  // A v6 address that has a zone never matches.
  if (v6 == nullptr || !ip.Is6() || !ip.Zone().empty())
    return false;
  const auto b = ip.Bytes();
  // Compares the first prefix_length bits one by one, most significant first in each byte, so a
  // prefix of 0 matches any v6 address without a zone.
  for (int bit = 0; bit < v6->prefix_length; ++bit) {
    const uint8_t m = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((b[bit / 8] & m) != (v6->addr[bit / 8] & m))
      return false;
  }
  return true;
}

}  // namespace

bool internal::Holds(const Condition& c, Layer layer, const Flow& flow) {
  // A condition that fails the check never holds, which also makes the typed get_if dereferences
  // below safe to reach.
  if (!internal::CheckCondition(c, layer))
    return false;
  switch (c.field) {
    case Field::kAleAppId:
      return std::get_if<ByteBlob>(&c.value)->data == flow.app;
    case Field::kIpLocalAddress:
      return MatchAddr(c.value, flow.local_addr);
    case Field::kIpRemoteAddress:
      return MatchAddr(c.value, flow.remote_addr);
    case Field::kIpLocalPort:
      return *std::get_if<uint16_t>(&c.value) == flow.local_port;
    case Field::kIpRemotePort:
      return *std::get_if<uint16_t>(&c.value) == flow.remote_port;
    case Field::kIpProtocol:
      return *std::get_if<uint8_t>(&c.value) == flow.protocol;
    case Field::kFlags: {
      const uint32_t have = flow.loopback ? kConditionFlagIsLoopback : 0;
      const uint32_t want = *std::get_if<uint32_t>(&c.value);
      // A want of 0 holds for every flow; the loopback flag holds only for loopback flows.
      return (have & want) == want;
    }
    case Field::kIpLocalInterface:
      return std::get<ByteBlob>(c.value).data == flow.interface;
  }
  return false;
}

namespace {

bool MatchFilter(const Filter& f, const Flow& flow) {
  // Per field: absent, or some condition on it holds.
  std::map<Field, bool> fields;
  for (const Condition& c : f.conditions) {
    bool& any = fields[c.field];
    any = any || internal::Holds(c, f.layer, flow);
  }
  // Different fields must all hold; a filter with no conditions matches every flow.
  return std::all_of(fields.begin(), fields.end(), [](const auto& e) { return e.second; });
}

}  // namespace

base::Result<Guid> Guid::Parse(std::string_view text) {
  auto bad = [&text] { return Fail("bad GUID {}", base::Quote(text)); };
  // Takes exactly 36 characters with dashes at 8, 13, 18 and 23, which leaves 32 hex digits read
  // as 16 byte pairs that never straddle a dash.
  if (text.size() != 36)
    return bad();
  std::array<uint8_t, 16> b{};
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-')
        return bad();
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9')
        return c - '0';
      if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
      if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(text[i]);
    const int lo = i + 1 < text.size() ? nibble(text[i + 1]) : -1;
    if (hi < 0 || lo < 0)
      return bad();
    b[n++] = static_cast<uint8_t>(hi << 4 | lo);
    ++i;
  }
  // data1, data2 and data3 are read big-endian in text order, so ToString gives the same text
  // back, in lowercase.
  Guid g{.data1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3],
         .data2 = static_cast<uint16_t>(b[4] << 8 | b[5]),
         .data3 = static_cast<uint16_t>(b[6] << 8 | b[7])};
  std::copy(b.begin() + 8, b.end(), g.data4.begin());
  return g;
}

std::string Guid::ToString() const {
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     data1, data2, data3, data4[0], data4[1], data4[2], data4[3], data4[4],
                     data4[5], data4[6], data4[7]);
}

bool IsV6(Layer layer) {
  return layer == Layer::kAleAuthConnectV6 || layer == Layer::kAleAuthRecvAcceptV6 ||
         layer == Layer::kOutboundIpPacketV6;
}

bool IsPacketLayer(Layer layer) {
  return layer == Layer::kOutboundIpPacketV4 || layer == Layer::kOutboundIpPacketV6;
}

bool IsInbound(Layer layer) {
  return layer == Layer::kAleAuthRecvAcceptV4 || layer == Layer::kAleAuthRecvAcceptV6;
}

base::Result<ByteBlob> AppIdFromFileName(const std::string& path) {
  char buf[PATH_MAX];
  // Resolves symlinks and relative parts, so two paths to one file give the same ID; a missing
  // file is an error.
  if (realpath(path.c_str(), buf) == nullptr)
    return Fail(base::FromErrno("realpath " + path));
  return ByteBlob{buf};
}

Decision internal::Decide(std::span<const Filter> filters, Layer layer, const Flow& flow) {
  Decision best;
  int best_weight = -1;
  for (const Filter& f : filters) {
    // A filter must weigh strictly more than the best so far, so among equal weights the first
    // matching filter wins. For matching weights 3, 7 and 7 the first 7 decides. With no match the
    // default Decision is returned.
    if (f.layer != layer || f.weight <= best_weight || !MatchFilter(f, flow))
      continue;
    best = {.action = f.action, .filter = f.key};
    best_weight = f.weight;
  }
  return best;
}

Options DefaultOptions() {
  // Built on the first call only; later changes to the environment have no effect.
  static const Options options = [] {
    const char* data = std::getenv("ZIVO_PROGRAMDATA");
    return Options{
        .dir = std::string(data != nullptr && *data != '\0' ? data : "/var/lib") + "/zivo-wfp",
        .renderer = NftRenderer({.host_network = hostnet::HostNetworkSetting()}),
    };
  }();
  return options;
}

struct Engine::Impl {
  Options options;
  Session session;
  Owner self;  // the owner of what a dynamic session adds
  // -1 when no lock file is open.
  int lock_fd = -1;
  bool closed = false;
  bool in_txn = false;
  State committed;  // as the transaction found it
  State work;
  std::set<Guid> filter_keys;  // those of `work`, in a transaction
  bool damaged = false;        // the last Load kept a damaged file aside

  std::string StatePath() const { return options.dir + "/state.json"; }

  Result<void> Lock() {
    // Waits for the exclusive lock and retries when a signal interrupts it.
    while (flock(lock_fd, LOCK_EX) != 0) {
      if (errno != EINTR)
        return Fail(base::FromErrno("flock " + options.dir + "/lock"));
    }
    return {};
  }
  void Unlock() { flock(lock_fd, LOCK_UN); }

  // With the lock held.
  Result<std::shared_ptr<const State>> Load() {
    auto state = internal::ReadStateFile(StatePath());
    // A missing file is an empty state, not an error.
    if (state || base::IsNotExist(state.error()))
      return state ? std::move(*state) : std::make_shared<const State>();
    const Error damage = Wrap(state.error(), "read " + StatePath());
    const std::string aside = StatePath() + ".damaged";
    // When the damaged file cannot be moved aside, both errors are returned and `damaged` stays as
    // it was.
    if (auto kept = KeepAside(aside); !kept)
      return Fail(base::Join({damage, kept.error()}));
    Log(fmt::format("WFP store damaged ({}): kept as {}, starting empty", damage, aside));
    // Stays set for the life of this Impl; Open reads it to leave the kernel's rules alone.
    damaged = true;
    return std::make_shared<const State>();
  }

  // Moves the state file to `aside`, over an earlier damaged one of any kind.
  Result<void> KeepAside(const std::string& aside) const {
    auto dir = ZIVO_TRY(base::Dir::Open(options.dir));
    // With StatePath() + ".damaged" the name is "state.json.damaged", taken relative to the
    // store's folder.
    const std::string name = aside.substr(aside.rfind('/') + 1);
    // An earlier entry under that name, file or folder, is removed first so that the rename can
    // take its place; one that is already missing is fine.
    if (auto gone = dir.RemoveAll(name); !gone && !base::IsNotExist(gone.error()))
      return Fail(gone.error());
    if (renameat(dir.fd(), "state.json", dir.fd(), name.c_str()) != 0)
      return Fail(base::FromErrno("rename " + StatePath() + " " + aside));
    return {};
  }

  void Log(std::string_view line) const {
    if (options.logf)
      options.logf(line);
    else
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }

  // Puts `next` in force and on disk, or leaves `prev` in both.
  Result<void> Store(const State& prev, const State& next) {
    // Renders before writing, so a render failure leaves the file holding `prev`, and a write
    // failure restores `prev` in the renderer. Errors of the restoring Apply are dropped, and the
    // first failure is the one returned.
    if (auto applied = options.renderer->Apply(internal::FiltersOf(next)); !applied) {
      (void)options.renderer->Apply(internal::FiltersOf(prev));
      return Fail(applied.error());
    }
    if (auto written = internal::WriteStateFile(StatePath(), next); !written) {
      (void)options.renderer->Apply(internal::FiltersOf(prev));
      return Fail(written.error());
    }
    return {};
  }

  Result<void> Usable() const {
    if (closed)
      return Fail("WFP session closed");
    return {};
  }

  Result<void> Begin() {
    ZIVO_TRY(Usable());
    // Transactions do not nest within one engine.
    if (in_txn)
      return Fail(Platform(FWP_E_TXN_IN_PROGRESS, "transaction in progress"));
    ZIVO_TRY(Lock());
    auto loaded = Load();
    if (!loaded) {
      Unlock();
      return Fail(loaded.error());
    }
    committed = **loaded;
    work = committed;
    // Orphans are dropped only from `work`, so when there are any, Commit sees a change and stores
    // it.
    DropOrphans(work);
    filter_keys.clear();
    // AddFilter checks key uniqueness against this set instead of scanning the filters.
    for (const auto& f : work.filters)
      filter_keys.insert(f.object.key);
    in_txn = true;
    return {};
  }

  Result<void> Commit() {
    ZIVO_TRY(Usable());
    if (!in_txn)
      return Fail(Platform(FWP_E_NO_TXN_IN_PROGRESS, "no transaction in progress"));
    // Cleared before storing, so a failed Store still ends the transaction; the lock is released
    // either way.
    in_txn = false;
    // An unchanged state touches neither the renderer nor the disk.
    auto stored = work == committed ? Result<void>() : Store(committed, work);
    Unlock();
    committed = {};
    work = {};
    return stored;
  }

  Result<void> Abort() {
    ZIVO_TRY(Usable());
    if (!in_txn)
      return Fail(Platform(FWP_E_NO_TXN_IN_PROGRESS, "no transaction in progress"));
    in_txn = false;
    Unlock();
    committed = {};
    work = {};
    return {};
  }

  // Runs `change` on the transaction's copy; outside a transaction in one of its own.
  template <class F>
  auto Change(F change) -> decltype(change(work)) {
    ZIVO_TRY(Usable());
    if (in_txn)
      return change(work);
    // Outside a transaction the change gets one of its own. When the change fails it is aborted,
    // so nothing is rendered or stored.
    ZIVO_TRY(Begin());
    auto result = change(work);
    if (!result) {
      (void)Abort();
      return result;
    }
    ZIVO_TRY(Commit());
    return result;
  }

  // Runs `read` on the transaction's copy (or, for `committed_only`, what it started from);
  // outside a transaction on the stored state.
  template <class F>
  auto Read(bool committed_only, F read) -> decltype(read(work)) {
    ZIVO_TRY(Usable());
    // `committed_only` lets Decide judge by the state as the transaction found it, ignoring edits
    // not yet committed.
    if (in_txn)
      return read(committed_only ? committed : work);
    // The lock is held only for the load, so the result may be stale once it is returned.
    ZIVO_TRY(Lock());
    auto loaded = Load();
    Unlock();
    if (!loaded)
      return Fail(loaded.error());
    return read(**loaded);
  }

  std::optional<Owner> OwnerOfNew() const {
    // Only objects added by a dynamic session carry an owner; the others are never dropped as
    // orphans.
    if (!session.dynamic)
      return std::nullopt;
    return self;
  }

  Result<void> CheckLifetime(bool persistent) const {
    // A dynamic session may not add persistent objects.
    if (persistent && session.dynamic)
      return Fail(
          Platform(FWP_E_DYNAMIC_SESSION_IN_PROGRESS, "persistent object in a dynamic session"));
    return {};
  }

  Result<void> CheckProvider(State& s, const Guid& key, bool persistent) {
    // A zero key names no provider and needs no check.
    if (key.IsZero())
      return {};
    auto p = FindKey(s.providers, key);
    if (p == s.providers.end())
      return Fail(Platform(FWP_E_PROVIDER_NOT_FOUND, "provider not found"));
    // A persistent object may not name a provider that is not persistent.
    if (persistent && !p->object.persistent)
      return Fail(Platform(FWP_E_LIFETIME_MISMATCH, "lifetime mismatch"));
    return {};
  }
};

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Errors of closing are dropped.
Engine::~Engine() {
  (void)Close();
}

base::Result<std::unique_ptr<Engine>> Engine::Open(const Session& session, Options options) {
  if (options.renderer == nullptr)
    return Fail("open WFP store: no renderer");
  const std::string dir = options.dir;
  ZIVO_TRY(MakePrivate(dir));
  // Creates the lock file when missing, with mode 0600.
  const int fd = OpenLock(dir + "/lock", true);
  if (fd < 0)
    return Fail(base::FromErrno("open " + dir + "/lock"));

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->session = session;
  impl->lock_fd = fd;
  // The session id is 32 hex digits from two random 64-bit values. It is registered before any
  // load, so Alive already counts it as open.
  if (session.dynamic) {
    base::FastRandom& r = base::Fast();
    ProcessSessions& s = Sessions();
    std::lock_guard lock(s.mu);
    s.Refresh();
    impl->self = {.session = fmt::format("{:016x}{:016x}", r.Uint64(), r.Uint64()),
                  .pid = s.pid,
                  .start = s.start};
    s.ids.insert(impl->self.session);
  }
  std::unique_ptr<Engine> engine(new Engine(std::move(impl)));
  Impl& e = *engine->impl_;

  ZIVO_TRY(e.Lock());
  auto loaded = e.Load();
  if (!loaded) {
    e.Unlock();
    return Fail(loaded.error());
  }
  State next = **loaded;
  // Orphans are dropped under the same lock that the load ran under.
  const bool dropped = DropOrphans(next);
  bool first;
  {
    std::lock_guard lock(Sessions().mu);
    Sessions().Refresh();
    // True when this process, or the fork it is, has not yet put this store's folder in force.
    first = !Sessions().rendered.contains(dir);
  }
  Result<void> stored;
  if (first) {
    // No writer of the state file is at work while the lock is held.
    (void)base::RemoveStaleTemp(e.StatePath());
  }
  // The stored set needs no write to go in force, so that a read-only store still has it. A
  // store that did not read puts nothing in force: the rules in the kernel, from before the
  // damage, stay until the first commit, since an empty set would open every flow meanwhile.
  if (dropped)
    stored = e.Store(**loaded, next);
  else if (first && !e.damaged)
    stored = e.options.renderer->Apply(internal::FiltersOf(next));
  // The lock is released before the result is checked, so a failure still unlocks.
  e.Unlock();
  if (!stored)
    return Fail(stored.error());
  std::lock_guard lock(Sessions().mu);
  // The folder is recorded only on success, so a failed Open renders again at the next one.
  Sessions().rendered.insert(dir);
  return engine;
}

base::Result<void> Engine::Close() {
  Impl& e = *impl_;
  if (e.closed)
    return {};
  // Ends an open transaction, so that the removal below runs in a transaction of its own and is
  // rendered and stored.
  if (e.in_txn)
    (void)e.Abort();
  Result<void> result;
  if (e.session.dynamic) {
    // Removes only the objects whose owner is exactly this engine's session.
    result = e.Change([&e](State& s) -> Result<void> {
      auto mine = [&e](const auto& o) { return o.owner && *o.owner == e.self; };
      std::erase_if(s.filters, mine);
      std::erase_if(s.sublayers, mine);
      std::erase_if(s.providers, mine);
      return {};
    });
    std::lock_guard lock(Sessions().mu);
    // Erased even when the removal failed, which makes Alive count this owner as gone.
    Sessions().ids.erase(e.self.session);
  }
  // Closed whatever the result; later calls then fail in Usable.
  e.closed = true;
  close(e.lock_fd);
  e.lock_fd = -1;
  return result;
}

base::Result<void> Engine::Begin() {
  return impl_->Begin();
}
base::Result<void> Engine::Commit() {
  return impl_->Commit();
}
base::Result<void> Engine::Abort() {
  return impl_->Abort();
}

base::Result<void> Engine::AddProvider(const Provider& provider) {
  Impl& e = *impl_;
  return e.Change([&](State& s) -> Result<void> {
    ZIVO_TRY(e.CheckLifetime(provider.persistent));
    if (FindKey(s.providers, provider.key) != s.providers.end())
      return Fail(Platform(FWP_E_ALREADY_EXISTS, "object already exists"));
    s.providers.push_back({provider, e.OwnerOfNew()});
    return {};
  });
}

base::Result<void> Engine::DeleteProviderByKey(const Guid& key) {
  return impl_->Change([&](State& s) -> Result<void> {
    auto p = FindKey(s.providers, key);
    if (p == s.providers.end())
      return Fail(Platform(FWP_E_PROVIDER_NOT_FOUND, "provider not found"));
    // A provider named by any sublayer or filter cannot be deleted.
    const bool named =
        std::any_of(s.sublayers.begin(), s.sublayers.end(),
                    [&key](const auto& l) { return l.object.provider_key == key; }) ||
        std::any_of(s.filters.begin(), s.filters.end(),
                    [&key](const auto& f) { return f.object.provider_key == key; });
    if (named)
      return Fail(Platform(FWP_E_IN_USE, "object in use"));
    s.providers.erase(p);
    return {};
  });
}

base::Result<void> Engine::AddSubLayer(const SubLayer& sublayer) {
  Impl& e = *impl_;
  return e.Change([&](State& s) -> Result<void> {
    ZIVO_TRY(e.CheckLifetime(sublayer.persistent));
    if (FindKey(s.sublayers, sublayer.key) != s.sublayers.end())
      return Fail(Platform(FWP_E_ALREADY_EXISTS, "object already exists"));
    ZIVO_TRY(e.CheckProvider(s, sublayer.provider_key, sublayer.persistent));
    s.sublayers.push_back({sublayer, e.OwnerOfNew()});
    return {};
  });
}

base::Result<void> Engine::DeleteSubLayerByKey(const Guid& key) {
  return impl_->Change([&](State& s) -> Result<void> {
    auto l = FindKey(s.sublayers, key);
    if (l == s.sublayers.end())
      return Fail(Platform(FWP_E_SUBLAYER_NOT_FOUND, "sublayer not found"));
    // A sublayer named by any filter cannot be deleted.
    if (std::any_of(s.filters.begin(), s.filters.end(),
                    [&key](const auto& f) { return f.object.sublayer_key == key; }))
      return Fail(Platform(FWP_E_IN_USE, "object in use"));
    s.sublayers.erase(l);
    return {};
  });
}

base::Result<Guid> Engine::AddFilter(const Filter& filter) {
  Impl& e = *impl_;
  return e.Change([&](State& s) -> Result<Guid> {
    ZIVO_TRY(e.CheckLifetime(filter.persistent));
    ZIVO_TRY(internal::CheckFilter(filter));
    ZIVO_TRY(e.CheckProvider(s, filter.provider_key, filter.persistent));
    if (!filter.sublayer_key.IsZero()) {
      auto l = FindKey(s.sublayers, filter.sublayer_key);
      if (l == s.sublayers.end())
        return Fail(Platform(FWP_E_SUBLAYER_NOT_FOUND, "sublayer not found"));
      if (filter.persistent && !l->object.persistent)
        return Fail(Platform(FWP_E_LIFETIME_MISMATCH, "lifetime mismatch"));
    }
    Filter added = filter;
    // A zero key asks for a fresh one, drawn until it differs from every filter key in this
    // transaction; only filter keys are checked.
    if (added.key.IsZero()) {
      do {
        added.key = RandomGuid();
      } while (e.filter_keys.contains(added.key));
    } else if (e.filter_keys.contains(added.key)) {
      return Fail(Platform(FWP_E_ALREADY_EXISTS, "object already exists"));
    }
    s.filters.push_back({added, e.OwnerOfNew()});
    // Kept in step with `s.filters`, so that a later add in the same transaction sees this key.
    e.filter_keys.insert(added.key);
    return added.key;
  });
}

base::Result<void> Engine::DeleteFilterByKey(const Guid& key) {
  return impl_->Change([&](State& s) -> Result<void> {
    auto f = FindKey(s.filters, key);
    if (f == s.filters.end())
      return Fail(Platform(FWP_E_FILTER_NOT_FOUND, "filter not found"));
    // Frees the key for reuse within the same transaction.
    impl_->filter_keys.erase(key);
    s.filters.erase(f);
    return {};
  });
}

base::Result<Filter> Engine::GetFilterByKey(const Guid& key) {
  // Inside a transaction this also sees filters that are not committed yet.
  return impl_->Read(false, [&](const State& s) -> Result<Filter> {
    auto f = FindKey(s.filters, key);
    if (f == s.filters.end())
      return Fail(Platform(FWP_E_FILTER_NOT_FOUND, "filter not found"));
    return f->object;
  });
}

// Renders the stored state, or its persistent filters only, under the store's lock.
base::Result<void> Engine::RenderStored(const Options& options, bool persistent_only) {
  if (options.renderer == nullptr)
    return Fail("open WFP store: no renderer");
  const std::string lock_path = options.dir + "/lock";
  const int fd = OpenLock(lock_path, false);
  if (fd < 0) {
    // No lock file means that no store was opened here, so there is nothing to render and this
    // succeeds.
    if (errno == ENOENT)
      return {};
    return Fail(base::FromErrno("open " + lock_path));
  }
  // A bare Impl, used only for its Lock and Load; its lock descriptor is closed below rather than
  // by a Close.
  Impl e{.options = options, .lock_fd = fd};
  auto done = [&]() -> Result<void> {
    ZIVO_TRY(e.Lock());
    auto loaded = e.Load();
    if (!loaded) {
      e.Unlock();
      return Fail(loaded.error());
    }
    std::vector<Filter> filters = internal::FiltersOf(**loaded);
    if (persistent_only)
      std::erase_if(filters, [](const Filter& f) { return !f.persistent; });
    // The lock is held through Apply, so no commit can render between the load and this render.
    auto applied = options.renderer->Apply(filters);
    e.Unlock();
    return applied;
  }();
  // Reached on every path out of the lambda, so the descriptor is always closed.
  close(fd);
  return done;
}

base::Result<void> Rerender(const Options& options) {
  return Engine::RenderStored(options, false);
}

base::Result<void> ApplyPersistent(const Options& options) {
  return Engine::RenderStored(options, true);
}

base::Result<Decision> Engine::Decide(Layer layer, const Flow& flow) {
  // Decides by the committed state only, so edits in an open transaction do not affect the
  // decision.
  return impl_->Read(true, [&](const State& s) -> Result<Decision> {
    const std::vector<Filter> filters = internal::FiltersOf(s);
    return internal::Decide(filters, layer, flow);
  });
}

}  // namespace zivo::platform::wfp
