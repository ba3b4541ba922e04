// The device's two long-lived secrets and the proofs made with the device key.
//
// device.key holds the device's X25519 private key (also the tunnel's private key), api.key the
// 32-byte API seed of the application's backend calls. Both live in the service's data folder,
// sealed in machine scope (platform/dpapi) under a label of their own, so a file opens only on
// this machine and only as what it is. Each is created once, at its first use, and never replaced:
// a file that cannot be opened fails every use until it is removed by hand or by the purging
// clean-up. Reading a file changes no mode: a folder that lets others in fails the read with
// that as its error, and only a creation sets the folder's owner and mode. The secrets leave this
// package only as copies that wipe themselves (base::Key32); nothing here logs, and no error text
// carries a secret.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "platform/acl/acl.h"
#include "platform/dpapi/dpapi.h"

namespace zivo::keys {

// The service's data folder: $ZIVO_PROGRAMDATA (default /var/lib) joined with "Zivo", read now.
std::string DefaultDir();

// The 32-byte proof that ties the device key to an API key text and a time: HMAC-SHA-256, keyed
// with the X25519 product of `private_key` and `rebind_key`, of
//   proof label "\n" api_key "\n" public_key "\n" time in decimal
// `api_key` and `public_key` are used as the texts they are. Fails with "rebind key must be 32
// bytes" and "low-order rebind key". Pure; any thread.
base::Result<base::Key32> Proof(base::KeyView private_key, std::span<const uint8_t> rebind_key,
                                std::string_view api_key, int64_t time,
                                std::string_view public_key);

// Loads, creates and caches the two secrets of one data folder. Every call may block on file work
// of another caller (one lock, held across a load or a creation, so two first uses make one key);
// any thread. After a failure nothing is cached and the next call tries again from the start.
class Store {
 public:
  // `dir` is the data folder (its parent must exist), `sddl` its security descriptor, `machine`
  // the protection scope of the two files; it must outlive the store.
  Store(std::string dir, std::string sddl,
        const platform::dpapi::Machine& machine = platform::dpapi::MachineScope());
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The device's public key in standard base64 (44 characters). Loads or creates device.key once.
  base::Result<std::string> PublicKey();
  // A copy of the device's private key. Loads or creates device.key once.
  base::Result<base::Key32> PrivateKey();
  // A copy of the API seed. When api.key does not exist yet it is made from `offer` if that is
  // exactly 32 bytes, else from fresh random bytes; once a seed exists, every offer is ignored.
  base::Result<base::Key32> APISeed(std::span<const uint8_t> offer);
  // Proof() with the device's private and public keys.
  base::Result<base::Key32> Prove(std::span<const uint8_t> rebind_key, std::string_view api_key,
                                  int64_t time);

  const std::string& Dir() const { return dir_; }
  const std::string& SDDL() const { return sddl_; }

 private:
  struct KeyFile;

  // Under mu_.
  base::Result<base::Key32> loadPrivate();
  base::Result<base::Key32> load(const KeyFile& file, std::span<const uint8_t> offer);
  // Before a read: the folder is the descriptor's owner's and open to no one else.
  base::Result<void> checkDir(const platform::acl::Security& sec) const;
  // Before a write: creates the folder when missing and gives it the owner and mode of the
  // descriptor again.
  base::Result<void> ensureDir(const platform::acl::Security& sec);
  base::Result<std::vector<uint8_t>> protect(base::KeyView data, std::string_view label) const;
  base::Result<platform::dpapi::Secret> unprotect(std::span<const uint8_t> blob,
                                                  std::string_view label) const;

  const std::string dir_;
  const std::string sddl_;
  const platform::dpapi::Machine& machine_;
  std::mutex mu_;
  std::optional<base::Key32> priv_;  // guarded by mu_
  std::optional<base::Key32> api_;   // guarded by mu_
};

}  // namespace zivo::keys
