// The pull decoder, Parse, Compact and the record tables.
#include <tavrin/json/json.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>

#include <boost/json/value_stack.hpp>

#include <tavrin/base/ascii.h>
#include <tavrin/base/format.h>
#include <tavrin/base/typename.h>
#include <tavrin/base/utf8.h>
#include "internal.h"
#include <tavrin/json/stream.h>

namespace tavrin::json::detail {
namespace {

constexpr int kMaxDepth = 10000;
// Typed decoding recurses once per nested record or container; beyond this
// much stack it stops with "exceeded max depth" rather than overflow. (Values
// and skipped members use an explicit stack and only meet kMaxDepth.)
// AddressSanitizer's red zones make every frame several times larger, so a
// sanitized build allows more, still within a thread's usual 8 MB.
#if defined(__SANITIZE_ADDRESS__)
#define JSON_DECODER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JSON_DECODER_SANITIZED 1
#endif
#endif
#ifdef JSON_DECODER_SANITIZED
constexpr uintptr_t kStackBudget = 4 << 20;
#else
constexpr uintptr_t kStackBudget = 1 << 20;
#endif

using base::ascii::HexValue;
using base::ascii::IsDigit;

// QuoteChar renders an offending byte for a syntax error: 'x', '\n', '\x01'.
// A byte from 0x80 up stands for the code point of the same number.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s;
  base::utf8::Append(s, c);
  std::string q = base::Quote(s);
  // The double quotes around q become single ones.
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

const char* kReplacement = "\xEF\xBF\xBD";

}  // namespace

thread_local Decoder* Decoder::active_ = nullptr;

Decoder::Decoder(std::string_view src, const DecodeOptions& opts)
    : outer_(active_), src_(src), opts_(opts) {
  if (outer_ != nullptr) {
    depth_ = outer_->depth_;
    stack_base_ = outer_->stack_base_;
  } else {
    stack_base_ = static_cast<const char*>(__builtin_frame_address(0));
  }
  active_ = this;
}

Decoder::~Decoder() { active_ = outer_; }

bool Decoder::Syntax(std::string text) {
  if (!failed_) {
    failed_ = true;
    syntax_ = base::Error(std::make_shared<SyntaxError>(std::move(text), static_cast<int64_t>(pos_)));
  }
  return false;
}

bool Decoder::SyntaxAt(std::string_view context, size_t at) {
  pos_ = at;
  std::string text = "invalid character ";
  text += QuoteChar(static_cast<unsigned char>(src_[at]));
  text += ' ';
  text += context;
  return Syntax(std::move(text));
}

bool Decoder::Unexpected() {
  pos_ = src_.size();
  return Syntax("unexpected end of JSON input");
}

bool Decoder::Enter() {
  if (++depth_ > kMaxDepth) return Syntax("exceeded max depth");
  return true;
}

bool Decoder::StackLeft() const {
  // The stack grows down; typed decoding has used the distance from where
  // the outermost decoder started.
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  auto base = reinterpret_cast<uintptr_t>(stack_base_);
  return here > base || base - here <= kStackBudget;
}

bool Decoder::EnterObject() {
  if (!StackLeft()) return Syntax("exceeded max depth");
  ++pos_;  // '{'
  return Enter();
}

bool Decoder::EnterArray() {
  if (!StackLeft()) return Syntax("exceeded max depth");
  ++pos_;  // '['
  return Enter();
}

bool Decoder::NextMember(bool first, bool& more) {
  if (Peek() == Kind::kEnd) return Unexpected();
  char c = src_[pos_];
  if (c == '}') {
    // After '{' or after a member; a '}' right after ',' never gets here,
    // since ReadKey reports it.
    ++pos_;
    --depth_;
    more = false;
    return true;
  }
  more = true;
  if (first) return true;
  if (c != ',') return SyntaxAt("after object key:value pair", pos_);
  ++pos_;
  return true;
}

bool Decoder::NextElement(bool first, bool& more) {
  if (Peek() == Kind::kEnd) return Unexpected();
  char c = src_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    more = false;
    return true;
  }
  if (first) {
    more = true;
    return true;
  }
  if (c != ',') return SyntaxAt("after array element", pos_);
  ++pos_;
  more = true;
  return true;
}

