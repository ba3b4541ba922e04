// Scopes: views that hand a value down to their subtree. A node that reads a scope (Place::depend
// or the `of` helpers below) is its dependant and is built or laid out again when the value
// changes; the rest of the subtree is left alone.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "toolkit/ui/geometry.h"
#include "toolkit/ui/tree.h"
#include "toolkit/ui/view.h"

namespace zivo::ui {

class Scope : public View {
 public:
  // True when dependants must hear that the value differs from `old` (of the same type).
  virtual bool differsFrom(const Scope& old) const = 0;
  std::unique_ptr<Node> createNode() const final;

  ViewRef child;

 protected:
  explicit Scope(ViewRef child) : child(std::move(child)) {}
};

// The language of the subtree's texts, as a language code ("en", "ar", "zh").
class LocaleScope : public Scope {
 public:
  LocaleScope(std::string language, ViewRef child)
      : Scope(std::move(child)), language(std::move(language)) {}
  bool differsFrom(const Scope& old) const override;

  // The nearest scope's language; "en" without one. The default is never taken from the order
  // of a language list, so an unknown system language never turns the screens right to left.
  static std::string_view of(Place& place);

  std::string language;
};

// The direction of rows, wraps, directional insets, alignments, positions and text.
class DirectionScope : public Scope {
 public:
  DirectionScope(TextDirection direction, ViewRef child)
      : Scope(std::move(child)), direction(direction) {}
  bool differsFrom(const Scope& old) const override;

  // The nearest scope's direction; left to right without one.
  static TextDirection of(Place& place);

  TextDirection direction;
};

// The direction a language's texts run in: right to left for ar, fa, ur and he.
TextDirection directionOfLanguage(std::string_view language);

// The screen the tree is drawn on; the tree puts one around its root.
class ScreenScope : public Scope {
 public:
  ScreenScope(Screen screen, ViewRef child) : Scope(std::move(child)), screen(screen) {}
  bool differsFrom(const Scope& old) const override;

  static Screen of(Place& place);

  Screen screen;
};

// Whether animations below may run. Nested switches are all on for `of` to be true.
class TickerSwitch : public Scope {
 public:
  TickerSwitch(bool enabled, ViewRef child) : Scope(std::move(child)), enabled(enabled) {}
  bool differsFrom(const Scope& old) const override;

  // True when every enclosing switch is on (and without any).
  static bool of(Place& place);

  bool enabled;
};

// The application's theme, a type the layer does not look into. Dependants are told when the
// scope holds another theme object.
template <class T>
class ThemeScope : public Scope {
 public:
  ThemeScope(std::shared_ptr<const T> theme, ViewRef child)
      : Scope(std::move(child)), theme(std::move(theme)) {}
  bool differsFrom(const Scope& old) const override {
    return static_cast<const ThemeScope&>(old).theme != theme;
  }

  // The nearest scope's theme; nullptr without one.
  static const T* of(Place& place) {
    const ThemeScope* s = place.depend<ThemeScope>();
    return s ? s->theme.get() : nullptr;
  }

  std::shared_ptr<const T> theme;
};

}  // namespace zivo::ui
