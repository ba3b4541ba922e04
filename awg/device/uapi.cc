// The text configuration: the set text's line reader and state machine, the merge of the
// collected device settings, and the get text.
#include <array>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "awg/device/device.h"
#include "awg/device/obf_chain.h"
#include "awg/device/text.h"
#include "base/crypto/crypto.h"
#include "base/format/format.h"
#include "base/netaddr/netaddr.h"

namespace awg::device {

using ipc::IPCError;
using ipc::ipcErrorf;
using ipc::kIpcErrorInvalid;
using zivo::base::Error;
using zivo::base::Wrap;

namespace {

// A line with its line feed holds at most this many bytes.
constexpr size_t kMaxLineLength = 64 * 1024;
// Header protection takes its nonce from the first 12 bytes of a datagram, which the padding
// must fill.
constexpr uint32_t kMinPaddingForHeaderProtection = 12;
// Reads the set text line by line and applies it to a Device, and renders the device's state as
// the get text. Each set runs in one IpcSetter, which holds the ipc lock throughout and starts
// from a snapshot of the header, padding, junk and header-key settings. Keys before the first
// public_key either apply at once or edit that snapshot, and each public_key opens a peer section.
// Merge writes the snapshot back only at a blank line or the end of input, so a failing line loses
// the snapshot's edits while immediate ones stay. IpcGetter builds the get text under read locks
// into buffers that are wiped when freed.
constexpr uint64_t kMaxUint32 = 0xffffffff;
// Bound for listen_port and s1 to s4; for example, s1=65536 is refused as out of range, while this
// file's other bound serves fwmark, jc, jmin and jmax.
constexpr uint64_t kMaxUint16 = 0xffff;
// What a section on a placeholder prints as its peer: the text form of the all-zero key.
constexpr std::string_view kPlaceholderName = "peer(AAAA\u2026AAAA)";

// ZIVO_TRY for the configuration's results.
#define ZIVO_IPC_TRY(expr)                                             \
  ({                                                                   \
    auto&& zivo_ipc_result_ = (expr);                                  \
    if (!zivo_ipc_result_)                                             \
      return ::std::unexpected(::std::move(zivo_ipc_result_).error()); \
    ::std::move(zivo_ipc_result_).value();                             \
  })

// Gives the invalid-input code and puts step before the error's own text, so a bad h1 reads "IPC
// error -22: failed to parse H1: wrong range specified".
std::unexpected<IPCError> Invalid(Error err, std::string_view step) {
  return ipc::Fail(kIpcErrorInvalid, Wrap(std::move(err), step));
}

// Reads one line into `line` (line feed dropped). False at the end of the input, or when the
// reading failed, which `err` then says.
bool ReadLine(std::istream& in, std::string& line, std::optional<Error>& err) {
  // Cleared first, so a failed or finished read never leaves the previous line's bytes in `line`.
  line.clear();
  char c;
  while (in.get(c)) {
    if (c == '\n')
      return true;
    // Checked before appending. A 65535-byte line plus its line feed is accepted, while a 65536th
    // byte that is not a feed and has more input behind it is refused. At the very end of input
    // the check is skipped, so a last line without a feed may reach 65536 bytes.
    if (line.size() == kMaxLineLength - 1 && in.peek() != std::char_traits<char>::eof()) {
      err = Error("line longer than 65536 bytes");
      return false;
    }
    line += c;
  }
  // istream::get sets badbit when the stream buffer throws or fails, which separates a broken
  // stream from a plain end of input.
  if (in.bad()) {
    err = Error("input stream failed");
    return false;
  }
  // A final line with no line feed still counts; an empty remainder means the input is done.
  return !line.empty();
}

// An allocator that overwrites memory before it lets it go, for the get text, which holds keys.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  // The converting constructor lets containers rebind the allocator to other element types; the
  // allocator holds no state, so any two instances compare equal.
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  // Wipes all n*sizeof(T) bytes of the block, not only the used part, before returning it. Buffers
  // dropped when the string grows are overwritten too.
  void deallocate(T* p, size_t n) {
    zivo::base::Wipe(std::span(reinterpret_cast<uint8_t*>(p), n * sizeof(T)));
    std::allocator<T>().deallocate(p, n);
  }
  bool operator==(const WipingAllocator&) const = default;
};
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Two lower-case digits per byte, high nibble first: 0xab gives b>>4 = 10 -> 'a' and b&15 = 11 ->
// 'b'.
void AppendHex(SecretText& out, std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
}

// Writes key=, the hex of the whole span and a line feed; a 32-byte key gives 64 digits.
void AppendKey(SecretText& out, std::string_view key, std::span<const uint8_t> bytes) {
  out += key;
  out += '=';
  AppendHex(out, bytes);
  out += '\n';
}

// Formats value with fmt's default {} form, so integers print in decimal and strings as they are.
template <class V>
void AppendLine(SecretText& out, std::string_view key, const V& value) {
  out += key;
  out += '=';
  out += fmt::format("{}", value);
  out += '\n';
}

}  // namespace

