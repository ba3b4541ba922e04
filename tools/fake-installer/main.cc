// fake-installer: stands in for the product's installer in tests and the demo.
//
// The file named by ZIVO_FAKE_INSTALLER holds a JSON object that may list two commands as
// argument vectors, {"stop": [...], "start": [...]}. The fake adds what it saw of its own start,
//   "args" (its arguments after the program), "cwd", "pid", "ppid", "sid" (its process session),
//   "exe" (what /proc/self/exe names),
// writes the object back whole, then runs "stop" and then "start", each waited for, without a
// shell. It exits 0 when all of that worked, else 1 with the reason on standard error.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/help/help.h"

namespace {

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "fake-installer: %s\n", why.c_str());
  std::exit(1);
}

std::string Link(const char* path) {
  char buf[4096];
  const ssize_t n = readlink(path, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

void Run(const nlohmann::json& cmd, const char* what) {
  if (!cmd.is_array() || cmd.empty())
    return;
  std::vector<std::string> args;
  for (const auto& a : cmd) {
    if (!a.is_string())
      Die(std::string(what) + ": arguments must be texts");
    args.push_back(a.get<std::string>());
  }
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0)
    Die(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "fake-installer: %s: exec %s: %s\n", what, argv[0], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Die(std::string(what) + " command failed");
}

}  // namespace

constexpr std::string_view kUsage =
    "usage: fake-installer [ARG]...   (ZIVO_FAKE_INSTALLER names its JSON record)\n";

int main(int argc, char** argv) {
  if (zivo::tools::AnswerHelp(argc, argv, kUsage))
    return 0;
  const char* record = std::getenv("ZIVO_FAKE_INSTALLER");
  if (record == nullptr || *record == '\0')
    Die("ZIVO_FAKE_INSTALLER is not set");
  nlohmann::json j = nlohmann::json::object();
  {
    std::ifstream in(record);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty()) {
      j = nlohmann::json::parse(text, nullptr, false);
      if (!j.is_object())
        Die(std::string(record) + ": not a JSON object");
    }
  }
  nlohmann::json args = nlohmann::json::array();
  for (int i = 1; i < argc; ++i)
    args.push_back(argv[i]);
  j["args"] = args;
  j["cwd"] = Link("/proc/self/cwd");
  j["exe"] = Link("/proc/self/exe");
  j["pid"] = getpid();
  j["ppid"] = getppid();
  j["sid"] = getsid(0);

  const std::string tmp = std::string(record) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump() << "\n";
    if (!out)
      Die("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), record) != 0)
    Die(std::string("rename: ") + std::strerror(errno));

  Run(j.value("stop", nlohmann::json()), "stop");
  Run(j.value("start", nlohmann::json()), "start");
  return 0;
}
