// Obfuscation chains: the content of one extra datagram sent ahead of every handshake
// initiation, written in a small tag language ("<b 0xc0ffee><r 8><t>") and parsed once.
//
// A chain is immutable after parsing and may be used by several senders at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/random/random.h"

namespace awg::device {

// The bound on one element's length and on a chain's output for empty data: a chain is sent as
// one datagram, and an unbounded one would let a configuration allocate gigabytes per initiation.
inline constexpr int64_t kMaxObfLength = 65535;

namespace internal {
class Obf;
}  // namespace internal

class ObfChain {
 public:
  // The configuration text unchanged, to be read back.
  const std::string& Spec() const { return spec_; }
  // The sum of the elements' lengths.
  size_t ObfuscatedLen(size_t data_len) const;
  // Each element in order writes its bytes after the previous one's. `dst` holds at least
  // ObfuscatedLen(data.size()) bytes. `now` is the wall time the `t` element writes.
  zivo::base::Result<void> Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data,
                                     zivo::base::SecureRandom& random,
                                     std::chrono::system_clock::time_point now) const;

  // Made by NewObfChain.
  ObfChain(std::string spec, std::vector<std::unique_ptr<internal::Obf>> obfs);
  ~ObfChain();

 private:
  std::string spec_;
  std::vector<std::unique_ptr<internal::Obf>> obfs_;
};

// Parses `text`. No chain and no error when the text holds no tag (which clears a slot).
// Errors, in the order found and joined one per line: "empty tag", "unknown tag <x>",
// "failed to build <x>: <builder error>", then "chain longer than 65535 bytes"; an opening
// bracket without its ">" gives "missing enclosing >" alone.
zivo::base::Result<std::shared_ptr<const ObfChain>> NewObfChain(std::string_view text);

// The tag argument of r, rc, rd and dz: a decimal integer with an optional sign. Errors: the
// number parser's, "length must not be negative, got N", "length must not exceed 65535, got N".
zivo::base::Result<size_t> ParseObfLen(std::string_view text);

}  // namespace awg::device
