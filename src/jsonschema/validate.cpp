// Validation and defaults over the resolved nodes.
//
// One walk, instantiated twice: Check<false> answers yes or no and builds no
// text (the hot path: no allocation unless the schema needs annotations for
// "unevaluated*" on a large instance or "propertyNames" on long names);
// Check<true> runs only after a failure and builds the error text, checking
// in the documented order so that the first failure it reports is the one
// the texts promise. Both must agree on the verdict.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <tavrin/base/format.h>
#include <tavrin/json/json.h>
#include "node.h"
#include "regex.h"
#include <tavrin/jsonschema/resolve.h>

namespace tavrin::jsonschema {
namespace detail {

// Built by a lambda because the key is assigned after the value initialisation; the other fields
// keep their initial values.
const Property kNoProperty = [] {
  Property p{};
  p.key = NameKey::Never();
  return p;
}();
namespace {

// Deep enough for any sensible document, shallow enough for any thread's stack.
constexpr int kMaxDepth = 1000;

// Bits records which members (by position) or items of one instance were
// evaluated, for "unevaluatedProperties" and "unevaluatedItems".
class Bits {
 public:
  Bits() = default;
  // Copying is ruled out because p_ may point into the object's own inline_ array; a memberwise
  // copy would go on writing to the source.
  Bits(const Bits&) = delete;
  Bits& operator=(const Bits&) = delete;

  // Must run before Set, with n as the number of members or items. Up to 128 bits use the inline
  // words and need no allocation: 128 gives (128 + 63) / 64 = 2 words, while 130 gives 3 and goes
  // to the heap. It also clears all earlier marks, so one object can serve several attempts.
  void Reset(size_t n) {
    all_ = false;
    words_ = (n + 63) / 64;
    if (words_ <= kInline) {
      p_ = inline_;
      std::memset(inline_, 0, sizeof inline_);
    } else {
      heap_ = std::make_unique<uint64_t[]>(words_);  // zeroed
      p_ = heap_.get();
    }
  }
  // There is no range check: i has to be below the n given to Reset. Index 70 sets bit 6 of word
  // 1.
  void Set(size_t i) { p_[i >> 6] |= uint64_t{1} << (i & 63); }
  bool Get(size_t i) const { return all_ || (p_[i >> 6] >> (i & 63)) & 1; }
  void SetAll() { all_ = true; }
  // Both sides describe the same instance, so their bits refer to the same positions. The "all"
  // mark has to be carried over separately, because SetAll leaves the words themselves untouched.
  void Or(const Bits& o) {
    if (o.all_) {
      all_ = true;
      return;
    }
    for (size_t w = 0; w < words_ && w < o.words_; w++) p_[w] |= o.p_[w];
  }

 private:
  static constexpr size_t kInline = 2;
  bool all_ = false;
  size_t words_ = 0;
  uint64_t inline_[kInline] = {0, 0};
  uint64_t* p_ = inline_;
  std::unique_ptr<uint64_t[]> heap_;
};

// Scope is the dynamic scope: the schema resources entered so far, innermost
// first, for "$dynamicRef".
struct Scope {
  // Entries live in the stack frames of Walk and link outwards, so a Scope is valid only while the
  // call that made it is running.
  const Resource* res;
  const Scope* outer;
};

struct Ctx {
  // Counts the levels being walked at the moment; whoever raises it lowers it again before
  // returning, so siblings do not add up.
  int depth = 0;
  bool dynamic = true;  // the schema uses "$dynamicRef": keep the scope
  // Check<true>: the text of the failure, kept reversed: the walk prefixes
  // it once per failing level on the way out, and appending the reversed
  // prefix keeps that linear however deep the failure (a recursive schema
  // fails a thousand levels down).
  std::string err;
};

// ---- values ----

inline bool IsIntegral(double d) {
  // Beyond 2^53 every double is an integer; below, a truncating conversion
  // tells (cheaper than floor, which is a library call on baseline x86-64).
  if (!(std::fabs(d) < 9007199254740992.0)) return std::isfinite(d);
  // The truncating cast drops a fraction, so 2.5 comes back as 2.0 and differs. NaN does not get
  // this far: the negated comparison above sends it to isfinite, which keeps the cast defined.
  return static_cast<double>(static_cast<int64_t>(d)) == d;
}

// A double without a fraction counts, so 1.0 is an integer just as 1 is.
bool IsInteger(const json::Value& v) {
  return v.is_int64() || v.is_uint64() || (v.is_double() && IsIntegral(v.get_double()));
}

// Expects a number: a value that is neither a double nor an int64 is read as a uint64. Large
// integers are rounded, which is why comparisons go through Compare instead.
double ToDouble(const json::Value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  return static_cast<double>(v.get_uint64());
}

// Compare returns the sign of v - d, exactly, for a number v.
int CompareInt(int64_t i, double d) {
  // The limits are 2^63 and -2^63. Past them the answer is known from the range alone, and the
  // cast below would be undefined.
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  // Comparing with the floor as an integer avoids rounding i to a double. For i = 2 and d = 2.5
  // the floor is 2, both integers are equal, and the dropped fraction makes i the smaller one,
  // hence -1. For i = -3 and d = -2.5 the floor is -3 and the answer is -1 too.
  double fl = std::floor(d);
  auto di = static_cast<int64_t>(fl);
  if (i < di) return -1;
  if (i > di) return 1;
  return fl == d ? 0 : -1;
}

// The same method as CompareInt for the unsigned range: a negative d is below any u, and 2^64 is
// the first double that no longer fits.
int CompareUint(uint64_t u, double d) {
  if (d < 0) return 1;
  if (d >= 18446744073709551616.0) return -1;
  double fl = std::floor(d);
  auto du = static_cast<uint64_t>(fl);
  if (u < du) return -1;
  if (u > du) return 1;
  return fl == d ? 0 : -1;
}

int Compare(const json::Value& v, double d) {
  if (v.is_double()) {
    double x = v.get_double();
    return x < d ? -1 : (x > d ? 1 : 0);
  }
  if (v.is_int64()) return CompareInt(v.get_int64(), d);
  return CompareUint(v.get_uint64(), d);
}

// Stays exact across representations: an integer meets a double through Compare, so
// 9007199254740993 does not equal 9007199254740992.0, although converting it would make them the
// same.
bool NumberEqual(const json::Value& a, const json::Value& b) {
  if (a.is_double()) return b.is_double() ? a.get_double() == b.get_double()
                                          : Compare(b, a.get_double()) == 0;
  if (b.is_double()) return Compare(a, b.get_double()) == 0;
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  const json::Value& i = a.is_int64() ? a : b;
  const json::Value& u = a.is_int64() ? b : a;
  // Without the sign test, -1 would convert to 18446744073709551615 and equal that unsigned value.
  return i.get_int64() >= 0 && static_cast<uint64_t>(i.get_int64()) == u.get_uint64();
}

bool Equal(const json::Value& a, const json::Value& b) {
  // Numbers are settled before the kinds are compared, because 1 and 1.0 have different kinds and
  // are still equal.
  if (a.is_number() && b.is_number()) return NumberEqual(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::null: return true;
    case boost::json::kind::bool_: return a.get_bool() == b.get_bool();
    case boost::json::kind::string: return a.get_string() == b.get_string();
    case boost::json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); i++) {
        if (!Equal(x[i], y[i])) return false;
      }
      return true;
    }
    case boost::json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      // Looking members up by key makes their order irrelevant. Keys are unique within an object,
      // so equal sizes together with a match for each member of x leave no extra member in y.
      for (const auto& kv : x) {
        auto it = y.find(kv.key());
        if (it == y.end() || !Equal(kv.value(), it->value())) return false;
      }
      return true;
    }
    default: return false;
  }
}

