/*
 * Keeps the device's X25519 private key and the API seed as sealed files in one data folder, and
 * derives HMAC proofs from the device key. Each public Store method takes mu_ and goes through
 * load(), which reads the file and checks the folder, or, when the file is missing, creates the
 * folder and writes a sealed file with an exclusive create. If another writer created the file
 * first, load() reads that file instead. Loaded secrets are cached in priv_ and api_. Sealing goes
 * through the machine scope with the file's label as extra input, so each file opens only under
 * its own label. Proof() needs no store: its HMAC key comes from an X25519 exchange.
 */
#include "service/keys/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/base64/base64.h"
#include "base/fileio/fileio.h"
#include "base/random/random.h"
#include "platform/acl/acl.h"

namespace zivo::keys {
namespace {

// Checks at compile time that a build-setting label has exactly `size` bytes, each printable ASCII
// from 0x20 through 0x7e; a 17-byte device label, or one holding a tab, fails the static_assert
// below.
constexpr bool IsLabel(std::string_view s, size_t size) {
  if (s.size() != size)
    return false;
  for (char c : s) {
    if (c < 0x20 || c > 0x7e)
      return false;
  }
  return true;
}

// Build settings (service/keys/CMakeLists.txt). The first two are the entropy of the two files,
// so a changed label leaves the existing files unreadable.
constexpr std::string_view kDeviceLabel = ZIVO_KEYS_DEVICE_LABEL;
constexpr std::string_view kAPILabel = ZIVO_KEYS_API_LABEL;
// Used only in the proof message, so changing it changes every proof but leaves both key files
// readable.
constexpr std::string_view kProofLabel = ZIVO_KEYS_PROOF_LABEL;
static_assert(IsLabel(kDeviceLabel, 18), "the device-key label must be 18 printable ASCII bytes");
static_assert(IsLabel(kAPILabel, 15), "the API-seed label must be 15 printable ASCII bytes");
static_assert(IsLabel(kProofLabel, 14), "the proof label must be 14 printable ASCII bytes");

// Views the string's bytes as uint8_t without copying; the span is valid only while `s` is.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Derives the public key from the private one and returns its base64 text, which is both
// PublicKey()'s answer and the public-key line of a proof.
base::Result<std::string> PublicText(base::KeyView private_key) {
  const base::Bytes32 pub = ZIVO_TRY(base::X25519PublicKey(private_key));
  return base::Base64Encode(pub);
}

}  // namespace

// One key file: its name in the folder, its sealing label, the two error texts load() reports for
// it, and which kind of fresh secret it gets.
struct Store::KeyFile {
  std::string_view name;
  std::string_view label;
  std::string_view unreadable;
  std::string_view wrong_size;
  bool device;  // a fresh one is a clamped private key, not an offer or plain random bytes
};

// An empty ZIVO_PROGRAMDATA counts as unset, so both give /var/lib/Zivo.
std::string DefaultDir() {
  const char* env = std::getenv("ZIVO_PROGRAMDATA");
  const std::string root = env != nullptr && *env != '\0' ? env : "/var/lib";
  return root + "/Zivo";
}

base::Result<base::Key32> Proof(base::KeyView private_key, std::span<const uint8_t> rebind_key,
                                std::string_view api_key, int64_t time,
                                std::string_view public_key) {
  // Checked before first<32>(), whose fixed-size subspan needs at least 32 bytes; 31 and 33 bytes
  // both fail here.
  if (rebind_key.size() != base::Key32::kSize)
    return base::Fail("rebind key must be 32 bytes");
  auto shared = base::X25519(private_key, rebind_key.first<base::Key32::kSize>());
  if (!shared) {
    // The all-zero shared secret from a low-order point gets its own text, so callers can tell it
    // apart from other exchange failures.
    if (shared.error().Is(base::kErrZeroSharedSecret))
      return base::Fail("low-order rebind key");
    return base::Fail(shared.error());
  }
  std::string message;
  // The 24 spare bytes cover the three newlines and the decimal time, which is at most 20
  // characters for an int64 including its sign.
  message.reserve(kProofLabel.size() + api_key.size() + public_key.size() + 24);
  message.append(kProofLabel).append("\n");
  message.append(api_key).append("\n");
  message.append(public_key).append("\n");
  // Signed decimal with no trailing newline, e.g. -5 becomes "-5".
  message.append(std::to_string(time));
  auto mac = base::HmacSha256(*shared, Bytes(message));
  if (!mac)
    return base::Fail(mac.error());
  // The MAC is copied into a self-wiping Key32 and its buffer is wiped, so no plain copy stays
  // behind.
  base::Key32 proof(*mac);
  base::Wipe(*mac);
  return proof;
}

Store::Store(std::string dir, std::string sddl, const platform::dpapi::Machine& machine)
    : dir_(std::move(dir)), sddl_(std::move(sddl)), machine_(machine) {}

base::Result<std::string> Store::PublicKey() {
  const base::Key32 priv = ZIVO_TRY(PrivateKey());
  return PublicText(priv);
}

// loadPrivate() runs under mu_. The lock spans the file work, so two first calls on one store make
// one key.
base::Result<base::Key32> Store::PrivateKey() {
  std::lock_guard lock(mu_);
  return loadPrivate();
}

base::Result<base::Key32> Store::APISeed(std::span<const uint8_t> offer) {
  static constexpr KeyFile kFile{"api.key", kAPILabel, "api key file unreadable",
                                 "api key file has the wrong size", false};
  std::lock_guard lock(mu_);
  // A cached seed answers without touching the file, and the offer is then ignored.
  if (api_)
    return *api_;
  // On failure ZIVO_TRY returns before the assignment, so api_ stays empty and the next call
  // starts over.
  api_ = ZIVO_TRY(load(kFile, offer));
  return *api_;
}

base::Result<base::Key32> Store::Prove(std::span<const uint8_t> rebind_key,
                                       std::string_view api_key, int64_t time) {
  // The key is loaded once, and the public text is derived from that same copy, so the two proof
  // inputs always belong together.
  const base::Key32 priv = ZIVO_TRY(PrivateKey());
  const std::string pub = ZIVO_TRY(PublicText(priv));
  return Proof(priv, rebind_key, api_key, time, pub);
}

base::Result<base::Key32> Store::loadPrivate() {
  static constexpr KeyFile kFile{"device.key", kDeviceLabel, "key file unreadable",
                                 "key file has the wrong size", true};
  if (priv_)
    return *priv_;
  // No offer: a missing device.key always gets a freshly generated clamped key.
  priv_ = ZIVO_TRY(load(kFile, {}));
  return *priv_;
}

base::Result<base::Key32> Store::load(const KeyFile& file, std::span<const uint8_t> offer) {
  // Parsed on every load, so a bad descriptor fails each call with "bad SDDL" before any folder
  // work.
  const platform::acl::Security sec = ZIVO_TRY_WRAP(platform::acl::FromSDDL(sddl_), "bad SDDL");
  const std::string path = dir_ + "/" + std::string(file.name);
  // Reading changes nothing, so a folder mounted read-only still gives its keys; a folder that
  // lets others in is reported, not mended on the way.
  auto blob = base::ReadFile(path);
  // The folder is checked when the file was read or failed for a reason other than absence. A
  // missing file skips the check, because ensureDir() below sets the owner and mode.
  if (blob || !base::IsNotExist(blob.error()))
    ZIVO_TRY(checkDir(sec));
  if (!blob && base::IsNotExist(blob.error())) {
    ZIVO_TRY(ensureDir(sec));
    base::Key32 fresh;
    // Device key: a new clamped private key. API seed: the offer when it is exactly 32 bytes,
    // otherwise 32 secure random bytes; a 31-byte offer is dropped, not padded.
    if (file.device) {
      fresh = ZIVO_TRY(base::NewPrivateKey());
    } else if (offer.size() == base::Key32::kSize) {
      fresh = base::Key32(offer.first<base::Key32::kSize>());
    } else {
      ZIVO_TRY(base::Secure().Fill(fresh.Mutable()));
    }
    const std::vector<uint8_t> sealed = ZIVO_TRY(protect(fresh, file.label));
    // CreateNewFile returns false when the file already exists, so losing a race never overwrites
    // the other writer's secret.
    if (ZIVO_TRY(base::CreateNewFile(path, sealed, 0600)))
      return fresh;
    // Another process created the file first: its secret is the one.
    blob = base::ReadFile(path);
  }
  if (!blob)
    return base::Fail(blob.error());

  // Unsealing fails for another machine's blob, a changed byte or the other file's label. The
  // cause is wrapped with this file's unreadable text, e.g. "api key file unreadable: empty".
  auto plain = unprotect(*blob, file.label);
  if (!plain)
    return base::Fail(base::Wrap(plain.error(), file.unreadable));
  // A blob that opens but does not hold 32 bytes, such as a sealed 31-byte value, gets the
  // wrong-size text with no cause.
  if (plain->size() != base::Key32::kSize)
    return base::Fail(base::Error(std::string(file.wrong_size)));
  return base::Key32(plain->view().first<base::Key32::kSize>());
}

base::Result<void> Store::checkDir(const platform::acl::Security& sec) const {
  // O_NOFOLLOW and O_DIRECTORY make a symlink or a plain file in the folder's place fail here with
  // ENOTDIR.
  const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return base::Fail(base::FromErrno("open " + dir_));
  struct stat st {};
  const int got = fstat(fd, &st);
  // errno is saved before close(), which may change it.
  const int err = errno;
  close(fd);
  if (got != 0)
    return base::Fail(base::FromErrno(err, "stat " + dir_));
  if (st.st_uid != sec.owner)
    return base::Fail(base::Error(
        fmt::format("{}: owned by uid {}, not {}", dir_, st.st_uid, sec.owner), EACCES));
  // Any permission bit outside the descriptor's mode fails. With mode 0700, a folder at 0755
  // leaves 0055 and is refused, while 0500 leaves nothing and passes.
  if ((st.st_mode & 07777 & ~sec.mode) != 0)
    return base::Fail(base::Error(
        fmt::format("{}: mode {:04o} is more open than {:04o}", dir_, st.st_mode & 07777, sec.mode),
        EACCES));
  return {};
}

base::Result<void> Store::ensureDir(const platform::acl::Security& sec) {
  // The owner, group and mode are set again even when the folder already existed, which is how a
  // creation tightens a folder left too open.
  ZIVO_TRY_WRAP(base::MakeDir(dir_, sec.mode), "create " + dir_);
  return base::SetDirAccess(dir_, sec.owner, sec.group, sec.mode);
}

base::Result<std::vector<uint8_t>> Store::protect(base::KeyView data,
                                                  std::string_view label) const {
  return machine_.Protect(data, Bytes(label));
}

base::Result<platform::dpapi::Secret> Store::unprotect(std::span<const uint8_t> blob,
                                                       std::string_view label) const {
  // An empty blob is refused with "empty" without calling the machine scope.
  if (blob.empty())
    return base::Fail("empty");
  return machine_.Unprotect(blob, Bytes(label));
}

}  // namespace zivo::keys
