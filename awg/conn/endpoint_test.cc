/*
 * Tests endpoint parsing and printing through the standard bind, the temporary and permanent
 * classes of receive errors, and OpenPair's recovery paths. Each test is a table of cases run
 * under SCOPED_TRACE, so a failure names its case. The OpenPair test replaces sockets with counted
 * handles and a scripted listen function. This lets it check the attempts, the ports asked for and
 * the handles left alive without touching the system.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include "awg/conn/conn.h"
#include "awg/conn/internal.h"
#include "awg/conn/std_net_bind.h"

namespace awg::conn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using zivo::base::FromErrno;

TEST(ParseEndpoint, NumericAddressesAndTheirForms) {
  struct Case {
    std::string text;
    std::string string;
    std::string dst_ip;
    Bytes bytes;  // the port low byte first: 51820 = 0xca6c
  };
  // The fe80 cases show the zone's text placed between the address bytes and the port, and the
  // FE80 case shows that the address prints in lower case.
  const std::vector<Case> cases = {
      {"1.2.3.4:51820", "1.2.3.4:51820", "1.2.3.4", {1, 2, 3, 4, 0x6c, 0xca}},
      {"0.0.0.0:65535", "0.0.0.0:65535", "0.0.0.0", {0, 0, 0, 0, 0xff, 0xff}},
      {"10.0.0.1:00080", "10.0.0.1:80", "10.0.0.1", {10, 0, 0, 1, 80, 0}},
      {"[::1]:0", "[::1]:0", "::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
      {"[::ffff:1.2.3.4]:258",
       "[::ffff:1.2.3.4]:258",
       "::ffff:1.2.3.4",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 2, 1}},
      {"[FE80::1%lo]:443", "[fe80::1%lo]:443", "fe80::1", {0xfe, 0x80, 0,   0,   0,    0,   0,
                                                           0,    0,    0,   0,   0,    0,   0,
                                                           0,    1,    'l', 'o', 0xbb, 0x01}},
      {"[fe80::1%7]:1",
       "[fe80::1%7]:1",
       "fe80::1",
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, '7', 1, 0}},
  };
  StdNetBind bind;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = bind.ParseEndpoint(c.text);
    ASSERT_TRUE(ep.has_value()) << ep.error().Text();
    EXPECT_EQ((*ep)->DstToString(), c.string);
    EXPECT_EQ((*ep)->DstIP().ToString(), c.dst_ip);
    EXPECT_EQ((*ep)->DstToBytes(), c.bytes);
  }
}

TEST(ParseEndpoint, RefusesWhatIsNotANumericAddressAndPort) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Each message is matched exactly, so any change to an error's wording breaks these cases; the
  // zone error comes from past ParseAddrPort, which has no zone check of its own.
  const std::vector<Case> cases = {
      {"1.2.3.4", "not an ip:port"},
      {":80", "no IP"},
      {"1.2.3.4:", "no port"},
      {"[::1:80", "missing ]"},
      {"[::1]", "missing ]"},  // the last colon splits it into "[:" and "1]"
      {"1.2.3.4:65536", R"(invalid port "65536" parsing "1.2.3.4:65536")"},
      {"1.2.3.4:-1", R"(invalid port "-1" parsing "1.2.3.4:-1")"},
      {"1.2.3.4:+1", R"(invalid port "+1" parsing "1.2.3.4:+1")"},
      {"localhost:51820", R"(ParseAddr("localhost"): unable to parse IP)"},
      {"example.com:51820", R"(ParseAddr("example.com"): unexpected character in IPv4 address)"},
      {"127.1:80", R"(ParseAddr("127.1"): IPv4 address too short)"},
      {"[1.2.3.4]:80",
       R"(invalid ip:port "[1.2.3.4]:80", square brackets can only be used with IPv6 addresses)"},
      {"::1:80",
       R"(invalid ip:port "::1:80", IPv6 addresses must be surrounded by square brackets)"},
      {"[fe80::1%no-such-link]:1",
       R"(invalid zone "no-such-link" in "[fe80::1%no-such-link]:1": no such interface)"},
  };
  StdNetBind bind;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = bind.ParseEndpoint(c.text);
    ASSERT_FALSE(ep.has_value());
    EXPECT_EQ(ep.error().Text(), c.error);
  }
}

TEST(ReceiveErrors, TemporaryOrPermanent) {
  struct Case {
    std::string what;
    Error err;
    bool temporary;
    bool permanent;
  };
  // The wrapped closed error checks that IsPermanent finds kErrNetClosed through a wrap;
  // ECONNREFUSED is neither temporary nor permanent, the kind worth a few more tries.
  const std::vector<Case> cases = {
      {"EAGAIN", FromErrno(EAGAIN, "recvmsg"), true, false},
      {"ENOBUFS", FromErrno(ENOBUFS, "recvmsg"), true, false},
      {"ENOMEM", FromErrno(ENOMEM, "recvmsg"), true, false},
      {"EBADF", FromErrno(EBADF, "recvmsg"), false, true},
      {"EINVAL", FromErrno(EINVAL, "recvmsg"), false, true},
      {"closed", kErrNetClosed, false, true},
      {"closed, wrapped", zivo::base::Wrap(kErrNetClosed, "receive"), false, true},
      {"ECONNREFUSED", FromErrno(ECONNREFUSED, "recvmsg"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsTemporary(c.err), c.temporary);
    EXPECT_EQ(IsPermanent(c.err), c.permanent);
  }
}

// Open's recovery paths, on sockets that are counted handles.
TEST(OpenPair, RecoversFromMissingFamiliesAndTakenPorts) {
  using Handle = std::shared_ptr<int>;
  struct Answer {
    int err = 0;  // errno, 0 for success
    std::uint16_t port = 0;
  };
  struct Case {
    std::string what;
    std::uint16_t port;
    std::vector<Answer> v4;  // per attempt; the last repeats
    std::vector<Answer> v6;
    int error;  // errno of the failure, 0 for success
    bool have4, have6;
    std::uint16_t want_port;
    int attempts;
  };
  // In "IPv6 port taken twice", IPv4 gets 4003 and IPv6 refuses it, so the IPv4 handle is dropped
  // and both try again; on the third attempt both get 4005. In "always taken", one first attempt
  // plus 100 retries makes 101 IPv4 attempts before EADDRINUSE. A nonzero port is never retried,
  // and an IPv4 error other than EAFNOSUPPORT ends the call before IPv6 is asked.
  const std::vector<Case> cases = {
      {"both", 0, {{0, 4000}}, {{0, 4000}}, 0, true, true, 4000, 1},
      {"no IPv4", 0, {{EAFNOSUPPORT}}, {{0, 4001}}, 0, false, true, 4001, 1},
      {"no IPv6: the IPv4 port, not 0", 0, {{0, 4002}}, {{EAFNOSUPPORT}}, 0, true, false, 4002, 1},
      {"neither", 0, {{EAFNOSUPPORT}}, {{EAFNOSUPPORT}}, EAFNOSUPPORT, false, false, 0, 1},
      {"IPv6 port taken twice",
       0,
       {{0, 4003}, {0, 4004}, {0, 4005}},
       {{EADDRINUSE}, {EADDRINUSE}, {0, 4005}},
       0,
       true,
       true,
       4005,
       3},
      {"IPv6 port always taken", 0, {{0, 4006}}, {{EADDRINUSE}}, EADDRINUSE, false, false, 0, 101},
      {"a given port is not retried",
       4007,
       {{0, 4007}},
       {{EADDRINUSE}},
       EADDRINUSE,
       false,
       false,
       0,
       1},
      {"IPv4 fails otherwise", 0, {{EACCES}}, {{0, 1}}, EACCES, false, false, 0, 1},
      {"IPv6 fails otherwise", 0, {{0, 4008}}, {{EACCES}}, EACCES, false, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Weak references to every handle made, so that handles the pair dropped on a retry or a
    // failure show up as expired.
    std::vector<std::weak_ptr<int>> made;
    int attempts4 = 0, attempts6 = 0;
    std::optional<std::uint16_t> got4;
    std::function<Result<std::pair<Handle, std::uint16_t>>(int, std::uint16_t)> listen =
        [&](int family, std::uint16_t port) -> Result<std::pair<Handle, std::uint16_t>> {
      const bool v4 = family == AF_INET;
      const auto& answers = v4 ? c.v4 : c.v6;
      int& n = v4 ? attempts4 : attempts6;
      // Attempt n takes answer n, and the last answer repeats once the script runs out; n doubles
      // as the attempt count checked afterwards.
      const Answer a = answers[std::min<std::size_t>(n++, answers.size() - 1)];
      if (v4) {
        // Each IPv4 attempt forgets the port the previous one got, so when IPv4 fails, IPv6 must
        // be asked for the caller's port.
        got4.reset();
      } else {
        EXPECT_EQ(port, got4.value_or(c.port)) << "IPv6 asked for another port than IPv4 got";
      }
      if (a.err != 0)
        return zivo::base::Fail(FromErrno(a.err, "bind"));
      if (v4)
        got4 = a.port;
      auto h = std::make_shared<int>(family);
      made.push_back(h);
      return std::pair{h, a.port};
    };
    auto pair = internal::OpenPair<Handle>(c.port, listen);
    EXPECT_EQ(attempts4, c.attempts);
    if (c.error != 0) {
      ASSERT_FALSE(pair.has_value());
      EXPECT_EQ(pair.error().Code(), c.error);
    } else {
      ASSERT_TRUE(pair.has_value()) << pair.error().Text();
      EXPECT_EQ(pair->ipv4 != nullptr, c.have4);
      EXPECT_EQ(pair->ipv6 != nullptr, c.have6);
      EXPECT_EQ(pair->port, c.want_port);
    }
    // Only the handles the result holds may still be alive: one for each family it has, and none
    // on failure.
    const auto live = std::count_if(made.begin(), made.end(), [](auto& w) { return !w.expired(); });
    EXPECT_EQ(live, (c.have4 ? 1 : 0) + (c.have6 ? 1 : 0)) << "sockets left open";
  }
}

}  // namespace
}  // namespace awg::conn