// Spreads differences over the whole word; the multiplication wraps modulo 2^64, which is well
// defined for unsigned types.
uint64_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

// Hash agrees with Equal: equal values (1 and 1.0 included) hash alike.
uint64_t Hash(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return 1;
    case boost::json::kind::bool_: return v.get_bool() ? 2 : 3;
    case boost::json::kind::int64: return Mix(static_cast<uint64_t>(v.get_int64()));
    case boost::json::kind::uint64: {
      uint64_t u = v.get_uint64();
      // Up to INT64_MAX the value hashes like the same int64. Above that it takes the bits of its
      // double, as the double case does from 2^63 on, so 9223372036854775808 and
      // 9223372036854775808.0 agree. Neighbours that round to one double collide, and Equal tells
      // them apart.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Mix(u);
      double d = static_cast<double>(u);
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      return Mix(bits);
    }
    case boost::json::kind::double_: {
      double d = v.get_double();
      // The range test keeps the cast defined. Going through the integer gives 1.0 the hash of 1,
      // and -0.0 that of 0, although their bits differ.
      if (IsIntegral(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return Mix(static_cast<uint64_t>(static_cast<int64_t>(d)));
      }
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      return Mix(bits);
    }
    case boost::json::kind::string:
      return Mix(std::hash<std::string_view>()(std::string_view(v.get_string())));
    case boost::json::kind::array: {
      uint64_t h = 5;
      // Multiplying the running value makes the order count, so [1, 2] and [2, 1] normally hash
      // apart.
      for (const auto& e : v.get_array()) h = Mix(h * 31 + Hash(e));
      return h;
    }
    case boost::json::kind::object: {
      uint64_t h = 7;
      for (const auto& kv : v.get_object()) {
        // Members are added up because addition ignores order, as Equal does for objects. The key
        // is combined with its value before mixing, so that swapping the values of two keys
        // changes the sum.
        h += Mix(std::hash<std::string_view>()(std::string_view(kv.key())) ^ Hash(kv.value()));
      }
      return h;
    }
  }
  return 0;
}

// FindDuplicate returns the positions of two equal items, or false.
bool FindDuplicate(const json::Array& a, size_t& first, size_t& second) {
  // With 16 items or fewer, at most 120 pairs are compared and nothing is allocated. Longer arrays
  // are sorted by hash, which brings possible duplicates together.
  if (a.size() <= 16) {
    for (size_t i = 0; i < a.size(); i++) {
      for (size_t j = i + 1; j < a.size(); j++) {
        if (Equal(a[i], a[j])) {
          first = i;
          second = j;
          return true;
        }
      }
    }
    return false;
  }
  std::vector<std::pair<uint64_t, size_t>> hs;
  hs.reserve(a.size());
  for (size_t i = 0; i < a.size(); i++) hs.emplace_back(Hash(a[i]), i);
  std::sort(hs.begin(), hs.end());
  for (size_t i = 0; i < hs.size(); i++) {
    // The whole run of equal hashes is searched and not just the neighbour, since a colliding but
    // unequal value may lie between two equal ones.
    for (size_t j = i + 1; j < hs.size() && hs[j].first == hs[i].first; j++) {
      if (Equal(a[hs[i].second], a[hs[j].second])) {
        first = std::min(hs[i].second, hs[j].second);
        second = std::max(hs[i].second, hs[j].second);
        return true;
      }
    }
  }
  return false;
}

// Counts the bytes that do not continue a UTF-8 sequence, which have the form 10xxxxxx. An "a"
// followed by a two-byte letter is three bytes and counts as 2.
size_t CountRunes(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool MultipleOf(const json::Value& v, double m) {
  // Integers are tested with an exact modulo. m has to be greater than zero, as it becomes an
  // unsigned divisor here, and the upper limit keeps it within the range of the cast.
  if (IsInteger(v) && IsIntegral(m) && m < 9.2e18) {
    auto mi = static_cast<uint64_t>(m);
    if (v.is_int64()) {
      int64_t i = v.get_int64();
      // Negating in unsigned arithmetic handles the smallest int64, whose magnitude of 2^63 has no
      // signed counterpart.
      uint64_t abs = i < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(i)
                           : static_cast<uint64_t>(i);
      return abs % mi == 0;
    }
    if (v.is_uint64()) return v.get_uint64() % mi == 0;
    double d = v.get_double();
    if (std::fabs(d) < 9.2e18) {
      auto i = static_cast<int64_t>(d);
      uint64_t abs = i < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(i)
                           : static_cast<uint64_t>(i);
      return abs % mi == 0;
    }
    // An integer too large for int64_t is left to fmod, whose result is exact, where dividing
    // would round.
    return std::fmod(d, m) == 0;
  }
  double d = ToDouble(v);
  double q = d / m;
  if (!std::isfinite(q)) {
    // The quotient overflows: an integer is still a multiple of m when m
    // divides 1 exactly (0.5, 0.25, ...).
    double inv = 1 / m;
    // 1e308 / 0.5 overflows to infinity, but the inverse of 0.5 is exactly 2 and 1e308 is an
    // integer, so it counts as a multiple.
    return IsIntegral(d) && IsIntegral(inv) && inv * m == 1;
  }
  // 0.3 / 0.1 gives 2.9999999999999996, which is within the tolerance of 3 and passes; 0.25 / 0.1
  // gives about 2.5 and fails. When the quotient rounds to zero just an exact zero passes, so 0 is
  // a multiple of 0.1 but 0.01 is not.
  double r = std::round(q);
  // Decimal steps such as 0.0001 have no exact binary form; a quotient within
  // a few units in the last place of an integer counts as that integer.
  return r != 0 ? std::fabs(q - r) <= 4 * 2.220446049250313e-16 * std::fabs(q) : q == 0;
}

// ---- texts ----

const char* TypeName(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    default: return IsInteger(v) ? "integer" : "number";
  }
}