// One set: the collected device settings (ipcSetDevice) and the open peer section
// (ipcSetPeer). Holds ipcMutex for its whole run.
class Device::IpcSetter {
 public:
  // d_ is declared before ipc_, so the lock is taken through an initialized reference. The
  // snapshot is read only after the lock is held, so no other set can change the device in
  // between.
  explicit IpcSetter(Device& d) : d_(d), ipc_(d.LockIpc()) { FromDevice(); }

  // Applies lines until a blank line, the end of input or the first failing line. The success
  // paths call Merge and then PostConfig for the open section. An error from a line returns at
  // once and skips both, so the snapshot's edits are lost and a peer made in that section is not
  // started. A read error still merges and finishes the section before it reports the I/O failure.
  ipc::Result<void> Run(std::istream& in) {
    std::string line;
    std::optional<Error> readErr;
    while (ReadLine(in, line, readErr)) {
      // Strips one carriage return, so CRLF input works and "\r\n" alone counts as a blank line.
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      if (line.empty()) {
        // A blank line ends the set; nothing after it is read.
        if (auto r = Merge(); !r)
          return r;
        PostConfig();
        return {};
      }
      // Splits at the first '=', so a value may itself contain '='. A line without any '=' is a
      // protocol error, not an invalid value.
      const size_t eq = line.find('=');
      if (eq == std::string::npos)
        return ipcErrorf(ipc::kIpcErrorProtocol, "failed to parse line {}",
                         zivo::base::Quote(line));
      std::string_view key = std::string_view(line).substr(0, eq);
      std::string_view value = std::string_view(line).substr(eq + 1);
      ipc::Result<void> r;
      // PostConfig finishes the previous section before section_ is replaced. peerMode_ never
      // resets, so every later line that is not public_key goes to PeerLine.
      if (key == "public_key") {
        PostConfig();
        r = PublicKeyLine(value);
        peerMode_ = true;
      } else if (peerMode_) {
        r = PeerLine(key, value);
      } else {
        r = DeviceLine(key, value);
      }
      if (!r)
        return r;
    }
    if (auto r = Merge(); !r)
      return r;
    PostConfig();
    if (readErr)
      return ipc::Fail(ipc::kIpcErrorIO, Wrap(*readErr, "failed to read input"));
    return {};
  }

