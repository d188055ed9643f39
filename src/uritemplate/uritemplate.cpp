/*
 * Parses URI templates, expands them with variables and tests URIs against them. Template::Parse
 * runs Parser to get a list of parts, then turns each part into a piece of one RE2 pattern; Expand
 * walks the same parts to write text. Both sides take their separators and naming rules from the
 * kOps row a part points to, so a change to how ExpandVar writes a value needs a matching change
 * in VarRegex or ExpressionRegex. The result sits in a Compiled object that Template copies share
 * and only read.
 */
#include <tavrin/uritemplate/uritemplate.h>

#include <re2/re2.h>

#include <algorithm>

#include <tavrin/base/ascii.h>
#include <tavrin/base/format.h>
#include <tavrin/base/utf8.h>

namespace tavrin::uritemplate {

// An empty string is defined, unlike an empty list or map: {?q} with q = "" expands to "?q=",
// while q = an empty list expands to nothing.
bool Value::IsDefined() const {
  if (std::holds_alternative<std::monostate>(rep_)) return false;
  if (const List* l = AsList()) return !l->empty();
  if (const Map* m = AsMap()) return !m->empty();
  return true;
}

namespace {

// How one expression operator expands.
struct Op {
  char key;                // 0 for a simple expression
  std::string_view first;  // written before the first defined variable
  std::string_view sep;    // written between variables and exploded items
  bool named;              // name=value pairs
  std::string_view ifemp;  // after the name when the value is empty
  bool reserved;           // reserved characters pass unencoded
};

// Row 0 has to stay the simple expression, since Parser falls back to it and searches for
// operators from row 1. The ifemp column is what separates ";x" from "?x=" when x is empty.
constexpr Op kOps[] = {
    {0, "", ",", false, "", false},    {'+', "", ",", false, "", true},
    {'#', "#", ",", false, "", true},  {'.', ".", ".", false, "", false},
    {'/', "/", "/", false, "", false}, {';', ";", ";", true, "", false},
    {'?', "?", "&", true, "=", false}, {'&', "&", "&", true, "=", false},
};

// The name keeps its spelling from the template, percent triplets included, and Expand looks it up
// in that form. A spec has a prefix or explode but not both: {a:3*} fails at the '*'.
struct VarSpec {
  std::string name;
  int prefix = 0;  // 0: none
  bool explode = false;
};

// A template is a sequence of parts: a literal (op == nullptr) or an expression.
struct Part {
  const Op* op = nullptr;
  std::string literal;
  std::vector<VarSpec> vars;
};

using base::ascii::IsAlnum;
using base::ascii::IsDigit;
using base::ascii::IsHexDigit;

bool IsUnreserved(unsigned char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsReserved(unsigned char c) {
  return std::string_view(":/?#[]@!$&'()*+,;=").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// ASCII characters a template may hold literally outside expressions. The
// apostrophe is valid in URIs (a sub-delimiter) and common in real
// templates, so it is accepted as a literal as well.
bool IsLiteralAscii(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("\"%<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool IsPctAt(std::string_view s, size_t i) {
  // The length test comes first, so a cut-off "%4" at the end gives false without reading past it.
  return i + 2 < s.size() && s[i] == '%' && IsHexDigit(s[i + 1]) && IsHexDigit(s[i + 2]);
}

void AppendPct(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(base::ascii::kUpperHexDigits[c >> 4]);
  out.push_back(base::ascii::kUpperHexDigits[c & 15]);
}

// ---- parsing ----

class Parser {
 public:
  // The parser keeps only a view, so text must outlive it, and Run works once because i_ is never
  // reset.
  explicit Parser(std::string_view text) : s_(text) {}

  base::Result<std::vector<Part>> Run() {
    std::vector<Part> parts;
    std::string literal;
    while (i_ < s_.size()) {
      unsigned char c = s_[i_];
      if (c == '{') {
        // Pending literal text is stored before the expression to keep the parts in template
        // order; exchange leaves the buffer empty for the text after '}'.
        if (!literal.empty()) parts.push_back(Part{nullptr, std::exchange(literal, {}), {}});
        auto part = Expression();
        if (!part) return base::Unexpected(part.error());
        parts.push_back(std::move(*part));
      } else if (c == '%') {
        if (!IsPctAt(s_, i_)) return Fail("invalid percent-encoding");
        literal.append(s_.substr(i_, 3));
        i_ += 3;
      } else if (c < 0x80) {
        if (!IsLiteralAscii(c)) return Fail(c == '}' ? "unmatched '}'" : "invalid literal character");
        literal.push_back(static_cast<char>(c));
        ++i_;
      } else {
        auto [r, n] = base::utf8::Decode(s_.substr(i_));
        // Both tests count: kInvalid decoded from a longer sequence is kept as a literal, and only
        // a one-byte width marks a fault.
        if (r == base::utf8::kInvalid && n == 1) return Fail("invalid UTF-8");
        literal.append(s_.substr(i_, n));
        i_ += n;
      }
    }
    if (!literal.empty()) parts.push_back(Part{nullptr, std::move(literal), {}});
    return parts;
  }

 private:
  base::Result<Part> Expression() {
    // Run calls this with i_ on the '{'; on success i_ ends just past the '}'.
    ++i_;  // '{'
    Part part;
    part.op = &kOps[0];
    if (i_ < s_.size()) {
      char c = s_[i_];
      // Skipping row 0 keeps a NUL byte in the template from matching its key of 0.
      auto op = std::find_if(std::begin(kOps) + 1, std::end(kOps),
                             [c](const Op& o) { return o.key == c; });
      if (op != std::end(kOps)) {
        part.op = op;
        ++i_;
      } else if (std::string_view("=,!@|").find(c) != std::string_view::npos) {
        return Fail("reserved operator");
      }
    }
    for (;;) {
      VarSpec spec;
      if (auto err = VarName(spec.name)) return base::Unexpected(err);
      if (i_ < s_.size() && s_[i_] == '*') {
        spec.explode = true;
        ++i_;
      } else if (i_ < s_.size() && s_[i_] == ':') {
        ++i_;
        size_t start = i_;
        // At most four digits are taken, so the prefix cannot exceed 9999 or overflow; a fifth
        // digit is caught by the check below.
        while (i_ < s_.size() && IsDigit(s_[i_]) && i_ - start < 4) {
          spec.prefix = spec.prefix * 10 + (s_[i_] - '0');
          ++i_;
        }
        if (i_ == start || s_[start] == '0' || (i_ < s_.size() && IsDigit(s_[i_]))) {
          // Errors report i_ as the offset, so it goes back to the first digit: {a:0} is reported
          // at offset 3.
          i_ = start;
          return Fail("invalid prefix length");
        }
      }
      part.vars.push_back(std::move(spec));
      if (i_ >= s_.size()) return Fail("unterminated expression");
      if (s_[i_] == '}') {
        ++i_;
        return part;
      }
      if (s_[i_] != ',') return Fail("invalid character in expression");
      ++i_;
    }
  }

  // varname = varchar *( ["."] varchar ), varchar = ALPHA / DIGIT / "_" / pct-encoded
  base::Error VarName(std::string& name) {
    size_t start = i_;
    // True while a name character is still owed, at the start and after each dot. That refuses
    // "a..b" and "a." as well as an empty name.
    bool need_char = true;
    while (i_ < s_.size()) {
      unsigned char c = s_[i_];
      if (IsAlnum(c) || c == '_') {
        ++i_;
      } else if (c == '%') {
        if (!IsPctAt(s_, i_)) return FailError("invalid percent-encoding");
        i_ += 3;
      } else if (c == '.' && !need_char) {
        ++i_;
        need_char = true;
        continue;
      } else {
        break;
      }
      need_char = false;
    }
    if (need_char) return FailError(i_ == start ? "missing variable name" : "invalid variable name");
    name.assign(s_.substr(start, i_ - start));
    return {};
  }

  base::Error FailError(std::string_view what) const {
    return base::Errorf("invalid URI template %q: %s at offset %d", s_, what, i_);
  }
  tl::unexpected<base::Error> Fail(std::string_view what) const {
    return base::Unexpected(FailError(what));
  }

  std::string_view s_;
  size_t i_ = 0;
};

// ---- expansion ----

void Encode(std::string& out, std::string_view s, bool reserved) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (IsUnreserved(c) || (reserved && IsReserved(c))) {
      out.push_back(static_cast<char>(c));
    } else if (reserved && IsPctAt(s, i)) {
      // With a reserved operator an existing triplet passes whole, so "%41" stays "%41"; the other
      // operators give "%2541". The loop's own ++i steps over the third byte.
      out.append(s.substr(i, 3));
      i += 2;
    } else {
      AppendPct(out, c);
    }
  }
}

// The first n code points of s.
std::string_view Prefix(std::string_view s, int n) {
  size_t i = 0;
  // Advancing by at least one byte guarantees progress, and whole sequences are taken so that no
  // character is split.
  for (int k = 0; k < n && i < s.size(); ++k) i += std::max<size_t>(1, base::utf8::Decode(s.substr(i)).second);
  return s.substr(0, i);
}

// Expects a defined value, with the operator's first or sep already written by Expand. Strings
// ignore explode; lists and maps get their inner separators here.
base::Error ExpandVar(std::string& out, const Op& op, const VarSpec& spec, const Value& v) {
  auto name_value = [&](bool empty) {
    out.append(spec.name);
    out.append(empty ? op.ifemp : std::string_view("="));
  };
  if (const std::string* s = v.AsString()) {
    if (op.named) name_value(s->empty());
    Encode(out, spec.prefix > 0 ? Prefix(*s, spec.prefix) : std::string_view(*s), op.reserved);
    return {};
  }
  if (spec.prefix > 0) {
    return base::Errorf("variable %q: prefix modifier on a composite value", spec.name);
  }
  const Value::List* list = v.AsList();
  const Value::Map* map = v.AsMap();
  if (!spec.explode) {
    // A list or map that gets here has at least one item, so '=' is right even for operators with
    // an empty ifemp. A map {k: 1} under {?m} gives "?m=k,1".
    if (op.named) name_value(false);
    bool first = true;
    auto item = [&](std::string_view x) {
      if (!std::exchange(first, false)) out.push_back(',');
      Encode(out, x, op.reserved);
    };
    if (list) {
      for (const auto& x : *list) item(x);
    } else {
      for (const auto& [k, x] : *map) {
        item(k);
        item(x);
      }
    }
    return {};
  }
  bool first = true;
  // Writes one key=value item of an exploded value. A variable name is copied raw because its
  // triplets would otherwise have their '%' encoded again; a map key is data and is encoded.
  auto pair = [&](std::string_view key, bool key_is_name, std::string_view x) {
    if (!std::exchange(first, false)) out.append(op.sep);
    if (key_is_name) {
      out.append(key);
    } else {
      Encode(out, key, op.reserved);
    }
    // Operators without names still write '=' after a map key whose value is empty, whereas ';'
    // writes the key alone.
    out.append(x.empty() && op.named ? op.ifemp : std::string_view("="));
    Encode(out, x, op.reserved);
  };
  if (list) {
    for (const auto& x : *list) {
      // Named operators repeat the variable name for each item: {?l*} with a and b gives
      // "?l=a&l=b", while {/l*} gives "/a/b".
      if (op.named) {
        pair(spec.name, true, x);
      } else {
        if (!std::exchange(first, false)) out.append(op.sep);
        Encode(out, x, op.reserved);
      }
    }
  } else {
    for (const auto& [k, x] : *map) pair(k, false, x);
  }
  return {};
}

// ---- the matcher ----

constexpr std::string_view kPct = "%[0-9A-Fa-f]{2}";
// These two constants are pasted inside [...], which is why '-', '[' and ']' are escaped.
constexpr std::string_view kUnreservedClass = "A-Za-z0-9\\-._~";
constexpr std::string_view kReservedClass = ":/?#\\[\\]@!$&'()*+,;=";

// Appends c so that RE2 (Latin-1 mode) reads it as that one byte.
void AppendRegexByte(std::string& re, unsigned char c) {
  if (IsAlnum(c)) {
    re.push_back(static_cast<char>(c));
    return;
  }
  // Hex escapes strip regex metacharacters of their meaning: '.' becomes \x2e and matches only a
  // dot.
  re.append("\\x");
  re.push_back(base::ascii::kLowerHexDigits[c >> 4]);
  re.push_back(base::ascii::kLowerHexDigits[c & 15]);
}

void AppendRegexLiteral(std::string& re, std::string_view s) {
  for (unsigned char c : s) AppendRegexByte(re, c);
}

// A literal part: copied as is, except that non-ASCII characters may come
// raw or percent-encoded, and encoded hex digits in either case.
void LiteralRegex(std::string& re, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      re.push_back('%');
      // Reading s[i + 1] and s[i + 2] relies on Parser having let only full triplets into a
      // literal. Setting and clearing bit 0x20 gives both cases of a letter, so "%2F" becomes
      // %2[fF].
      for (size_t k = 1; k <= 2; ++k) {
        unsigned char h = s[i + k];
        if (IsDigit(h)) {
          re.push_back(static_cast<char>(h));
        } else {
          re.push_back('[');
          re.push_back(static_cast<char>(h | 0x20));
          re.push_back(static_cast<char>(h & ~0x20));
          re.push_back(']');
        }
      }
      i += 3;
    } else if (c < 0x80) {
      AppendRegexByte(re, c);
      ++i;
    } else {
      size_t n = std::max<size_t>(1, base::utf8::Decode(s.substr(i)).second);
      std::string encoded;
      for (size_t k = 0; k < n; ++k) AppendPct(encoded, s[i + k]);
      re.append("(?:");
      AppendRegexLiteral(re, s.substr(i, n));
      re.push_back('|');
      // The encoded form is pure ASCII, so the recursion goes one level deep. For é the group is
      // (?:\xc3\xa9|%[cC]3%[aA]9).
      LiteralRegex(re, encoded);
      re.push_back(')');
      i += n;
    }
  }
}

// One character of a value: allowed as is, percent-encoded, or raw non-ASCII.
std::string Unit(const Op& op, std::string_view extra) {
  std::string re = "(?:[";
  re.append(kUnreservedClass);
  if (op.reserved) re.append(kReservedClass);
  // extra lets more characters through unencoded; VarRegex passes ',' for values that are not
  // exploded.
  re.append(extra);
  re.append("]|");
  re.append(kPct);
  re.append("|[\\x80-\\xff])");
  return re;
}

// Gives the regex for one variable without its leading first or sep, which ExpressionRegex adds.
std::string VarRegex(const Op& op, const VarSpec& spec) {
  std::string re;
  if (spec.explode) {
    // Items of a list, or key=value pairs of a map, joined by the separator.
    std::string k = Unit(op, "") + "*";
    // '=' is required for '?' and '&', which write it even before an empty value, and optional for
    // the rest. The variable name is not pinned here, because an exploded map puts its own keys in
    // that place.
    std::string item = k + (op.named && !op.ifemp.empty() ? "=" + k : "(?:=" + k + ")?");
    std::string sep;
    AppendRegexLiteral(sep, op.sep);
    return item + "(?:" + sep + item + ")*";
  }
  std::string value;
  if (spec.prefix > 0) {
    // A prefix applies to strings only and counts characters, each of which
    // may be encoded as up to four octets.
    value = "(?:[";
    value.append(kUnreservedClass);
    if (op.reserved) value.append(kReservedClass);
    value.append("]|(?:");
    value.append(kPct);
    value.append("){1,4}|[\\x80-\\xff]{1,4})");
    value.append(spec.prefix <= kMaxBoundedPrefix ? "{0," + std::to_string(spec.prefix) + "}"
                                                  : std::string("*"));
  } else {
    value = Unit(op, ",") + "*";  // a list or map joins its items with ','
  }
  if (!op.named) return value;
  AppendRegexLiteral(re, spec.name);
  // For ';' an empty value leaves the bare name, so the '=' and value are optional together; '?'
  // and '&' fall through to the form that needs '='.
  if (op.ifemp.empty()) return re + "(?:=" + value + ")?";
  return re + "=" + value;
}

// Variables that expand to nothing are left out together with their
// separator, so an expression stands for any subsequence of its variables.
constexpr size_t kMaxExactVars = 16;

void ExpressionRegex(std::string& re, const Op& op, const std::vector<VarSpec>& vars) {
  std::vector<std::string> xs;
  for (const auto& v : vars) xs.push_back(VarRegex(op, v));
  std::string first, sep;
  AppendRegexLiteral(first, op.first);
  AppendRegexLiteral(sep, op.sep);
  // When first and sep are equal, every variable present carries the same lead character, so a row
  // of optional groups is exact: {/a,b} becomes an optional /a followed by an optional /b.
  if (op.first == op.sep) {
    for (const auto& x : xs) re.append("(?:" + sep + x + ")?");
    return;
  }
  re.append("(?:" + first + "(?:");
  if (xs.size() <= kMaxExactVars) {
    // The first variable present picks the branch; later ones are optional.
    for (size_t i = 0; i < xs.size(); ++i) {
      if (i > 0) re.push_back('|');
      re.append(xs[i]);
      // For {?a,b} this gives a(?:&b)?|b, so a lone b matches without a stray '&'. The optional
      // outer group covers the case where no variable is defined.
      for (size_t j = i + 1; j < xs.size(); ++j) re.append("(?:" + sep + xs[j] + ")?");
    }
    re.append("))?");
    return;
  }
  // Past that the exact form grows quadratically: accept any order.
  std::string any = "(?:";
  // Each variable's regex appears twice in this form: 17 variables need 34 copies, against 153 in
  // the branching form.
  for (size_t i = 0; i < xs.size(); ++i) any.append((i ? "|" : "") + xs[i]);
  any.append(")");
  re.append(any + "(?:" + sep + any + ")*))?");
}

}  // namespace