// Plain writes v in plain form: strings as they are, lists as [a b], objects
// as map[k:v] with keys sorted, null as <nil>.
void Plain(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "<nil>"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); return;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case boost::json::kind::double_: out += base::Sprintf("%v", v.get_double()); return;
    case boost::json::kind::string: out += std::string_view(v.get_string()); return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        Plain(out, e);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      // Pointers are sorted and the members stay in place; v must not change meanwhile. Sorting
      // makes the text independent of the order of the members.
      std::vector<const boost::json::key_value_pair*> kvs;
      for (const auto& kv : v.get_object()) kvs.push_back(&kv);
      std::sort(kvs.begin(), kvs.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* kv : kvs) {
        if (!first) out += ' ';
        first = false;
        out += std::string_view(kv->key());
        out += ':';
        Plain(out, kv->value());
      }
      out += ']';
      return;
    }
  }
}

std::string Plain(const json::Value& v) {
  std::string out;
  Plain(out, v);
  return out;
}

std::string Num(double d) { return base::Sprintf("%v", d); }

// QuoteList writes names as ["a" "b"].
std::string QuoteList(const std::vector<std::string_view>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); i++) {
    if (i) out += ' ';
    out += base::Quote(names[i]);
  }
  out += ']';
  return out;
}

// The table lookup settles the cases that depend on the kind alone. What remains is a double
// against "integer", where the value decides: 2.0 matches and 2.5 does not.
inline bool TypeMatches(uint8_t want, const json::Value& v) {
  const auto kind = static_cast<size_t>(v.kind());
  if (kKindBits[kind & 7] & want) return true;
  return v.is_double() && (want & kTInteger) && IsIntegral(v.get_double());
}

// ---- the walk ----

template <bool R>
bool Check(const Node* n, const json::Value& v, Bits* ann, const Scope* sc, Ctx& c);

// Returns false so that a check can end with "return Fail". The text argument is built even when R
// is false, so callers put costly texts behind "if constexpr (R)"; a literal costs nothing and
// needs no such guard.
template <bool R>
bool Fail(Ctx& c, std::string_view text) {
  if constexpr (R) c.err.assign(text.rbegin(), text.rend());
  return false;
}

// Prefix puts text before the failure's text.
inline bool Prefix(Ctx& c, std::string_view text) {
  // With "abc" kept as "cba", putting "x: " in front appends its reverse and gives "cba :x", which
  // reads "x: abc" backwards.
  c.err.append(text.rbegin(), text.rend());
  return false;
}

// Limits are compared through Compare and not as doubles, so a large integer is not rounded onto
// its limit. The order of the tests decides which failure gets reported.
template <bool R>
bool CheckNumber(const Node* n, const json::Value& v, Ctx& c) {
  if (n->multiple_of && !MultipleOf(v, *n->multiple_of)) {
    if constexpr (R) {
      return Fail<R>(c, "multipleOf: " + Plain(v) + " is not a multiple of " + Num(*n->multiple_of));
    }
    return false;
  }
  if (n->minimum && Compare(v, *n->minimum) < 0) {
    if constexpr (R) return Fail<R>(c, "minimum: " + Plain(v) + " is less than " + Num(*n->minimum));
    return false;
  }
  if (n->maximum && Compare(v, *n->maximum) > 0) {
    if constexpr (R) {
      return Fail<R>(c, "maximum: " + Plain(v) + " is greater than " + Num(*n->maximum));
    }
    return false;
  }
  if (n->exclusive_minimum && Compare(v, *n->exclusive_minimum) <= 0) {
    if constexpr (R) {
      return Fail<R>(c, "exclusiveMinimum: " + Plain(v) + " is less than or equal to " +
                            Num(*n->exclusive_minimum));
    }
    return false;
  }
  if (n->exclusive_maximum && Compare(v, *n->exclusive_maximum) >= 0) {
    if constexpr (R) {
      return Fail<R>(c, "exclusiveMaximum: " + Plain(v) + " is greater than or equal to " +
                            Num(*n->exclusive_maximum));
    }
    return false;
  }
  return true;
}

template <bool R>
bool CheckString(const Node* n, std::string_view s, Ctx& c) {
  // Counting visits the whole string, so it is done only when a limit needs the result. Limits
  // count characters and not bytes.
  if (n->min_length || n->max_length) {
    auto len = static_cast<int64_t>(CountRunes(s));
    if (n->min_length && len < *n->min_length) {
      if constexpr (R) {
        return Fail<R>(c, base::Sprintf("minLength: %q has %d characters, fewer than %d", s, len,
                                        *n->min_length));
      }
      return false;
    }
    if (n->max_length && len > *n->max_length) {
      if constexpr (R) {
        return Fail<R>(c, base::Sprintf("maxLength: %q has %d characters, more than %d", s, len,
                                        *n->max_length));
      }
      return false;
    }
  }
  if (n->pattern && !Search(*n->pattern, s)) {
    if constexpr (R) {
      return Fail<R>(c, base::Sprintf("pattern: %q does not match regular expression %q", s,
                                      n->pattern_source));
    }
    return false;
  }
  return true;
}

// Gives the number of annotation bits an instance needs: one per member or item, and none for
// scalars.
size_t SizeOf(const json::Value& v) {
  if (v.is_object()) return v.get_object().size();
  if (v.is_array()) return v.get_array().size();
  return 0;
}