 private:
  // ipcSetDevice.
  struct Collected {
    std::array<UintRange, 4> h;  // H1 initiation, H2 response, H3 cookie reply, H4 transport
    // Paddings S1 to S4, indexed by the key's digit minus one; zero-initialized until FromDevice
    // fills them.
    std::array<uint32_t, 4> s{};
    // Merge refuses the set when jmin is greater than jmax.
    uint32_t jmin = 0;
    uint32_t jmax = 0;
    uint32_t jc = 0;
    // While this key is zero the S minimum of 12 is not enforced.
    HeaderCipherKey key;
  };
  // ipcSetPeer.
  struct Section {
    // Null for a placeholder section and after Drop.
    std::shared_ptr<Peer> peer;
    bool placeholder = false;  // the section's keys are checked and dropped
    // True only when this section made the peer, which lets update_only remove it again.
    bool created = false;
    // Set when this section switched the persistent keepalive from zero to nonzero; PostConfig
    // then sends one keepalive.
    bool keepaliveOn = false;
  };

  // Seeds the snapshot from the device, so a set that names one grouped key keeps the others and
  // Merge rewrites them unchanged. The header-protection mutex is held shared while all groups are
  // read.
  void FromDevice() {
    const auto& s = d_.settings;
    std::shared_lock hp(s.headerProtection.mutex);
    dev_.h = {s.headers.init.Load(), s.headers.response.Load(), s.headers.cookie.Load(),
              s.headers.transport.Load()};
    dev_.s = {s.paddings.init.load(), s.paddings.response.load(), s.paddings.cookie.load(),
              s.paddings.transport.load()};
    dev_.jmin = s.junk.min.load();
    dev_.jmax = s.junk.max.load();
    dev_.jc = s.junk.count.load();
    dev_.key = s.headerProtection.Key();
  }

  // Checks and stores in turn: header overlap, headers, the S minimum, paddings, jmin against
  // jmax, then junk and the key. A failed check returns with the earlier groups already stored.
  // For example, jmin=10, jmax=5, h1=100, s1=3 leaves h1=100 and s1=3 but not the junk values. It
  // runs on every finished set, even an empty one, and logs each store.
  ipc::Result<void> Merge() {
    auto& s = d_.settings;
    std::unique_lock hp(s.headerProtection.mutex);
    auto fail = [](Error err) { return Invalid(std::move(err), "failed to merge with device"); };
    // Every pair i<j is compared. Ranges that share an endpoint, such as 10-20 and 20-30, count as
    // overlapping.
    for (size_t i = 0; i < dev_.h.size(); ++i) {
      for (size_t j = i + 1; j < dev_.h.size(); ++j) {
        if (dev_.h[i].Overlap(dev_.h[j]))
          return fail(Error("headers must not overlap"));
      }
    }
    std::array<AtomicUintRange*, 4> headers = {&s.headers.init, &s.headers.response,
                                               &s.headers.cookie, &s.headers.transport};
    for (size_t i = 0; i < headers.size(); ++i) {
      headers[i]->Store(dev_.h[i]);
      d_.log.Verbosef("UAPI: Updating h{} padding", i + 1);
    }
    // With a nonzero key, each of S1 to S4 must be at least 12; S4=11 fails after the headers were
    // already stored.
    if (!dev_.key.IsZero()) {
      for (size_t i = 0; i < dev_.s.size(); ++i) {
        if (dev_.s[i] < kMinPaddingForHeaderProtection) {
          return fail(zivo::base::Errorf("S{} must be at least {} to use header protection, got {}",
                                         i + 1, kMinPaddingForHeaderProtection, dev_.s[i]));
        }
      }
    }
    std::array<std::atomic<uint32_t>*, 4> paddings = {&s.paddings.init, &s.paddings.response,
                                                      &s.paddings.cookie, &s.paddings.transport};
    for (size_t i = 0; i < paddings.size(); ++i) {
      paddings[i]->store(dev_.s[i]);
      d_.log.Verbosef("UAPI: Updating s{} padding", i + 1);
    }
    if (dev_.jmin > dev_.jmax) {
      return fail(
          zivo::base::Errorf("jmin ({}) must not be greater than jmax ({})", dev_.jmin, dev_.jmax));
    }
    s.junk.min.store(dev_.jmin);
    d_.log.Verbosef("UAPI: Updating junk min");
    s.junk.max.store(dev_.jmax);
    d_.log.Verbosef("UAPI: Updating junk max");
    s.junk.count.store(dev_.jc);
    d_.log.Verbosef("UAPI: Updating junk count");
    s.headerProtection.SetKey(dev_.key);
    d_.log.Verbosef("UAPI: Updating header protection key");
    return {};
  }

