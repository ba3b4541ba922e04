#include "toolkit/ui/probe.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "toolkit/ui/effects.h"
#include "toolkit/ui/input.h"
#include "toolkit/ui/node.h"
#include "toolkit/ui/text.h"
#include "toolkit/ui/tree.h"

namespace zivo::ui {
namespace {

// Whether every IndexedStack above `node` shows the branch it is in.
bool shown(const Node& node) {
  for (const Node* child = &node; const Node* parent = child->parent(); child = parent) {
    const auto* stack = dynamic_cast<const IndexedStack*>(&parent->view());
    if (!stack)
      continue;
    const auto children = parent->children();
    if (stack->index < 0 || static_cast<std::size_t>(stack->index) >= children.size() ||
        children[static_cast<std::size_t>(stack->index)].get() != child)
      return false;
  }
  return true;
}

// The last shown node that `match` accepts.
template <class Match>
const Node* lastShown(const ViewTree& tree, Match match) {
  const Node* found = nullptr;
  if (const Node* root = tree.root())
    visitNodes(*root, [&](const Node& n) {
      if (match(n) && shown(n))
        found = &n;
    });
  return found;
}

const Node* keyedNode(const ViewTree& tree, std::string_view key) {
  return lastShown(tree, [key](const Node& n) { return n.view().key == key; });
}

std::string rectAnswer(const ViewTree& tree, const Node* node) {
  if (!node)
    return "none";
  const double k = tree.screen().ratio;
  const Rect r = node->globalRect();
  const auto px = [k](double v) { return static_cast<long long>(std::lround(v * k)); };
  return fmt::format("{} {} {} {}", px(r.x), px(r.y), px(r.width), px(r.height));
}

std::string textsUnder(const Node& node) {
  std::string out;
  visitNodes(node, [&out](const Node& n) {
    if (const auto* t = dynamic_cast<const Text*>(&n.view()); t && !t->text.empty()) {
      if (!out.empty())
        out += ' ';
      out += t->text;
    }
  });
  return out;
}

// The tappable view around the shown text `text`.
const Node* tappableShowing(const ViewTree& tree, std::string_view text) {
  const Node* label = lastShown(tree, [text](const Node& n) {
    const auto* t = dynamic_cast<const Text*>(&n.view());
    return t && t->text == text;
  });
  for (const Node* n = label; n; n = n->parent())
    if (dynamic_cast<const Tappable*>(&n->view()))
      return n;
  return nullptr;
}

}  // namespace

std::string probeAnswer(const ViewTree& tree, std::string_view request,
                        const ProbeTextResolver& texts) {
  const std::size_t space = request.find(' ');
  if (space == std::string_view::npos || space + 1 == request.size())
    return "error: want a request and its argument";
  const std::string_view verb = request.substr(0, space);
  const std::string_view arg = request.substr(space + 1);
  if (verb == "rect")
    return rectAnswer(tree, keyedNode(tree, arg));
  if (verb == "text") {
    const Node* node = keyedNode(tree, arg);
    return node ? textsUnder(*node) : "none";
  }
  if (verb == "find")
    return rectAnswer(tree, tappableShowing(tree, arg));
  if (verb == "find-key") {
    const std::optional<std::string> text = texts ? texts(arg) : std::nullopt;
    return text ? rectAnswer(tree, tappableShowing(tree, *text)) : "none";
  }
  return fmt::format("error: unknown request \"{}\"", verb);
}

}  // namespace zivo::ui
