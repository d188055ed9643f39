/*
 * Turns an ECMA-262 pattern into RE2 syntax in one left-to-right pass and compiles the result.
 * CompileRegex calls TranslateECMA, which runs a Translator over the pattern: Run looks at the
 * byte at the current position and hands it to the handler for text inside or outside a character
 * class. The handlers share the position, the class flag and the output string. The pass itself
 * reports no errors; syntax it does not rewrite is copied as it stands, and RE2 accepts or rejects
 * it when CompileRegex builds the expression.
 */
#include "regex.h"

#include <cstdint>
#include <cstdio>
#include <map>

#include <tavrin/base/ascii.h>
#include <tavrin/base/format.h>

namespace tavrin::jsonschema::detail {
namespace {

// ECMA-262 \s: white space and line terminators, Unicode included.
constexpr std::string_view kSpaceSet =
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}\\x{FEFF}";
// ECMA-262 '.': anything but a line terminator.
constexpr std::string_view kDot = "[^\\n\\r\\x{2028}\\x{2029}]";

using base::ascii::HexValue;

// ReadHex4 reads four hex digits at p[i..]; -1 when there are none.
int32_t ReadHex4(std::string_view p, size_t i) {
  // The length is checked before a digit is read, so a sequence cut short by the end of the
  // pattern also gives -1.
  if (i + 4 > p.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; k++) {
    int h = HexValue(p[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Writes cp as a braced hex escape, so a code point that is special in a pattern, such as a
// bracket, stays a literal. The longest output is 12 characters plus the terminator, which fits
// the buffer.
void AppendCodePoint(std::string& out, uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", cp);
  out += buf;
}

// Drops everything up to the first equals sign, then maps long category names to short ones:
// "gc=Uppercase_Letter" gives "Lu" and "Script=Greek" gives "Greek". A name missing from the table
// is returned unchanged, and RE2 decides about it.
std::string PropertyName(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kCategories = {
      {"Letter", "L"},
      {"Uppercase_Letter", "Lu"},
      {"Lowercase_Letter", "Ll"},
      {"Titlecase_Letter", "Lt"},
      {"Modifier_Letter", "Lm"},
      {"Other_Letter", "Lo"},
      {"Mark", "M"},
      {"Combining_Mark", "M"},
      {"Nonspacing_Mark", "Mn"},
      {"Spacing_Mark", "Mc"},
      {"Enclosing_Mark", "Me"},
      {"Number", "N"},
      {"Decimal_Number", "Nd"},
      {"digit", "Nd"},
      {"Letter_Number", "Nl"},
      {"Other_Number", "No"},
      {"Punctuation", "P"},
      {"punct", "P"},
      {"Connector_Punctuation", "Pc"},
      {"Dash_Punctuation", "Pd"},
      {"Open_Punctuation", "Ps"},
      {"Close_Punctuation", "Pe"},
      {"Initial_Punctuation", "Pi"},
      {"Final_Punctuation", "Pf"},
      {"Other_Punctuation", "Po"},
      {"Symbol", "S"},
      {"Math_Symbol", "Sm"},
      {"Currency_Symbol", "Sc"},
      {"Modifier_Symbol", "Sk"},
      {"Other_Symbol", "So"},
      {"Separator", "Z"},
      {"Space_Separator", "Zs"},
      {"Line_Separator", "Zl"},
      {"Paragraph_Separator", "Zp"},
      {"Other", "C"},
      {"Control", "Cc"},
      {"cntrl", "Cc"},
      {"Format", "Cf"},
      {"Surrogate", "Cs"},
      {"Private_Use", "Co"},
  };
  size_t eq = name.find('=');
  if (eq != std::string_view::npos) name = name.substr(eq + 1);  // Script=X, gc=X
  auto it = kCategories.find(name);
  return std::string(it != kCategories.end() ? it->second : name);
}

class Translator {
 public:
  explicit Translator(std::string_view p) : p_(p) {}

  std::string Run() {
    // Each handler must move i_ forward by at least one byte, or this loop would not end.
    while (i_ < p_.size()) {
      char c = p_[i_];
      if (in_class_) {
        Class(c);
      } else {
        Outside(c);
      }
    }
    return std::move(out_);
  }

 private:
  void Outside(char c) {
    switch (c) {
      case '\\':
        Escape(false);
        return;
      case '.':
        out_ += kDot;
        i_++;
        return;
      case '[':
        if (p_.substr(i_).starts_with("[^]")) {  // any character at all
          out_ += "(?s:.)";
          i_ += 3;
          return;
        }
        // RE2 would read the closing bracket here as the first member of the class, so the empty
        // class is replaced by one that excludes the whole code point range.
        if (p_.substr(i_).starts_with("[]")) {  // no character at all
          out_ += "[^\\x00-\\x{10FFFF}]";
          i_ += 2;
          return;
        }
        in_class_ = true;
        out_ += '[';
        i_++;
        if (i_ < p_.size() && p_[i_] == '^') {
          out_ += '^';
          i_++;
        }
        return;
      case '(':
        // Named groups get the P spelling. Look-behind starts with the same three characters and
        // must be kept out, or it would turn into a malformed group name.
        if (p_.substr(i_).starts_with("(?<") && !p_.substr(i_).starts_with("(?<=") &&
            !p_.substr(i_).starts_with("(?<!")) {
          out_ += "(?P<";
          i_ += 3;
          return;
        }
        out_ += c;
        i_++;
        return;
      default:
        out_ += c;
        i_++;
    }
  }

  void Class(char c) {
    switch (c) {
      case '\\':
        Escape(true);
        return;
      case ']':
        in_class_ = false;
        out_ += ']';
        i_++;
        return;
      case '[':  // literal in ECMA; RE2 would read [: as a POSIX class
        out_ += "\\[";
        i_++;
        return;
      default:
        out_ += c;
        i_++;
    }
  }

  // Escape handles a backslash sequence at i_.
  void Escape(bool in_class) {
    if (i_ + 1 >= p_.size()) {  // a trailing backslash: let RE2 report it
      out_ += '\\';
      i_++;
      return;
    }
    char e = p_[i_ + 1];
    switch (e) {
      case 's':
        // Inside a class only the bare members are added, because the enclosing brackets are
        // already in the output.
        if (in_class) {
          out_ += kSpaceSet;
        } else {
          out_ += '[';
          out_ += kSpaceSet;
          out_ += ']';
        }
        i_ += 2;
        return;
      case 'S':
        if (!in_class) {
          out_ += "[^";
          out_ += kSpaceSet;
          out_ += ']';
          i_ += 2;
          return;
        }
        break;
      case 'b':
        if (in_class) {  // backspace inside a class
          out_ += "\\x08";
          i_ += 2;
          return;
        }
        break;
      case 'u': {
        if (i_ + 2 < p_.size() && p_[i_ + 2] == '{') {
          size_t end = p_.find('}', i_ + 3);
          if (end != std::string_view::npos) {
            out_ += "\\x{";
            out_ += p_.substr(i_ + 3, end - i_ - 3);
            out_ += '}';
            i_ = end + 1;
            return;
          }
          break;
        }
        int32_t hi = ReadHex4(p_, i_ + 2);
        if (hi < 0) break;
        i_ += 6;
        uint32_t cp = static_cast<uint32_t>(hi);
        if (hi >= 0xD800 && hi <= 0xDBFF && p_.substr(i_).starts_with("\\u")) {
          int32_t lo = ReadHex4(p_, i_ + 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((static_cast<uint32_t>(hi) - 0xD800) << 10) +
                 (static_cast<uint32_t>(lo) - 0xDC00);
            i_ += 6;
          }
        }
        AppendCodePoint(out_, cp);
        return;
      }
      case 'c':
        // The remainder by 32 gives upper and lower case the same control character: J is 74 and j
        // is 106, and both give 10.
        if (i_ + 2 < p_.size() && base::ascii::IsLetter(p_[i_ + 2])) {
          AppendCodePoint(out_, static_cast<uint32_t>(p_[i_ + 2]) % 32);
          i_ += 3;
          return;
        }
        break;
      case '0':
        if (i_ + 2 >= p_.size() || !base::ascii::IsDigit(p_[i_ + 2])) {
          out_ += "\\x00";
          i_ += 2;
          return;
        }
        break;
      case 'p':
      case 'P':
        if (i_ + 2 < p_.size() && p_[i_ + 2] == '{') {
          size_t end = p_.find('}', i_ + 3);
          if (end != std::string_view::npos) {
            out_ += '\\';
            out_ += e;
            out_ += '{';
            out_ += PropertyName(p_.substr(i_ + 3, end - i_ - 3));
            out_ += '}';
            i_ = end + 1;
            return;
          }
        }
        break;
      case '/':
        out_ += '/';
        i_ += 2;
        return;
      case '-':
        // The backslash is kept, since a bare hyphen inside a class could form a range.
        out_ += "\\-";
        i_ += 2;
        return;
      default:
        break;
    }
    // Cases that end in break arrive here, and the backslash and the character after it are copied
    // unchanged.
    out_ += '\\';
    out_ += e;
    i_ += 2;
  }

  std::string_view p_;
  size_t i_ = 0;
  bool in_class_ = false;
  std::string out_;
};

}  // namespace

std::string TranslateECMA(std::string_view pattern) { return Translator(pattern).Run(); }

base::Result<std::unique_ptr<RE2>> CompileRegex(std::string_view pattern) {
  std::string translated = TranslateECMA(pattern);
  RE2::Options opts;
  // Failures are returned to the caller, so RE2 need not log them as well.
  opts.set_log_errors(false);
  opts.set_encoding(RE2::Options::EncodingUTF8);
  auto re = std::make_unique<RE2>(translated, opts);
  if (!re->ok()) {
    return base::Unexpected(
        base::Errorf("invalid regular expression %q: %s", pattern, re->error()));
  }
  return re;
}

}  // namespace tavrin::jsonschema::detail