// Runs allOf, anyOf, oneOf, not and if in that order. Alternatives are probed with Check<false>
// even when R is true, because a failed probe is no failure of the instance and must leave no text
// behind.
template <bool R>
bool CheckLogic(const Node* n, const json::Value& v, Bits* a, const Scope* sc, Ctx& c) {
  for (const Node* sub : n->all_of) {
    if (!Check<R>(sub, v, a, sc, c)) return false;
  }
  if (!n->any_of.empty()) {
    bool any = false;
    if (a) {
      // Every matching alternative contributes its annotations.
      Bits tmp;
      for (const Node* sub : n->any_of) {
        // A failing alternative may already have marked some positions before it failed. Each one
        // therefore writes to a cleared tmp, which is merged only after success.
        tmp.Reset(SizeOf(v));
        if (Check<false>(sub, v, &tmp, sc, c)) {
          any = true;
          a->Or(tmp);
        }
      }
    } else {
      for (const Node* sub : n->any_of) {
        // Nobody needs annotations here, so the first match settles the keyword.
        if (Check<false>(sub, v, nullptr, sc, c)) {
          any = true;
          break;
        }
      }
    }
    if (!any) {
      if constexpr (R) {
        // Name the first alternative's failure: it is usually the intended one.
        Check<true>(n->any_of[0], v, nullptr, sc, c);
        return Prefix(c, "anyOf: did not validate against any alternative; first: ");
      }
      return false;
    }
  }
  if (!n->one_of.empty()) {
    // The search goes on after a match, because a second one is a failure; the first index is
    // remembered for the text and for the annotations.
    int matched = -1;
    for (size_t i = 0; i < n->one_of.size(); i++) {
      if (!Check<false>(n->one_of[i], v, nullptr, sc, c)) continue;
      if (matched >= 0) {
        if constexpr (R) {
          return Fail<R>(c, base::Sprintf("oneOf: validated against alternatives %d and %d", matched,
                                          static_cast<int>(i)));
        }
        return false;
      }
      matched = static_cast<int>(i);
    }
    if (matched < 0) {
      if constexpr (R) {
        Check<true>(n->one_of[0], v, nullptr, sc, c);
        return Prefix(c, "oneOf: did not validate against any alternative; first: ");
      }
      return false;
    }
    // The probes above ran without annotations, since a failing alternative must not contribute.
    // The single match is run again to record its own; its verdict is already known.
    if (a) Check<false>(n->one_of[static_cast<size_t>(matched)], v, a, sc, c);
  }
  // Passes no annotation target: when this keyword passes, the inner schema has failed, and a
  // failed schema contributes nothing.
  if (n->not_ && Check<false>(n->not_, v, nullptr, sc, c)) {
    return Fail<R>(c, "not: validated against the negated schema");
  }
  if (n->if_) {
    bool cond;
    if (a) {
      Bits tmp;
      tmp.Reset(SizeOf(v));
      cond = Check<false>(n->if_, v, &tmp, sc, c);
      // The condition contributes when it holds, even if there is no "then". If it does not hold,
      // its marks are dropped together with tmp.
      if (cond) a->Or(tmp);
    } else {
      cond = Check<false>(n->if_, v, nullptr, sc, c);
    }
    const Node* branch = cond ? n->then_ : n->else_;
    if (branch && !Check<R>(branch, v, a, sc, c)) {
      if constexpr (R) Prefix(c, cond ? "then: " : "else: ");
      return false;
    }
  }
  return true;
}

template <bool R>
bool CheckArray(const Node* n, const json::Array& arr, Bits* a, const Scope* sc, Ctx& c) {
  const size_t len = arr.size();
  if (n->min_items && static_cast<int64_t>(len) < *n->min_items) {
    if constexpr (R) {
      return Fail<R>(c, base::Sprintf("minItems: array has %d items, fewer than %d",
                                      static_cast<int64_t>(len), *n->min_items));
    }
    return false;
  }
  if (n->max_items && static_cast<int64_t>(len) > *n->max_items) {
    if constexpr (R) {
      return Fail<R>(c, base::Sprintf("maxItems: array has %d items, more than %d",
                                      static_cast<int64_t>(len), *n->max_items));
    }
    return false;
  }
  // The prefix schemas apply by position and may outnumber the items: three schemas and two items
  // give k = 2. The keyword "items" starts at k.
  const size_t k = std::min(n->prefix_items.size(), len);
  for (size_t i = 0; i < k; i++) {
    // A null prefix entry accepts its item, and the position still counts as evaluated.
    if (n->prefix_items[i] && !Check<R>(n->prefix_items[i], arr[i], nullptr, sc, c)) return false;
    if (a) a->Set(i);
  }
  if (n->items) {
    for (size_t i = k; i < len; i++) {
      if (!Check<R>(n->items, arr[i], nullptr, sc, c)) return false;
    }
    if (a) a->SetAll();
  }
  if (n->contains) {
    int64_t count = 0;
    // Counting may stop early when just the minimum matters. With a maximum the full count is
    // needed, and with annotations each matching position has to be marked.
    const bool need_all = a || n->max_contains;
    for (size_t i = 0; i < len; i++) {
      if (!Check<false>(n->contains, arr[i], nullptr, sc, c)) continue;
      count++;
      if (a) a->Set(i);
      if (!need_all && count >= n->min_contains) break;
    }
    if (count < n->min_contains) {
      if constexpr (R) {
        if (n->min_contains == 1) {
          if (len > 0) {
            Check<true>(n->contains, arr[0], nullptr, sc, c);
            return Prefix(c, "contains: no item validated; first: ");
          }
          return Fail<R>(c, "contains: no item validated");
        }
        return Fail<R>(c, base::Sprintf("minContains: %d items validated, fewer than %d", count,
                                        n->min_contains));
      }
      return false;
    }
    if (n->max_contains && count > *n->max_contains) {
      if constexpr (R) {
        return Fail<R>(c, base::Sprintf("maxContains: %d items validated, more than %d", count,
                                        *n->max_contains));
      }
      return false;
    }
  }
  if (n->unique_items) {
    size_t i, j;
    if (FindDuplicate(arr, i, j)) {
      if constexpr (R) {
        return Fail<R>(c, base::Sprintf("uniqueItems: items %d and %d are equal",
                                        static_cast<int64_t>(i), static_cast<int64_t>(j)));
      }
      return false;
    }
  }
  // Comes last so that the marks from references, logic and the keywords above are complete. a is
  // used without a null test, so a node with this child has to be reached through Collecting,
  // which supplies its own Bits.
  if (n->unevaluated_items_node) {
    for (size_t i = 0; i < len; i++) {
      if (a->Get(i)) continue;
      if (!Check<R>(n->unevaluated_items_node, arr[i], nullptr, sc, c)) {
        if constexpr (R) Prefix(c, base::Sprintf("unevaluatedItems: item %d: ", static_cast<int64_t>(i)));
        return false;
      }
    }
    a->SetAll();
  }
  return true;
}

