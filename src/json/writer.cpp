#include "json/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/utf8.h"
#include "json/internal.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they are, without and with HTML-safe escaping. Bytes from
// 0x80 up take the UTF-8 path.
constexpr std::array<bool, 256> MakeSafe(bool html) {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  if (html) {
    t['<'] = false;
    t['>'] = false;
    t['&'] = false;
  }
  return t;
}
constexpr std::array<bool, 256> kSafe = MakeSafe(false);
constexpr std::array<bool, 256> kHtmlSafe = MakeSafe(true);

void AppendDouble(std::string& out, double v, bool is_float, Writer& w) {
  if (!std::isfinite(v)) {
    w.Fail(base::New(std::isnan(v) ? "unsupported value: NaN"
                                   : (v > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf")));
    return;
  }
  double a = std::fabs(v);
  bool exp = false;
  if (a != 0) {
    if (is_float) {
      float fa = static_cast<float>(a);
      exp = fa < 1e-6f || fa >= 1e21f;
    } else {
      exp = a < 1e-6 || a >= 1e21;
    }
  }
  char buf[64];
  auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  std::to_chars_result r = is_float ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt)
                                    : std::to_chars(buf, buf + sizeof buf, v, fmt);
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // e-07 reads better as e-7.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

}  // namespace

namespace internal {

void AppendQuoted(std::string& out, std::string_view s, bool html_safe) {
  const std::array<bool, 256>& safe = html_safe ? kHtmlSafe : kSafe;
  out.push_back('"');
  const char* p = s.data();
  size_t n = s.size();
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(p[i]);
    if (safe[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.append(p + start, i - start);
      out.push_back('\\');
      switch (b) {
        case '\\':
        case '"':
          out.push_back(static_cast<char>(b));
          break;
        case '\b': out.push_back('b'); break;
        case '\f': out.push_back('f'); break;
        case '\n': out.push_back('n'); break;
        case '\r': out.push_back('r'); break;
        case '\t': out.push_back('t'); break;
        default:
          out.append("u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
          break;
      }
      start = ++i;
      continue;
    }
    auto [r, size] = base::utf8::Decode(s.substr(i));
    if (r == base::utf8::kInvalid && size == 1) {
      out.append(p + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      // Valid JSON, but not valid inside a script; always escaped.
      out.append(p + start, i - start);
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(p + start, n - start);
  out.push_back('"');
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
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void Writer::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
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

void Writer::Raw(std::string_view json) {
  Separate();
  if (base::Error err = AppendCompact(out_, json, html_safe_)) {
    Fail(base::Wrap("invalid raw JSON: " + err.Message(), {err}));
  }
  need_comma_ = true;
}

void WriteValue(Writer& w, const Value& root) {
  // An explicit stack keeps deep values off the C stack.
  struct Frame {
    const Array* array;  // null: an object, whose members are keys[next, end)
    size_t next;
    size_t end;
    size_t keys_begin;
  };
  std::vector<Frame> stack;
  std::vector<const boost::json::key_value_pair*> keys;

  auto put = [&](const Value& v) {
    switch (v.kind()) {
      case boost::json::kind::null: w.Null(); break;
      case boost::json::kind::bool_: w.Bool(v.get_bool()); break;
      case boost::json::kind::int64: w.Int(v.get_int64()); break;
      case boost::json::kind::uint64: w.Uint(v.get_uint64()); break;
      case boost::json::kind::double_: w.Double(v.get_double()); break;
      case boost::json::kind::string: w.String(v.get_string()); break;
      case boost::json::kind::array:
        w.BeginArray();
        stack.push_back(Frame{&v.get_array(), 0, v.get_array().size(), 0});
        break;
      case boost::json::kind::object: {
        w.BeginObject();
        const Object& o = v.get_object();
        size_t begin = keys.size();
        for (const auto& kv : o) keys.push_back(&kv);
        std::sort(keys.begin() + static_cast<std::ptrdiff_t>(begin), keys.end(),
                  [](const auto* a, const auto* b) {
                    return std::string_view(a->key()) < std::string_view(b->key());
                  });
        stack.push_back(Frame{nullptr, begin, keys.size(), begin});
        break;
      }
    }
  };

  put(root);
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

}  // namespace json
