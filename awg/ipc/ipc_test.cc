/*
 * Checks that an IPCError prints its code before the wrapped error's text, that the wrapped error
 * stays reachable as a cause through both Unwrap and AsError, and that each code is the negated
 * POSIX number.
 */
#include "awg/ipc/ipc.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace awg::ipc {
namespace {

using zivo::base::Error;

TEST(IPCError, PrintsCodeAndWrappedErrorAndKeepsTheCause) {
  const Error cause("headers must not overlap");
  // Wrap joins with ": ", so the text reads code, then wrapper, then cause.
  IPCError err(kIpcErrorInvalid, zivo::base::Wrap(cause, "failed to merge with device"));
  EXPECT_EQ(err.Text(), "IPC error -22: failed to merge with device: headers must not overlap");
  EXPECT_EQ(fmt::format("{}", err), err.Text());
  EXPECT_EQ(err.ErrorCode(), -22);
  EXPECT_TRUE(err.Unwrap().Is(cause));
  Error as = err.AsError();
  EXPECT_EQ(as.Text(), err.Text());
  EXPECT_TRUE(as.Is(cause));
  // A further Wrap puts its prefix before the whole IPC text, not inside it.
  EXPECT_EQ(zivo::base::Wrap(as, "awg config").Text(),
            "awg config: IPC error -22: failed to merge with device: headers must not overlap");
}

TEST(IPCError, CodesAreTheNegatedPosixNumbers) {
  struct Row {
    int64_t code;
    int posix;
  };
  // The system's own numbers, which the configuring side compares with.
  for (const Row& row : {Row{kIpcErrorIO, EIO}, Row{kIpcErrorInvalid, EINVAL},
                         Row{kIpcErrorProtocol, EPROTO}, Row{kIpcErrorPortInUse, EADDRINUSE}}) {
    SCOPED_TRACE(row.posix);
    // EINVAL, for example, must be 22 so that it matches kIpcErrorInvalid at -22.
    EXPECT_EQ(row.code, -row.posix);
  }
  // ipcErrorf formats through Errorf, so the quotes in the argument reach the text unchanged.
  EXPECT_EQ(
      ipcErrorf(kIpcErrorProtocol, "failed to parse line {}", "\"listen_port\"").error().Text(),
      "IPC error -71: failed to parse line \"listen_port\"");
}

}  // namespace
}  // namespace awg::ipc
