// The text configuration: every key's refusals with their codes and whole texts, what a failing
// set leaves behind, the state machine of the peer sections, and the get text's order.
#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

#include "awg/device/device.h"
#include "awg/device/testdata/doubles.h"
#include "awg/device/testdata/fixtures.h"
#include "base/clock/fake_clock.h"

namespace awg::device {
namespace {

using testing::CapturingBind;
using testing::LogLines;
using testing::MemoryTun;
using testing::RecordingSendPath;
namespace kat = testing::kat;

// Checks the set text case by case against a fresh device per case, with focused tests on error
// codes, partial application, the merge's re-stores, peer start-up, the exact get text and stream
// failures. UapiFixture wires a device to in-memory tun, bind and send-path doubles, a fake clock
// and a seeded random source. It exposes the get text and the logged error lines. Most checks read
// results back through the get text with HasLine and HasKey rather than device fields. The
// known-answer keys give a fixed peer and the device's own identity.
const std::string kPeer(kat::kResponderPublic);
const std::string kOwnPrivate(kat::kInitiatorStatic);
const std::string kOwnPublic(kat::kInitiatorPublic);
// kat::kInitiatorStatic clamped (Python: b[0] &= 248; b[31] = b[31] & 127 | 64).
const std::string kOwnPrivateClamped =
    "483ac9dccb949b68b5403dc4e275aa970eb9d806dcbef2ffe4e48871d4ceec6e";
// Sixty-four hex zeros, the text form of an all-zero 32-byte key.
const std::string kZeroKey(64, '0');

// One worker and one timer thread; sends go to a recording double, so tests can check the order of
// keepalives and staged pushes.
struct UapiFixture {
  UapiFixture() {
    dev = NewDevice(tun, bind, log.Make(),
                    {.clock = &clock,
                     .secure = &random,
                     .fast = &random,
                     .workers = 1,
                     .timerThreads = 1,
                     .sendPath = sends});
  }

  // Fails the test if the get fails, then returns an empty text so the later checks still run.
  std::string Get() {
    auto text = dev->IpcGet();
    EXPECT_TRUE(text) << text.error().Text();
    return text ? *text : "";
  }
  // Error-level lines carry an "E " prefix, which is dropped so the entries compare equal to the
  // error texts.
  std::vector<std::string> Errors() {
    std::vector<std::string> errors;
    for (auto& l : log.Lines()) {
      if (l.starts_with("E "))
        errors.push_back(l.substr(2));
    }
    return errors;
  }

