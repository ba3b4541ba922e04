// A C callback with its user data, released exactly once when the holder dies.
#pragma once

#include <utility>

#include "toolkit/engine/app_api.h"

namespace zivo::toolkit::engine::internal {

template <class Fn>
class CCallback {
 public:
  CCallback() = default;
  CCallback(Fn fn, void* user_data, zivo_release_fn release)
      : fn_(fn), user_data_(user_data), release_(release) {}
  // The moved-from object is left empty, so only one of the two objects ever calls the release.
  CCallback(CCallback&& other) noexcept
      : fn_(std::exchange(other.fn_, nullptr)),
        user_data_(std::exchange(other.user_data_, nullptr)),
        release_(std::exchange(other.release_, nullptr)) {}
  // Reset releases this object's own user data before it takes over the other's.
  CCallback& operator=(CCallback&& other) noexcept {
    if (this != &other) {
      Reset();
      fn_ = std::exchange(other.fn_, nullptr);
      user_data_ = std::exchange(other.user_data_, nullptr);
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  ~CCallback() { Reset(); }

  explicit operator bool() const { return fn_ != nullptr; }

  template <class... A>
  void operator()(A... args) const {
    fn_(user_data_, args...);
  }

  // For callbacks that answer.
  template <class... A>
  auto Ask(A... args) const {
    return fn_(user_data_, args...);
  }

  void Reset() {
    // `release_` is cleared before the call, so a release that reaches this object again finds
    // nothing to release. Clearing `fn_` then makes operator bool false.
    if (release_)
      std::exchange(release_, nullptr)(user_data_);
    fn_ = nullptr;
    user_data_ = nullptr;
  }

 private:
  Fn fn_ = nullptr;
  void* user_data_ = nullptr;
  zivo_release_fn release_ = nullptr;
};

}  // namespace zivo::toolkit::engine::internal
