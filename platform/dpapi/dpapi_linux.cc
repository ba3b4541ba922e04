/*
 * Seals and opens blobs under a per-scope 32-byte key file on Linux. Protect goes through
 * LoadOrCreate, which reads the key, or else makes the folder and a random key, writes it as a new
 * file and, when another creator wins, takes that creator's key. Unprotect only loads, so it never
 * creates files. Private scopes read the key through ReadPrivate, which checks owner and mode on
 * the open descriptor; other scopes use base::ReadFile. Key bytes read from disk are wiped once
 * parsed, and Secret wipes its bytes when destroyed or move-assigned.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/crypto/crypto.h"
#include "base/fileio/config_home.h"
#include "base/fileio/fileio.h"
#include "base/random/random.h"
#include "base/setting/setting.h"
#include "platform/dpapi/dpapi.h"

namespace zivo::platform::dpapi {
namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kNonceSize = 24;
// The fixed cost of a blob: version byte, nonce and AEAD tag. For 11 bytes of data a blob is 1 +
// 24 + 11 + 16 = 52 bytes.
constexpr size_t kOverhead = 1 + kNonceSize + base::kTagSize;

// "machine.key" is the "machine key".
base::Result<base::Key32> Parse(std::span<const uint8_t> file, std::string_view key_name) {
  // A file of any other size, an empty one included, is an error. LoadOrCreate stops at it, so
  // such a key is reported but never overwritten.
  if (file.size() != base::Key32::kSize) {
    return base::Fail("{} key has the wrong size", key_name.substr(0, key_name.rfind(".key")));
  }
  return base::Key32(file.first<base::Key32::kSize>());
}

// The bytes of a private key file, refused when another user owns it or others may use it.
base::Result<std::vector<uint8_t>> ReadPrivate(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link at the key path. The checks below run on the opened
  // descriptor, so they judge the very file that is read.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return base::Fail(base::FromErrno("open " + path));
  struct stat st {};
  base::Result<std::vector<uint8_t>> out;
  if (fstat(fd, &st) != 0) {
    out = base::Fail(base::FromErrno("stat " + path));
  } else if (!S_ISREG(st.st_mode)) {
    out = base::Fail("{}: not a file", path);
  } else if (st.st_uid != geteuid()) {
    out = base::Fail("{}: owned by uid {}, not this user", path, st.st_uid);
  } else if ((st.st_mode & 077) != 0) {
    out = base::Fail("{}: open to other users (mode {:o})", path, st.st_mode & 0777);
  } else {
    // One byte more than a key is read, so a longer file arrives as kSize + 1 bytes and Parse
    // refuses it without the rest being read.
    std::vector<uint8_t> bytes(base::Key32::kSize + 1);
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
      // A read interrupted by a signal is retried.
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        base::Wipe(bytes);
        close(fd);
        return base::Fail(base::FromErrno("read " + path));
      }
      if (n == 0)
        break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    out = std::move(bytes);
  }
  close(fd);
  return out;
}

// The key, or none when there is no key file.
base::Result<std::optional<base::Key32>> Load(const Scope::Options& o) {
  const std::string path = o.dir + "/" + o.key_name;
  auto file = o.private_key ? ReadPrivate(path) : base::ReadFile(path);
  if (!file) {
    // Only a missing file means there is no key. Any other failure, such as a refused private key,
    // is returned as an error.
    if (base::IsNotExist(file.error()))
      return std::nullopt;
    return base::Fail(file.error());
  }
  auto key = Parse(*file, o.key_name);
  base::Wipe(*file);
  if (!key)
    return base::Fail(key.error());
  return std::optional<base::Key32>(std::move(*key));
}

base::Result<base::Key32> LoadOrCreate(const Scope::Options& o) {
  // A Load error stops here, so a damaged or refused key is never replaced.
  if (auto key = ZIVO_TRY(Load(o)))
    return std::move(*key);
  // Only private scopes make the parent folder; for a machine scope a missing parent makes MakeDir
  // fail.
  if (o.private_key) {
    const std::string parent = std::filesystem::path(o.dir).parent_path().string();
    ZIVO_TRY_WRAP(base::MakeDir(parent, 0700), "create " + parent);
  }
  ZIVO_TRY_WRAP(base::MakeDir(o.dir, 0700), "create " + o.dir);
  ZIVO_TRY(base::SetDirAccess(o.dir, geteuid(), getegid(), 0700));
  base::Key32 key;
  ZIVO_TRY(base::Secure().Fill(key.Mutable()));
  const std::string path = o.dir + "/" + o.key_name;
  // A creation killed midway leaves its temporary file, which no key ever came from.
  (void)base::RemoveStaleTemp(path);
  // A false result means the file already existed: another thread or process created it between
  // Load and here.
  if (ZIVO_TRY(base::CreateNewFile(path, key, 0600)))
    return key;
  // Another process made the key first; its key is the scope's.
  if (auto won = ZIVO_TRY(Load(o)))
    return std::move(*won);
  // The other creator's file existed at creation time but is gone when read back.
  return base::Fail("{}: removed while it was made", path);
}

}  // namespace

Secret& Secret::operator=(Secret&& other) noexcept {
  // Wipes this object's old bytes before taking the other's, and clears the moved-from vector so
  // it reports size 0.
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

base::Result<std::vector<uint8_t>> Scope::Protect(std::span<const uint8_t> data,
                                                  std::span<const uint8_t> entropy) const {
  const base::Key32 key = ZIVO_TRY(LoadOrCreate(options_));
  base::Nonce24 nonce;
  ZIVO_TRY(base::Secure().Fill(nonce));
  std::vector<uint8_t> blob(kOverhead + data.size());
  blob[0] = kVersion;
  std::memcpy(blob.data() + 1, nonce.data(), nonce.size());
  ZIVO_TRY(
      base::XChaChaPolySealTo(key, nonce, data, std::span(blob).subspan(1 + kNonceSize), entropy));
  return blob;
}

base::Result<Secret> Scope::Unprotect(std::span<const uint8_t> blob,
                                      std::span<const uint8_t> entropy) const {
  // Size and version are checked before the key file is read, so these errors need no key.
  if (blob.size() < kOverhead)
    return base::Fail("too short");
  if (blob[0] != kVersion)
    return base::Fail("unknown version");
  auto key = ZIVO_TRY(Load(options_));
  // A missing key gives the same error as a failed tag, so it reads like another machine's key.
  if (!key)
    return base::Fail("authentication failed");
  base::Nonce24 nonce;
  std::memcpy(nonce.data(), blob.data() + 1, nonce.size());
  // The plaintext is the blob minus the overhead, written straight into a Secret so that it is
  // wiped when dropped.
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

const Scope& UserScope() {
  // A function-local static, built once at the first call in a thread-safe way; later changes of
  // the config home are not seen.
  static const Scope user(
      {.dir = base::UserConfigHome() + "/zivo", .key_name = "seal.key", .private_key = true});
  return user;
}

const Machine& MachineScope() {
  static const Machine machine = [] {
    return Machine(base::Setting("ZIVO_PROGRAMDATA").value_or("/var/lib") + "/zivo-dpapi");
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
