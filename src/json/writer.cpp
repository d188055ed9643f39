#include <tavrin/json/json.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include <tavrin/base/ascii.h>
#include <tavrin/base/utf8.h>
#include "internal.h"

namespace tavrin::json {
namespace {

using base::ascii::kLowerHexDigits;

template <class Integer>
void AppendInteger(std::string& out, Integer v) {
  char buf[24];  // the longest 64-bit integer has 20 digits and a sign
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendDouble(std::string& out, double v, bool is_float, Writer& w) {
  if (!std::isfinite(v)) {
    w.Fail(base::New(std::isnan(v) ? "unsupported value: NaN"
                                   : (v > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf")));
    return;
  }
  // The shortest digits that read back to v, from the scientific form
  // (d.ddde+XX); then laid out by hand (exponents without leading zeros), since the fixed form of to_chars
  // prints every digit of a large integer-valued double.
  char buf[64];
  std::to_chars_result r = is_float ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                                    std::chars_format::scientific)
                                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e_at = sci.find('e');
  std::string_view mant = sci.substr(0, e_at);
  int exp10 = 0;
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);

  double a = std::fabs(v);
  bool use_exp = false;
  if (a != 0) {
    if (is_float) {
      float fa = static_cast<float>(a);
      use_exp = fa < 1e-6f || fa >= 1e21f;
    } else {
      use_exp = a < 1e-6 || a >= 1e21;
    }
  }
  if (use_exp) {
    out.append(mant);
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    int ae = exp10 < 0 ? -exp10 : exp10;
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, ae);
    out.append(eb, er.ptr);
    return;
  }
  bool neg = mant[0] == '-';
  if (neg) {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  char digits[32];
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  // The value is 0.d1d2d3... * 10^(exp10 + 1).
  int point = exp10 + 1;
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, nd);
  } else if (static_cast<size_t>(point) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<size_t>(point) - nd, '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits + point, nd - static_cast<size_t>(point));
  }
}

}  // namespace

namespace internal {

namespace {

// kEscapes[b] is what follows the backslash of an ASCII byte written
// escaped: a letter of a two-byte escape, or 'u' for \u00XX; 0 for a byte
// written as it is. '<', '>' and '&' are escaped only for HTML-safe output.
constexpr std::array<char, 128> kEscapes = [] {
  std::array<char, 128> t{};
  for (int b = 0; b < 0x20; b++) t[b] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

bool IsHTMLSpecial(unsigned char b) { return b == '<' || b == '>' || b == '&'; }

// Quoter writes one quoted string straight into the output's bytes. It
// keeps room for the rest of the input as it is plus kSlack beyond the
// cursor, so plain bytes (and whole sixteen-byte blocks) are stored with no
// check; only an escape, which writes more than it reads, asks for more.
class Quoter {
 public:
  static constexpr size_t kSlack = 32;

  Quoter(std::string& out, size_t input) : out_(out), at_(out.size()) { out_.resize(at_ + input + 2 + kSlack); }

  // Room makes sure extra bytes beyond the rest of the input (rest bytes)
  // fit.
  char* Room(char* d, size_t rest, size_t extra) {
    const auto at = static_cast<size_t>(d - out_.data());
    if (out_.size() - at >= rest + extra + kSlack) return d;
    // Room for many more escapes at once; the string's own growth keeps
    // the reallocations few.
    at_ = at;
    out_.resize(at + rest + extra + kSlack + kMore);
    return out_.data() + at_;
  }
  char* Start() { return out_.data() + at_; }
  void Finish(char* d) { out_.resize(static_cast<size_t>(d - out_.data())); }

 private:
  static constexpr size_t kMore = 256;

  std::string& out_;
  size_t at_;
};

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool html_safe) {
  const char* p = s.data();
  const size_t n = s.size();
  Quoter q(out, n);
  char* d = q.Start();
  *d++ = '"';
  size_t i = 0;
  for (;;) {
    bool stopped = false;  // at a byte that needs a look
#if defined(__SSE2__)
    {
      while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const unsigned mask = internal::StopMask(v, html_safe);
        // The whole block is stored either way (the room allows it); the
        // cursor moves past its plain bytes only.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
        if (mask == 0) {
          d += 16;
          i += 16;
          continue;
        }
        const auto k = static_cast<size_t>(std::countr_zero(mask));
        d += k;
        i += k;
        stopped = true;
        break;
      }
    }
#endif
    if (!stopped) {
      // The tail (or, without SSE2, everything) a byte at a time.
      while (i < n) {
        const auto b = static_cast<unsigned char>(p[i]);
        if (b >= 0x80 || kEscapes[b] != 0 || (html_safe && IsHTMLSpecial(b))) break;
        *d++ = static_cast<char>(b);
        i++;
      }
      if (i >= n) break;
    }
    const auto b = static_cast<unsigned char>(p[i]);
    if (b < 0x80) {
      const char e = kEscapes[b];
      d = q.Room(d, n - i, 5);
      *d++ = '\\';
      if (e == 'u' || e == 0) {  // a control character, or '<', '>' or '&'
        std::memcpy(d, "u00", 3);
        d[3] = kLowerHexDigits[b >> 4];
        d[4] = kLowerHexDigits[b & 0xF];
        d += 5;
      } else {
        *d++ = e;
      }
      i++;
      continue;
    }
    auto [r, size] = base::utf8::Decode(s.substr(i));
    if (r == base::utf8::kInvalid && size == 1) {
      d = q.Room(d, n - i, 5);
      std::memcpy(d, "\\ufffd", 6);
      d += 6;
      i++;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      // Valid JSON, but not valid inside a script; always escaped.
      d = q.Room(d, n - i, 3);
      std::memcpy(d, r == 0x2028 ? "\\u2028" : "\\u2029", 6);
      d += 6;
      i += size;
      continue;
    }
    std::memcpy(d, p + i, size);
    d += size;
    i += size;
  }
  *d++ = '"';
  q.Finish(d);
}

}  // namespace internal

void Writer::Fail(base::Error err) {
  if (err_.IsNil()) err_ = std::move(err);
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  need_comma_ = false;
}

void Writer::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::Key(std::string_view key) {
  Separate();
  internal::AppendQuoted(out_, key, html_safe_);
  out_.push_back(':');
  need_comma_ = false;
}

void Writer::RawKey(std::string_view quoted_key_and_colon) {
  Separate();
  out_.append(quoted_key_and_colon);
  need_comma_ = false;
}

void Writer::String(std::string_view s) {
  Separate();
  internal::AppendQuoted(out_, s, html_safe_);
  need_comma_ = true;
}

void Writer::Int(int64_t v) {
  Separate();
  AppendInteger(out_, v);
  need_comma_ = true;
}

void Writer::Uint(uint64_t v) {
  Separate();
  AppendInteger(out_, v);
  need_comma_ = true;
}

void Writer::Double(double v) {
  Separate();
  AppendDouble(out_, v, false, *this);
  need_comma_ = true;
}

void Writer::Float(float v) {
  Separate();
  AppendDouble(out_, v, true, *this);
  need_comma_ = true;
}

void Writer::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
  need_comma_ = true;
}