// PlainMembers checks the members of an object against a node whose only
// member keywords are "properties" and "additionalProperties": the hot path
// of tool schemas. It adds to seen the bit of each declared property found.
[[gnu::always_inline]] inline bool PlainMembers(const Node* n, const json::Object& obj, const Scope* sc, Ctx& c,
                         uint64_t& seen) {
  // Two guesses for the next member: one follows the declared order of the properties, the other
  // their sorted order. An instance written in either order matches with one or two key
  // comparisons and no lookup. Neither pointer is tested for null, so both must point at a
  // Property even where no further one follows.
  const Property* declared = n->first_declared;
  const Property* sorted = n->first_sorted;
  uint64_t found = 0;  // a local: stores through seen could alias the nodes' sizes
  for (const auto& kv : obj) {
    const boost::json::string_view key = kv.key();
    const char* k = key.data();
    const size_t size = key.size();
    const Property* p;
    if (declared->Is(k, size)) {
      p = declared;
    } else if (sorted->Is(k, size)) {
      p = sorted;
    } else {
      p = n->Lookup(k, size);
    }
    if (p) {
      const auto kind = static_cast<unsigned>(kv.value().kind()) & 7;
      // passing_kinds has one bit per value kind; a set bit means that the property's schema
      // accepts every value of that kind, so no call is needed.
      if (!((p->passing_kinds >> kind) & 1)) {
        if (p->leaf) {
          // Every kind that passes on its kind alone is in passing_kinds:
          // what is left is a double that "integer" takes when it has no
          // fraction.
          if (kind != static_cast<unsigned>(boost::json::kind::double_) || !(p->leaf_types & kTInteger) ||
              !IsIntegral(kv.value().get_double())) {
            return false;
          }
        } else if (!Check<false>(p->node, kv.value(), nullptr, sc, c)) {
          return false;
        }
      }
      found |= p->bit;
      // Both guesses move on from the property just found, also when it came from Lookup, so they
      // recover after a gap or a change of order. An undeclared member leaves them where they are.
      declared = p->next_declared;
      sorted = p->next_sorted;
    } else if (n->additional_properties) {
      if (n->additional_false) return false;
      if (!Check<false>(n->additional_properties, kv.value(), nullptr, sc, c)) return false;
    }
  }
  // Reached only on success; after a failure seen is incomplete, and callers must look at the
  // result first.
  seen |= found;
  return true;
}

// Checks the members in one of three ways and then the keywords that concern the object as a
// whole. When only the verdict matters, the order of the members is free; Check<true> uses
// separate passes so that the reported failure follows the documented order.
template <bool R>
bool CheckObject(const Node* n, const json::Value& v, Bits* a, const Scope* sc, Ctx& c) {
  const json::Object& obj = v.get_object();
  uint64_t seen = 0;
  if (!R && !a && n->plain_members) {
    if (!PlainMembers(n, obj, sc, c, seen)) return false;
  } else if constexpr (!R) {
    // One pass over the members.
    size_t i = 0;
    for (const auto& kv : obj) {
      std::string_view key = kv.key();
      bool evaluated = false;
      if (!n->properties.empty()) {
        int p = n->FindProperty(key);
        if (p >= 0) {
          if (!Check<false>(n->properties[static_cast<size_t>(p)].node, kv.value(), nullptr, sc, c)) {
            return false;
          }
          // seen has 64 bits and a shift by 64 or more is undefined, so later properties go
          // unrecorded. The bit for index p must be the one PlainMembers takes from Property::bit,
          // as both are compared with the same required_mask.
          if (p < 64) seen |= uint64_t{1} << p;
          evaluated = true;
        }
      }
      for (const PatternProperty& pp : n->pattern_properties) {
        if (!Search(*pp.re, key)) continue;
        if (!Check<false>(pp.node, kv.value(), nullptr, sc, c)) return false;
        evaluated = true;
      }
      // Additional members are those matched by neither a declared property nor a pattern, so this
      // must come after both.
      if (!evaluated && n->additional_properties) {
        if (n->additional_false) return false;
        if (!Check<false>(n->additional_properties, kv.value(), nullptr, sc, c)) return false;
        evaluated = true;
      }
      if (n->property_names) {
        // The name is checked as a JSON string of its own. Passing this test does not mark the
        // member as evaluated.
        json::Value name(key);
        if (!Check<false>(n->property_names, name, nullptr, sc, c)) return false;
      }
      // The position in the object's iteration order is the bit index, and the
      // unevaluatedProperties loop counts the same way.
      if (a && evaluated) a->Set(i);
      i++;
    }
  } else {
    // The documented order: declared properties, then the other members,
    // then the required list.
    std::vector<bool> evaluated(obj.size());
    size_t i = 0;
    for (const auto& kv : obj) {
      int p = n->FindProperty(kv.key());
      if (p >= 0) {
        if (!Check<true>(n->properties[static_cast<size_t>(p)].node, kv.value(), nullptr, sc, c)) {
          return false;
        }
        evaluated[i] = true;
      }
      i++;
    }
    i = 0;
    for (const auto& kv : obj) {
      for (const PatternProperty& pp : n->pattern_properties) {
        if (!Search(*pp.re, kv.key())) continue;
        if (!Check<true>(pp.node, kv.value(), nullptr, sc, c)) return false;
        evaluated[i] = true;
      }
      i++;
    }
    if (n->additional_properties) {
      // The names are gathered before anything is reported, so the text lists them together: with
      // only a declared, {"a":1,"x":2,"y":3} gives unexpected additional properties ["x" "y"].
      std::vector<std::string_view> extra;
      i = 0;
      for (const auto& kv : obj) {
        if (!evaluated[i]) extra.push_back(kv.key());
        i++;
      }
      if (n->additional_false && !extra.empty()) {
        return Fail<R>(c, "unexpected additional properties " + QuoteList(extra));
      }
      i = 0;
      for (const auto& kv : obj) {
        if (!evaluated[i]) {
          if (!Check<true>(n->additional_properties, kv.value(), nullptr, sc, c)) return false;
          evaluated[i] = true;
        }
        i++;
      }
    }
    if (n->property_names) {
      for (const auto& kv : obj) {
        json::Value name(kv.key());
        if (!Check<true>(n->property_names, name, nullptr, sc, c)) {
          Prefix(c, base::Sprintf("propertyNames: property %q: ", std::string_view(kv.key())));
          return false;
        }
      }
    }
    if (a) {
      for (size_t j = 0; j < evaluated.size(); j++) {
        if (evaluated[j]) a->Set(j);
      }
    }
  }

  if (!n->required.empty()) {
    bool ok = true;
    // The mask works only without R, since the explaining passes leave seen at 0. If the bits 0
    // and 2 are required, the mask is 5; a seen of 4 leaves 4 & 5 = 4, so a member is missing.
    if (!R && n->required_fast && !n->properties.empty()) {
      ok = (seen & n->required_mask) == n->required_mask;
    } else {
      for (const std::string& name : n->required) {
        if (!obj.contains(name)) {
          ok = false;
          break;
        }
      }
    }
    if (!ok) {
      if constexpr (R) {
        std::vector<std::string_view> missing;
        for (const std::string& name : n->required) {
          if (!obj.contains(name)) missing.push_back(name);
        }
        return Fail<R>(c, "required: missing properties: " + QuoteList(missing));
      }
      return false;
    }
  }
  const auto size = static_cast<int64_t>(obj.size());
  if (n->min_properties && size < *n->min_properties) {
    if constexpr (R) {
      return Fail<R>(c, base::Sprintf("minProperties: object has %d properties, fewer than %d", size,
                                      *n->min_properties));
    }
    return false;
  }
  if (n->max_properties && size > *n->max_properties) {
    if constexpr (R) {
      return Fail<R>(c, base::Sprintf("maxProperties: object has %d properties, more than %d", size,
                                      *n->max_properties));
    }
    return false;
  }
  for (const auto& [key, names] : n->dependent_required) {
    // The list counts only when its key is present, and an absent key demands nothing.
    if (!obj.contains(key)) continue;
    for (const std::string& name : names) {
      if (obj.contains(name)) continue;
      if constexpr (R) {
        std::vector<std::string_view> missing;
        for (const std::string& m : names) {
          if (!obj.contains(m)) missing.push_back(m);
        }
        return Fail<R>(c, base::Sprintf("dependentRequired: %q: missing properties: ", key) +
                              QuoteList(missing));
      }
      return false;
    }
  }
  for (const auto& [key, sub] : n->dependent_schemas) {
    // These schemas judge the whole object and not the member's value. They receive a as well, so
    // they have to run before the unevaluatedProperties check that reads it.
    if (obj.contains(key) && !Check<R>(sub, v, a, sc, c)) return false;
  }
  if (n->unevaluated_properties_node) {
    const Node* u = n->unevaluated_properties_node;
    size_t i = 0;
    std::vector<std::string_view> rejected;
    for (const auto& kv : obj) {
      if (!a->Get(i) && !Check<false>(u, kv.value(), nullptr, sc, c)) {
        if constexpr (!R) return false;
        // The verdict alone needs just the first rejected member, but the text for a false schema
        // lists them together, so the explaining run goes on collecting.
        rejected.push_back(kv.key());
      }
      i++;
    }
    if constexpr (R) {
      if (!rejected.empty()) {
        if (u->has & kHasFalse) {
          return Fail<R>(c, "unevaluatedProperties: unexpected properties " + QuoteList(rejected));
        }
        Check<true>(u, obj.at(rejected[0]), nullptr, sc, c);
        Prefix(c, base::Sprintf("unevaluatedProperties: property %q: ", rejected[0]));
        return false;
      }
    }
    // What was left over has now been checked, so an outer unevaluatedProperties finds nothing
    // unevaluated.
    a->SetAll();
  }
  return true;
}