  zivo::base::FakeClock clock;
  zivo::base::SeededRandom random{9};
  LogLines log;
  std::shared_ptr<MemoryTun> tun = std::make_shared<MemoryTun>();
  std::shared_ptr<CapturingBind> bind = std::make_shared<CapturingBind>();
  std::shared_ptr<RecordingSendPath> sends = std::make_shared<RecordingSendPath>();
  std::unique_ptr<Device> dev;
};

// Prepending a line feed lets the first line match too. The trailing feed requires a whole line,
// so jc=3 does not match jc=30.
bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Matches any line that starts with key followed by '='; the leading feed keeps a key from
// matching inside another key's line.
bool HasKey(const std::string& text, const std::string& key) {
  return ("\n" + text).find("\n" + key + "=") != std::string::npos;
}

// Each row runs on a fresh device. pre must succeed; then text is set and checked against the
// exact error text, the logged errors, the present lines, the absent keys and the peer count.
TEST(Uapi, SetTexts) {
  struct Row {
    std::string name;
    std::string pre;  // applied first, must succeed
    std::string text;
    std::string error;                      // the whole text, empty for success
    std::vector<std::string> present = {};  // lines of the get text afterwards
    std::vector<std::string> absent = {};   // keys it must not hold
    // A negative count skips the peer-count check.
    int peers = -1;                         // the peer count afterwards, when >= 0
  };
  // The IpPrefix::Parse error for an address without a prefix length, shared by two rows.
  const std::string bareAddressError = "ParsePrefix(\"10.0.0.1\"): no '/'";
  // Rows cover collected keys, whose Merge failures leave the earlier groups stored; the default
  // h1=1 shows the headers untouched when the overlap check fails first. They also cover immediate
  // device keys, peer-section keys and the line-length limit. The two longest-line rows total 8
  // prefix bytes, the digits and '>': 65535 and 65536 bytes.
  const Row rows[] = {
      {"h1 reversed range",
       "",
       "h1=5-3\n",
       "IPC error -22: failed to parse H1: wrong range specified",
       {"h1=1"}},
      {"h2 three parts", "", "h2=1-2-3\n", "IPC error -22: failed to parse H2: wrong format"},
      {"h3 single number", "", "h3=7\n", "", {"h3=7"}},
      {"headers overlap",
       "",
       "h1=100-200\nh2=150\n",
       "IPC error -22: failed to merge with device: headers must not overlap",
       {"h1=1", "h2=2"}},
      {"touching headers overlap",
       "",
       "h1=10-20\nh2=20-30\n",
       "IPC error -22: failed to merge with device: headers must not overlap",
       {"h1=1"}},
      {"disjoint headers",
       "",
       "h1=10-20\nh2=21-30\nh3=31\nh4=32\n",
       "",
       {"h1=10-20", "h2=21-30", "h3=31", "h4=32"}},
      {"S4 below 12 with header protection",
       "",
       "header_protection_key=" + std::string(kat::kHeaderKey) +
           "\ns1=12\ns2=12\ns3=12\ns4=11\nh1=100\nh2=200\nh3=300\nh4=400\n",
       "IPC error -22: failed to merge with device: S4 must be at least 12 to use header "
       "protection, got 11",
       {"h1=100", "h4=400"},
       {"s1", "s4", "header_protection_key"}},
      {"any S without header protection", "", "s1=3\ns4=5\n", "", {"s1=3", "s4=5"}},
      {"jmin above jmax",
       "",
       "jmin=10\njmax=5\nh1=100\ns1=3\n",
       "IPC error -22: failed to merge with device: jmin (10) must not be greater than jmax (5)",
       {"h1=100", "s1=3"},
       {"jmin", "jmax"}},
      {"s1 beyond 16 bits", "", "s1=65536\n",
       "IPC error -22: failed to parse s1: parsing \"65536\": value out of range"},
      {"jc beyond 32 bits", "", "jc=4294967296\n",
       "IPC error -22: failed to parse jc: parsing \"4294967296\": value out of range"},
      {"chain set", "", "i2=<b 0xaabb>\n", "", {"i2=<b 0xaabb>"}},
      {"empty chain clears", "i2=<b 0xaabb>\n", "i2=\n", "", {}, {"i2"}},
      {"bad chain", "", "i1=<x>\n", "IPC error -22: failed to parse I1: unknown tag <x>"},
      {"boolean yes",
       "",
       "random_trailers=yes\n",
       "IPC error -22: failed to parse random trailers: parsing \"yes\": invalid syntax",
       {"random_trailers=0"}},
      {"boolean T",
       "",
       "random_trailers=T\ndisable_cookies=True\n",
       "",
       {"random_trailers=1", "disable_cookies=1"}},
      {"blank line ends the set", "", "jc=3\n\njc=x\n", "", {"jc=3"}},
      {"carriage returns", "", "jc=4\r\njmax=9\r\n", "", {"jc=4", "jmax=9"}},
      {"line without =", "", "listen_port\n",
       "IPC error -71: failed to parse line \"listen_port\""},
      {"unknown device key", "", "foo=1\n", "IPC error -22: invalid UAPI device key: foo"},
      {"device key in a peer section",
       "",
       "public_key=" + kPeer + "\nlisten_port=1\n",
       "IPC error -22: invalid UAPI peer key: listen_port",
       {},
       {},
       1},
      {"listen port beyond 16 bits", "", "listen_port=65536\n",
       "IPC error -22: failed to parse listen_port: parsing \"65536\": value out of range"},
      {"listen port", "", "listen_port=51820\n", "", {"listen_port=51820"}},
      {"fwmark", "", "fwmark=-1\n",
       "IPC error -22: invalid fwmark: parsing \"-1\": invalid syntax"},
      {"replace_peers yes", "", "replace_peers=yes\n",
       "IPC error -22: failed to set replace_peers, invalid value: yes"},
      {"replace_peers", "public_key=" + kPeer + "\n", "replace_peers=true\n", "", {}, {}, 0},
      {"short private key", "", "private_key=abcd\n",
       "IPC error -22: failed to set private_key: hex string does not fit the slice"},
      {"private key clamped",
       "",
       "private_key=" + kOwnPrivate + "\n",
       "",
       {"private_key=" + kOwnPrivateClamped}},
      {"all-zero private key",
       "private_key=" + kOwnPrivate + "\n",
       "private_key=" + kZeroKey + "\n",
       "",
       {},
       {"private_key"}},
      {"odd header key", "", "header_protection_key=abc\n",
       "IPC error -22: failed to set header_protection_key: odd length hex string"},
      {"ranges",
       "",
       "content_padding_addition=0-16\nrekey_after_time=100\nrekey_timeout=2-8\n"
       "reject_after_time=150\nkeepalive_timeout=20-30\nmax_handshake_attempts=5\n",
       "",
       {"content_padding_addition=0-16", "rekey_after_time=100", "rekey_timeout=2-8",
        "reject_after_time=150", "keepalive_timeout=20-30", "max_handshake_attempts=5"}},
      {"bad range", "", "content_padding_addition=3-1\n",
       "IPC error -22: failed to parse content_padding_addition: wrong range specified"},
      {"bad timing", "", "rekey_after_time=x\n",
       "IPC error -22: failed to parse rekey after time: parsing \"x\": invalid syntax"},
      {"bad public key", "", "public_key=12\n",
       "IPC error -22: failed to get peer by public key: hex string does not fit the slice"},
      {"own key",
       "private_key=" + kOwnPrivate + "\n",
       "public_key=" + kOwnPublic +
           "\nendpoint=192.0.2.1:51820\nallowed_ip=10.0.0.0/8\npersistent_keepalive_interval=25\n",
       "",
       {},
       {"public_key"},
       0},
      {"own key still checks values",
       "private_key=" + kOwnPrivate + "\n",
       "public_key=" + kOwnPublic + "\nallowed_ip=10.0.0.1\n",
       "IPC error -22: failed to set allowed ip: " + bareAddressError,
       {},
       {},
       0},
      {"update_only on a new key",
       "",
       "public_key=" + kPeer + "\nupdate_only=true\nallowed_ip=10.0.0.0/8\n",
       "",
       {},
       {},
       0},
      {"update_only on a peer",
       "public_key=" + kPeer + "\nallowed_ip=10.0.0.0/8\n",
       "public_key=" + kPeer + "\nupdate_only=true\n",
       "",
       {"allowed_ip=10.0.0.0/8"},
       {},
       1},
      {"update_only yes", "", "public_key=" + kPeer + "\nupdate_only=yes\n",
       "IPC error -22: failed to set update only, invalid value: yes"},
      {"remove",
       "public_key=" + kPeer + "\nallowed_ip=10.0.0.0/8\n",
       "public_key=" + kPeer + "\nremove=true\nallowed_ip=10.1.0.0/16\n",
       "",
       {},
       {"allowed_ip"},
       0},
      {"remove yes", "", "public_key=" + kPeer + "\nremove=yes\n",
       "IPC error -22: failed to set remove, invalid value: yes"},
      {"bare address", "", "public_key=" + kPeer + "\nallowed_ip=10.0.0.1\n",
       "IPC error -22: failed to set allowed ip: " + bareAddressError},
      {"host bits cleared",
       "",
       "public_key=" + kPeer + "\nallowed_ip=10.1.2.3/8\n",
       "",
       {"allowed_ip=10.0.0.0/8"}},
      {"allowed ip removed",
       "public_key=" + kPeer + "\nallowed_ip=10.0.0.0/8\nallowed_ip=fd00::/64\n",
       "public_key=" + kPeer + "\nallowed_ip=-10.0.0.0/8\n",
       "",
       {"allowed_ip=fd00::/64"},
       {"allowed_ip=10"}},
      {"replace allowed ips",
       "public_key=" + kPeer + "\nallowed_ip=10.0.0.0/8\n",
       "public_key=" + kPeer + "\nreplace_allowed_ips=true\nallowed_ip=10.3.0.0/16\n",
       "",
       {"allowed_ip=10.3.0.0/16"}},
      {"replace allowed ips yes", "", "public_key=" + kPeer + "\nreplace_allowed_ips=yes\n",
       "IPC error -22: failed to replace allowedips, invalid value: yes"},
      {"bad endpoint", "", "public_key=" + kPeer + "\nendpoint=nowhere\n",
       "IPC error -22: failed to set endpoint nowhere: not an ip:port"},
      {"bad preshared key", "", "public_key=" + kPeer + "\npreshared_key=abc\n",
       "IPC error -22: failed to set preshared key: odd length hex string"},
      {"bad keepalive", "", "public_key=" + kPeer + "\npersistent_keepalive_interval=9-1\n",
       "IPC error -22: failed to set persistent keepalive interval: wrong range specified"},
      {"protocol version", "", "public_key=" + kPeer + "\nprotocol_version=2\n",
       "IPC error -22: invalid protocol version: 2"},
      {"line too long", "", std::string(70000, 'x'),
       "IPC error -5: failed to read input: line longer than 65536 bytes"},
      // 65535 bytes and the line feed fill the 64 KiB; one more is too many.
      {"longest line", "", "i1=<b 0x" + std::string(65526, 'a') + ">\n", "", {}, {}},
      {"one byte too long", "", "i1=<b 0x" + std::string(65527, 'a') + ">\n",
       "IPC error -5: failed to read input: line longer than 65536 bytes"},
  };
  // SCOPED_TRACE names the row in any failure message.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UapiFixture f;
    if (!row.pre.empty()) {
      auto pre = f.dev->IpcSet(row.pre);
      ASSERT_TRUE(pre) << pre.error().Text();
    }
    // The second set runs on the state pre left, so rows such as remove and update_only act on an
    // existing peer.
    auto r = f.dev->IpcSet(row.text);
    if (row.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
      EXPECT_TRUE(f.Errors().empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), row.error);
      // Logged once, as the caller gets it.
      EXPECT_EQ(f.Errors(), std::vector<std::string>{row.error});
    }
    const std::string get = f.Get();
    for (const auto& line : row.present)
      EXPECT_TRUE(HasLine(get, line)) << line << " in\n" << get;
    for (const auto& key : row.absent)
      EXPECT_FALSE(HasKey(get, key)) << key << " in\n" << get;
    // The count comes from the device itself, since placeholder and dropped sections leave nothing
    // in the get text.
    if (row.peers >= 0) {
      EXPECT_EQ(f.dev->PeerCount(), static_cast<size_t>(row.peers));
    }
  }
}

