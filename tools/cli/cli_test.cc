// A new user's first tries at the command lines of the programs, the tools and the scripts: help
// on request (standard output, exit 0), what was wrong and the usage on a mistake (standard error,
// exit 2), the reason of a failed action (exit 1), what zivo-call says when there is no service,
// and awg-node's refusal to make a link in the machine's own network namespace.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/build_tree.h"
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
constexpr char kTestUsage[] = "usage: scripts/test [CTEST-OPTION]...";

// One connection of a stand-in service: once the first request line came, `replies` are written,
// and the connection is held until the client goes, as the service does.
class OneConnection {
 public:
  OneConnection(const std::string& path, std::vector<std::string> replies) {
    std::filesystem::remove(path);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{.sun_family = AF_UNIX};
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    server_ = std::thread([this, replies = std::move(replies)] {
      const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      char buf[256];
      for (std::string got; got.find('\n') == std::string::npos;) {
        const ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0)
          break;
        got.append(buf, static_cast<size_t>(n));
      }
      for (const std::string& line : replies)
        (void)!write(conn, (line + "\n").data(), line.size() + 1);
      while (read(conn, buf, sizeof buf) > 0) {
      }
      close(conn);
    });
  }
  ~OneConnection() {
    server_.join();
    close(listener_);
  }

 private:
  int listener_ = -1;
  std::thread server_;
};

