#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/build_tree.h"
#include "platform/iphlp/netns/netns.h"

namespace zivo::app {
namespace {

namespace fs = std::filesystem;
using platform::iphlp::netns::RunInNewNetns;
using platform::iphlp::netns::Shell;

// What three seconds of Zivo print on standard error, with the settings of `env`.
std::string Zivo(const std::string& env) {
  return Shell(env + " timeout 3 " + zivo::build_tree::Program("Zivo") +
               " 2>&1 >/dev/null || true");
}

// What script-app prints when it plays `script` in Zivo.
std::string Play(const std::string& env, const fs::path& script) {
  return Shell(env + " ZIVO_SCRIPT=" + script.string() +
               " ZIVO_APP_LIBRARY=" + zivo::build_tree::Program("data/script-app.so") +
               " timeout 5 " + zivo::build_tree::Program("Zivo") + " 2>/dev/null || true");
}

// What follows `marker` in `text` up to the next double quote; "" when the marker is missing.
std::string After(const std::string& text, const std::string& marker) {
  const auto at = text.find(marker);
  if (at == std::string::npos)
    return "";
  const auto from = at + marker.size();
  return text.substr(from, text.find('"', from) - from);
}

TEST(AppNetns, TheControllerLineFollowsTheServiceAndThePause) {
  const fs::path root = fs::temp_directory_path() / ("app-netns-" + std::to_string(getpid()));
  fs::remove_all(root);
  for (const char* d : {"pd", "pipe", "conf", "run"})
    fs::create_directories(root / d);
  fs::permissions(root / "run", fs::perms::owner_all);
  const std::string env = "env -u DISPLAY ZIVO_PROGRAMDATA=" + (root / "pd").string() +
                          " ZIVO_PIPE_DIR=" + (root / "pipe").string() +
                          " ZIVO_CONFIG_HOME=" + (root / "conf").string() +
                          " XDG_RUNTIME_DIR=" + (root / "run").string() +
                          " ZIVO_APP_EXE=" + zivo::build_tree::Program("Zivo");
  RunInNewNetns(
      [&] {
        Shell(
            "ip link add phys0 type veth peer name peer0 && ip link set peer0 up && "
            "ip addr add 192.0.2.2/24 dev phys0 && ip link set phys0 up && "
            "ip route add default via 192.0.2.1 dev phys0");
        Shell(env + " " + zivo::build_tree::Program("zivo-svc") + " debug >" +
              (root / "svc.log").string() + " 2>&1 & echo $! >" + (root / "svc.pid").string());
        Shell("for i in $(seq 100); do [ -S " + (root / "pipe/zivo").string() +
              " ] && break; sleep 0.1; done");

        // The device key as the host answers it, then the app's start-up with it. (The first call
        // also lets the service make its key before Zivo's start-up races the pipe's connect.)
        std::ofstream(root / "key") << R"({"sleep_ms":700})"
                                       "\n"
                                    << R"({"call":"getPublicKey"})"
                                       "\n";
        const std::string asked = Play(env, root / "key");
        const std::string key = After(asked, "answer getPublicKey \"");
        ASSERT_NE(key, "") << asked;
        const std::string first = Zivo(env);
        EXPECT_NE(first.find("[zivo] pipe connected"), std::string::npos) << first;
        EXPECT_NE(first.find("[app] controller: state=disconnected paused_until=- servers=6/6 "
                             "chosen=auto theme=0 language=- smart=off key=" +
                             key + "\n"),
                  std::string::npos)
            << first;

        // A pause through the host; the next start shows its end.
        std::ofstream(root / "script")
            << R"({"sleep_ms":700})"
               "\n"
            << R"({"call":"connect","args":{"name":"lab","host":"192.0.2.10","port":51820,)"
               R"("serverPublicKey":"ERERERERERERERERERERERERERERERERERERERERERE=",)"
               R"("clientAddress":"10.7.0.2/32","dns":"10.7.0.53"}})"
               "\n"
            << R"({"call":"pause","args":{"ms":600000}})"
               "\n"
            << R"({"call":"getState"})"
               "\n";
        const std::string played = Play(env, root / "script");
        const std::string until = After(played, "answer getState \"paused:");
        ASSERT_NE(until, "") << played;
        const std::string paused = Zivo(env);
        EXPECT_NE(paused.find("paused_until=" + until + " "), std::string::npos) << paused;

        // Without the service the start-up still ends, with no key.
        Shell("kill $(cat " + (root / "svc.pid").string() + ") && sleep 0.5");
        const std::string alone = Zivo(env);
        EXPECT_NE(alone.find("[app] controller: state=disconnected"), std::string::npos) << alone;
        EXPECT_NE(alone.find(" key=-\n"), std::string::npos) << alone;
      },
      120);
  fs::remove_all(root);
}

}  // namespace
}  // namespace zivo::app