void Writer::Null() {
  Separate();
  out_.append("null");
  need_comma_ = true;
}

namespace {

// NextHTMLSpecial returns the index of the first byte at or after i that is
// '<', '>', '&' or 0xE2 (the lead byte of U+2028 and U+2029), or n.
size_t NextHTMLSpecial(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, e2)));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(m))) {
      return i + static_cast<size_t>(std::countr_zero(mask));
    }
    i += 16;
  }
#endif
  for (; i < n; i++) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (internal::IsHTMLSpecial(b) || b == 0xE2) return i;
  }
  return n;
}

// AppendHTMLSafe appends compact, valid JSON text with <, >, &, U+2028 and
// U+2029 escaped, as AppendCompact does in an HTML-safe scope. In such text
// those bytes occur only inside strings, so the text needs no reading token
// by token: a search for them does.
void AppendHTMLSafe(std::string& out, std::string_view json) {
  const char* p = json.data();
  const size_t n = json.size();
  out.reserve(out.size() + n);
  size_t start = 0;
  for (size_t i = NextHTMLSpecial(p, 0, n); i < n; i = NextHTMLSpecial(p, i, n)) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (b == 0xE2) {
      if (i + 2 < n && static_cast<unsigned char>(p[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(p[i + 2]) & 0xFE) == 0xA8) {
        out.append(p + start, i - start);
        out.append(static_cast<unsigned char>(p[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        start = i;
      } else {
        i++;
      }
      continue;
    }
    out.append(p + start, i - start);
    out.append(b == '<' ? "\\u003c" : b == '>' ? "\\u003e" : "\\u0026");
    start = ++i;
  }
  out.append(p + start, n - start);
}

}  // namespace

void Writer::RawCompact(std::string_view json) {
  Separate();
  if (html_safe_) {
    AppendHTMLSafe(out_, json);
  } else {
    out_.append(json);
  }
  need_comma_ = true;
}

void Writer::AdoptRawCompact(std::string&& json) {
  if (html_safe_ || !out_.empty()) {
    RawCompact(std::string_view(json));
    return;
  }
  out_ = std::move(json);
  need_comma_ = true;
}

void Writer::Raw(const RawMessage& raw) {
  if (raw.compact) {
    RawCompact(raw.data);
  } else {
    Raw(std::string_view(raw.data));
  }
}

void Writer::Raw(std::string_view json) {
  Separate();
  if (base::Error err = AppendCompact(out_, json, html_safe_)) {
    Fail(base::Wrap("invalid raw JSON: " + err.Message(), {err}));
  }
  need_comma_ = true;
}

namespace {

// WriteTree writes whichever of v, o, a is given. An explicit stack keeps
// deep values off the C stack.
void WriteTree(Writer& w, const Value* root, const Object* root_object, const Array* root_array) {
  struct Frame {
    const Array* array;  // null: an object, whose members are keys[next, end)
    size_t next;
    size_t end;
    size_t keys_begin;
  };
  std::vector<Frame> stack;
  std::vector<const boost::json::key_value_pair*> keys;

  auto put_array = [&](const Array& a) {
    w.BeginArray();
    stack.push_back(Frame{&a, 0, a.size(), 0});
  };
  auto put_object = [&](const Object& o) {
    w.BeginObject();
    size_t begin = keys.size();
    for (const auto& kv : o) keys.push_back(&kv);
    std::sort(keys.begin() + static_cast<std::ptrdiff_t>(begin), keys.end(),
              [](const auto* a, const auto* b) {
                return std::string_view(a->key()) < std::string_view(b->key());
              });
    stack.push_back(Frame{nullptr, begin, keys.size(), begin});
  };
  auto put = [&](const Value& v) {
    switch (v.kind()) {
      case boost::json::kind::null: w.Null(); break;
      case boost::json::kind::bool_: w.Bool(v.get_bool()); break;
      case boost::json::kind::int64: w.Int(v.get_int64()); break;
      case boost::json::kind::uint64: w.Uint(v.get_uint64()); break;
      case boost::json::kind::double_: w.Double(v.get_double()); break;
      case boost::json::kind::string: w.String(v.get_string()); break;
      case boost::json::kind::array: put_array(v.get_array()); break;
      case boost::json::kind::object: put_object(v.get_object()); break;
    }
  };

  if (root != nullptr) {
    put(*root);
  } else if (root_object != nullptr) {
    put_object(*root_object);
  } else {
    put_array(*root_array);
  }
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.end) {
      if (f.array != nullptr) {
        w.EndArray();
      } else {
        w.EndObject();
        keys.resize(f.keys_begin);
      }
      stack.pop_back();
      continue;
    }
    size_t i = f.next++;
    if (f.array != nullptr) {
      put((*f.array)[i]);  // may grow the stack: f is not used after this
    } else {
      const auto* kv = keys[i];
      w.Key(kv->key());
      put(kv->value());
    }
  }
}

}  // namespace

void WriteValue(Writer& w, const Value& v) { WriteTree(w, &v, nullptr, nullptr); }
void WriteValue(Writer& w, const Object& v) { WriteTree(w, nullptr, &v, nullptr); }
void WriteValue(Writer& w, const Array& v) { WriteTree(w, nullptr, nullptr, &v); }

}  // namespace tavrin::json
