#include "kit/runtime/error.h"

#include <cstring>

namespace runtime {

namespace {
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error Error::New(std::string message) { return Error(std::make_shared<const Node>(Node{std::move(message), nullptr})); }

Error Error::Wrap(const Error& cause, std::string_view message) {
  if (!cause) return Error();
  std::string text;
  text.reserve(message.size() + 2 + cause.message().size());
  text.append(message).append(": ").append(cause.message());
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

Error Error::WrapText(const Error& cause, std::string full_text) {
  if (!cause) return Error();
  return Error(std::make_shared<const Node>(Node{std::move(full_text), cause.node_}));
}

const std::string& Error::message() const { return node_ ? node_->text : EmptyText(); }

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

int Error::sys_errno() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->errnum != 0) return n->errnum;
  }
  return 0;
}

bool Error::Is(const Error& target) const {
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text pointer, which may not be buf.
  return strerror_r(err, buf, sizeof buf);
}

Error ErrnoError(std::string_view what, int err) {
  std::string msg(what);
  msg.append(": ").append(ErrnoText(err));
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(msg), nullptr, err}));
}

}  // namespace runtime