// The command lines as the GNU conventions have them: help and version on standard output with
// exit 0; a mistake says what was wrong, then the usage, on standard error, with exit 2.
TEST(CommandLine, HelpOnRequestUsageOnAMistake) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    bool on_stdout;         // where the text goes
    std::string first;      // how its first line of usage begins
    std::string says = {};  // what names the mistake, on standard error
  };
  const std::string test = zivo::build_tree::SourceDir() + "/scripts/test";
  const Case cases[] = {
      {{zivo::build_tree::Program("zivo-call")}, 2, false, kCallUsage},
      {{zivo::build_tree::Program("zivo-call"), "--help"}, 0, true, kCallUsage},
      {{zivo::build_tree::Program("zivo-call"), "-h"}, 0, true, kCallUsage},
      {{zivo::build_tree::Program("zivo-call"), "getState", "{}", "extra"},
       2,
       false,
       kCallUsage,
       "'extra' is one argument too many"},
      {{zivo::build_tree::Program("zivo-call"), "--watch"},
       2,
       false,
       kCallUsage,
       "--watch needs a --line or --until"},
      {{zivo::build_tree::Program("zivo-call"), "--line", "x", "--timeout", "5"},
       2,
       false,
       kCallUsage,
       "--timeout needs --until"},
      {{zivo::build_tree::Program("zivo-call"), "--bogus"},
       2,
       false,
       kCallUsage,
       "unknown option '--bogus'"},
      {{zivo::build_tree::Program("zivo-call"), "--watch", "--bogus", "x"},
       2,
       false,
       kCallUsage,
       "unknown option '--bogus'"},
      {{zivo::build_tree::Program("zivo-call"), "setKillSwitch", "{on:true}"},
       2,
       false,
       kCallUsage,
       // The reader's words alone, not the request writer's ("raw value").
       "zivo-call: ARGS-JSON \"{on:true}\" is not JSON: invalid character 'o' looking for "
       "beginning of object key string\n"},
      {{zivo::build_tree::Program("zivo-svc")}, 2, false, kSvcUsage},
      {{zivo::build_tree::Program("zivo-svc"), "--help"}, 0, true, kSvcUsage},
      {{zivo::build_tree::Program("zivo-svc"), "-h"}, 0, true, kSvcUsage},
      {{zivo::build_tree::Program("zivo-svc"), "help"}, 0, true, kSvcUsage},
      {{zivo::build_tree::Program("zivo-svc"), "--version"}, 0, true, ZIVO_VERSION},
      {{zivo::build_tree::Program("zivo-svc"), "frobnicate"},
       2,
       false,
       kSvcUsage,
       "unknown word 'frobnicate'"},
      {{zivo::build_tree::Program("zivo-svc"), "version", "extra"},
       2,
       false,
       kSvcUsage,
       "'extra' is one too many"},
      {{zivo::build_tree::Program("zivo-svc"), "--help", "extra"},
       2,
       false,
       kSvcUsage,
       "'extra' is one too many"},
      {{zivo::build_tree::Program("awg-node")}, 2, false, kNodeUsage},
      {{zivo::build_tree::Program("awg-node"), "--help"}, 0, true, kNodeUsage},
      {{zivo::build_tree::Program("awg-node"), "-h"}, 0, true, kNodeUsage},
      {{zivo::build_tree::Program("awg-node"), "--config"}, 2, false, kNodeUsage},
      {{zivo::build_tree::Program("awg-node"), "--config", "-", "--mtu", "0"},
       2,
       false,
       kNodeUsage},
      {{zivo::build_tree::Program("awg-node"), "--frobnicate"}, 2, false, kNodeUsage},
      {{zivo::build_tree::Program("Zivo"), "--help"}, 0, true, "usage: Zivo [--tray]"},
      {{zivo::build_tree::Program("Zivo"), "--version"}, 0, true, ZIVO_VERSION},
      {{test, "--bogus"}, 2, false, kTestUsage, "ctest takes no option '--bogus'"},
      {{test, "unit"}, 2, false, kTestUsage, "'unit' is not an option"},
      {{test, "-L"}, 2, false, kTestUsage, "option '-L' needs a value"},
      {{test, "--help"}, 0, true, kTestUsage},
      {{zivo::build_tree::SourceDir() + "/scripts/lab/up", "--bogus"},
       2,
       false,
       "usage: up [--bin DIR]",
       "unknown argument '--bogus'"},
      {{zivo::build_tree::SourceDir() + "/scripts/lab/down", "a", "b"},
       2,
       false,
       "usage: down [ID]",
       "one id at most"},
  };
  for (const Case& c : cases) {
    std::string trace = std::filesystem::path(c.argv[0]).filename().string();
    for (size_t i = 1; i < c.argv.size(); ++i)
      trace += " " + c.argv[i];
    SCOPED_TRACE(trace);
    const Ran r = RunProgram(c.argv, {}, {"ZIVO_PIPE_DIR=/nonexistent"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::string& text = c.on_stdout ? r.out : r.err;
    EXPECT_NE(text.find(c.first), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(c.on_stdout ? r.err : r.out, "");
  }
}

// What an action that cannot be done says: the reason first, exit 1. Run as another user (a
// root test drops to nobody), every word that changes the machine says it needs root before it
// tries anything.
TEST(CommandLine, AFailedActionSaysWhy) {
  std::vector<std::string> as_user;
  if (geteuid() == 0)
    as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  for (const char* word : {"install", "remove", "start", "stop", "debug", "firewall-reset",
                           "cleanup", "cleanup-purge", "firewall-restore"}) {
    SCOPED_TRACE(word);
    std::vector<std::string> argv = as_user;
    argv.insert(argv.end(), {zivo::build_tree::Program("zivo-svc"), word});
    const Ran r = RunProgram(argv);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Ran::FirstLine(r.err),
              fmt::format("zivo-svc {}: needs root (try: sudo zivo-svc {})", word, word));
  }

  // A call the service does not have is named.
  const std::string dir = fmt::format("{}zivo-cli-unknown-{}", ::testing::TempDir(), getpid());
  std::filesystem::create_directories(dir);
  {
    OneConnection service(dir + "/zivo", {R"({"id":1,"ok":false,"error":"unknown call"})"});
    const Ran r = RunProgram({zivo::build_tree::Program("zivo-call"), "GetState"}, {},
                             {"ZIVO_PIPE_DIR=" + dir});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"id\":1,\"ok\":false,\"error\":\"unknown call\"}\n");
    EXPECT_EQ(r.err, "zivo-call: the service has no call \"GetState\" (calls match exactly)\n");
  }
  // An error state is "error:<code>": --until error waits for any of them.
  {
    OneConnection service(dir + "/zivo", {R"({"event":"state","value":"connecting"})",
                                          R"({"event":"state","value":"error:errNoResponse"})",
                                          R"({"id":1,"ok":true})"});
    const Ran r = RunProgram({zivo::build_tree::Program("zivo-call"), "--watch", "--until", "error",
                              "--timeout", "5", "--line", R"({"id":1,"call":"getState"})"},
                             {}, {"ZIVO_PIPE_DIR=" + dir});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("error:errNoResponse"), std::string::npos) << r.out;
  }
  std::filesystem::remove_all(dir);

  // A lab that is not there is named, with the labs there are.
  if (geteuid() == 0) {
    const Ran r = RunProgram({zivo::build_tree::SourceDir() + "/scripts/lab/down", "0123abcd"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("lab: no lab 0123abcd")) << r.err;
  }
}

