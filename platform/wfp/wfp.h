// The filtering platform: sessions with transactions over provider, sublayer and filter objects
// at the four connection-authorising (ALE) layers, and the verdict those filters give a flow.
//
// There is one store per machine: a folder holding the state file and a lock file. Every
// transaction works on a copy under an exclusive lock of the store, held from Begin to Commit or
// Abort, so transactions of all sessions of all processes run one after another (a Begin waits
// without time-out). A commit puts the whole new set in force through a Renderer (on Linux one
// nftables table, nft.h) and then replaces the state file; it succeeds only when both hold it,
// and on failure both keep the old set. A call outside a transaction runs in a transaction of
// its own.
//
// A state file that cannot be read as one (torn by a disk fault, a folder in its place), or that
// holds a filter AddFilter would refuse, is moved to "state.json.damaged", logged once with both
// paths, and the store goes on from an empty set, so that the caller can put its rules back; a
// store that never opened would leave none in force. A store that can be read but not written (a
// read-only mount) still opens and puts its set in force; only changes fail.
// A temporary file that a crash left beside it is removed at the first open in a process.
//
// Objects added in a dynamic session belong to it: they go when it closes. They are stored with
// their owner (session, process id and start time), so that another process sees them, and every
// Begin and every Open drops those whose process is gone. Until then they stay in force: a
// crashed service leaves its filters behind, never a hole. Other objects stay until deleted.
//
// An Engine is one session; it is not safe for concurrent use, but different Engines may be used
// from different threads and processes. The free functions are safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/netaddr/netaddr.h"

namespace zivo::platform::wfp {

// Platform codes carried by errors (base::Code), with the values the filtering platform uses.
inline constexpr int FWP_E_FILTER_NOT_FOUND = static_cast<int>(0x80320003u);
inline constexpr int FWP_E_PROVIDER_NOT_FOUND = static_cast<int>(0x80320005u);
inline constexpr int FWP_E_PROVIDER_CONTEXT_NOT_FOUND = static_cast<int>(0x80320006u);
inline constexpr int FWP_E_SUBLAYER_NOT_FOUND = static_cast<int>(0x80320007u);
inline constexpr int FWP_E_ALREADY_EXISTS = static_cast<int>(0x80320009u);
// A sublayer that filters still sit in, or a provider that objects still name.
inline constexpr int FWP_E_IN_USE = static_cast<int>(0x8032000Au);
// A persistent object added in a dynamic session.
inline constexpr int FWP_E_DYNAMIC_SESSION_IN_PROGRESS = static_cast<int>(0x8032000Bu);
inline constexpr int FWP_E_NO_TXN_IN_PROGRESS = static_cast<int>(0x8032000Du);
inline constexpr int FWP_E_TXN_IN_PROGRESS = static_cast<int>(0x8032000Eu);
// A persistent object that names one which is not.
inline constexpr int FWP_E_LIFETIME_MISMATCH = static_cast<int>(0x80320016u);
inline constexpr int FWP_E_INVALID_FLAGS = static_cast<int>(0x8032001Eu);
// Only contiguous masks: the renderer writes addresses as prefixes.
inline constexpr int FWP_E_INVALID_NET_MASK = static_cast<int>(0x8032001Fu);
inline constexpr int FWP_E_INVALID_WEIGHT = static_cast<int>(0x80320025u);
inline constexpr int FWP_E_MATCH_TYPE_MISMATCH = static_cast<int>(0x80320026u);
// A value of the wrong type for its field, or an address of the other family than the layer's.
inline constexpr int FWP_E_TYPE_MISMATCH = static_cast<int>(0x80320027u);

// The packet mark of the service's own outside traffic: nftables cannot see which program sent a
// packet, so the filters that let the service's own executable through match this mark instead,
// and the sockets the service opens for its own outside traffic set SO_MARK to it.
inline constexpr uint32_t kOwnTrafficMark = 0x7a69766f;

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};

  // "7a69766f-7670-6e01-9a41-2f5c830de110", hexadecimal digits in either case.
  static base::Result<Guid> Parse(std::string_view text);
  // Lowercase, in the form Parse reads.
  std::string ToString() const;
  bool IsZero() const { return *this == Guid{}; }
  auto operator<=>(const Guid&) const = default;
};

enum class Layer : uint8_t {
  kAleAuthConnectV4,
  kAleAuthRecvAcceptV4,
  kAleAuthConnectV6,
  kAleAuthRecvAcceptV6,
  // Every packet that leaves, not only the first of a flow: what is judged here holds also for
  // the flows the connect layers authorised before. The layer decides on its own: a permit here
  // leaves the packet to the connect layers, a block drops it whatever they say.
  kOutboundIpPacketV4,
  kOutboundIpPacketV6,
};
bool IsV6(Layer layer);
// The accept layers judge flows that arrive; the connect and packet layers what leaves.
bool IsInbound(Layer layer);
// The packet layers judge every packet, the others (ALE) a flow's first.
bool IsPacketLayer(Layer layer);