// Applicators runs the keywords that apply sub-schemas; a is where this
// instance's annotations go (null when nobody needs them).
template <bool R>
bool Applicators(const Node* n, const json::Value& v, Bits* a, const Scope* sc, Ctx& c) {
  // The bits of has say which groups of keywords the node uses, so absent ones cost one test.
  // References and logic come before arrays and objects, because the unevaluated checks in those
  // read the annotations left by the former.
  const uint32_t h = n->has;
  if ((h & kHasRef) && !Check<R>(n->ref, v, a, sc, c)) return false;
  if (h & kHasDynamicRef) {
    const Node* target = n->dynamic_ref;
    if (!n->dynamic_ref_anchor.empty()) {
      // The outermost resource in scope that has the anchor wins.
      for (const Scope* s = sc; s; s = s->outer) {
        // The loop runs from the innermost scope outwards and does not stop at a match: each later
        // hit replaces the earlier one, which leaves the outermost. If no scope has the anchor,
        // the target set beforehand stays.
        auto it = s->res->dynamic_anchors.find(n->dynamic_ref_anchor);
        if (it != s->res->dynamic_anchors.end()) target = it->second;
      }
    }
    if (!Check<R>(target, v, a, sc, c)) return false;
  }
  if ((h & kHasLogic) && !CheckLogic<R>(n, v, a, sc, c)) return false;
  if ((h & kHasArray) && v.is_array() && !CheckArray<R>(n, v.get_array(), a, sc, c)) return false;
  if ((h & kHasObject) && v.is_object() && !CheckObject<R>(n, v, a, sc, c)) return false;
  return true;
}

// Collecting runs the applicators of a node with "unevaluated*" for this
// instance, gathering the annotations of everything that applies here.
template <bool R>
[[gnu::noinline]] bool Collecting(const Node* n, const json::Value& v, Bits* ann, const Scope* sc,
                                  Ctx& c) {
  // A fresh set, so that this node's unevaluated check sees what its own keywords evaluated and
  // not the marks of a neighbouring schema further out. They are merged into ann after success
  // only.
  Bits local;
  local.Reset(SizeOf(v));
  if (!Applicators<R>(n, v, &local, sc, c)) return false;
  if (ann) ann->Or(local);
  return true;
}