// Every program and tool as GNU programs answer: its help (the usage on standard output) and its
// version on request, exit 0; a word it does not take is refused with the usage on standard
// error, exit 2.
TEST(CommandLine, EveryProgramAnswersHelpVersionAndAWrongWord) {
  struct Case {
    const char* program;
    bool version = true;     // --version prints the build's version
    bool wrong_word = true;  // --frobnicate is a mistake (Zivo hands words on to the application,
                             // the stand-in installer records whatever the updater passes)
  };
  const Case cases[] = {
      {"Zivo", true, false},
      {"zivo-svc"},
      {"zivo-call"},
      {"awg-node"},
      {"backend-sim"},
      {"dns-responder"},
      {"envelope-check"},
      {"fake-installer", true, false},
      {"fake-xray"},
      {"pipe-door"},
      {"pipe-load"},
      {"portal-standin"},
      {"probe-responder"},
      {"resolve1-standin"},
      {"tray-watcher"},
      {"update-server"},
      {"x11-ctl"},
      {"zivo-engine-demo"},
      {"zivo-gallery"},
      {"zivo-pipe-probe"},
      {"zivo-rank"},
      {"zivo-routes"},
      {"zivo-speed"},
      {"zivo-ui-probe"},
      {"zivo-v1"},
      {"ui-demo"},
      {"ui-gallery"},
      {"zivo-identity-probe", false},
      // The benchmark programs.
      {"awg-bench"},
      {"scene_bench"},
      {"ui_bench"},
      {"zivo_awg_conn_bench"},
      {"zivo_base_crypto_bench"},
      {"zivo_base_json_bench"},
      {"zivo_base_sync_bench"},
      {"zivo_platform_wfp_bench"},
      {"zivo_platform_wintun_bench"},
      {"zivo_service_firewall_bench"},
      {"zivo_service_svc_bench"},
      {"zivo_service_svc_netns_bench"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string path = zivo::build_tree::Program(c.program);
    const Ran help = RunProgram({path, "--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_TRUE(help.out.starts_with("usage: ")) << help.out;
    EXPECT_EQ(help.err, "");
    if (c.version) {
      const Ran version = RunProgram({path, "--version"});
      EXPECT_EQ(version.status, 0) << version.err;
      EXPECT_EQ(version.out, std::string(ZIVO_VERSION) + "\n");
    }
    if (c.wrong_word) {
      const Ran wrong = RunProgram({path, "--frobnicate"}, {}, {"DISPLAY="});
      EXPECT_EQ(wrong.status, 2) << wrong.err;
      EXPECT_EQ(wrong.out, "");
      EXPECT_NE(wrong.err.find("usage: "), std::string::npos) << wrong.err;
    }
  }
}

// Every word of the usage line has its line of help, so a word added later cannot be left out.
TEST(CommandLine, ServiceHelpHasALinePerWord) {
  const Ran r = RunProgram({zivo::build_tree::Program("zivo-svc"), "--help"});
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
  const std::string dir = fmt::format("{}zivo-cli-pipe-{}", ::testing::TempDir(), getpid());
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
    const Ran r = RunProgram({zivo::build_tree::Program("zivo-call"), "version"}, {},
                             {"ZIVO_PIPE_DIR=" + c.dir});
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
  const std::string dir = fmt::format("{}zivo-cli-until-{}", ::testing::TempDir(), getpid());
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
    Ran r;
    {
      OneConnection service(path, c.replies);
      r = RunProgram({zivo::build_tree::Program("zivo-call"), "--watch", "--until", "disconnected",
                      "--timeout", "20", "--line", R"({"id":1,"call":"disconnect"})"},
                     {}, {"ZIVO_PIPE_DIR=" + dir});
    }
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
  const Ran r = RunProgram({zivo::build_tree::Program("awg-node"), "--config", "-"}, "foo=bar\n",
                           {"ZIVO_HOST_NETWORK="});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "awg-node: refusing to change the host's network: set ZIVO_HOST_NETWORK=1, or run it "
            "in a network namespace of your own\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Links(), before);
}

}  // namespace
}  // namespace zivo::tools::cli