  template <class T>
  static ipc::Result<T> Parsed(zivo::base::Result<T> r, std::string_view step) {
    if (!r)
      return Invalid(r.error(), step);
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return *r;
  }

  // Parses a decimal no greater than max. Every max passed fits in 32 bits, so the cast keeps the
  // value.
  static ipc::Result<uint32_t> Number(std::string_view value, uint64_t max, std::string_view step) {
    auto n = ZIVO_IPC_TRY(Parsed(ParseUint(value, max), step));
    return static_cast<uint32_t>(n);
  }

  // Handles one key before any peer section. private_key, listen_port, fwmark, replace_peers, the
  // i chains, content_padding_addition, random_trailers, disable_cookies and the timing ranges
  // take effect at once. jc, jmin, jmax, s1 to s4, h1 to h4 and header_protection_key only edit
  // the snapshot for Merge. An unknown key is invalid.
  ipc::Result<void> DeviceLine(std::string_view key, std::string_view value) {
    auto& s = d_.settings;
    if (key == "private_key") {
      NoisePrivateKey sk;
      // A value that is not the key's full length, such as abcd, fails; the get text later shows
      // the stored key clamped, not as given.
      ZIVO_IPC_TRY(Parsed(sk.FromMaybeZeroHex(value), "failed to set private_key"));
      d_.log.Verbosef("UAPI: Updating private key");
      d_.SetPrivateKey(sk);
    } else if (key == "listen_port") {
      uint16_t port = static_cast<uint16_t>(
          ZIVO_IPC_TRY(Number(value, kMaxUint16, "failed to parse listen_port")));
      d_.log.Verbosef("UAPI: Updating listen port");
      {
        // The port is written under the net mutex before BindUpdate runs; a rebind failure reports
        // the port-in-use code.
        std::unique_lock net(d_.net_.mu);
        d_.net_.port = port;
      }
      if (auto r = d_.BindUpdate(); !r)
        return ipc::Fail(ipc::kIpcErrorPortInUse, Wrap(r.error(), "failed to set listen_port"));
    } else if (key == "fwmark") {
      uint32_t mark = ZIVO_IPC_TRY(Number(value, kMaxUint32, "invalid fwmark"));
      d_.log.Verbosef("UAPI: Updating fwmark");
      // A BindSetMark failure also reports the port-in-use code.
      if (auto r = d_.BindSetMark(mark); !r)
        return ipc::Fail(ipc::kIpcErrorPortInUse, Wrap(r.error(), "failed to update fwmark"));
    } else if (key == "replace_peers") {
      // Only the exact text true is accepted; the peers are removed at once, not at Merge.
      if (value != "true")
        return ipcErrorf(kIpcErrorInvalid, "failed to set replace_peers, invalid value: {}", value);
      d_.log.Verbosef("UAPI: Removing all peers");
      d_.RemoveAllPeers();
    } else if (key == "jc") {
      dev_.jc = ZIVO_IPC_TRY(Number(value, kMaxUint32, "failed to parse jc"));
    } else if (key == "jmin") {
      dev_.jmin = ZIVO_IPC_TRY(Number(value, kMaxUint32, "failed to parse jmin"));
    } else if (key == "jmax") {
      dev_.jmax = ZIVO_IPC_TRY(Number(value, kMaxUint32, "failed to parse jmax"));
    } else if (key.size() == 2 && key[0] == 's' && key[1] >= '1' && key[1] <= '4') {
      dev_.s[key[1] - '1'] =
          ZIVO_IPC_TRY(Number(value, kMaxUint16, fmt::format("failed to parse {}", key)));
    } else if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
      // h keys take one number or a low-high range; a reversed range such as 5-3 fails.
      dev_.h[key[1] - '1'] = ZIVO_IPC_TRY(
          Parsed(UintRange::FromString(value), fmt::format("failed to parse H{}", key[1])));
    } else if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
      // Chains apply at once into slot key[1]-'1', covering i1 to i5; the tests show that an empty
      // value leaves the slot empty, so i2= clears it.
      auto chain =
          ZIVO_IPC_TRY(Parsed(NewObfChain(value), fmt::format("failed to parse I{}", key[1])));
      s.ipackets[key[1] - '1'].store(std::move(chain));
    } else if (key == "header_protection_key") {
      // Parsed into the snapshot only, so the key takes effect in Merge together with the S
      // minimum check.
      ZIVO_IPC_TRY(Parsed(dev_.key.FromHex(value), "failed to set header_protection_key"));
    } else if (key == "content_padding_addition") {
      // Returns SetRange's result directly; the shared return at the end serves only the branches
      // that fall through.
      return SetRange(s.contentPaddingAddition, value, "failed to parse content_padding_addition",
                      "UAPI: Updating content padding addition");
    } else if (key == "random_trailers") {
      bool on = ZIVO_IPC_TRY(Parsed(ParseBool(value), "failed to parse random trailers"));
      d_.log.Verbosef("UAPI: Updating random trailers");
      s.randomTrailers.store(on);
    } else if (key == "disable_cookies") {
      bool on = ZIVO_IPC_TRY(Parsed(ParseBool(value), "failed to parse disable cookies"));
      d_.log.Verbosef("UAPI: Updating disable cookies");
      s.disableCookies.store(on);
    } else if (key == "rekey_after_time") {
      return SetRange(s.timings.rekeyAfterTimeSec, value, "failed to parse rekey after time",
                      "UAPI: Updating rekey after time");
    } else if (key == "rekey_timeout") {
      return SetRange(s.timings.rekeyTimeoutSec, value, "failed to parse rekey timeout",
                      "UAPI: Updating rekey timeout");
    } else if (key == "reject_after_time") {
      return SetRange(s.timings.rejectAfterTimeSec, value, "failed to parse reject after time",
                      "UAPI: Updating reject after time");
    } else if (key == "keepalive_timeout") {
      return SetRange(s.timings.keepaliveTimeoutSec, value, "failed to parse keepalive timeout",
                      "UAPI: Updating keepalive timeout");
    } else if (key == "max_handshake_attempts") {
      return SetRange(s.timings.maxHandshakeAttemps, value,
                      "failed to parse max handshake attempts",
                      "UAPI: Updating max handshake attempts");
    } else {
      return ipcErrorf(kIpcErrorInvalid, "invalid UAPI device key: {}", key);
    }
    return {};
  }

  // Parses one number or a range and stores it at once; a parse error stores nothing.
  ipc::Result<void> SetRange(AtomicUintRange& dst, std::string_view value, std::string_view step,
                             std::string_view logLine) {
    UintRange r = ZIVO_IPC_TRY(Parsed(UintRange::FromString(value), step));
    d_.log.Verbosef("{}", logLine);
    dst.Store(r);
    return {};
  }

  // Starts a fresh section. The device's own public key yields a placeholder, so the device never
  // becomes its own peer. An unknown key creates a peer and marks it created. A parse failure
  // leaves the section empty and returns invalid.
  ipc::Result<void> PublicKeyLine(std::string_view value) {
    section_ = {};
    NoisePublicKey pk;
    ZIVO_IPC_TRY(Parsed(pk.FromHex(value), "failed to get peer by public key"));
    bool own;
    {
      // Compared under the identity's read lock.
      std::shared_lock identity(d_.staticIdentity.mutex);
      own = d_.staticIdentity.publicKey == pk;
    }
    if (own) {
      section_.placeholder = true;
      return {};
    }
    section_.peer = d_.LookupPeer(pk);
    if (!section_.peer) {
      section_.peer = ZIVO_IPC_TRY(Parsed(d_.NewPeer(pk), "failed to create new peer"));
      section_.created = true;
      d_.log.Verbosef("{} - UAPI: Created", section_.peer->String());
    }
    return {};
  }

  // Placeholder sections have no peer, so they log under the fixed name instead of dereferencing
  // null.
  std::string_view Name() const {
    return section_.placeholder ? kPlaceholderName : std::string_view(section_.peer->String());
  }

  // Ends the section on a placeholder: later keys are checked and dropped.
  void Drop() {
    section_.peer.reset();
    section_.placeholder = true;
  }

  // Each key's value is parsed even in a placeholder section, so a bad value still fails the set;
  // the peer is touched only when live. Most keys log before parsing, so a refused line is still
  // logged as an update.
  ipc::Result<void> PeerLine(std::string_view key, std::string_view value) {
    const bool live = !section_.placeholder;
    Peer* peer = section_.peer.get();
    if (key == "update_only") {
      if (value != "true")
        return ipcErrorf(kIpcErrorInvalid, "failed to set update only, invalid value: {}", value);
      // Only undoes a peer made by this same section: the new peer is removed and the later lines
      // are dropped. On an existing peer the key changes nothing.
      if (section_.created && live) {
        d_.RemovePeer(peer->handshake.remoteStatic);
        Drop();
      }
    } else if (key == "remove") {
      if (value != "true")
        return ipcErrorf(kIpcErrorInvalid, "failed to set remove, invalid value: {}", value);
      if (live) {
        d_.log.Verbosef("{} - UAPI: Removing", Name());
        d_.RemovePeer(peer->handshake.remoteStatic);
      }
      // Dropped whether or not the section was live, so lines after remove=true are checked and
      // ignored and PostConfig skips the section.
      Drop();
    } else if (key == "preshared_key") {
      d_.log.Verbosef("{} - UAPI: Updating preshared key", Name());
      NoisePresharedKey psk;
      ZIVO_IPC_TRY(Parsed(psk.FromHex(value), "failed to set preshared key"));
      if (live) {
        std::unique_lock hs(peer->handshake.mutex);
        peer->handshake.presharedKey = psk;
      }
    } else if (key == "endpoint") {
      d_.log.Verbosef("{} - UAPI: Updating endpoint", Name());
      // The bind object is fixed for the device's life; parsing needs no lock.
      auto ep = ZIVO_IPC_TRY(Parsed(d_.net_.bind->ParseEndpoint(value),
                                    fmt::format("failed to set endpoint {}", value)));
      if (live)
        peer->SetEndpoint(std::move(ep));
    } else if (key == "persistent_keepalive_interval") {
      d_.log.Verbosef("{} - UAPI: Updating persistent keepalive interval", Name());
      UintRange r = ZIVO_IPC_TRY(
          Parsed(UintRange::FromString(value), "failed to set persistent keepalive interval"));
      if (live) {
        // Swap returns the earlier range. keepaliveOn is true only for a change from zero to
        // nonzero, so setting 25 again sends no second keepalive. The last such line in the
        // section decides.
        UintRange old = peer->persistentKeepaliveInterval.Swap(r);
        section_.keepaliveOn = old.IsZero() && !r.IsZero();
      }
    } else if (key == "replace_allowed_ips") {
      d_.log.Verbosef("{} - UAPI: Removing all allowedips", Name());
      if (value != "true") {
        return ipcErrorf(kIpcErrorInvalid, "failed to replace allowedips, invalid value: {}",
                         value);
      }
      if (live)
        d_.allowedips.RemoveByPeer(*peer);
    } else if (key == "allowed_ip") {
      const bool add = value.empty() || value[0] != '-';
      if (!add)
        value.remove_prefix(1);
      d_.log.Verbosef("{} - UAPI: {} allowedip", Name(), add ? "Adding" : "Removing");
      auto prefix =
          ZIVO_IPC_TRY(Parsed(zivo::base::IpPrefix::Parse(value), "failed to set allowed ip"));
      if (live && add)
        d_.allowedips.Insert(prefix, section_.peer);
      else if (live)
        d_.allowedips.Remove(prefix, *peer);
    } else if (key == "protocol_version") {
      // Only version 1 is accepted; the value is not used otherwise.
      if (value != "1")
        return ipcErrorf(kIpcErrorInvalid, "invalid protocol version: {}", value);
    } else {
      return ipcErrorf(kIpcErrorInvalid, "invalid UAPI peer key: {}", key);
    }
    return {};
  }

  // handlePostConfig: a device that is up starts the section's peer at once; bringing the
  // device up starts it otherwise.
  void PostConfig() {
    // Nothing to start for a placeholder, a dropped section, or before any section exists.
    if (!section_.peer || section_.placeholder)
      return;
    if (!d_.IsUp())
      return;
    // Order is start, an optional keepalive, then the staged packets, which matches the send order
    // the tests expect.
    section_.peer->Start();
    if (section_.keepaliveOn)
      section_.peer->SendKeepalive();
    section_.peer->SendStagedPackets();
  }

  Device& d_;
  // Held exclusively for the setter's life, so sets run one at a time and exclude gets, which take
  // the lock shared.
  std::unique_lock<zivo::base::RwMutex> ipc_;
  Collected dev_;
  Section section_;
  // Stays true after the first public_key line, so device keys that come after it are refused as
  // peer keys.
  bool peerMode_ = false;
};

