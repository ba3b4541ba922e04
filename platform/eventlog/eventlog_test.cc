/*
 * Checks the console sink's line format by sending two records through a pipe and reading back
 * everything written.
 */
#include "platform/eventlog/eventlog.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace zivo::platform::eventlog {
namespace {

TEST(Console, WritesOneLinePerRecord) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    auto log = Console("zivo", fds[1]);
    log->Info(1, "Zivo service 0.7.3+48 started");
    log->Error(2, "pipe listen: /run/zivo/zivo: pipe in use");
  }
  // The log never closes its descriptor, so the test closes the write end itself; read then
  // reaches end of file and the loop stops.
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(out,
            "zivo.info(1): Zivo service 0.7.3+48 started\n"
            "zivo.error(2): pipe listen: /run/zivo/zivo: pipe in use\n");
}

}  // namespace
}  // namespace zivo::platform::eventlog
