// Where every message of the data plane goes: two log functions, verbose and error. An empty
// function discards its level (the service passes no verbose function), and then the line is not
// even formatted. Never given a secret.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string_view>
#include <utility>

namespace awg::device {

using Logf = std::function<void(std::string_view line)>;

// The logging function that does nothing: empty, so its lines are not even formatted.
inline const Logf DiscardLogf;

struct Logger {
  Logf verbose;
  Logf error;

  template <class... A>
  void Verbosef(fmt::format_string<A...> f, A&&... args) const {
    if (verbose)
      verbose(fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... args) const {
    if (error)
      error(fmt::format(f, std::forward<A>(args)...));
  }
};

}  // namespace awg::device