// ScanString reads the string at pos_. With decode, the unescaped text goes
// to out (appended), invalid UTF-8 and lone surrogates becoming U+FFFD.
bool Decoder::ScanString(bool decode, std::string* out) {
  const char* p = src_.data();
  const size_t n = src_.size();
  size_t i = pos_ + 1;
  size_t start = i;
  bool sized = !decode;
  for (;;) {
    i = internal::ScanPlain(p, i, n);
    if (i >= n) return Unexpected();
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"') {
      if (decode) out->append(p + start, i - start);
      pos_ = i + 1;
      return true;
    }
    if (!sized) {
      // The text is about as long as the string's contents (escapes only
      // shorten it): room for all of it at once, rather than growing with
      // each run between escapes (a description has a line feed in every
      // line).
      out->reserve(out->size() + (internal::StringEnd(p, i, n) - start));
      sized = true;
    }
    if (c < 0x20) return SyntaxAt("in string literal", i);
    if (c >= 0x80) {
      if (!decode) {
        ++i;
        continue;
      }
      auto [r, size] = base::utf8::Decode(src_.substr(i));
      if (r == base::utf8::kInvalid && size == 1) {
        out->append(p + start, i - start);
        out->append(kReplacement);
        start = ++i;
      } else {
        i += size;
      }
      continue;
    }
    // A backslash.
    if (decode) out->append(p + start, i - start);
    if (i + 1 >= n) return Unexpected();
    unsigned char e = static_cast<unsigned char>(p[i + 1]);
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return SyntaxAt("in string escape code", i + 1);
    }
    if (e != 'u') {
      if (decode) out->push_back(plain);
      i += 2;
      start = i;
      continue;
    }
    auto hex4 = [&](size_t at, char32_t& v) -> int {  // 1 ok, 0 syntax error
      v = 0;
      for (size_t k = 0; k < 4; ++k) {
        if (at + k >= n) return Unexpected(), 0;
        int h = HexValue(p[at + k]);
        if (h < 0) return SyntaxAt("in \\u hexadecimal character escape", at + k), 0;
        v = (v << 4) | static_cast<char32_t>(h);
      }
      return 1;
    };
    char32_t r;
    if (!hex4(i + 2, r)) return false;
    i += 6;
    if (r >= 0xD800 && r <= 0xDFFF) {
      // A pair only when a low surrogate escape follows right away;
      // anything else leaves the first one standing alone.
      char32_t lo = 0;
      bool paired = false;
      if (r < 0xDC00 && i + 6 <= n && p[i] == '\\' && p[i + 1] == 'u') {
        bool hex_ok = true;
        for (size_t k = 0; k < 4; ++k) {
          int h = HexValue(p[i + 2 + k]);
          if (h < 0) {
            hex_ok = false;
            break;
          }
          lo = (lo << 4) | static_cast<char32_t>(h);
        }
        paired = hex_ok && lo >= 0xDC00 && lo <= 0xDFFF;
      }
      if (paired) {
        r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
        i += 6;
      } else {
        r = base::utf8::kInvalid;
      }
    }
    if (decode) base::utf8::Append(*out, r);
    start = i;
  }
}

bool Decoder::ScanNumber() {
  const char* p = src_.data();
  const size_t n = src_.size();
  size_t i = pos_;
  if (p[i] == '-') {
    ++i;
    if (i >= n) return Unexpected();
    if (!IsDigit(p[i])) return SyntaxAt("in numeric literal", i);
  }
  if (p[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(p[i])) ++i;
  }
  if (i < n && p[i] == '.') {
    ++i;
    if (i >= n) return Unexpected();
    if (!IsDigit(p[i])) return SyntaxAt("after decimal point in numeric literal", i);
    while (i < n && IsDigit(p[i])) ++i;
  }
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    ++i;
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    if (i >= n) return Unexpected();
    if (!IsDigit(p[i])) return SyntaxAt("in exponent of numeric literal", i);
    while (i < n && IsDigit(p[i])) ++i;
  }
  pos_ = i;
  return true;
}