// Codes per kind of failure: a line with no '=' is a protocol error, a merge failure is invalid,
// an over-long line is I/O.
TEST(Uapi, ErrorCodes) {
  struct Row {
    std::string text;
    int64_t code;
  };
  for (const Row& row : {Row{"listen_port\n", ipc::kIpcErrorProtocol},
                         Row{"h1=100-200\nh2=150\n", ipc::kIpcErrorInvalid},
                         Row{std::string(70000, 'x'), ipc::kIpcErrorIO}}) {
    SCOPED_TRACE(row.text.substr(0, 20));
    UapiFixture f;
    auto r = f.dev->IpcSet(row.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().ErrorCode(), row.code);
  }
}

// Immediate keys stay applied when a later line fails; collected keys do not.
TEST(Uapi, AFailingLineKeepsWhatEarlierLinesApplied) {
  UapiFixture f;
  ASSERT_TRUE(f.dev->IpcSet("public_key=" + kPeer + "\nallowed_ip=10.0.0.0/8\n"));
  // i1, rekey_timeout and replace_peers apply at once; jc only edits the snapshot, so the failing
  // s1=bad loses it while the peer removal stands.
  auto r = f.dev->IpcSet("jc=5\ni1=<b 0x01>\nrekey_timeout=3\nreplace_peers=true\ns1=bad\n");
  ASSERT_FALSE(r);
  const std::string get = f.Get();
  EXPECT_TRUE(HasLine(get, "i1=<b 0x01>"));
  EXPECT_TRUE(HasLine(get, "rekey_timeout=3"));
  EXPECT_FALSE(HasKey(get, "jc"));
  EXPECT_EQ(f.dev->PeerCount(), 0u);

  // A peer created by a section that then fails exists, not started.
  ASSERT_TRUE(f.dev->Up());
  // protocol_version=9 fails after the section created the peer; since PostConfig is skipped, the
  // peer stays stopped though the device is up.
  auto bad = f.dev->IpcSet("public_key=" + kPeer + "\nprotocol_version=9\n");
  ASSERT_FALSE(bad);
  auto peer = f.dev->LookupPeer(testing::KeyOf<NoisePublicKey>(kPeer));
  ASSERT_TRUE(peer);
  EXPECT_FALSE(peer->isRunning);
}

