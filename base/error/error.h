// Errors as values: a text, an optional cause and an optional platform code.
//
// An Error is an immutable handle; copies share one node, so a sentinel compared with Is() is found
// again however often it was copied, wrapped or joined.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zivo::base {

class Error {
 public:
  // A new error with its own text.
  explicit Error(std::string text);
  // A new error with a text and a platform code (errno, a Win32 code in the original system).
  Error(std::string text, int code);

  // "step: cause". The cause stays reachable for Is() and Code().
  static Error Wrap(Error cause, std::string_view step);
  // A text formatted by the caller around a cause ("bad connect args: <cause>"); the cause stays
  // reachable for Is() and Code(), but only `text` is printed.
  static Error WithCause(std::string text, Error cause);
  // Independent errors of one operation, one text per line.
  static Error Join(std::vector<Error> errors);

  // The whole text: for a wrap "step: cause", for a join the texts one per line.
  std::string Text() const;

  // True when `sentinel` is this error or stands anywhere in its causes and joins.
  bool Is(const Error& sentinel) const;
  // The first platform code along the chain, depth first.
  std::optional<int> Code() const;

  // The same error handle: both copies of one Error.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::optional<int> code;
    bool wraps = false;  // the text is a step: print "text: cause"
    std::shared_ptr<const Node> cause;
    std::vector<std::shared_ptr<const Node>> joined;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static void AppendText(const Node& n, std::string& out);
  static bool Contains(const Node* n, const Node* target);
  static std::optional<int> FindCode(const Node* n);

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// Free forms of the members, as the rest of the code base uses them.
inline Error Wrap(Error cause, std::string_view step) {
  return Error::Wrap(std::move(cause), step);
}
inline Error Join(std::vector<Error> errors) {
  return Error::Join(std::move(errors));
}
inline bool Is(const Error& err, const Error& sentinel) {
  return err.Is(sentinel);
}
inline std::optional<int> Code(const Error& err) {
  return err.Code();
}

// "call: strerror(err)" with err as the platform code.
Error FromErrno(int err, std::string_view call);
// The same for the current errno.
Error FromErrno(std::string_view call);

// Error(fmt::format(...)).
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}

// Shorthand for `return std::unexpected(err)`.
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}
template <class... A>
std::unexpected<Error> Fail(fmt::format_string<A...> f, A&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<A>(args)...));
}

}  // namespace zivo::base

// Evaluates a Result; on failure returns its error from the enclosing function, otherwise yields
// the value (nothing for Result<void>):  auto fd = ZIVO_TRY(OpenSocket());
#define ZIVO_TRY(expr)                                                 \
  ({                                                                   \
    auto&& zivo_try_result_ = (expr);                                  \
    if (!zivo_try_result_)                                             \
      return ::std::unexpected(::std::move(zivo_try_result_).error()); \
    ::std::move(zivo_try_result_).value();                             \
  })

// As ZIVO_TRY, adding a step to the error: ZIVO_TRY_WRAP(Commit(), "WFP commit").
#define ZIVO_TRY_WRAP(expr, step)                                                                  \
  ({                                                                                               \
    auto&& zivo_try_result_ = (expr);                                                              \
    if (!zivo_try_result_)                                                                         \
      return ::std::unexpected(::zivo::base::Wrap(::std::move(zivo_try_result_).error(), (step))); \
    ::std::move(zivo_try_result_).value();                                                         \
  })

template <>
struct fmt::formatter<zivo::base::Error> : fmt::formatter<std::string_view> {
  auto format(const zivo::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