bool Decoder::ScanLiteral(std::string_view word) {
  for (size_t k = 1; k < word.size(); ++k) {
    size_t i = pos_ + k;
    if (i >= src_.size()) return Unexpected();
    if (src_[i] != word[k]) {
      std::string ctx = "in literal ";
      ctx += word;
      ctx += " (expecting ";
      ctx += QuoteChar(static_cast<unsigned char>(word[k]));
      ctx += ')';
      return SyntaxAt(ctx, i);
    }
  }
  pos_ += word.size();
  return true;
}

bool Decoder::ReadNull() { return ScanLiteral("null"); }

bool Decoder::ReadBool(bool& out) {
  if (src_[pos_] == 't') {
    if (!ScanLiteral("true")) return false;
    out = true;
  } else {
    if (!ScanLiteral("false")) return false;
    out = false;
  }
  return true;
}

bool Decoder::ReadString(std::string& out) {
  out.clear();
  return ScanString(true, &out);
}

bool Decoder::ReadNumber(std::string_view& literal) {
  size_t start = pos_;
  if (!ScanNumber()) return false;
  literal = src_.substr(start, pos_ - start);
  return true;
}

// ---- walking a value ----
//
// Skip, ReadValue and ReadKey share one walk over the text, told apart by
// the sink it reports to. The sink is a template parameter, so each of the
// three is compiled on its own with the sink's calls inlined: skipping pays
// nothing for what building does.
//
// A sink has kKeeps (whether it wants the text of strings and keys, and the
// member counts of containers) and the calls below, which a sink that keeps
// nothing leaves empty.

namespace {

// skipSink keeps nothing: the walk only checks the text.
struct skipSink {
  static constexpr bool kKeeps = false;
  void Key(std::string_view) {}
  void String(std::string_view) {}
  void Number(Decoder&, std::string_view) {}
  void Bool(bool) {}
  void Null() {}
  void Object(size_t) {}
  void Array(size_t) {}
};

// keySink keeps a member key (WalkKey alone takes it) as a view of the
// text, or of scratch when the key has escapes.
struct keySink {
  static constexpr bool kKeeps = true;
  std::string* scratch;
  std::string_view* key;
  void Key(std::string_view k) { *key = k; }
};

// valueSink builds the value bottom-up on a value_stack; numbers become
// doubles.
struct valueSink {
  static constexpr bool kKeeps = true;
  boost::json::value_stack& st;
  std::string* scratch;
  void Key(std::string_view k) { st.push_key(k); }
  void String(std::string_view s) { st.push_string(s); }
  void Number(Decoder& d, std::string_view lit) {
    double v;
    if (ParseDouble(lit, v)) {
      st.push_double(v);
    } else {
      d.NumberMismatch(lit, [] { return std::string("double"); });
      st.push_null();
    }
  }
  void Bool(bool b) { st.push_bool(b); }
  void Null() { st.push_null(); }
  void Object(size_t n) { st.push_object(n); }
  void Array(size_t n) { st.push_array(n); }
};

}  // namespace

// ScanText reads the string at pos_, for a sink that keeps it: a view of
// the text itself when the string has no escapes and no bytes beyond ASCII
// (most have neither), else its unescaped text in scratch.
[[gnu::always_inline]] inline bool Decoder::ScanText(std::string_view& s, std::string& scratch) {
  size_t i = internal::ScanPlain(src_.data(), pos_ + 1, src_.size());
  if (i < src_.size() && src_[i] == '"') {
    s = src_.substr(pos_ + 1, i - pos_ - 1);
    pos_ = i + 1;
    return true;
  }
  scratch.clear();
  if (!ScanString(true, &scratch)) return false;
  s = scratch;
  return true;
}

// WalkKey reads a member key and its colon. It and ScanText are inlined
// into every walk, as the code they replace was: ReadKey runs for every
// member of every record.
template <class Sink>
[[gnu::always_inline]] inline bool Decoder::WalkKey(Sink& sink) {
  if (Peek() == Kind::kEnd) return Unexpected();
  if (src_[pos_] != '"') return SyntaxAt("looking for beginning of object key string", pos_);
  if constexpr (Sink::kKeeps) {
    std::string_view k;
    if (!ScanText(k, *sink.scratch)) return false;
    sink.Key(k);
  } else {
    if (!ScanString(false, nullptr)) return false;
  }
  if (Peek() == Kind::kEnd) return Unexpected();
  if (src_[pos_] != ':') return SyntaxAt("after object key", pos_);
  ++pos_;
  return true;
}

