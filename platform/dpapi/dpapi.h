// Data protection in machine scope (data sealed so that only this machine opens it again) and in
// user scope (so that only the user who sealed it opens it again).
//
// In place of the system's data-protection calls, a blob is sealed with XChaCha20-Poly1305 under
// a 32-byte scope key, the caller's entropy as associated data, so a blob made with one entropy
// opens with no other:
//   blob = version byte 1 ‖ 24-byte random nonce ‖ ciphertext ‖ 16-byte tag
// The machine key lives in its own folder (0700) as machine.key (0600), owned by root (by the
// running user when the process is not root), apart from the data it protects, so that removing
// that data keeps the key. Protect makes the key at its first use and never replaces one;
// Unprotect never makes one, so a missing key reads like another machine's. No key is cached:
// each call reads the file, and the key is wiped after use.
//
// Unprotect fails with "too short", "unknown version" or "authentication failed" (another machine,
// another entropy, a changed byte); callers put their own step before them. Every call is safe from
// any thread; two first uses at once, in threads or processes, make one key.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace zivo::platform::dpapi {

// Plain bytes that overwrite themselves when destroyed. Move-only, so no copy is left behind.
class Secret {
 public:
  Secret() = default;
  explicit Secret(size_t size) : bytes_(size) {}
  Secret(Secret&&) noexcept = default;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  std::span<const uint8_t> view() const { return bytes_; }
  std::span<uint8_t> mutable_view() { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// One scope: its key in `dir`/`key_name`, made with the folder (0700) and the file (0600) at the
// first Protect.
class Scope {
 public:
  struct Options {
    std::string dir;
    std::string key_name;
    // A key file that is not the running user's, or that others may use (any group or other
    // permission bit), is refused, both for Protect and Unprotect: it may have been planted, or
    // read. The folder's parent is made (0700) when missing.
    bool private_key = false;
  };
  explicit Scope(Options options) : options_(std::move(options)) {}

  // Seals `data`; makes the folder and the key when there is none yet.
  base::Result<std::vector<uint8_t>> Protect(std::span<const uint8_t> data,
                                             std::span<const uint8_t> entropy) const;
  // Opens a blob of Protect made under this scope's key with the same entropy.
  base::Result<Secret> Unprotect(std::span<const uint8_t> blob,
                                 std::span<const uint8_t> entropy) const;

  const std::string& dir() const { return options_.dir; }
  std::string key_path() const { return options_.dir + "/" + options_.key_name; }

 private:
  Options options_;
};

// One machine scope, its key in `dir`/machine.key. The folder's parent must exist.
class Machine : public Scope {
 public:
  explicit Machine(std::string dir) : Scope({.dir = std::move(dir), .key_name = "machine.key"}) {}
};

// This machine's scope: the folder "zivo-dpapi" in $ZIVO_PROGRAMDATA (default /var/lib), read at
// the first call.
const Machine& MachineScope();

// The running user's scope: the key seal.key in "$ZIVO_CONFIG_HOME/zivo" (base::UserConfigHome),
// private to the user; read at the first call.
const Scope& UserScope();

// MachineScope().Protect and .Unprotect.
base::Result<std::vector<uint8_t>> Protect(std::span<const uint8_t> data,
                                           std::span<const uint8_t> entropy);
base::Result<Secret> Unprotect(std::span<const uint8_t> blob, std::span<const uint8_t> entropy);

}  // namespace zivo::platform::dpapi
