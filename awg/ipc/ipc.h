// The errors of the device's text configuration: a code that the configuring side acts on, and
// the error that says what went wrong. The codes are the negated POSIX error numbers.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "base/error/error.h"

namespace awg::ipc {

inline constexpr int64_t kIpcErrorIO = -5;          // EIO: reading the input or writing the output
inline constexpr int64_t kIpcErrorInvalid = -22;    // EINVAL: a bad key or value, a failed merge
inline constexpr int64_t kIpcErrorProtocol = -71;   // EPROTO: a line without "="
inline constexpr int64_t kIpcErrorPortInUse = -98;  // EADDRINUSE: the bind refused a port or mark

class IPCError {
 public:
  IPCError(int64_t code, zivo::base::Error err) : code_(code), err_(std::move(err)) {}

  int64_t ErrorCode() const { return code_; }
  // The wrapped error.
  const zivo::base::Error& Unwrap() const { return err_; }
  // "IPC error -22: failed to parse jc: ..."
  std::string Text() const;
  // The same text as a base error whose cause is the wrapped one, for callers that wrap further.
  zivo::base::Error AsError() const;

 private:
  int64_t code_;
  zivo::base::Error err_;
};

template <class T>
using Result = std::expected<T, IPCError>;

// A failed Result of an IPCError around `err`.
inline std::unexpected<IPCError> Fail(int64_t code, zivo::base::Error err) {
  return std::unexpected<IPCError>(IPCError(code, std::move(err)));
}
// The same around the formatted error.
template <class... A>
std::unexpected<IPCError> ipcErrorf(int64_t code, fmt::format_string<A...> f, A&&... args) {
  return Fail(code, zivo::base::Errorf(f, std::forward<A>(args)...));
}

}  // namespace awg::ipc

template <>
struct fmt::formatter<awg::ipc::IPCError> : fmt::formatter<std::string_view> {
  auto format(const awg::ipc::IPCError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