// Walk reads one value of any kind. Open containers are kept on counts_
// (member count << 1 | is_object), so nesting never reaches the C stack.
// Marked hot so that Peek, which runs before every token, is inlined at
// each of its calls here as it was in the separate walks.
template <class Sink>
[[gnu::hot]] bool Decoder::Walk(Sink& sink) {
  const size_t base = counts_.size();
  for (;;) {
    // A value is expected here.
    switch (Peek()) {
      case Kind::kEnd: return Unexpected();
      case Kind::kInvalid: return SyntaxAt("looking for beginning of value", pos_);
      case Kind::kString:
        if constexpr (Sink::kKeeps) {
          std::string_view s;
          if (!ScanText(s, *sink.scratch)) return false;
          sink.String(s);
        } else {
          if (!ScanString(false, nullptr)) return false;
        }
        break;
      case Kind::kNumber: {
        size_t start = pos_;
        if (!ScanNumber()) return false;
        // Not substr, whose range check would stay behind in a walk that
        // keeps nothing.
        sink.Number(*this, std::string_view(src_.data() + start, pos_ - start));
        break;
      }
      case Kind::kTrue:
        if (!ScanLiteral("true")) return false;
        sink.Bool(true);
        break;
      case Kind::kFalse:
        if (!ScanLiteral("false")) return false;
        sink.Bool(false);
        break;
      case Kind::kNull:
        if (!ScanLiteral("null")) return false;
        sink.Null();
        break;
      case Kind::kObject:
        ++pos_;
        if (!Enter()) return false;
        if (Peek() == Kind::kEnd) return Unexpected();
        if (src_[pos_] == '}') {
          ++pos_;
          --depth_;
          sink.Object(0);
          break;
        }
        counts_.push_back(1);
        if (!WalkKey(sink)) return false;
        continue;
      case Kind::kArray:
        ++pos_;
        if (!Enter()) return false;
        if (Peek() == Kind::kEnd) return Unexpected();
        if (src_[pos_] == ']') {
          ++pos_;
          --depth_;
          sink.Array(0);
          break;
        }
        counts_.push_back(0);
        continue;
    }
    // A value ended: close the containers it completes.
    for (;;) {
      if (counts_.size() == base) return true;
      if (Peek() == Kind::kEnd) return Unexpected();
      char c = src_[pos_];
      uint64_t& top = counts_.back();
      if constexpr (Sink::kKeeps) top += 2;  // one more member or element
      bool object = top & 1;
      if (c == ',') {
        ++pos_;
        if (object && !WalkKey(sink)) return false;
        break;
      }
      if (c == (object ? '}' : ']')) {
        ++pos_;
        --depth_;
        size_t count = top >> 1;
        counts_.pop_back();
        if (object) {
          sink.Object(count);
        } else {
          sink.Array(count);
        }
        continue;
      }
      return SyntaxAt(object ? "after object key:value pair" : "after array element", pos_);
    }
  }
}

bool Decoder::ReadKey(std::string_view& key) {
  keySink sink{&key_scratch_, &key};
  return WalkKey(sink);
}

bool Decoder::Skip() {
  skipSink sink;
  return Walk(sink);
}

// One loop over the members a record does not keep (most of a service's
// answer), with the steps of each inlined, rather than a round of calls
// for every member.
bool Decoder::NextField(const RecordTable& table, bool& first, const Entry*& entry) {
  for (;;) {
    bool more;
    if (!NextMember(first, more)) return false;
    first = false;
    if (!more) {
      entry = nullptr;
      return true;
    }
    std::string_view key;
    if (!ReadKey(key)) return false;
    if ((entry = table.Find(key, opts_.case_insensitive)) != nullptr) return true;
    skipSink sink;
    if (!Walk(sink)) return false;
  }
}

bool Decoder::ExpectEnd() {
  if (Peek() == Kind::kEnd) return true;
  return SyntaxAt("after top-level value", pos_);
}

