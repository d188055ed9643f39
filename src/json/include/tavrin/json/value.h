// Dynamic JSON values and raw JSON text.
//
// Value is "any JSON value". Whenever text is decoded into a Value (Parse, or
// a record member of type Value), every number becomes a double: an id 1
// arrives as 1.0, exactly as a dynamic reader of JSON would hand it over.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace tavrin::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// RawMessage is JSON text carried undecoded. Decoding a member of this type
// keeps the member's original bytes exactly (whitespace and escapes
// included; a JSON null is kept as the text null). Encoding copies the text
// compacted: whitespace outside strings removed, nothing else changed;
// invalid text makes the encoding fail. Empty means "no value": it encodes
// as null, and omitempty/omitzero leave it out.
struct RawMessage {
  std::string data;
  // compact: data is known to be one valid, compact JSON value (this
  // program's own writer made it), so encoding copies it without checking
  // or compacting it again. Decoding never sets it; equality ignores it.
  bool compact = false;

  RawMessage() = default;
  explicit RawMessage(std::string text) : data(std::move(text)) {}
  explicit RawMessage(std::string_view text) : data(text) {}
  explicit RawMessage(const char* text) : data(text) {}
  // Compacted wraps text the writer produced (see compact).
  static RawMessage Compacted(std::string text) {
    RawMessage r(std::move(text));
    r.compact = true;
    return r;
  }

  bool empty() const { return data.empty(); }
  std::string_view view() const { return data; }
  void clear() {
    data.clear();
    compact = false;
  }

  friend bool operator==(const RawMessage& a, const RawMessage& b) { return a.data == b.data; }
};

}  // namespace tavrin::json
