// JSON-RPC wire values: request ids, the error object and the engine's
// error values.
//
// Everything here is immutable once built and may be read by any number of
// threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <tavrin/base/error.h>
#include <tavrin/base/format.h>
#include <tavrin/json/record.h>
#include <tavrin/json/value.h>

namespace tavrin::jsonrpc2 {

// ID identifies a request: absent (a notification), a signed 64-bit integer
// or a string. The integer 1 and the string "1" are different ids.
class ID {
 public:
  ID() = default;  // absent
  static ID Int64(int64_t v) { return ID(Storage(std::in_place_index<1>, v)); }
  static ID String(std::string v) { return ID(Storage(std::in_place_index<2>, std::move(v))); }

  // IsValid reports whether the id is present (the request is a call).
  bool IsValid() const { return value_.index() != 0; }
  bool IsInt() const { return value_.index() == 1; }
  bool IsString() const { return value_.index() == 2; }
  // The held value; only meaningful when IsInt / IsString says so.
  int64_t AsInt() const { return IsInt() ? std::get<1>(value_) : 0; }
  const std::string& AsString() const;

  friend bool operator==(const ID& a, const ID& b) { return a.value_ == b.value_; }
  size_t Hash() const;

 private:
  using Storage = std::variant<std::monostate, int64_t, std::string>;
  explicit ID(Storage v) : value_(std::move(v)) {}
  Storage value_;
};

// Formatting: %v and %s give {7}, {abc} or {<nil>}; %q and %#v quote the
// value inside the braces: {"abc"}, and an integer as the character literal
// of that code point ({'A'} for 65).
void FormatValue(base::Formatter& f, const ID& id);
inline std::string_view TypeName(const ID&) { return "jsonrpc2.ID"; }

// MakeID turns a decoded JSON id into an ID. null gives the absent id; a
// number is truncated toward zero, and a number outside the int64 range
// saturates to INT64_MIN or INT64_MAX (NaN, which JSON cannot carry, gives
// 0); a string gives a string id. Any other type fails with an error that
// wraps ErrParse: "parse error: invalid ID type bool" (or object, array).
base::Result<ID> MakeID(const json::Value& v);
// IDToJSON is MakeID the other way round: the id's integer or string, or
// null for the absent id.
json::Value IDToJSON(const ID& id);
// MakeIDFromDouble is the number rule of MakeID on its own.
int64_t MakeIDFromDouble(double d);

// WireError is the JSON-RPC error object, and an error value at the same
// time: its text is Message alone, and it counts as any other WireError with
// the same Code (so base::Is(err, ErrMethodNotFound) tests for code -32601).
class WireError : public base::ErrorDetail {
 public:
  WireError() = default;
  WireError(int64_t code, std::string message, json::RawMessage data = {})
      : Code(code), Message(std::move(message)), Data(std::move(data)) {}

  std::string_view Text() const override { return Message; }
  bool Is(const base::ErrorDetail& target) const override;

  int64_t Code = 0;
  std::string Message;
  json::RawMessage Data;  // raw JSON; empty: no "data" member
};

constexpr auto JSONFields(json::Tag<WireError>) {
  return json::Fields(json::Field("code", &WireError::Code),
                      json::Field("message", &WireError::Message),
                      json::Field("data", &WireError::Data, json::omitempty));
}

// NewWireError makes an Error holding a WireError.
base::Error NewWireError(int64_t code, std::string message, json::RawMessage data = {});

// The codes of the engine's error values. Code that builds a WireError of
// its own with one of these codes (a handler's "unknown tool", say) names
// it here rather than spelling the number.
inline constexpr int64_t kCodeParseError = -32700;
inline constexpr int64_t kCodeInvalidRequest = -32600;
inline constexpr int64_t kCodeMethodNotFound = -32601;
inline constexpr int64_t kCodeInvalidParams = -32602;
inline constexpr int64_t kCodeInternalError = -32603;
inline constexpr int64_t kCodeUnknown = -32001;
inline constexpr int64_t kCodeClientClosing = -32003;
inline constexpr int64_t kCodeServerClosing = -32004;
inline constexpr int64_t kCodeRejected = -32005;

// The engine's error values. The WireError ones match by code.
inline const base::Error ErrParse = NewWireError(kCodeParseError, "parse error");
inline const base::Error ErrInvalidRequest = NewWireError(kCodeInvalidRequest, "invalid request");
inline const base::Error ErrMethodNotFound = NewWireError(kCodeMethodNotFound, "method not found");
inline const base::Error ErrInvalidParams = NewWireError(kCodeInvalidParams, "invalid params");
inline const base::Error ErrInternal = NewWireError(kCodeInternalError, "internal error");
// Only a probe for "is the connection shutting down"; never sent.
inline const base::Error ErrUnknown = NewWireError(kCodeUnknown, "unknown error");
inline const base::Error ErrClientClosing = NewWireError(kCodeClientClosing, "client is closing");
inline const base::Error ErrServerClosing = NewWireError(kCodeServerClosing, "server is closing");
// A transport refusing one message without breaking the connection.
inline const base::Error ErrRejected = NewWireError(kCodeRejected, "rejected by transport");
// Returned by a preempter or handler that does not take a request.
inline const base::Error ErrNotHandled = base::New("JSON RPC not handled");
// The end of the input stream; a reader returns it (or an error wrapping it)
// at a clean end, which the connection does not count as a failure.
inline const base::Error ErrEOF = base::New("EOF");

}  // namespace tavrin::jsonrpc2

template <>
struct std::hash<tavrin::jsonrpc2::ID> {
  size_t operator()(const tavrin::jsonrpc2::ID& id) const noexcept { return id.Hash(); }
};
