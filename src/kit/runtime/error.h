// Error values: a message, an optional wrapped cause and an identity.
//
// An empty Error means success. Errors are cheap to copy (one shared
// pointer). Sentinel errors are compared by identity with Is(), never by
// text, so rewording a message cannot break a caller's decision.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace runtime {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with the given text and no cause.
  static Error New(std::string message);
  // A new error "message: cause" that keeps the cause for Is().
  // Wrapping an empty error gives an empty error.
  static Error Wrap(const Error& cause, std::string_view message);
  // Like Wrap but the full text is given (for formats such as "x '%v': %w").
  static Error WrapText(const Error& cause, std::string full_text);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole text, with the causes' texts where the message embeds them.
  const std::string& message() const;
  const char* what() const { return message().c_str(); }

  // The wrapped cause, or an empty error.
  Error cause() const;

  // The first system error number found along the chain (0 when none).
  int sys_errno() const;

  // True when this error or any error it wraps is `target` (same identity).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    int errnum = 0;
  };
  friend Error ErrnoError(std::string_view what, int err);
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A value or an error. Accessing the value of a failed result throws.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)), has_(true) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}                // NOLINT
  bool ok() const { return has_; }
  explicit operator bool() const { return has_; }
  const Error& error() const { return err_; }
  T& value() & {
    check();
    return value_;
  }
  const T& value() const& {
    check();
    return value_;
  }
  T&& value() && {
    check();
    return std::move(value_);
  }
  T* operator->() {
    check();
    return &value_;
  }
  const T* operator->() const {
    check();
    return &value_;
  }
  T& operator*() & {
    check();
    return value_;
  }
  const T& operator*() const& {
    check();
    return value_;
  }

 private:
  void check() const;
  T value_{};
  Error err_;
  bool has_ = false;
};

// Thrown by Result<T>::value() on a failed result: a programming error.
class BadResultAccess : public std::exception {
 public:
  explicit BadResultAccess(std::string m) : m_(std::move(m)) {}
  const char* what() const noexcept override { return m_.c_str(); }

 private:
  std::string m_;
};

template <typename T>
void Result<T>::check() const {
  if (!has_) throw BadResultAccess("value of a failed result: " + err_.message());
}

// An error built from errno (or a given code) as "<what>: <strerror>".
Error ErrnoError(std::string_view what, int err);

// The text of an errno value ("No such file or directory"); unlike
// strerror, safe to call from any thread.
std::string ErrnoText(int err);

}  // namespace runtime