enum class Action : uint8_t { kPermit, kBlock };

enum class Field : uint8_t {
  kAleAppId,        // ByteBlob: an application id (AppIdFromFileName)
  kIpLocalAddress,  // V4AddrMask or V6AddrMask, of the layer's family
  kIpRemoteAddress,
  kIpLocalPort,   // uint16_t; for ICMP the type
  kIpRemotePort,  // uint16_t; for ICMP the code
  kIpProtocol,    // uint8_t
  kFlags,         // uint32_t, kFlagsAllSet only; kConditionFlagIsLoopback is the one flag known
  // ByteBlob: the interface by its name (Linux: the link's name, 1 to 15 bytes, printable, no
  // quote nor backslash): outbound the one the flow leaves by, inbound the one it arrives by. By
  // name, so that a filter holds before its adapter exists and across the adapter's re-creation.
  kIpLocalInterface,
};
enum class Match : uint8_t { kEqual, kFlagsAllSet };
inline constexpr uint32_t kConditionFlagIsLoopback = 1;

struct V4AddrMask {
  uint32_t addr = 0;  // host order
  uint32_t mask = 0;  // leading one bits
  bool operator==(const V4AddrMask&) const = default;
};
struct V6AddrMask {
  std::array<uint8_t, 16> addr{};  // network order
  uint8_t prefix_length = 0;
  bool operator==(const V6AddrMask&) const = default;
};
struct ByteBlob {
  std::string data;
  bool operator==(const ByteBlob&) const = default;
};
using Value = std::variant<uint8_t, uint16_t, uint32_t, V4AddrMask, V6AddrMask, ByteBlob>;

// Conditions on the same field are alternatives; conditions on different fields must all hold.
struct Condition {
  Field field = Field::kAleAppId;
  Match match = Match::kEqual;
  Value value;
  bool operator==(const Condition&) const = default;
};

struct DisplayData {
  std::string name;
  std::string description;
  bool operator==(const DisplayData&) const = default;
};

struct Provider {
  Guid key;
  DisplayData display;
  bool persistent = false;
  bool operator==(const Provider&) const = default;
};

struct SubLayer {
  Guid key;
  DisplayData display;
  bool persistent = false;
  Guid provider_key;  // zero: none
  uint16_t weight = 0;
  bool operator==(const SubLayer&) const = default;
};

struct Filter {
  Guid key;  // zero: AddFilter assigns one
  DisplayData display;
  bool persistent = false;
  Guid provider_key;  // zero: none
  Guid sublayer_key;  // zero: the universal sublayer
  Layer layer = Layer::kAleAuthConnectV4;
  uint8_t weight = 0;  // weight class 0..15
  std::vector<Condition> conditions;
  Action action = Action::kPermit;
  bool operator==(const Filter&) const = default;
};

struct Session {
  bool dynamic = false;
  std::string name;
  std::string description;
};

// The application id of a program: the canonical path of an existing file. A missing file is an
// error ("realpath <path>: No such file or directory", errno as its code).
base::Result<ByteBlob> AppIdFromFileName(const std::string& path);

// A flow as the ALE layers see it. Outbound, local is the source; inbound, the destination.
struct Flow {
  std::string app;  // the program's application id; empty when unknown
  base::IpAddr local_addr;
  base::IpAddr remote_addr;
  uint16_t local_port = 0;   // for ICMP the type
  uint16_t remote_port = 0;  // for ICMP the code
  uint8_t protocol = 0;
  bool loopback = false;
  std::string interface;  // the interface's name; empty when unknown
};

struct Decision {
  Action action = Action::kPermit;
  std::optional<Guid> filter;  // the filter that decided; none when nothing matched
};

// Puts a whole set of filters in force, or fails and leaves the previous set in force.
class Renderer {
 public:
  virtual ~Renderer() = default;
  // `filters` are in the store's order (the order they were added).
  virtual base::Result<void> Apply(std::span<const Filter> filters) = 0;
  // The addresses that this host's tracked flows (the kernel's connection tracking) name, either
  // end; none when they cannot be known. What still uses an address that is gone.
  virtual std::optional<std::vector<base::IpAddr>> Tracked() { return std::nullopt; }
};

struct Options {
  std::string dir;                     // the store's folder
  std::shared_ptr<Renderer> renderer;  // must not be null
  // Hears of a state file that had to be kept aside; none: standard error.
  std::function<void(std::string_view)> logf;
};

