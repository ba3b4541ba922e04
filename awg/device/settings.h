// The obfuscation settings of a device. Defaults give the plain protocol's datagrams: type
// values 1 to 4, no paddings, no junk, no chains, no protection.
//
// Every field but the header key is one atomic word, read without a lock on every datagram, so a
// range is always seen whole (two fields read by one datagram may come from two successive
// configurations). The header key is written under the write lock of `headerProtection.mutex`;
// the datagram paths keep a copy per thread and take the read lock only when its version changed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "awg/device/keys.h"
#include "awg/device/obf_chain.h"
#include "awg/device/uint_range.h"

namespace awg::device {

// The key of header protection; all zero means off. Key() under either lock of `mutex`, SetKey()
// under its write lock.
class HeaderProtection {
 public:
  HeaderProtection();

  const HeaderCipherKey& Key() const { return key_; }
  void SetKey(const HeaderCipherKey& key);
  // Unique in the process to the key set last here: a copy of the key taken with its version
  // stays good while the version is current. Read without a lock.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

  mutable std::shared_mutex mutex;

 private:
  HeaderCipherKey key_;
  std::atomic<uint64_t> version_;
};

struct ObfuscationSettings {
  struct {
    std::atomic<uint32_t> min{0};    // jmin
    std::atomic<uint32_t> max{0};    // jmax: lengths run from min to max - 1
    std::atomic<uint32_t> count{0};  // jc: junk datagrams ahead of each initiation
  } junk;
  struct {
    AtomicUintRange init{UintRange::FromUint32(1)};       // H1
    AtomicUintRange cookie{UintRange::FromUint32(3)};     // H3
    AtomicUintRange response{UintRange::FromUint32(2)};   // H2
    AtomicUintRange transport{UintRange::FromUint32(4)};  // H4
  } headers;
  struct {
    std::atomic<uint32_t> init{0};       // S1
    std::atomic<uint32_t> response{0};   // S2
    std::atomic<uint32_t> cookie{0};     // S3
    std::atomic<uint32_t> transport{0};  // S4
  } paddings;
  // I1-I5; null when not set. A sender that loaded a chain uses it to the end.
  std::array<std::atomic<std::shared_ptr<const ObfChain>>, 5> ipackets;
  HeaderProtection headerProtection;
  AtomicUintRange contentPaddingAddition;  // 0-0: off
  // 0-0: the protocol's standard value.
  struct {
    AtomicUintRange rekeyAfterTimeSec;
    AtomicUintRange rekeyTimeoutSec;
    AtomicUintRange rejectAfterTimeSec;
    AtomicUintRange keepaliveTimeoutSec;
    AtomicUintRange maxHandshakeAttemps;
  } timings;
  std::atomic<bool> randomTrailers{false};
  std::atomic<bool> disableCookies{false};
};

}  // namespace awg::device
