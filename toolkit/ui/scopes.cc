/*
 * Gives every Scope view one node type that mounts the scope's child and, on each update, notifies
 * the nodes that read the scope when its value changed. Each concrete scope supplies that
 * comparison and a static `of` reader. Most readers take the nearest scope of their type through
 * Place::depend and fall back to a default without one; TickerSwitch instead walks every ancestor
 * itself.
 */
#include "toolkit/ui/scopes.h"

#include "toolkit/ui/node.h"

namespace zivo::ui {

namespace {

class ScopeNode final : public Node {
 public:
  using Node::Node;
  const Scope* asScope() const override { return &scope(); }

 protected:
  void onMount() override { setChild(scope().child); }
  void onUpdate(const View& old) override {
    if (scope().differsFrom(static_cast<const Scope&>(old)))
      notifyDependants();
    setChild(scope().child);
  }

 private:
  const Scope& scope() const { return static_cast<const Scope&>(view()); }
};

}  // namespace

std::unique_ptr<Node> Scope::createNode() const {
  return std::make_unique<ScopeNode>();
}

bool LocaleScope::differsFrom(const Scope& old) const {
  return static_cast<const LocaleScope&>(old).language != language;
}

std::string_view LocaleScope::of(Place& place) {
  const LocaleScope* s = place.depend<LocaleScope>();
  return s ? std::string_view(s->language) : std::string_view("en");
}

bool DirectionScope::differsFrom(const Scope& old) const {
  return static_cast<const DirectionScope&>(old).direction != direction;
}

TextDirection DirectionScope::of(Place& place) {
  const DirectionScope* s = place.depend<DirectionScope>();
  return s ? s->direction : TextDirection::ltr;
}

TextDirection directionOfLanguage(std::string_view language) {
  // Only the part before the first '-' or '_' is compared: "ar-EG" gives "ar" and "he_IL" gives
  // "he" (right to left), while "en-US" gives "en"; a code with neither separator is compared
  // whole.
  const std::string_view code = language.substr(0, language.find_first_of("-_"));
  for (std::string_view rtl : {"ar", "fa", "ur", "he"})
    if (code == rtl)
      return TextDirection::rtl;
  return TextDirection::ltr;
}

bool ScreenScope::differsFrom(const Scope& old) const {
  return static_cast<const ScreenScope&>(old).screen != screen;
}

Screen ScreenScope::of(Place& place) {
  const ScreenScope* s = place.depend<ScreenScope>();
  return s ? s->screen : place.tree().screen();
}

bool TickerSwitch::differsFrom(const Scope& old) const {
  return static_cast<const TickerSwitch&>(old).enabled != enabled;
}

bool TickerSwitch::of(Place& place) {
  Node& self = static_cast<Node&>(place);
  bool on = true;
  // Every enclosing TickerSwitch is read, not only the nearest, and each one registers this node
  // as a dependant, so switching any of them reaches it; the exact typeid match skips types
  // derived from TickerSwitch.
  for (Node* n = self.parent(); n; n = n->parent()) {
    const Scope* s = n->asScope();
    if (s && typeid(*s) == typeid(TickerSwitch)) {
      n->addDependant(&self);
      on = on && static_cast<const TickerSwitch*>(s)->enabled;
    }
  }
  return on;
}

}  // namespace zivo::ui
