// The desktop's colour-scheme preference, which the theme setting "Auto" follows: the desktop
// portal's setting (namespace org.freedesktop.appearance, key color-scheme) on the session bus,
// read at start and followed through its change signal; or a model for headless runs and tests.
//
// UI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace zivo::desktop {

// The portal's values; anything else it might send reads as no preference.
enum class ColorScheme : std::uint32_t { none = 0, dark = 1, light = 2 };
ColorScheme ColorSchemeOf(std::uint32_t value);

class Appearance {
 public:
  virtual ~Appearance() = default;

  ColorScheme scheme() const { return scheme_; }
  // Runs after each change of scheme(); replaces the earlier one.
  void SetListener(std::function<void(ColorScheme)> listener) { listener_ = std::move(listener); }

  // A descriptor to watch for the source's input (-1: none) and the call that handles it; call it
  // once after setting the watch too, for what arrived with the first read.
  virtual int EventFd() const { return -1; }
  virtual void Process() {}

 protected:
  void Changed(ColorScheme scheme);

 private:
  ColorScheme scheme_ = ColorScheme::none;
  std::function<void(ColorScheme)> listener_;
};

// The portal on the session bus, its setting read now (waiting at most `timeout` for the answer).
// None when there is no session bus (the reason goes to standard error); without a portal, or
// when it does not answer in time, the scheme stays none and later change signals still count.
std::unique_ptr<Appearance> OpenPortalAppearance(
    std::chrono::milliseconds timeout = std::chrono::seconds(1));

// The model: the scheme is what the test sets.
class ModelAppearance final : public Appearance {
 public:
  void Set(ColorScheme scheme) { Changed(scheme); }
};

}  // namespace zivo::desktop
