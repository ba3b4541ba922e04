/*
 * Builds an IPCError's text from its code and wrapped error, and its base-error form.
 */
#include "awg/ipc/ipc.h"

namespace awg::ipc {

std::string IPCError::Text() const {
  return fmt::format("IPC error {}: {}", code_, err_.Text());
}

zivo::base::Error IPCError::AsError() const {
  return zivo::base::Error::WithCause(Text(), err_);
}

}  // namespace awg::ipc
