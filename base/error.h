// Errors as values: a fixed text, an identity, and an optional chain of
// causes. Callers recognise an error by identity anywhere along the chain
// (Is), or by the type of the detail it carries (As) — never by its text.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Data carried by an error, found along the chain with Error::As<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // The empty value: no error.
  Error() = default;

  // A new error, distinct from every other even when the texts are equal.
  // Kept in a variable, it is a sentinel that callers compare against.
  static Error New(std::string text);

  // A new error carrying a detail (see As).
  static Error WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail);

  // Wraps cause: the first "%w" of format is replaced by the cause's text and
  // the cause stays recognisable through Is and As. Wrapping no error gives
  // no error.
  static Error Wrap(std::string_view format, const Error& cause);

  // Joins several errors: the texts joined by line feeds; Is and As see
  // every one of them. Empty members are dropped; none left gives no error.
  static Error Join(std::initializer_list<Error> errors);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text ("" for no error).
  const std::string& Text() const;

  // True when this error or any error in its chain is target (identity).
  bool Is(const Error& target) const;

  // The first detail of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    const T* found = nullptr;
    Visit([&](const Node& n) {
      if (found == nullptr && n.detail) found = dynamic_cast<const T*>(n.detail.get());
      return found != nullptr;
    });
    return found;
  }

  // Identity, not text: two errors with equal texts are different values.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const ErrorDetail> detail;
    std::vector<Error> causes;
  };

  // Depth-first walk of the chain; stops when f returns true.
  template <class F>
  bool Visit(F&& f) const {
    if (!node_) return false;
    if (f(*node_)) return true;
    for (const Error& c : node_->causes) {
      if (c.Visit(f)) return true;
    }
    return false;
  }

  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

  std::shared_ptr<const Node> node_;
};

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }

 private:
  T value_{};
  Error error_;
};

}  // namespace base
