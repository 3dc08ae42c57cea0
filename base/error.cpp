/*
 * Builds errors as shared nodes that do not change once handed out: copies of an error share one
 * node, and that node's address is its identity. Wrapping and joining put a new node above the
 * causes, which stay whole below it, so the identity search can walk down to them.
 */
#include "base/error.h"

namespace base {

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->detail = std::move(detail);
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view format, const Error& cause) {
  if (!cause) return Error();
  auto n = std::make_shared<Node>();
  const auto at = format.find("%w");
  if (at == std::string_view::npos) {
    // Without the placeholder the cause's text is left out, yet the cause is still linked below.
    n->text = std::string(format);
  } else {
    n->text.reserve(format.size() + cause.Text().size());
    n->text.append(format.substr(0, at)).append(cause.Text()).append(format.substr(at + 2));
  }
  n->causes.push_back(cause);
  return Error(std::move(n));
}

Error Error::Join(std::initializer_list<Error> errors) {
  auto n = std::make_shared<Node>();
  for (const Error& e : errors) {
    if (!e) continue;
    // Tests the causes, not the text, so a first member with an empty text still gets its line
    // feed.
    if (!n->causes.empty()) n->text += '\n';
    n->text += e.Text();
    n->causes.push_back(e);
  }
  if (n->causes.empty()) return Error();
  return Error(std::move(n));
}

const std::string& Error::Text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

bool Error::Is(const Error& target) const {
  if (!target) return !node_;
  return Visit([&](const Node& n) { return &n == target.node_.get(); });
}

}  // namespace base