// An empty set still merges, re-storing every grouped setting and logging one line for each in
// Merge's order.
TEST(Uapi, EmptySetReStoresTheSettings) {
  UapiFixture f;
  ASSERT_TRUE(f.dev->IpcSet("jc=3\njmin=10\njmax=20\ns1=5\n"));
  f.log.Clear();
  ASSERT_TRUE(f.dev->IpcSet(""));
  // The routines' start lines may still come in.
  auto lines = f.log.Lines();
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("V Routine: "); });
  // Twelve lines: four headers, four paddings, three junk values and the key, in the order Merge
  // stores them.
  const std::vector<std::string> want = {
      "V UAPI: Updating h1 padding", "V UAPI: Updating h2 padding",
      "V UAPI: Updating h3 padding", "V UAPI: Updating h4 padding",
      "V UAPI: Updating s1 padding", "V UAPI: Updating s2 padding",
      "V UAPI: Updating s3 padding", "V UAPI: Updating s4 padding",
      "V UAPI: Updating junk min",   "V UAPI: Updating junk max",
      "V UAPI: Updating junk count", "V UAPI: Updating header protection key"};
  EXPECT_EQ(lines, want);
  // A set of one key keeps the others.
  ASSERT_TRUE(f.dev->IpcSet("jc=4\n"));
  // jc took the new value while jmin, jmax and s1 came from the snapshot that FromDevice seeded.
  const std::string get = f.Get();
  for (const char* line : {"jc=4", "jmin=10", "jmax=20", "s1=5"})
    EXPECT_TRUE(HasLine(get, line)) << line;
}

