// Error values.
//
// An Error is a cheap, immutable, nullable handle: a default-constructed Error
// means "no error". Errors are compared by identity (the same created value),
// wrap other errors (one cause, or several for joined errors), and are tested
// with Is and As walking the chain depth-first, like a tree of causes.
//
// Custom kinds derive from ErrorDetail; they may widen Is (a JSON-RPC error
// object matches any other with the same code) and are found with As<T>.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tavrin::base {

class Error;

// ErrorDetail is the implementation behind an Error. Subclass it for error
// kinds that carry data; plain texts and wrappers are built by New, Wrap and Join.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  // The whole text of the error, causes included where the kind prints them.
  virtual std::string_view Text() const = 0;
  // The directly wrapped errors, in order.
  virtual std::span<const Error> Unwrap() const { return {}; }
  // Reports whether this error counts as target besides identity.
  virtual bool Is(const ErrorDetail& /*target*/) const { return false; }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorDetail> detail) : detail_(std::move(detail)) {}

  explicit operator bool() const { return detail_ != nullptr; }
  bool IsNil() const { return detail_ == nullptr; }

  // The error's text; "<nil>" for no error.
  std::string_view Text() const { return detail_ ? detail_->Text() : std::string_view("<nil>"); }
  std::string Message() const { return std::string(Text()); }

  const ErrorDetail* Detail() const { return detail_.get(); }
  std::span<const Error> Unwrap() const {
    return detail_ ? detail_->Unwrap() : std::span<const Error>();
  }

  // Identity: the same created error value.
  friend bool operator==(const Error& a, const Error& b) { return a.detail_ == b.detail_; }

 private:
  std::shared_ptr<const ErrorDetail> detail_;
};

template <class T>
using Result = tl::expected<T, Error>;

// Unexpected wraps an error for returning it as a failed Result.
inline tl::unexpected<Error> Unexpected(Error err) { return tl::unexpected<Error>(std::move(err)); }

// New makes a fresh error with the given text; every call gives a distinct identity.
Error New(std::string text);

// Wrap makes an error whose text is `text` (already holding the inner text
// where it should appear) and whose causes are `causes`.
Error Wrap(std::string text, std::vector<Error> causes);

// Join combines errors; nil errors are dropped, and nothing left gives nil.
// The text is the texts of the errors, one per line.
Error Join(std::vector<Error> errs);

// Is reports whether err or anything it wraps is target (identity) or counts
// as target by its kind's own Is.
bool Is(const Error& err, const Error& target);

// As finds the first error of kind T in err's chain (depth-first), or null.
template <class T>
const T* As(const Error& err);

namespace detail {
template <class Visit>
bool Walk(const Error& err, const Visit& visit) {
  if (!err) return false;
  if (visit(err)) return true;
  for (const Error& cause : err.Unwrap()) {
    if (Walk(cause, visit)) return true;
  }
  return false;
}
}  // namespace detail

template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  detail::Walk(err, [&](const Error& e) {
    found = dynamic_cast<const T*>(e.Detail());
    return found != nullptr;
  });
  return found;
}

}  // namespace tavrin::base
