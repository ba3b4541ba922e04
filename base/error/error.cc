/*
 * Builds and reads an immutable tree of shared Node values: the constructors make leaves, Wrap and
 * WithCause put a new node over one cause, and Join puts several nodes under one. Text, Is and
 * Code walk that tree recursively, starting from the handle's node. Is compares node addresses, so
 * copies and wraps of one handle match, while two errors with equal text do not.
 */
#include "base/error/error.h"

#include <cstring>

namespace zivo::base {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{.text = std::move(text)})) {}

Error::Error(std::string text, int code)
    : node_(std::make_shared<Node>(Node{.text = std::move(text), .code = code})) {}

Error Error::Wrap(Error cause, std::string_view step) {
  // The step becomes the node's text and wraps marks that the cause is printed after it, so
  // wrapping Error("closed") with "read" reads "read: closed".
  return Error(std::make_shared<Node>(
      Node{.text = std::string(step), .wraps = true, .cause = std::move(cause.node_)}));
}

Error Error::WithCause(std::string text, Error cause) {
  return Error(
      std::make_shared<Node>(Node{.text = std::move(text), .cause = std::move(cause.node_)}));
}

Error Error::Join(std::vector<Error> errors) {
  // A single error is passed through unchanged, so Join({x}) keeps x's own node and text.
  if (errors.size() == 1)
    return std::move(errors.front());
  Node n;
  n.joined.reserve(errors.size());
  for (auto& e : errors)
    n.joined.push_back(std::move(e.node_));
  return Error(std::make_shared<Node>(std::move(n)));
}

void Error::AppendText(const Node& n, std::string& out) {
  // A joined node prints only its members, one per line; its own text and cause are never printed.
  if (!n.joined.empty()) {
    for (size_t i = 0; i < n.joined.size(); ++i) {
      if (i > 0)
        out += '\n';
      AppendText(*n.joined[i], out);
    }
    return;
  }
  out += n.text;
  if (n.wraps && n.cause) {
    out += ": ";
    AppendText(*n.cause, out);
  }
}

std::string Error::Text() const {
  std::string out;
  AppendText(*node_, out);
  return out;
}

bool Error::Contains(const Node* n, const Node* target) {
  if (n == target)
    return true;
  if (n->cause && Contains(n->cause.get(), target))
    return true;
  for (const auto& j : n->joined) {
    if (Contains(j.get(), target))
      return true;
  }
  return false;
}

bool Error::Is(const Error& sentinel) const {
  return Contains(node_.get(), sentinel.node_.get());
}

std::optional<int> Error::FindCode(const Node* n) {
  // The search order is the node's own code, then its cause chain, then the joins in order, so the
  // first code met wins.
  if (n->code)
    return n->code;
  if (n->cause) {
    if (auto c = FindCode(n->cause.get()))
      return c;
  }
  for (const auto& j : n->joined) {
    if (auto c = FindCode(j.get()))
      return c;
  }
  return std::nullopt;
}

std::optional<int> Error::Code() const {
  return FindCode(node_.get());
}

Error FromErrno(int err, std::string_view call) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // The result reads "call: reason" and carries err as its code, e.g. "open: No such file or
  // directory" with ENOENT.
  return Wrap(Error(text, err), call);
}

Error FromErrno(std::string_view call) {
  return FromErrno(errno, call);
}

}  // namespace zivo::base