// Covers PostConfig. While the device is down, a section creates its peer but does not start it.
// While up, each section starts the peer and pushes staged packets, and only a zero-to-nonzero
// keepalive change sends a keepalive.
TEST(Uapi, PeerSectionsStartPeersOnlyWhileUp) {
  UapiFixture f;
  // Down: the peer is made, not started, nothing sent.
  ASSERT_TRUE(f.dev->IpcSet("public_key=" + kPeer + "\npersistent_keepalive_interval=25\n"));
  auto peer = f.dev->LookupPeer(testing::KeyOf<NoisePublicKey>(kPeer));
  ASSERT_TRUE(peer);
  EXPECT_FALSE(peer->isRunning);
  EXPECT_TRUE(f.log.Has("V " + peer->String() + " - UAPI: Created"));
  EXPECT_TRUE(f.sends->Calls().empty());
  // Resets the interval to zero, so the first section after Up sees a switch-on.
  ASSERT_TRUE(f.dev->IpcSet("public_key=" + kPeer + "\npersistent_keepalive_interval=0\n"));

  ASSERT_TRUE(f.dev->Up());
  // Starts the send record empty once the device is up.
  f.sends->Clear();
  // Up: switching the keepalive on sends one; setting it again sends none. Each section pushes
  // what the peer has staged.
  ASSERT_TRUE(f.dev->IpcSet("public_key=" + kPeer + "\npersistent_keepalive_interval=25\n"));
  ASSERT_TRUE(f.dev->IpcSet("public_key=" + kPeer + "\npersistent_keepalive_interval=25\n"));
  const std::string name = peer->String();
  // First section: keepalive, then staged. Second: staged only, since 25 to 25 leaves keepaliveOn
  // false.
  EXPECT_EQ(f.sends->Calls(),
            (std::vector<std::string>{"keepalive " + name, "staged " + name, "staged " + name}));
  EXPECT_TRUE(peer->isRunning);
  EXPECT_TRUE(HasLine(f.Get(), "persistent_keepalive_interval=25"));
}

