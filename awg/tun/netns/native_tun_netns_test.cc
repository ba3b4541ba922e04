#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "awg/tun/native_tun.h"
#include "platform/iphlp/netns/netns.h"
#include "platform/wintun/wintun.h"

namespace awg::tun {
namespace {

namespace wintun = zivo::platform::wintun;
using Bytes = std::vector<std::uint8_t>;
using zivo::platform::iphlp::netns::RunInNewNetns;
using zivo::platform::iphlp::netns::Shell;

const wintun::Guid kGuid{
    0x7a69766f, 0x7670, 0x6e01, {0x8e, 0x2a, 0x4c, 0x1d, 0x5f, 0x93, 0x07, 0xb6}};

// 10.77.0.2 -> 10.77.0.1, ICMP echo request id 0x1234 seq 1, "zivoecho"; both checksums computed
// with Python's struct over RFC 1071's sum.
const Bytes kEchoRequest = {0x45, 0x00, 0x00, 0x24, 0x00, 0x01, 0x40, 0x00, 0x40, 0x01, 0x26, 0x3c,
                            0x0a, 0x4d, 0x00, 0x02, 0x0a, 0x4d, 0x00, 0x01, 0x08, 0x00, 0x27, 0x1f,
                            0x12, 0x34, 0x00, 0x01, 0x7a, 0x69, 0x76, 0x6f, 0x65, 0x63, 0x68, 0x6f};
// The ICMP part of the echo reply the kernel owes: type 0, checksum 0x2f1f (same tool).
const Bytes kEchoReplyIcmp = {0x00, 0x00, 0x2f, 0x1f, 0x12, 0x34, 0x00, 0x01,
                              0x7a, 0x69, 0x76, 0x6f, 0x65, 0x63, 0x68, 0x6f};

// The RFC 1071 sum; a header that carries its correct checksum sums to 0xffff.
std::uint16_t OnesComplementSum(std::span<const std::uint8_t> b) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2)
    sum += (b[i] << 8) | b[i + 1];
  if (b.size() % 2)
    sum += b.back() << 8;
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::unique_ptr<NativeTun> Create() {
  auto t = CreateTUNWithRequestedGUID("Zivo X", kGuid, 1280);
  EXPECT_TRUE(t.has_value()) << t.error().Text();
  return t ? std::move(*t) : nullptr;
}

// The link's flags as `ip` prints them between < and >.
std::vector<std::string> Flags(const std::string& shown) {
  std::vector<std::string> flags;
  const auto open = shown.find('<');
  const auto close = shown.find('>');
  if (open == std::string::npos || close == std::string::npos)
    return flags;
  std::stringstream in(shown.substr(open + 1, close - open - 1));
  for (std::string f; std::getline(in, f, ',');)
    flags.push_back(f);
  return flags;
}

// Waits until thread `tid` of this process sleeps in poll, as the kernel reports it: the point at
// which a Read waits on an empty adapter. Bounded by the namespace child's watchdog.
void AwaitPoll(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (;;) {
    long nr = -1;
    std::ifstream(path) >> nr;
    if (nr == SYS_poll || nr == SYS_ppoll)
      return;
    std::this_thread::yield();
  }
}

// Reads until an error; packets the kernel sends on its own (IPv6 solicitations) are skipped.
std::optional<Error> ReadUntilError(NativeTun& t, std::atomic<pid_t>* tid = nullptr) {
  if (tid != nullptr)
    tid->store(static_cast<pid_t>(syscall(SYS_gettid)));
  Bytes buf(2048);
  std::span<std::uint8_t> bufs[1] = {buf};
  int sizes[1];
  for (;;) {
    auto n = t.Read(bufs, sizes, 0);
    if (!n)
      return n.error();
  }
}

TEST(NativeTunLink, AnswersAnEchoRequestAndGoesWithClose) {
  RunInNewNetns([] {
    auto t = Create();
    ASSERT_NE(t, nullptr);
    const std::string shown = Shell("ip -d link show dev Zivo-X");
    EXPECT_NE(shown.find("alias Zivo X\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" mtu 1280 "), std::string::npos) << shown;
    const auto flags = Flags(shown);
    EXPECT_NE(std::find(flags.begin(), flags.end(), "UP"), flags.end()) << shown;
    EXPECT_EQ(t->LUID(), if_nametoindex("Zivo-X"));
    EXPECT_EQ(t->MTU().value(), 1280);
    Shell("ip addr add 10.77.0.1/24 dev Zivo-X");

    // Written after a 16-byte head, as the device leaves room for its own header.
    Bytes out(16, 0);
    out.insert(out.end(), kEchoRequest.begin(), kEchoRequest.end());
    std::span<const std::uint8_t> writes[1] = {out};
    auto w = t->Write(writes, 16);
    ASSERT_FALSE(w.error.has_value()) << w.error->Text();
    ASSERT_EQ(w.count, 1);

    Bytes in(2048);
    std::span<std::uint8_t> reads[1] = {in};
    int sizes[1] = {0};
    std::span<const std::uint8_t> reply;
    for (int i = 0; i < 100 && reply.empty(); ++i) {
      auto n = t->Read(reads, sizes, 16);
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      ASSERT_EQ(*n, 1);
      std::span<const std::uint8_t> p(in.data() + 16, static_cast<std::size_t>(sizes[0]));
      if (p.size() >= 20 && p[0] >> 4 == 4 && p[9] == 1)
        reply = p;
    }
    ASSERT_FALSE(reply.empty()) << "no ICMP packet came back";
    const std::size_t ihl = (reply[0] & 0x0f) * 4;
    ASSERT_EQ(reply.size(), ihl + kEchoReplyIcmp.size());
    EXPECT_EQ(OnesComplementSum(reply.first(ihl)), 0xffff) << "IPv4 header checksum";
    EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 16), (Bytes{10, 77, 0, 1}));
    EXPECT_EQ(Bytes(reply.begin() + 16, reply.begin() + 20), (Bytes{10, 77, 0, 2}));
    EXPECT_EQ(Bytes(reply.begin() + ihl, reply.end()), kEchoReplyIcmp);
    EXPECT_EQ(OnesComplementSum(reply.subspan(ihl)), 0xffff) << "ICMP checksum";

    ASSERT_TRUE(t->Close().has_value());
    EXPECT_EQ(t->LUID(), 0u);
    EXPECT_EQ(if_nametoindex("Zivo-X"), 0u);
    EXPECT_FALSE(wintun::FindAdapterByAlias("Zivo X").has_value());
  });
}

TEST(NativeTunLink, CloseEndsAWaitingRead) {
  RunInNewNetns([] {
    auto t = Create();
    ASSERT_NE(t, nullptr);
    std::atomic<pid_t> tid{0};
    std::optional<Error> err;
    std::thread reader([&] { err = ReadUntilError(*t, &tid); });
    while (tid.load() == 0)
      std::this_thread::yield();
    AwaitPoll(tid.load());
    ASSERT_TRUE(t->Close().has_value());
    reader.join();
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->Is(kErrClosed)) << err->Text();
    EXPECT_EQ(if_nametoindex("Zivo-X"), 0u);
  });
}

TEST(NativeTunLink, DeletedLinkEndsReadsAndWrites) {
  RunInNewNetns([] {
    auto t = Create();
    ASSERT_NE(t, nullptr);
    std::atomic<pid_t> tid{0};
    std::optional<Error> err;
    std::thread reader([&] { err = ReadUntilError(*t, &tid); });
    while (tid.load() == 0)
      std::this_thread::yield();
    AwaitPoll(tid.load());
    Shell("ip link del dev Zivo-X");
    reader.join();
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->Is(kErrClosed)) << err->Text();

    // The next calls say the same, and Close still cleans up.
    err = ReadUntilError(*t);
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->Is(kErrClosed)) << err->Text();
    const Bytes packet = kEchoRequest;
    std::span<const std::uint8_t> writes[1] = {packet};
    auto w = t->Write(writes, 0);
    EXPECT_EQ(w.count, 0);
    ASSERT_TRUE(w.error.has_value());
    EXPECT_TRUE(w.error->Is(kErrClosed)) << w.error->Text();
    EXPECT_TRUE(t->Close().has_value());
  });
}

}  // namespace
}  // namespace awg::tun