bool Decoder::ReadRaw(std::string_view& raw) {
  Peek();
  size_t start = pos_;
  if (!Skip()) return false;
  raw = src_.substr(start, pos_ - start);
  return true;
}

bool Decoder::ReadValue(Value& out) {
  const size_t base = counts_.size();
  std::string scratch;
  try {
    // Small values are built without touching the heap for the stack itself.
    unsigned char temp[2048];
    boost::json::value_stack st({}, temp, sizeof temp);
    // Built in out's own storage, so that taking the result moves it.
    st.reset(out.storage());
    valueSink sink{st, &scratch};
    if (!Walk(sink)) return false;
    out = st.release();
    return true;
  } catch (const std::exception& e) {
    counts_.resize(base);
    return Syntax(std::string("cannot build value: ") + e.what());
  }
}

std::string Decoder::Target(TypeNameFn type_name) const {
  std::string t;
  if (path_.empty()) {
    t = "a value";
  } else {
    t = "field ";
    for (size_t i = 0; i < path_.size(); ++i) {
      if (i) t += '.';
      t += path_[i];
    }
  }
  t += " of type ";
  t += type_name();
  return t;
}

bool Decoder::Mismatch(Kind got, TypeNameFn type_name) {
  const char* kind = nullptr;
  switch (got) {
    case Kind::kObject: kind = "object"; break;
    case Kind::kArray: kind = "array"; break;
    case Kind::kString: kind = "string"; break;
    case Kind::kNumber: kind = "number"; break;
    case Kind::kTrue:
    case Kind::kFalse: kind = "bool"; break;
    case Kind::kNull: kind = "null"; break;
    case Kind::kEnd:
    case Kind::kInvalid: break;
  }
  if (kind != nullptr && first_.IsNil() && !failed_) {
    first_ = base::New(std::string("cannot unmarshal ") + kind + " into " + Target(type_name));
  }
  return Skip();
}

void Decoder::NumberMismatch(std::string_view literal, TypeNameFn type_name) {
  if (first_.IsNil()) {
    first_ = base::New("cannot unmarshal number " + std::string(literal) + " into " + Target(type_name));
  }
}

void Decoder::UnknownName(std::string_view got, TypeNameFn type_name, const std::string_view* names, size_t count) {
  if (!first_.IsNil()) return;
  std::string text = base::Sprintf("cannot unmarshal string %q into ", got) + Target(type_name) + ": not one of ";
  for (size_t i = 0; i < count; ++i) {
    if (i) text += ", ";
    text += base::Sprintf("%q", names[i]);
  }
  first_ = base::New(std::move(text));
}

void Decoder::Fail(base::Error err) {
  if (first_.IsNil()) first_ = std::move(err);
}

base::Error Decoder::Finish() {
  if (failed_) return syntax_;
  return first_;
}

// ---- numbers ----

namespace {

// DecimalOrder estimates the power of ten of a checked literal's leading
// digit, to tell an overflow from an underflow.
int64_t DecimalOrder(std::string_view lit) {
  size_t i = 0;
  if (lit[i] == '-') ++i;
  int64_t order = 0;
  bool seen = false;
  int64_t int_digits = 0;
  for (; i < lit.size() && IsDigit(lit[i]); ++i) {
    if (lit[i] != '0' || seen) {
      if (!seen) seen = true;
      ++int_digits;
    }
  }
  if (seen) order = int_digits;
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    int64_t frac_zeros = 0;
    for (; i < lit.size() && IsDigit(lit[i]); ++i) {
      if (!seen) {
        if (lit[i] == '0') {
          ++frac_zeros;
        } else {
          seen = true;
          order = -frac_zeros;
        }
      }
    }
  }
  if (!seen) return 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (lit[i] == '+' || lit[i] == '-') neg = lit[i++] == '-';
    int64_t e = 0;
    for (; i < lit.size(); ++i) {
      if (e < 1000000000) e = e * 10 + (lit[i] - '0');
    }
    order += neg ? -e : e;
  }
  return order;
}