namespace detail {
// Parse fills this in and then shares it as const. Expand reads parts and Matches reads re; the op
// pointers inside parts refer to the static kOps table, so they cannot dangle.
struct Compiled {
  std::string text;
  std::vector<Part> parts;
  std::string pattern;
  std::unique_ptr<const RE2> re;
};
}  // namespace detail

base::Result<Template> Template::Parse(std::string_view text) {
  auto parts = Parser(text).Run();
  if (!parts) return base::Unexpected(parts.error());
  auto c = std::make_shared<detail::Compiled>();
  c->text = std::string(text);
  c->parts = std::move(*parts);
  // The pieces are joined without ^ or $; the FullMatch call in Matches is what ties the pattern
  // to the whole uri, so other users of Pattern() must match in full too.
  for (const Part& p : c->parts) {
    if (p.op) {
      ExpressionRegex(c->pattern, *p.op, p.vars);
    } else {
      LiteralRegex(c->pattern, p.literal);
    }
  }
  RE2::Options options;
  // Latin-1 makes \x80-\xff stand for single bytes, as the pattern builders assume. In UTF-8 mode
  // \xc3 would mean the character U+00C3 and raw non-ASCII text would not match.
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  auto re = std::make_unique<const RE2>(c->pattern, options);
  // A template can follow the grammar and still give a pattern RE2 refuses, for example one too
  // large for its memory budget.
  if (!re->ok()) {
    return base::Unexpected(base::Errorf("invalid URI template %q: cannot compile matcher: %s",
                                         text, re->error()));
  }
  c->re = std::move(re);
  return Template(std::move(c));
}