// Tests the keywords from cheap to costly: the false schema and the type first, then the
// comparisons with fixed values, and last whatever applies sub-schemas. The first failure decides
// the text, so reordering changes messages.
template <bool R>
bool Body(const Node* n, const json::Value& v, Bits* ann, const Scope* sc, Ctx& c) {
  const uint32_t h = n->has;
  if (h & kHasFalse) return Fail<R>(c, "false schema: no value is valid");
  if ((h & kHasType) && !TypeMatches(n->types, v)) {
    if constexpr (R) {
      if (n->single_type) {
        return Fail<R>(c, base::Sprintf("type: %s has type %q, want %q", Plain(v), TypeName(v),
                                        n->type_names[0]));
      }
      std::string want;
      for (size_t i = 0; i < n->type_names.size(); i++) {
        if (i) want += ", ";
        want += n->type_names[i];
      }
      return Fail<R>(c, base::Sprintf("type: %s has type %q, want one of %q", Plain(v),
                                      TypeName(v), want));
    }
    return false;
  }
  if (h & kHasEnum) {
    bool found = false;
    // Uses Equal, so an enum value of 1 also accepts 1.0, and objects match whatever the order of
    // their members.
    for (const json::Value& e : n->enum_values) {
      if (Equal(v, e)) {
        found = true;
        break;
      }
    }
    if (!found) {
      if constexpr (R) {
        json::Array all(n->enum_values.begin(), n->enum_values.end());
        return Fail<R>(c, "enum: " + Plain(v) + " does not equal any of: " + Plain(json::Value(all)));
      }
      return false;
    }
  }
  if ((h & kHasConst) && !Equal(v, n->const_value)) {
    if constexpr (R) return Fail<R>(c, "const: " + Plain(v) + " does not equal " + Plain(n->const_value));
    return false;
  }
  if ((h & kHasNumber) && v.is_number() && !CheckNumber<R>(n, v, c)) return false;
  if ((h & kHasString) && v.is_string() &&
      !CheckString<R>(n, std::string_view(v.get_string()), c)) {
    return false;
  }
  if (!(h & kHasApplicators)) return true;
  // Annotations are collected only where some "unevaluated*" keyword needs
  // them: here (Collecting), or further out (ann).
  if (v.is_object()) {
    if (n->unevaluated_properties) return Collecting<R>(n, v, ann, sc, c);
    return Applicators<R>(n, v, ann, sc, c);
  }
  if (v.is_array()) {
    if (n->unevaluated_items) return Collecting<R>(n, v, ann, sc, c);
    return Applicators<R>(n, v, ann, sc, c);
  }
  // A scalar has no members or items to mark, so no annotations are passed, but references and
  // logic still apply to it.
  return Applicators<R>(n, v, nullptr, sc, c);
}

// Walk is the general walk of one schema level.
template <bool R>
[[gnu::noinline]] bool Walk(const Node* n, const json::Value& v, Bits* ann, const Scope* sc, Ctx& c) {
  // Ends schemas that refer to themselves without consuming any part of the instance, as well as
  // very deep instances.
  if (c.depth >= kMaxDepth) return Fail<R>(c, "validation nested too deeply");
  Scope local{n->resource, sc};
  // An entry is added when the walk enters another schema resource, and not for each level within
  // one. local sits in this frame and is visible to the calls made below.
  if (c.dynamic && (!sc || sc->res != n->resource)) sc = &local;
  c.depth++;
  bool ok = Body<R>(n, v, ann, sc, c);
  c.depth--;
  if constexpr (R) {
    if (!ok) {
      // The pieces go in back to front, because each one lands before the text so far: the result
      // reads "validating", then the location, a colon and the inner failure.
      Prefix(c, ": ");
      Prefix(c, n->location);
      Prefix(c, "validating ");
    }
  }
  return ok;
}

// PlainWalk checks v against a plain record or list (Node::fast), the shapes
// of tool schemas, without the general walk's keyword-by-keyword visit, for
// a check that needs no annotations and no dynamic scope.
[[gnu::noinline]] bool PlainWalk(const Node* n, const json::Value& v, Ctx& c) {
  // Once the instance has the node's own kind, the type is not tested again, so a node marked fast
  // must accept that kind.
  const uint8_t kind = n->fast == kFastObject ? kTObject : kTArray;
  // An instance of another kind meets only the node's "type".
  if (!(kKindBits[static_cast<unsigned>(v.kind()) & 7] & kind)) {
    return !(n->has & kHasType) || TypeMatches(n->types, v);
  }
  if (c.depth >= kMaxDepth) return false;
  c.depth++;
  bool ok = true;
  if (kind == kTObject) {
    uint64_t seen = 0;
    // The mask is compared after PlainMembers has succeeded, as seen is filled in only then.
    ok = PlainMembers(n, v.get_object(), nullptr, c, seen) && (seen & n->required_mask) == n->required_mask;
  } else if (const Node* items = n->items; items->fast == kFastObject && c.depth < kMaxDepth) {
    // A list of plain records, the usual output of a tool: each record is
    // walked here, one level down, without a call and a frame per element.
    c.depth++;
    // Zero means that an element which is no object passes whatever its type; otherwise its type
    // has to be among these.
    const uint8_t other_types = (items->has & kHasType) ? items->types : 0;
    for (const json::Value& e : v.get_array()) {
      if (e.is_object()) {
        uint64_t seen = 0;
        ok = PlainMembers(items, e.get_object(), nullptr, c, seen) &&
             (seen & items->required_mask) == items->required_mask;
      } else {
        ok = !other_types || TypeMatches(other_types, e);
      }
      if (!ok) break;
    }
    c.depth--;
  } else {
    // Items of another shape, or lists already at the depth limit, go through Check, which applies
    // its own tests to each element.
    for (const json::Value& e : v.get_array()) {
      if (!Check<false>(items, e, nullptr, nullptr, c)) {
        ok = false;
        break;
      }
    }
  }
  c.depth--;
  return ok;
}

template <bool R>
bool Check(const Node* n, const json::Value& v, Bits* ann, const Scope* sc, Ctx& c) {
  // An absent schema accepts everything, which spares the callers a test of their own.
  if (n == nullptr) return true;
  const uint32_t h = n->has;
  if constexpr (!R) {
    // Leaves such as {"type":"string"} need no scope and no depth.
    if ((h & ~kHasType) == 0) return h == 0 || TypeMatches(n->types, v);
    // The short cut keeps neither annotations nor a scope, so it is taken only when neither is
    // needed. The explaining run goes through Walk, since the text needs the location of each
    // level.
    if (n->fast != kFastNone && !ann && !c.dynamic) return PlainWalk(n, v, c);
  } else {
    if (h == 0) return true;
  }
  return Walk<R>(n, v, ann, sc, c);
}

// ---- text ----

using json::detail::Decoder;
using json::detail::Kind;