template <class F>
bool ParseFloating(std::string_view lit, F& out) {
  F v{};
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (ec == std::errc() && p == lit.data() + lit.size()) {
    out = v;
    return true;
  }
  if (ec == std::errc::result_out_of_range && DecimalOrder(lit) <= 0) {
    out = lit[0] == '-' ? -F(0) : F(0);
    return true;
  }
  return false;
}

}  // namespace

bool ParseDouble(std::string_view lit, double& out) { return ParseFloating(lit, out); }
bool ParseFloat(std::string_view lit, float& out) { return ParseFloating(lit, out); }

// ---- records ----

std::string ShortTypeName(const std::type_info& t) {
  std::string full = base::DemangledName(t);
  // Drop namespace qualifiers: weather::ForecastPeriod reads ForecastPeriod.
  static constexpr std::string_view kAnon = "(anonymous namespace)::";
  for (size_t at; (at = full.find(kAnon)) != std::string::npos;) full.erase(at, kAnon.size());
  std::string out;
  for (size_t i = 0; i < full.size(); ++i) {
    if (full[i] == ':' && i + 1 < full.size() && full[i + 1] == ':') {
      size_t cut = out.find_last_of("<>,*& (");
      out.erase(cut == std::string::npos ? 0 : cut + 1);
      ++i;
      continue;
    }
    out.push_back(full[i]);
  }
  return out;
}

namespace {

// FoldEqual compares a member name with a field key ignoring letter case.
bool FoldEqual(std::string_view name, std::string_view key) {
  size_t i = 0;
  size_t j = 0;
  using base::ascii::ToLower;
  while (i < name.size() && j < key.size()) {
    unsigned char a = static_cast<unsigned char>(name[i]);
    unsigned char b = static_cast<unsigned char>(key[j]);
    if (a < 0x80) {
      if (ToLower(a) != ToLower(b)) return false;
      ++i;
      ++j;
      continue;
    }
    // U+017F (long s) and U+212A (Kelvin sign) fold to s and k.
    if (name.substr(i, 2) == "\xC5\xBF" && ToLower(b) == 's') {
      i += 2;
      ++j;
      continue;
    }
    if (name.substr(i, 3) == "\xE2\x84\xAA" && ToLower(b) == 'k') {
      i += 3;
      ++j;
      continue;
    }
    if (a != b) return false;
    ++i;
    ++j;
  }
  return i == name.size() && j == key.size();
}

}  // namespace

namespace {

// KeyClass is the class of a key in a record table (see RecordTable): the
// same for two keys that are equal, or equal but for the letter case of
// ASCII letters.
uint8_t KeyClass(std::string_view key) {
  using base::ascii::ToLower;
  const size_t n = key.size();
  const unsigned first = n ? static_cast<unsigned char>(ToLower(key.front())) : 0;
  const unsigned last = n ? static_cast<unsigned char>(ToLower(key.back())) : 0;
  return static_cast<uint8_t>(n * 131 + first * 31 + last);
}

// IsASCII tells whether a key has no byte from 0x80 up, in a few word
// loads rather than a loop over its bytes (keys are short).
bool IsASCII(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  auto load = [p]<class W>(W, size_t at) {
    W w;
    std::memcpy(&w, p + at, sizeof w);
    return static_cast<uint64_t>(w);
  };
  uint64_t bits = 0;
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) bits |= load(uint64_t{}, i);
    bits |= load(uint64_t{}, n - 8);
  } else if (n >= 4) {
    bits = load(uint32_t{}, 0) | load(uint32_t{}, n - 4);
  } else if (n > 0) {
    bits = load(uint8_t{}, 0) | load(uint8_t{}, n / 2) | load(uint8_t{}, n - 1);
  }
  return (bits & 0x8080808080808080ull) == 0;
}

}  // namespace