// The references returned here and by Pattern stay valid as long as some Template copy still holds
// the Compiled object.
const std::string& Template::Text() const { return c_->text; }
const std::string& Template::Pattern() const { return c_->pattern; }

bool Template::Matches(std::string_view uri) const {
  return RE2::FullMatch(re2::StringPiece(uri.data(), uri.size()), *c_->re);
}

base::Result<std::string> Template::Expand(const Variables& vars) const {
  std::string out;
  for (const Part& p : c_->parts) {
    if (!p.op) {
      for (size_t i = 0; i < p.literal.size(); ++i) {
        unsigned char c = p.literal[i];
        // A '%' is copied as it stands, since Parser accepts it only as part of a triplet;
        // non-ASCII bytes are encoded one by one, so é becomes "%C3%A9".
        if (c < 0x80) {
          out.push_back(static_cast<char>(c));
        } else {
          AppendPct(out, c);
        }
      }
      continue;
    }
    bool first = true;
    for (const VarSpec& spec : p.vars) {
      auto it = vars.find(spec.name);
      if (it == vars.end() || !it->second.IsDefined()) continue;
      // first goes before the first variable that is defined, not the first one listed: {?a,b}
      // with only b = 1 gives "?b=1".
      out.append(std::exchange(first, false) ? p.op->first : p.op->sep);
      if (auto err = ExpandVar(out, *p.op, spec, it->second)) {
        return base::Unexpected(base::Errorf("expanding %q: %w", c_->text, err));
      }
    }
  }
  return out;
}

bool Matches(std::string_view tmpl, std::string_view uri) {
  // The compiled pattern is dropped on return, so every call pays for parsing and compiling again.
  auto t = Template::Parse(tmpl);
  return t && t->Matches(uri);
}

}  // namespace tavrin::uritemplate
