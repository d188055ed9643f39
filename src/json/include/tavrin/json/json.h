// JSON reading and writing.
//
// Writing. Writer streams JSON text into a string. Strings are escaped the
// standard way (\" \\ \n \r \t \b \f, other control characters as \u00xx
// with lower-case hex), U+2028 and U+2029 are always written as \u2028 and
// \u2029, and invalid UTF-8 becomes \ufffd. With html_safe on, <, > and &
// are written as \u003c, \u003e and \u0026 as well. Doubles are written in
// the shortest form that reads back to the same value: fixed notation for
// 1e-6 <= |x| < 1e21 (and for 0), else exponent form such as 1e+21 or
// 1e-7; -0 is written as -0. NaN and the infinities cannot be written: they
// make the writer fail ("unsupported value: NaN", "unsupported value: +Inf",
// "unsupported value: -Inf").
//
// Reading. Two rules share one decoder:
//   Unmarshal          the protocol's rule: member names match exactly;
//   UnmarshalStandard  like Unmarshal, but a member name that matches no
//                      field exactly falls back to a match that ignores
//                      letter case (ASCII letters, plus U+017F and U+212A,
//                      which fold to s and k).
// Both skip leading whitespace, decode the first complete value and never
// look at the bytes after it; unknown members are skipped; a repeated member
// is decoded again into the same field (the later one wins for plain
// values); null sets nothing (a string keeps its value, a list or map
// becomes empty, an optional or shared_ptr becomes absent, a RawMessage
// holds the text null). Numbers must fit their target exactly: a fraction
// or exponent into an integer (1.5, 1e2, 1.0), a value out of the target's
// range, or beyond the double range (1e400) is an error. Strings decode with
// invalid UTF-8 and lone surrogate escapes replaced by U+FFFD. Nesting
// deeper than 10000 levels is an error, never a stack overflow.
//
// Decode errors. A syntax error wins over a type error; otherwise the first
// type error is reported, after the rest of the value has been decoded. The
// texts (lower case, no final stop):
//   unexpected end of JSON input
//   invalid character 'x' looking for beginning of value
//   invalid character 'x' looking for beginning of object key string
//   invalid character 'x' after object key
//   invalid character 'x' after object key:value pair
//   invalid character 'x' after array element
//   invalid character 'x' in string literal          (a raw control character)
//   invalid character 'x' in string escape code
//   invalid character 'x' in \u hexadecimal character escape
//   invalid character 'x' in numeric literal
//   invalid character 'x' after decimal point in numeric literal
//   invalid character 'x' in exponent of numeric literal
//   invalid character 'x' in literal true (expecting 'r')
//   invalid character 'x' after top-level value      (Compact only)
//   exceeded max depth
//   cannot unmarshal string into a value of type int64
//   cannot unmarshal number 1.5 into field properties.periods.temperature of type int64
// In "cannot unmarshal K into ...", K is the JSON kind (object, array,
// string, number, bool), or "number N" with the number's text when a number
// does not fit a numeric target. The target is "a value" at the top or
// "field a.b.c" (the keys of the record fields on the path) inside records.
// Type names: bool, string, int8..int64, uint8..uint64, float, double,
// json.Value, json.Object, json.Array, json.RawMessage, a record's name
// without namespaces, []T for lists, [N]T for fixed arrays, map[string]T for
// maps. Syntax errors are json::SyntaxError values (json/stream.h) whose
// offset counts from the start of the decoded text.
//
// Stack use. Values, raw members and skipped members are read with an
// explicit stack. Typed decoding recurses once per nested record or
// container; records nested so deeply (several thousand levels, only
// possible with recursive record types) that this would use more than 1 MiB
// of stack stop with "exceeded max depth" instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <tavrin/base/error.h>
#include <tavrin/json/value.h>