// The text the service writes for a port, and what the get gives back for it.
TEST(Uapi, GetTextOrder) {
  UapiFixture f;
  // A new device prints only the default header values 1 to 4 and the two flags, which are always
  // written.
  EXPECT_EQ(f.Get(), "h1=1\nh2=2\nh3=3\nh4=4\nrandom_trailers=0\ndisable_cookies=0\n");

  // ServiceText sets the device keys, the chains and one peer section; port and fwmark come in a
  // second set.
  const std::string set = testing::ServiceText();
  auto r = f.dev->IpcSet(set);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(f.dev->IpcSet("listen_port=51820\nfwmark=3\n"));
  auto peer = f.dev->LookupPeer(testing::KeyOf<NoisePublicKey>(kPeer));
  ASSERT_TRUE(peer);
  // Counters and the handshake time are written directly so their printed forms can be checked
  // exactly.
  peer->txBytes = 240;
  peer->rxBytes = 92;
  peer->lastHandshakeNano = 1'700'000'000'123'456'789;
  // The expected order follows IpcGetter::Text: device keys, then the peer block. The private key
  // prints clamped, and the unset preshared key prints as zeros.
  EXPECT_EQ(f.Get(), "private_key=" + kOwnPrivateClamped +
                         "\n"
                         "listen_port=51820\n"
                         "fwmark=3\n"
                         "jc=3\n"
                         "jmin=10\n"
                         "jmax=50\n"
                         "s1=20\n"
                         "s2=30\n"
                         "s3=15\n"
                         "s4=12\n"
                         "h1=100-200\n"
                         "h2=300-400\n"
                         "h3=500-600\n"
                         "h4=700-800\n"
                         "i1=<b 0xc0ffee><r 8>\n"
                         "i2=<b 0x01>\n"
                         "i3=<r 16><t>\n"
                         "i4=<rc 4>\n"
                         "i5=<rd 2>\n"
                         "header_protection_key=" +
                         std::string(kat::kHeaderKey) +
                         "\n"
                         "content_padding_addition=0-16\n"
                         "random_trailers=1\n"
                         "disable_cookies=0\n"
                         "public_key=" +
                         kPeer +
                         "\n"
                         "preshared_key=" +
                         kZeroKey +
                         "\n"
                         "protocol_version=1\n"
                         "endpoint=127.0.0.1:51820\n"
                         "last_handshake_time_sec=1700000000\n"
                         "last_handshake_time_nsec=123456789\n"
                         "tx_bytes=240\n"
                         "rx_bytes=92\n"
                         "persistent_keepalive_interval=25\n"
                         "allowed_ip=0.0.0.0/0\n"
                         "allowed_ip=::/0\n");
}

// A peer with no completed handshake prints zero seconds and nanoseconds, and omits endpoint and
// the keepalive interval, which are unset.
TEST(Uapi, ANeverCompletedHandshakeReadsZero) {
  UapiFixture f;
  ASSERT_TRUE(f.dev->IpcSet("public_key=" + kPeer + "\n"));
  const std::string get = f.Get();
  EXPECT_TRUE(HasLine(get, "last_handshake_time_sec=0"));
  EXPECT_TRUE(HasLine(get, "last_handshake_time_nsec=0"));
  EXPECT_FALSE(HasKey(get, "endpoint"));
  EXPECT_FALSE(HasKey(get, "persistent_keepalive_interval"));
}

// A stream that hands out its text and then fails.
class FailingInput : public std::streambuf {
 public:
  // setg exposes the whole text at once, so reads succeed until it is used up.
  explicit FailingInput(std::string text) : text_(std::move(text)) {
    setg(text_.data(), text_.data(), text_.data() + text_.size());
  }

 protected:
  // Called once the text is consumed; istream::get catches the throw and sets badbit, which
  // ReadLine reports as a stream failure.
  int_type underflow() override { throw std::ios_base::failure("disk gone"); }

 private:
  std::string text_;
};

class FailingOutput : public std::streambuf {
 protected:
  // Accepting no bytes makes ostream::write set badbit, so IpcGetOperation sees a failed write.
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
  int_type overflow(int_type) override { return traits_type::eof(); }
};

// The set reports the I/O error yet has merged jc=3, read before the throw. A failing output
// yields an I/O error, and a working one receives exactly the IpcGet text.
TEST(Uapi, StreamFailures) {
  UapiFixture f;
  FailingInput in("jc=3\n");
  std::istream input(&in);
  auto r = f.dev->IpcSetOperation(input);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "IPC error -5: failed to read input: input stream failed");
  // The lines read before the failure are applied.
  EXPECT_TRUE(HasLine(f.Get(), "jc=3"));

  FailingOutput out;
  std::ostream output(&out);
  auto g = f.dev->IpcGetOperation(output);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), "IPC error -5: failed to write output: output stream failed");

  std::ostringstream good;
  ASSERT_TRUE(f.dev->IpcGetOperation(good));
  EXPECT_EQ(good.str(), f.Get());
}

}  // namespace
}  // namespace awg::device