// The machine's store, "$ZIVO_PROGRAMDATA/zivo-wfp" (default /var/lib), with the nftables
// renderer of nft.h. The environment is read at the first call.
Options DefaultOptions();

class Engine {
 public:
  // Opens a session on the store, making its folder (0700) when missing. Drops the dynamic
  // objects of processes that are gone, and the first open of a store in a process puts the
  // stored set in force (after a reboot the table is back before anything else is done). Blocks
  // while another session's transaction is open.
  static base::Result<std::unique_ptr<Engine>> Open(const Session& session,
                                                    Options options = DefaultOptions());
  // Close, its error dropped.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Aborts an open transaction; a dynamic session's objects go, which commits the set without
  // them. When that fails they stay in force until a later Begin or Open after this process has
  // ended. Later calls other than Close fail.
  base::Result<void> Close();

  // FWP_E_TXN_IN_PROGRESS when this session has one open.
  base::Result<void> Begin();
  // FWP_E_NO_TXN_IN_PROGRESS without one. A failed commit ends the transaction with nothing of it
  // kept.
  base::Result<void> Commit();
  base::Result<void> Abort();

  // FWP_E_ALREADY_EXISTS when the key is taken.
  base::Result<void> AddProvider(const Provider& provider);
  // FWP_E_PROVIDER_NOT_FOUND; FWP_E_IN_USE while a sublayer or filter names it.
  base::Result<void> DeleteProviderByKey(const Guid& key);
  // FWP_E_ALREADY_EXISTS; FWP_E_PROVIDER_NOT_FOUND for an unknown provider.
  base::Result<void> AddSubLayer(const SubLayer& sublayer);
  // FWP_E_SUBLAYER_NOT_FOUND; FWP_E_IN_USE while filters sit in it.
  base::Result<void> DeleteSubLayerByKey(const Guid& key);
  // The filter's key, assigned when it was zero. FWP_E_ALREADY_EXISTS, FWP_E_PROVIDER_NOT_FOUND,
  // FWP_E_SUBLAYER_NOT_FOUND, and the codes above for a malformed filter.
  base::Result<Guid> AddFilter(const Filter& filter);
  // FWP_E_FILTER_NOT_FOUND.
  base::Result<void> DeleteFilterByKey(const Guid& key);
  base::Result<Filter> GetFilterByKey(const Guid& key);

  // The verdict of the committed filters of all sessions at `layer`: the matching filter of the
  // highest weight wins (of equal weights the one added first); no match permits.
  base::Result<Decision> Decide(Layer layer, const Flow& flow);

 private:
  struct Impl;
  friend base::Result<void> Rerender(const Options& options);
  friend base::Result<void> ApplyPersistent(const Options& options);
  static base::Result<void> RenderStored(const Options& options, bool persistent_only);
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Puts the stored set in force again through the renderer, which may see a program anew (a job
// started). Nothing when there is no store. Blocks while any session's transaction is open.
base::Result<void> Rerender(const Options& options);
// Puts the persistent filters of the stored set in force, and nothing else: at boot, before any
// session was opened. The store is not changed. Blocks while any session's transaction is open.
base::Result<void> ApplyPersistent(const Options& options);

namespace internal {
// What AddFilter refuses in the filter itself, whatever the store holds: a weight class past 15,
// and every condition that CheckCondition refuses.
base::Result<void> CheckFilter(const Filter& filter);
// A condition's value of its field's type (and of the layer's family), a contiguous mask, flags
// only with kFlagsAllSet. Decide and the renderer take a condition that fails it as one that never
// holds.
base::Result<void> CheckCondition(const Condition& condition, Layer layer);
// The verdict of `filters` (in store order) for a flow.
Decision Decide(std::span<const Filter> filters, Layer layer, const Flow& flow);
// Whether one condition holds for a flow; one CheckCondition refuses never does.
bool Holds(const Condition& condition, Layer layer, const Flow& flow);

// Decide over a set built once for many flows: the filters of one layer that differ only in the
// prefixes of one address field are looked up together, by the masked address at each prefix
// length they use, so a flow costs a look-up per group of alike filters and per length, not a
// pass over every condition. Keeps no reference to the filters it was built from.
class Judge {
 public:
  explicit Judge(std::span<const Filter> filters);
  ~Judge();
  Judge(Judge&&) noexcept;
  Judge& operator=(Judge&&) noexcept;

  // The position in `filters` of the filter Decide would name; none when none matches. With
  // `any_interface`, conditions on the interface hold whatever the flow's is (a first pass, for
  // flows whose interface costs a look-up).
  std::optional<size_t> Top(Layer layer, const Flow& flow, bool any_interface = false) const;
  // Whether some filter of `layer` has a condition on the interface.
  bool NamesInterface(Layer layer) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
}  // namespace internal

}  // namespace zivo::platform::wfp