const Entry* RecordTable::Find(std::string_view key, bool fold) const {
  auto equal = [&](const Entry& e) {
    return e.key.size() == key.size() && std::memcmp(e.key.data(), key.data(), key.size()) == 0;
  };
  // Every byte of a field key is matched by at least one of the name, and
  // only the two non-ASCII letters above by more: an ASCII name folds only
  // to keys of its own length, and of its class.
  const uint8_t c = classes[KeyClass(key)];
  if (c != kShared) {
    const Entry* e = c == 0 ? nullptr : &entries[c - 1];
    if (e != nullptr && equal(*e)) return e;
    if (!fold) return nullptr;
    if (IsASCII(key)) return e != nullptr && FoldEqual(key, e->key) ? e : nullptr;
  } else {
    for (const Entry& e : entries) {
      if (equal(e)) return &e;
    }
    if (!fold) return nullptr;
  }
  const bool ascii = IsASCII(key);
  for (const Entry& e : entries) {
    if (e.key.size() > key.size() || (ascii && e.key.size() != key.size())) continue;
    if (FoldEqual(key, e.key)) return &e;
  }
  return nullptr;
}

void FinishTable(RecordTable& t) {
  std::vector<Entry> kept;
  kept.reserve(t.entries.size());
  for (size_t i = 0; i < t.entries.size(); ++i) {
    const Entry& e = t.entries[i];
    bool hidden = false;
    for (size_t j = 0; j < t.entries.size() && !hidden; ++j) {
      const Entry& o = t.entries[j];
      if (j == i || o.key != e.key) continue;
      hidden = o.depth < e.depth || (o.depth == e.depth && j < i);
    }
    if (!hidden) kept.push_back(e);
  }
  t.classes.fill(0);
  for (size_t i = 0; i < kept.size(); ++i) {
    uint8_t& c = t.classes[KeyClass(kept[i].key)];
    c = c == 0 && i + 1 < RecordTable::kShared ? static_cast<uint8_t>(i + 1) : RecordTable::kShared;
  }
  for (Entry& e : kept) {
    internal::AppendQuoted(e.quoted, e.key, false);
    e.quoted.push_back(':');
    internal::AppendQuoted(e.quoted_html, e.key, true);
    e.quoted_html.push_back(':');
  }
  t.entries = std::move(kept);
}

}  // namespace tavrin::json::detail

namespace tavrin::json {

base::Result<Value> Parse(std::string_view text) { return Parse(text, {}); }

base::Result<Value> Parse(std::string_view text, boost::json::storage_ptr sp) {
  detail::Decoder d(text, DecodeOptions{});
  Value v(std::move(sp));
  d.ReadValue(v);
  if (base::Error err = d.Finish()) return base::Unexpected(std::move(err));
  return v;
}

bool Valid(std::string_view text) {
  detail::Decoder d(text, DecodeOptions{});
  return d.Skip() && d.ExpectEnd();
}

base::Error AppendCompact(std::string& out, std::string_view raw, bool html_safe) {
  // Empty results, the most common raw texts by far, need no scan.
  if (raw == "{}" || raw == "[]") {
    out.append(raw);
    return base::Error();
  }
  {
    detail::Decoder d(raw, DecodeOptions{});
    if (!d.Skip() || !d.ExpectEnd()) return d.Finish();
  }
  const char* p = raw.data();
  const size_t n = raw.size();
  out.reserve(out.size() + n);
  size_t start = 0;  // start of the run not yet copied
  size_t i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (base::ascii::IsSpace(c)) {
      out.append(p + start, i - start);
      start = ++i;
      continue;
    }
    if (c != '"') {
      ++i;
      continue;
    }
    // A string, known to be well formed: find its end.
    for (++i;;) {
      i = internal::ScanPlain(p, i, n, html_safe);
      c = static_cast<unsigned char>(p[i]);
      if (c == '"') {
        ++i;
        break;
      }
      if (c == '\\') {
        i += 2;
      } else if (html_safe && (c == '<' || c == '>' || c == '&')) {
        out.append(p + start, i - start);
        out.append(c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026");
        start = ++i;
      } else if (html_safe && c == 0xE2 && i + 2 < n && static_cast<unsigned char>(p[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(p[i + 2]) & 0xFE) == 0xA8) {
        out.append(p + start, i - start);
        out.append(static_cast<unsigned char>(p[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        start = i;
      } else {
        ++i;
      }
    }
  }
  out.append(p + start, n - start);
  return base::Error();
}

base::Result<std::string> Compact(std::string_view raw) {
  std::string out;
  if (base::Error err = AppendCompact(out, raw)) return base::Unexpected(std::move(err));
  return out;
}

}  // namespace tavrin::json