// Logs a failure once at error level, then returns it unchanged to the caller.
ipc::Result<void> Device::IpcSetOperation(std::istream& in) {
  ipc::Result<void> r = IpcSetter(*this).Run(in);
  if (!r)
    log.Errorf("{}", r.error().Text());
  return r;
}

ipc::Result<void> Device::IpcSet(std::string_view text) {
  // Copies the text into a string stream so both entry points share the same reader.
  std::istringstream in{std::string(text)};
  return IpcSetOperation(in);
}

class Device::IpcGetter {
 public:
  // The get text, built under the read locks of the device's net record, static identity, peer
  // map and header protection, in that order; the caller holds ipcMutex.
  static SecretText Text(Device& d);
};

// Writes the device lines first, then one block per peer. Private key, port, fwmark, junk,
// paddings and ranges appear only when nonzero, and chains only when set. random_trailers and
// disable_cookies always appear, as 0 or 1. reserve sets 4096 bytes up front; each later growth
// frees, and so wipes, the old buffer.
SecretText Device::IpcGetter::Text(Device& d) {
  SecretText out;
  out.reserve(4096);
  // Locks are taken in the order net, identity, peers, header protection; each peer's handshake
  // mutex is taken inside them, one at a time.
  std::shared_lock net(d.net_.mu);
  std::shared_lock identity(d.staticIdentity.mutex);
  auto peers = d.LockPeersShared();
  std::shared_lock hp(d.settings.headerProtection.mutex);
  const auto& s = d.settings;

  if (!d.staticIdentity.privateKey.IsZero())
    AppendKey(out, "private_key", d.staticIdentity.privateKey);
  if (d.net_.port != 0)
    AppendLine(out, "listen_port", d.net_.port);
  if (d.net_.fwmark != 0)
    AppendLine(out, "fwmark", d.net_.fwmark);
  auto ifSet = [&](std::string_view key, uint32_t v) {
    if (v != 0)
      AppendLine(out, key, v);
  };
  ifSet("jc", s.junk.count.load());
  ifSet("jmin", s.junk.min.load());
  ifSet("jmax", s.junk.max.load());
  ifSet("s1", s.paddings.init.load());
  ifSet("s2", s.paddings.response.load());
  ifSet("s3", s.paddings.cookie.load());
  ifSet("s4", s.paddings.transport.load());
  auto rangeIfSet = [&](std::string_view key, const AtomicUintRange& r) {
    if (!r.IsZero())
      AppendLine(out, key, r.Load().ToString());
  };
  rangeIfSet("h1", s.headers.init);
  rangeIfSet("h2", s.headers.response);
  rangeIfSet("h3", s.headers.cookie);
  rangeIfSet("h4", s.headers.transport);
  for (size_t i = 0; i < s.ipackets.size(); ++i) {
    if (auto chain = s.ipackets[i].load())
      AppendLine(out, fmt::format("i{}", i + 1), chain->Spec());
  }
  if (!s.headerProtection.Key().IsZero())
    AppendKey(out, "header_protection_key", s.headerProtection.Key());
  rangeIfSet("content_padding_addition", s.contentPaddingAddition);
  rangeIfSet("rekey_after_time", s.timings.rekeyAfterTimeSec);
  rangeIfSet("rekey_timeout", s.timings.rekeyTimeoutSec);
  rangeIfSet("reject_after_time", s.timings.rejectAfterTimeSec);
  rangeIfSet("keepalive_timeout", s.timings.keepaliveTimeoutSec);
  rangeIfSet("max_handshake_attempts", s.timings.maxHandshakeAttemps);
  AppendLine(out, "random_trailers", s.randomTrailers.load() ? 1 : 0);
  AppendLine(out, "disable_cookies", s.disableCookies.load() ? 1 : 0);

  // Each peer block starts with public_key, which a set reads as the start of a section; the
  // preshared key and protocol_version are printed unconditionally.
  for (const auto& [key, peer] : d.peers_.keyMap) {
    {
      std::shared_lock hs(peer->handshake.mutex);
      AppendKey(out, "public_key", peer->handshake.remoteStatic);
      AppendKey(out, "preshared_key", peer->handshake.presharedKey);
    }
    out += "protocol_version=1\n";
    if (auto ep = peer->Endpoint())
      AppendLine(out, "endpoint", ep->DstToString());
    // Nanoseconds are split into seconds and remainder: 1'700'000'000'123'456'789 gives 1700000000
    // and 123456789, and zero gives two zeros.
    const int64_t nano = peer->lastHandshakeNano.load();
    AppendLine(out, "last_handshake_time_sec", nano / 1'000'000'000);
    AppendLine(out, "last_handshake_time_nsec", nano % 1'000'000'000);
    AppendLine(out, "tx_bytes", peer->txBytes.load());
    AppendLine(out, "rx_bytes", peer->rxBytes.load());
    rangeIfSet("persistent_keepalive_interval", peer->persistentKeepaliveInterval);
    d.allowedips.EntriesForPeer(*peer, [&](const zivo::base::IpPrefix& prefix) {
      AppendLine(out, "allowed_ip", prefix.ToString());
      return true;
    });
  }
  return out;
}

// Builds the whole text under the shared ipc lock, then writes it after Text has released its read
// locks; a failed write becomes an I/O error.
ipc::Result<void> Device::IpcGetOperation(std::ostream& out) {
  auto ipc = LockIpcShared();
  SecretText text = IpcGetter::Text(*this);
  if (!out.write(text.data(), static_cast<std::streamsize>(text.size())))
    return ipc::Fail(ipc::kIpcErrorIO,
                     Wrap(Error("output stream failed"), "failed to write output"));
  return {};
}

ipc::Result<std::string> Device::IpcGet() {
  auto ipc = LockIpcShared();
  SecretText text = IpcGetter::Text(*this);
  // Copies into an ordinary std::string for the caller; the SecretText buffer is wiped when text
  // goes out of scope.
  return std::string(text.begin(), text.end());
}

}  // namespace awg::device