namespace tavrin::json {

struct WriteOptions {
  bool html_safe = false;
};

// DecodeOptions is the active reading rule; custom DecodeJSON hooks get it so
// that what they decode follows the same rule.
struct DecodeOptions {
  bool case_insensitive = false;  // true: UnmarshalStandard
};

// Writer streams JSON text into a string it owns. Commas and colons are
// placed by the writer; the caller only keeps begin/end calls balanced and
// gives each object member a Key before its value. The first failure is
// kept (later writes still append, but the text is then not to be used).
// Not thread-safe.
class Writer {
 public:
  Writer() = default;
  explicit Writer(WriteOptions opts) : html_safe_(opts.html_safe) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  // RawKey writes a key given already quoted, escaped and followed by its
  // colon ("key":), as record encoders prepare them once.
  void RawKey(std::string_view quoted_key_and_colon);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Float(float v);  // shortest form of the float itself
  void Bool(bool v);
  void Null();
  // Raw copies JSON text compacted (whitespace outside strings removed,
  // escapes kept). Inside an html_safe scope <, >, &, U+2028 and U+2029 in it
  // are escaped too. Text that is not one valid JSON value fails the writer
  // with "invalid raw JSON: <syntax error>" and writes nothing.
  void Raw(std::string_view json);
  // RawCompact copies JSON text known to be one valid, compact value (this
  // writer's own output, for one) with no check: Raw without the scan.
  // Inside an html_safe scope it is escaped as Raw would escape it, by a
  // search for the bytes to escape alone: the text is not checked.
  void RawCompact(std::string_view json);
  // AdoptRawCompact is RawCompact of a text the caller gives up: when it is
  // all this writer will hold (nothing written yet, no escaping to apply),
  // the text itself becomes the output, with no copy.
  void AdoptRawCompact(std::string&& json);
  // Raw or RawCompact, as raw's compact flag says.
  void Raw(const RawMessage& raw);

  bool html_safe() const { return html_safe_; }
  void set_html_safe(bool on) { html_safe_ = on; }

  // HtmlSafeScope switches html_safe on for the writes made during its life,
  // then restores the previous setting.
  class HtmlSafeScope {
   public:
    explicit HtmlSafeScope(Writer& w) : w_(w), prev_(w.html_safe_) { w.html_safe_ = true; }
    ~HtmlSafeScope() { w_.html_safe_ = prev_; }
    HtmlSafeScope(const HtmlSafeScope&) = delete;
    HtmlSafeScope& operator=(const HtmlSafeScope&) = delete;

   private:
    Writer& w_;
    bool prev_;
  };

  // The first failure, or nil.
  const base::Error& error() const { return err_; }
  bool ok() const { return err_.IsNil(); }
  // Fail records err unless a failure is already recorded (custom encoders
  // report their errors this way).
  void Fail(base::Error err);

  std::string& str() { return out_; }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  void Reserve(size_t n) { out_.reserve(n); }

 private:
  void Separate() {
    if (need_comma_) out_.push_back(',');
  }

  std::string out_;
  bool html_safe_ = false;
  bool need_comma_ = false;  // a value was just completed at this level
  base::Error err_;
};

// WriteValue writes any JSON value; object members are written with their
// keys in byte order. It never recurses, whatever the nesting.
void WriteValue(Writer& w, const Value& v);
void WriteValue(Writer& w, const Object& v);
void WriteValue(Writer& w, const Array& v);

// Parse decodes the first JSON value of text (leading whitespace skipped,
// bytes after it not examined) into a Value; numbers become doubles.
base::Result<Value> Parse(std::string_view text);
// Parse with the value built in sp's memory (a monotonic resource, say, for
// a large value that is read once and dropped).
base::Result<Value> Parse(std::string_view text, boost::json::storage_ptr sp);

// Compact returns raw without the whitespace outside strings; raw must be
// exactly one JSON value (whitespace around it allowed).
base::Result<std::string> Compact(std::string_view raw);
// AppendCompact is Compact appending to out; with html_safe, <, >, &, U+2028
// and U+2029 are escaped on the way. On failure out is left as it was.
base::Error AppendCompact(std::string& out, std::string_view raw, bool html_safe = false);

// Valid reports whether text is exactly one JSON value (whitespace around it
// allowed).
bool Valid(std::string_view text);

// ---- the record mapping (templates defined in json/record.h) ----

// Encode writes v (any supported type) into w.
template <class T>
void Encode(Writer& w, const T& v);
// SizeHint is about the length of v's encoding, for the room of a writer
// that is to hold it: exact for strings with nothing to escape, a guess for
// numbers, nothing for values a custom encoder writes.
template <class T>
size_t SizeHint(const T& v);
// EncodeFields writes the members of record v into the object w has open.
template <class T>
void EncodeFields(Writer& w, const T& v);

// Marshal encodes v; the text carries no trailing newline.
template <class T>
base::Result<std::string> Marshal(const T& v, WriteOptions opts = {});

// Unmarshal decodes data into out with the protocol's rule.
template <class T>
base::Error Unmarshal(std::string_view data, T& out);
// UnmarshalStandard decodes data into out with the standard rule.
template <class T>
base::Error UnmarshalStandard(std::string_view data, T& out);
// Decode decodes data into out with the given rule.
template <class T>
base::Error Decode(std::string_view data, T& out, const DecodeOptions& opts);

}  // namespace tavrin::json

#include <tavrin/json/record.h>  // IWYU pragma: export