// TextValid reads the JSON value at d and tells whether n accepts it, as
// Check<false> would judge its parsed value (every number a double), for
// leaves and plain records and lists: no value is built. False also when
// the text is no JSON or n is of another shape; the caller then parses.
bool TextValid(const Node* n, Decoder& d, int depth) {
  // A false here means "not proved" and not "invalid", so giving up at the depth limit merely
  // sends the caller to the full check.
  if (depth >= kMaxDepth) return false;
  const Kind k = d.Peek();
  // The value still has to be consumed, so that the decoder stands behind it for the next member
  // or element.
  if (n == nullptr || n->has == 0) return d.Skip();
  const uint32_t h = n->has;
  const bool leaf = (h & ~kHasType) == 0;
  if (!leaf && n->fast == kFastNone) return false;
  uint8_t bits;
  switch (k) {
    case Kind::kObject: bits = kTObject; break;
    case Kind::kArray: bits = kTArray; break;
    case Kind::kString: bits = kTString; break;
    case Kind::kTrue:
    case Kind::kFalse: bits = kTBoolean; break;
    case Kind::kNull: bits = kTNull; break;
    case Kind::kNumber: {
      // Nothing of a plain record or list applies to a number but its type.
      std::string_view literal;
      double v;
      if (!d.ReadNumber(literal) || !json::detail::ParseDouble(literal, v)) return false;
      return !(h & kHasType) || (n->types & kTNumber) || ((n->types & kTInteger) && IsIntegral(v));
    }
    default: return false;  // the end, or no value
  }
  if ((h & kHasType) && !(n->types & bits)) return false;
  const bool walk = (n->fast == kFastObject && k == Kind::kObject) || (n->fast == kFastArray && k == Kind::kArray);
  // Either a leaf whose type has just been tested, or an instance of another kind, which the
  // keywords of a record or list do not concern; both need only be passed over.
  if (leaf || !walk) return d.Skip();
  if (k == Kind::kArray) {
    if (!d.EnterArray()) return false;
    for (bool first = true;; first = false) {
      bool more;
      if (!d.NextElement(first, more)) return false;
      // An empty array arrives here on the first round and passes.
      if (!more) return true;
      if (!TextValid(n->items, d, depth + 1)) return false;
    }
  }
  if (!d.EnterObject()) return false;
  uint64_t seen = 0;
  for (bool first = true;; first = false) {
    bool more;
    if (!d.NextMember(first, more)) return false;
    if (!more) break;
    std::string_view key;
    if (!d.ReadKey(key)) return false;
    // A member that comes twice is checked twice; the parsed value keeps the
    // last, so what passes here passes there.
    if (const Property* p = n->Lookup(key.data(), key.size())) {
      if (!TextValid(p->node, d, depth + 1)) return false;
      seen |= p->bit;
    } else if (n->additional_properties) {
      if (n->additional_false || !TextValid(n->additional_properties, d, depth + 1)) return false;
    } else if (!d.Skip()) {
      return false;
    }
  }
  // Bits are set as the members go by, so the required ones can be judged only after the object
  // has ended.
  return (seen & n->required_mask) == n->required_mask;
}

// ---- defaults ----

const Node* Target(const Node* n) {
  // A schema that is only a reference stands for its target.
  for (int i = 0; i < 32 && n && n->ref && !n->default_value && n->properties.empty(); i++) {
    n = n->ref;
  }
  return n;
}

// Fills in defaults in place, following declared properties and references and not the items of
// arrays. Members already present keep their values. When a deeper level fails, the defaults added
// so far remain in v.
base::Error Apply(const Node* n, json::Value& v, int depth) {
  if (!v.is_object()) return {};
  if (depth >= kMaxDepth) return base::New("applying defaults: nested too deeply");
  json::Object& obj = v.get_object();
  int hops = 0;
  // Visits the node and then what it refers to, so a default beside a "$ref" wins over one behind
  // it: the member exists by the time the target is visited. The limit of 32 hops ends a chain of
  // references that loops.
  for (const Node* m = n; m && hops < 32; m = m->ref, hops++) {
    for (size_t i = 0; i < m->properties.size(); i++) {
      const Property& p = m->properties[i];
      const Node* target = Target(p.node);
      auto it = obj.find(p.name);
      if (it == obj.end()) {
        bool required = std::find(m->required.begin(), m->required.end(), p.name) !=
                        m->required.end();
        // A required member must come from the caller; a default would hide
        // its absence.
        if (required || !target || !target->default_value) continue;
        obj.emplace(p.name, *target->default_value);
        // Looked up again because inserting may move the members and invalidate iterators. The new
        // member then goes through the test below, so a default of {} receives the nested defaults
        // too.
        it = obj.find(p.name);
      }
      if (it->value().is_object()) {
        if (base::Error err = Apply(target, it->value(), depth + 1)) return err;
      }
    }
  }
  return {};
}

}  // namespace

// Starts without annotations or scope; Walk adds the first scope entry itself when dynamic is set.
bool Valid(const Node* n, const json::Value& v, bool dynamic) {
  Ctx c;
  c.dynamic = dynamic;
  return Check<false>(n, v, nullptr, nullptr, c);
}

// Repeats the whole check with texts switched on. The stored text is reversed and is turned round
// here once; a valid instance gives an empty error.
base::Error Explain(const Node* n, const json::Value& v, bool dynamic) {
  Ctx c;
  c.dynamic = dynamic;
  if (Check<true>(n, v, nullptr, nullptr, c)) return {};
  return base::New(std::string(c.err.rbegin(), c.err.rend()));
}

}  // namespace detail

// The fast check runs first, so valid instances pay nothing for texts. Should the explaining run
// find no failure after all, the instance is still reported as invalid, with a general text.
base::Error Resolved::Validate(const json::Value& instance) const {
  if (detail::Valid(impl_->root, instance, impl_->dynamic)) return {};
  base::Error err = detail::Explain(impl_->root, instance, impl_->dynamic);
  return err ? err : base::New("validating root: invalid");
}

// True proves the text valid without parsing it into a value; false leaves the question open, and
// the caller has to parse and validate. Schemas with "$dynamicRef" are turned away because
// TextValid keeps no scope, and ExpectEnd refuses text that goes on after the value.
bool Resolved::ProvesValid(std::string_view text) const {
  if (impl_->dynamic) return false;
  json::detail::Decoder d(text, json::DecodeOptions{});
  return detail::TextValid(impl_->root, d, 0) && d.ExpectEnd();
}

bool Resolved::IsValid(const json::Value& instance) const {
  return detail::Valid(impl_->root, instance, impl_->dynamic);
}

// Changes the instance in place and does not validate it; a missing required member stays missing,
// so a later Validate still reports it.
base::Error Resolved::ApplyDefaults(json::Value& instance) const {
  return detail::Apply(impl_->root, instance, 0);
}

}  // namespace tavrin::jsonschema
