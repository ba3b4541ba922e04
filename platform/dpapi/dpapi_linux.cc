#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/crypto/crypto.h"
#include "base/fileio/fileio.h"
#include "base/random/random.h"
#include "platform/dpapi/dpapi.h"

namespace zivo::platform::dpapi {
namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kNonceSize = 24;
constexpr size_t kOverhead = 1 + kNonceSize + base::kTagSize;

std::string KeyPath(const std::string& dir) {
  return dir + "/machine.key";
}

base::Result<base::Key32> Parse(std::span<const uint8_t> file) {
  if (file.size() != base::Key32::kSize)
    return base::Fail("machine key has the wrong size");
  return base::Key32(file.first<base::Key32::kSize>());
}

// The key, or none when there is no key file.
base::Result<std::optional<base::Key32>> Load(const std::string& dir) {
  auto file = base::ReadFile(KeyPath(dir));
  if (!file) {
    if (base::IsNotExist(file.error()))
      return std::nullopt;
    return base::Fail(file.error());
  }
  auto key = Parse(*file);
  base::Wipe(*file);
  if (!key)
    return base::Fail(key.error());
  return std::optional<base::Key32>(std::move(*key));
}

base::Result<base::Key32> LoadOrCreate(const std::string& dir) {
  if (auto key = ZIVO_TRY(Load(dir)))
    return std::move(*key);
  ZIVO_TRY_WRAP(base::MakeDir(dir, 0700), "create " + dir);
  ZIVO_TRY(base::SetDirAccess(dir, geteuid(), getegid(), 0700));
  base::Key32 key;
  ZIVO_TRY(base::Secure().Fill(key.Mutable()));
  if (ZIVO_TRY(base::CreateNewFile(KeyPath(dir), key, 0600)))
    return key;
  // Another process made the key first; its key is the machine's.
  if (auto won = ZIVO_TRY(Load(dir)))
    return std::move(*won);
  return base::Fail("{}: removed while it was made", KeyPath(dir));
}

}  // namespace

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    base::Wipe(bytes_);
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

Secret::~Secret() {
  base::Wipe(bytes_);
}

base::Result<std::vector<uint8_t>> Machine::Protect(std::span<const uint8_t> data,
                                                    std::span<const uint8_t> entropy) const {
  const base::Key32 key = ZIVO_TRY(LoadOrCreate(dir_));
  base::Nonce24 nonce;
  ZIVO_TRY(base::Secure().Fill(nonce));
  std::vector<uint8_t> blob(kOverhead + data.size());
  blob[0] = kVersion;
  std::memcpy(blob.data() + 1, nonce.data(), nonce.size());
  ZIVO_TRY(
      base::XChaChaPolySealTo(key, nonce, data, std::span(blob).subspan(1 + kNonceSize), entropy));
  return blob;
}

base::Result<Secret> Machine::Unprotect(std::span<const uint8_t> blob,
                                        std::span<const uint8_t> entropy) const {
  if (blob.size() < kOverhead)
    return base::Fail("too short");
  if (blob[0] != kVersion)
    return base::Fail("unknown version");
  auto key = ZIVO_TRY(Load(dir_));
  if (!key)
    return base::Fail("authentication failed");
  base::Nonce24 nonce;
  std::memcpy(nonce.data(), blob.data() + 1, nonce.size());
  Secret plain(blob.size() - kOverhead);
  auto opened = base::XChaChaPolyOpenTo(*key, nonce, blob.subspan(1 + kNonceSize),
                                        plain.mutable_view(), entropy);
  if (!opened) {
    if (opened.error().Is(base::kErrAuthFailed))
      return base::Fail(base::Error::WithCause("authentication failed", opened.error()));
    return base::Fail(opened.error());
  }
  return plain;
}

const Machine& MachineScope() {
  static const Machine machine = [] {
    const char* env = std::getenv("ZIVO_PROGRAMDATA");
    const std::string root = env != nullptr && *env != '\0' ? env : "/var/lib";
    return Machine(root + "/zivo-dpapi");
  }();
  return machine;
}

base::Result<std::vector<uint8_t>> Protect(std::span<const uint8_t> data,
                                           std::span<const uint8_t> entropy) {
  return MachineScope().Protect(data, entropy);
}

base::Result<Secret> Unprotect(std::span<const uint8_t> blob, std::span<const uint8_t> entropy) {
  return MachineScope().Unprotect(blob, entropy);
}

}  // namespace zivo::platform::dpapi
