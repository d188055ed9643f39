// JSON-RPC messages and their wire form.
//
// A Message is a Request (a call when it has an id, else a notification) or
// a Response. Messages are plain values: built once, then only read, so any
// number of threads may read one at a time.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>

#include <tavrin/base/error.h>
#include <tavrin/base/format.h>
#include <tavrin/json/json.h>
#include <tavrin/json/value.h>
#include <tavrin/jsonrpc2/wire.h>

namespace tavrin::jsonrpc2 {

struct Request {
  jsonrpc2::ID ID;          // absent for a notification
  std::string Method;
  json::RawMessage Params;  // raw JSON as received or encoded; empty: no params
  std::any Extra;           // transport data; never written

  bool IsCall() const { return ID.IsValid(); }
};

struct Response {
  json::RawMessage Result;  // raw JSON; empty: no result
  base::Error Error;        // nil: no error
  jsonrpc2::ID ID;          // the call answered
  std::any Extra;           // transport data; never written
};

using Message = std::variant<Request, Response>;

// EncodeMessage gives the message's wire text (no trailing newline):
// {"jsonrpc":"2.0","id":..,"method":..,"params":..,"result":..,"error":..}
// with absent parts left out, raw params and results copied compacted and
// HTML escaping off. Fails with "marshaling jsonrpc message: %w".
base::Result<std::string> EncodeMessage(const Message& msg);
// AppendMessage appends EncodeMessage's text of msg to out (left as it was
// on failure), without a buffer of its own.
base::Error AppendMessage(std::string& out, const Message& msg);
// WriteMessage writes the same record into w, under w's own escaping (a
// batch answer is written HTML-safe). Errors are left in w.error().
void WriteMessage(json::Writer& w, const Message& msg);

// DecodeMessage reads one message (only the first JSON value of data).
// Errors: "unmarshaling jsonrpc message: %w"; "invalid message version tag
// %q; expected %q"; MakeID's error; ErrInvalidRequest itself for a response
// without an id.
base::Result<Message> DecodeMessage(std::string_view data);

// DecodePlainRequest reads, in one pass from the start of data, a request
// of the plain shape nearly every message has:
// {"jsonrpc":"2.0","id":7,"method":"ping","params":{...}}, those members in
// any order, each at most once, names and strings of printable ASCII
// without escapes, an integer id of at most 15 digits or a string id,
// params an object or array. data may go on after the request. When it
// finds one, it returns true, req (a fresh Request) is what DecodeMessage
// gives for its text, and size is that text's length: exactly one valid
// JSON object. Anything else, a request cut short included, gives false
// and leaves req to be thrown away: then the text is for DecodeMessage to
// read once it is complete.
bool DecodePlainRequest(std::string_view data, Request& req, size_t& size);

// toWireError maps an error to the wire: nullopt for no error; a WireError
// as it is; any other error as a WireError with the error's full text and
// the code of the first WireError in its chain (depth-first), or 0.
std::optional<WireError> toWireError(const base::Error& err);

// jsonMarshal encodes v with HTML escaping off and no trailing newline.
template <class T>
base::Result<std::string> jsonMarshal(const T& v) {
  auto out = json::Marshal(v, json::WriteOptions{.html_safe = false});
  if (out) {
    while (!out->empty() && out->back() == '\n') out->pop_back();
  }
  return out;
}

// Payload is "a value to be encoded, or nothing": a handler's result or a
// call's params. The absent Payload gives no JSON at all (the member is left
// out); any held value is encoded with jsonMarshal when the message is built,
// so a held null pointer or Payload::Null() is sent as null. Copies share the
// held value, which is never changed.
class Payload {
 public:
  Payload() = default;

  // Of holds any value the JSON layer can encode (records, json::Value,
  // json::RawMessage, std::shared_ptr<T>, ...).
  template <class T>
  static Payload Of(T value) {
    Payload p;
    p.value_ = std::make_shared<const T>(std::move(value));
    p.ops_ = &kOps<T>;
    return p;
  }
  // Raw holds JSON text that is already encoded; it is sent compacted and
  // must be valid JSON. Valid text is compacted here, once, so that every
  // message that carries it copies it as it is.
  static Payload Raw(std::string json_text);
  static Payload Null() { return Raw("null"); }

  bool has_value() const { return ops_ != nullptr; }
  explicit operator bool() const { return has_value(); }

  // Encode runs jsonMarshal on the held value; it must hold one.
  base::Result<std::string> Encode() const { return ops_->encode(value_.get()); }
  // As gives the held value when it has exactly type T, else null.
  template <class T>
  const T* As() const {
    return ops_ && *ops_->type == typeid(T) ? static_cast<const T*>(value_.get()) : nullptr;
  }
  const std::type_info& type() const { return ops_ ? *ops_->type : typeid(void); }

 private:
  struct Ops {
    base::Result<std::string> (*encode)(const void*);
    const std::type_info* type;
  };
  template <class T>
  static base::Result<std::string> EncodeAs(const void* p) {
    return jsonMarshal(*static_cast<const T*>(p));
  }
  template <class T>
  inline static const Ops kOps{&EncodeAs<T>, &typeid(T)};

  std::shared_ptr<const void> value_;
  const Ops* ops_ = nullptr;
};

// %v of a Payload: <nil> when absent, else the type name and its JSON.
void FormatValue(base::Formatter& f, const Payload& p);

// marshalToRaw: the absent Payload gives empty raw bytes (the key is left
// out); anything else its jsonMarshal encoding.
base::Result<json::RawMessage> marshalToRaw(const Payload& p);

// DemangledName renders a C++ type for messages.
std::string DemangledName(const std::type_info& type);

}  // namespace tavrin::jsonrpc2
