// zivo-identity-probe OUT
//
// What a set-group-id copy of a program of ours takes and lends: prints "library: VALUE" (or
// "library: none") for ZIVO_APP_LIBRARY as read through CodeSetting, "pipe: VALUE" (or "pipe:
// none") for ZIVO_PIPE_DIR as read through Setting, then "spawned: " and the Gid line of
// /proc/self/status of a child started into a job, and of a detached one (which writes it to
// OUT). Exits 1 when a start fails.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "base/setting/setting.h"
#include "platform/process/detached.h"
#include "platform/process/process.h"

namespace process = zivo::platform::process;

constexpr char kUsage[] = "usage: zivo-identity-probe OUT\n";
constexpr char kHelp[] =
    "Prints what a set-group-id copy of it takes and lends: ZIVO_APP_LIBRARY as read for code,\n"
    "ZIVO_PIPE_DIR as read for a place, and the group ids of a child in a job and of a detached\n"
    "one (which writes them to the file OUT).\n";

int main(int argc, char** argv) {
  const std::string_view first = argc >= 2 ? argv[1] : "";
  if (argc == 2 && (first == "--help" || first == "-h")) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc != 2 || first.starts_with('-')) {
    if (argc > 2)
      std::fprintf(stderr, "zivo-identity-probe: '%s' is one argument too many\n", argv[2]);
    else if (argc == 2)
      std::fprintf(stderr, "zivo-identity-probe: unknown option '%s'\n", argv[1]);
    std::fputs(kUsage, stderr);
    return 2;
  }
  const auto library = zivo::base::CodeSetting("ZIVO_APP_LIBRARY");
  std::printf("library: %s\n", library ? library->c_str() : "none");
  std::fflush(stdout);  // in order with the lines on standard error
  const auto pipe = zivo::base::Setting("ZIVO_PIPE_DIR");
  std::printf("pipe: %s\n", pipe ? pipe->c_str() : "none");
  std::fflush(stdout);

  auto job = process::Native().NewJob();
  auto in = process::Native().NewPipe();
  auto out = process::Native().NewPipe();
  if (!job || !in || !out)
    return 1;
  auto child = process::Native().Spawn({.path = "/bin/grep",
                                        .argv = {"grep", "^Gid:", "/proc/self/status"},
                                        .stdin_read = std::move(in->read),
                                        .output_write = std::move(out->write)},
                                       **job);
  if (!child)
    return std::fprintf(stderr, "%s\n", child.error().Text().c_str()), 1;
  std::string text;
  char buf[256];
  while (auto n = out->read.Read(buf, zivo::base::Context::Background())) {
    if (*n == 0)
      break;
    text.append(buf, *n);
  }
  (void)(*child)->Wait(zivo::base::Context::Background());
  std::printf("spawned: %s", text.c_str());

  const std::string to = argv[1];
  auto started = process::StartDetached(
      {.path = "/bin/sh", .argv = {"sh", "-c", "grep ^Gid: /proc/self/status > \"$0\"", to}});
  if (!started)
    return std::fprintf(stderr, "%s\n", started.error().Text().c_str()), 1;
  text.clear();
  for (int i = 0; i < 500 && text.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream f(to);
    text.assign(std::istreambuf_iterator<char>(f), {});
  }
  std::printf("detached: %s", text.c_str());
  return 0;
}
