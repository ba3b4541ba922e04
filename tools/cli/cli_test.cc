// A new user's first tries at the command lines of zivo-call, zivo-svc and awg-node: help on
// request (standard output, exit 0), the usage on a mistake (standard error, exit 2), what
// zivo-call says when there is no service, and awg-node's refusal to make a link in the
// machine's own network namespace.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/hostnet/hostnet.h"
#include "tools/cli/run.h"

namespace zivo::tools::cli {
namespace {

constexpr char kCallUsage[] = "usage: zivo-call CALL [ARGS-JSON]";
// A prefix: a word added later goes at the end.
constexpr char kSvcUsage[] =
    "usage: zivo-svc [install|remove|start|stop|debug|version|firewall-reset|cleanup|cleanup-"
    "purge";
constexpr char kNodeUsage[] = "usage: awg-node --config FILE [--name NAME] [--mtu N] [--verbose]";

TEST(CommandLine, HelpOnRequestUsageOnAMistake) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    bool on_stdout;     // where the first line goes
    std::string first;  // how the first line begins
  };
  const Case cases[] = {
      {{ZIVO_CALL}, 2, false, kCallUsage},
      {{ZIVO_CALL, "--help"}, 0, true, kCallUsage},
      {{ZIVO_CALL, "-h"}, 0, true, kCallUsage},
      {{ZIVO_CALL, "getState", "{}", "extra"}, 2, false, kCallUsage},
      {{ZIVO_CALL, "--watch"}, 2, false, kCallUsage},
      {{ZIVO_CALL, "--line", "x", "--timeout", "5"}, 2, false, kCallUsage},
      {{ZIVO_SVC}, 2, false, kSvcUsage},
      {{ZIVO_SVC, "--help"}, 0, true, kSvcUsage},
      {{ZIVO_SVC, "-h"}, 0, true, kSvcUsage},
      {{ZIVO_SVC, "help"}, 0, true, kSvcUsage},
      {{ZIVO_SVC, "frobnicate"}, 2, false, kSvcUsage},
      {{ZIVO_SVC, "version", "extra"}, 2, false, kSvcUsage},
      {{ZIVO_SVC, "--help", "extra"}, 2, false, kSvcUsage},
      {{ZIVO_AWG_NODE}, 2, false, kNodeUsage},
      {{ZIVO_AWG_NODE, "--help"}, 0, true, kNodeUsage},
      {{ZIVO_AWG_NODE, "-h"}, 0, true, kNodeUsage},
      {{ZIVO_AWG_NODE, "--config"}, 2, false, kNodeUsage},
      {{ZIVO_AWG_NODE, "--config", "-", "--mtu", "0"}, 2, false, kNodeUsage},
      {{ZIVO_AWG_NODE, "--frobnicate"}, 2, false, kNodeUsage},
  };
  for (const Case& c : cases) {
    std::string trace = std::filesystem::path(c.argv[0]).filename().string();
    for (size_t i = 1; i < c.argv.size(); ++i)
      trace += " " + c.argv[i];
    SCOPED_TRACE(trace);
    const Ran r = RunProgram(c.argv, {}, {"ZIVO_PIPE_DIR=/nonexistent"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE((c.on_stdout ? r.out : r.err).starts_with(c.first)) << r.out << r.err;
    EXPECT_EQ(c.on_stdout ? r.err : r.out, "");
  }
}

// Every word of the usage line has its line of help, so a word added later cannot be left out.
TEST(CommandLine, ServiceHelpHasALinePerWord) {
  const Ran r = RunProgram({ZIVO_SVC, "--help"});
  ASSERT_EQ(r.status, 0);
  const std::string usage = Ran::FirstLine(r.out);
  const size_t open = usage.find('['), close = usage.find(']');
  ASSERT_NE(close, std::string::npos) << usage;
  std::stringstream words(usage.substr(open + 1, close - open - 1));
  int count = 0;
  for (std::string word; std::getline(words, word, '|'); ++count)
    EXPECT_NE(r.out.find("\n  " + word + " "), std::string::npos) << word << "\n" << r.out;
  EXPECT_GE(count, 9);
}

// zivo-call without a service: the path it tried and the usual cause.
TEST(CommandLine, CallWithoutAServiceNamesThePipe) {
  const std::string dir = ::testing::TempDir() + "zivo-cli-pipe";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/refusing");
  // A socket that is bound but never listens refuses every connection.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{.sun_family = AF_UNIX};
  const std::string path = dir + "/refusing/zivo";
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);

  struct Case {
    std::string dir;
    std::string err;
  };
  const Case cases[] = {
      {"/nonexistent",
       "zivo-call: connect /nonexistent/zivo: No such file or directory\n"
       "zivo-call: is zivo-svc running? (it serves $ZIVO_PIPE_DIR/zivo; ZIVO_PIPE_DIR is "
       "/nonexistent)\n"},
      {dir + "/refusing", "zivo-call: connect " + path +
                              ": Connection refused\n"
                              "zivo-call: is zivo-svc running? (it serves $ZIVO_PIPE_DIR/zivo; "
                              "ZIVO_PIPE_DIR is " +
                              dir + "/refusing)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const Ran r = RunProgram({ZIVO_CALL, "version"}, {}, {"ZIVO_PIPE_DIR=" + c.dir});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  close(fd);
  std::filesystem::remove_all(dir);
}

// --watch --until also waits for the answers of the lines sent: "disconnect" answers after the
// state event it causes, "connect" before.
TEST(CommandLine, CallUntilShowsTheAnswerAfterTheEvent) {
  const std::string dir = ::testing::TempDir() + "zivo-cli-until";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/zivo";
  struct Case {
    std::string name;
    std::vector<std::string> replies;  // written once the request line came
    int status;
    std::string out;
  };
  const std::string event = R"({"event":"state","value":"disconnected"})";
  const std::string answer = R"({"id":1,"ok":true})";
  const Case cases[] = {
      {"event first", {event, answer}, 0, event + "\n" + answer + "\n"},
      {"answer first", {answer, event}, 0, answer + "\n" + event + "\n"},
      {"other state, then both",
       {R"({"event":"state","value":"disconnecting"})", event, answer},
       0,
       R"({"event":"state","value":"disconnecting"})"
       "\n" +
           event + "\n" + answer + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    const int ln = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{.sun_family = AF_UNIX};
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(ln, 1), 0);
    std::thread server([&] {
      const int conn = accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
      char buf[256];
      for (std::string got; got.find('\n') == std::string::npos;) {
        const ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0)
          break;
        got.append(buf, static_cast<size_t>(n));
      }
      for (const std::string& line : c.replies)
        (void)!write(conn, (line + "\n").data(), line.size() + 1);
      // Held open until the client goes, as the service does.
      while (read(conn, buf, sizeof buf) > 0) {
      }
      close(conn);
    });
    const Ran r = RunProgram({ZIVO_CALL, "--watch", "--until", "disconnected", "--timeout", "20",
                              "--line", R"({"id":1,"call":"disconnect"})"},
                             {}, {"ZIVO_PIPE_DIR=" + dir});
    server.join();
    close(ln);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  std::filesystem::remove_all(dir);
}

std::set<std::string> Links() {
  std::set<std::string> names;
  if (struct if_nameindex* all = if_nameindex()) {
    for (struct if_nameindex* i = all; i->if_index != 0; ++i)
      names.insert(i->if_name);
    if_freenameindex(all);
  }
  return names;
}

// A first try on a workstation adds no link to it.
TEST(CommandLine, NodeRefusesTheMachinesOwnNamespace) {
  if (!platform::hostnet::InMachineNetns())
    GTEST_SKIP() << "runs in a namespace of its own, not the machine's";
  const auto before = Links();
  const Ran r = RunProgram({ZIVO_AWG_NODE, "--config", "-"}, "foo=bar\n", {"ZIVO_HOST_NETWORK="});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "awg-node: refusing to change the host's network: set ZIVO_HOST_NETWORK=1, or run it "
            "in a network namespace of your own\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Links(), before);
}

}  // namespace
}  // namespace zivo::tools::cli
