// A device on a real TUN link and the standard bind, configured with the text the service writes
// for a port, brought up and closed, in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <sstream>

#include "awg/conn/std_net_bind.h"
#include "awg/device/device.h"
#include "awg/device/testdata/doubles.h"
#include "awg/device/testdata/fixtures.h"
#include "awg/tun/native_tun.h"
#include "base/sync/timer.h"
#include "platform/iphlp/netns/netns.h"

namespace awg::device {
namespace {

using namespace std::chrono_literals;
namespace kat = testing::kat;
namespace wintun = zivo::platform::wintun;
using zivo::platform::iphlp::netns::RunInNewNetns;
using zivo::platform::iphlp::netns::Shell;

// The GUID requested for the test's TUN link.
const wintun::Guid kGuid{
    0x7a69766f, 0x7670, 0x6e01, {0x8e, 0x2a, 0x4c, 0x1d, 0x5f, 0x93, 0x07, 0xb6}};

// kat::kInitiatorStatic clamped (Python).
const std::string kPrivateClamped =
    "483ac9dccb949b68b5403dc4e275aa970eb9d806dcbef2ffe4e48871d4ceec6e";

// Splits on any whitespace; runs of spaces give no empty words.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;)
    words.push_back(w);
  return words;
}

// The local address:port of every UDP socket listening in this namespace.
std::vector<std::string> UdpListeners() {
  std::vector<std::string> out;
  // -H drops the header, -u keeps UDP, -l keeps listening sockets and -n prints numbers, so the
  // fourth column is the local address:port.
  std::istringstream lines(Shell("ss -Huln"));
  for (std::string line; std::getline(lines, line);) {
    auto w = Words(line);
    // Lines with fewer than four columns are skipped.
    if (w.size() >= 4)
      out.push_back(w[3]);
  }
  return out;
}

TEST(DeviceNetns, UpOnARealTunAndTheStandardBind) {
  // A new namespace for each run, so every listener and link the test sees belongs to this device
  // alone.
  RunInNewNetns([] {
    // The clock's timer thread serves the whole process and stays once started.
    {
      // Starts the timer thread and drops the timer at once, so the thread already exists when the
      // baseline is taken and is not counted as one that Close left behind.
      auto warm = zivo::base::AfterFunc(zivo::base::RealClock(), 1h, [] {});
    }
    const int before = testing::BaselineThreadCount();
    testing::LogLines log;
    // Verbose lines are discarded and error lines collected; the last check needs there to be
    // none.
    Logger logger{DiscardLogf, log.Make().error};

    // The MTU of 1280 requested here is the one the device must report.
    auto tun = tun::CreateTUNWithRequestedGUID("Zivo", kGuid, 1280);
    ASSERT_TRUE(tun) << tun.error().Text();
    auto dev =
        NewDevice(std::shared_ptr<tun::Device>(std::move(*tun)), conn::NewStdNetBind(), logger);
    EXPECT_EQ(dev->MTU(), 1280);
    auto set = dev->IpcSet(testing::ServiceText());
    ASSERT_TRUE(set) << set.error().Text();
    ASSERT_TRUE(dev->Up());

    // One port, bound on both families.
    auto listeners = UdpListeners();
    ASSERT_EQ(listeners.size(), 2u) << Shell("ss -uln");
    const std::string port = listeners[0].substr(listeners[0].rfind(':') + 1);
    std::sort(listeners.begin(), listeners.end());
    EXPECT_EQ(listeners, (std::vector<std::string>{"0.0.0.0:" + port, "[::]:" + port}));

    auto get = dev->IpcGet();
    ASSERT_TRUE(get) << get.error().Text();
    // Up sent the persistent keepalive's initiation burst, whose chain and junk lengths are drawn.
    const size_t txAt = get->find("tx_bytes=");
    ASSERT_NE(txAt, std::string::npos);
    // Skips the 9 characters of "tx_bytes=" and ends at the following newline.
    const std::string tx = get->substr(txAt + 9, get->find('\n', txAt) - txAt - 9);
    EXPECT_NE(tx, "0");
    // The whole text must match exactly, field order included, with the preshared key printed as
    // 64 zeros.
    EXPECT_EQ(*get, "private_key=" + kPrivateClamped +
                        "\n"
                        "listen_port=" +
                        port +
                        "\n"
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
                        std::string(kat::kResponderPublic) +
                        "\n"
                        "preshared_key=" +
                        std::string(64, '0') +
                        "\n"
                        "protocol_version=1\n"
                        "endpoint=127.0.0.1:51820\n"
                        "last_handshake_time_sec=0\n"
                        "last_handshake_time_nsec=0\n"
                        "tx_bytes=" +
                        tx +
                        "\n"
                        "rx_bytes=0\n"
                        "persistent_keepalive_interval=25\n"
                        "allowed_ip=0.0.0.0/0\n"
                        "allowed_ip=::/0\n");

    // After Close, the thread count, the UDP sockets and the link must all return to their state
    // before the device existed.
    dev->Close();
    EXPECT_TRUE(testing::AwaitThreadCount(before))
        << testing::ThreadCount() << " threads, " << before << " before";
    EXPECT_TRUE(UdpListeners().empty()) << Shell("ss -uln");
    EXPECT_EQ(Shell("ip -o link show").find("Zivo"), std::string::npos) << Shell("ip -o link show");
    // No error line is allowed anywhere between setup and Close.
    EXPECT_TRUE(log.Lines().empty());
  });
}

}  // namespace
}  // namespace awg::device
