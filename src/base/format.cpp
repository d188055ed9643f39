/*
 * Expands a format string into text appended to the caller's string, taking arguments from left to
 * right. fmtdetail::Format sets each verb on a Formatter and calls the argument's format function
 * with it; the Formatter methods then choose the text for that verb. A verb that a value does not
 * support goes through BadVerb, so the mistake shows in the output.
 */
#include <tavrin/base/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include <tavrin/base/ascii.h>
#include <tavrin/base/utf8.h>

namespace tavrin::base {
namespace {

using ascii::kLowerHexDigits;

// Writes exactly width digits, highest first, with leading zeros: 0x1f at width 4 gives 001f.
void AppendHex(std::string& out, uint32_t v, int width) {
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHexDigits[(v >> shift) & 0xF]);
}

// AppendEscaped writes one code point inside a quoted literal.
void AppendEscaped(std::string& out, char32_t r, char quote) {
  // Tested before IsPrint, since the quote and the backslash are printable and would go out
  // unescaped. Only the quote in use is escaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    utf8::Append(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    // Neither range has a valid UTF-8 form, so the escape of the replacement character stands in.
    out += "\\ufffd";
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = utf8::Decode(s.substr(i));
    // An undecodable byte keeps its own value: a lone 0xff becomes \xff. The length test tells it
    // from the same code point properly encoded, which takes more than one byte.
    if (r == utf8::kInvalid && n == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscaped(out, r, '"');
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(int64_t r) {
  char32_t c = (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) ? 0xFFFD
                                                                        : static_cast<char32_t>(r);
  std::string out = "'";
  AppendEscaped(out, c, '\'');
  out.push_back('\'');
  return out;
}

std::string FormatFixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (decimals < 0) decimals = 0;
  // The integer part of a double has at most 309 digits.
  std::string out(static_cast<size_t>(decimals) + 320, '\0');
  // The buffer has room for the sign, the point and the digits, so the result is used without an
  // error check.
  auto res = std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed,
                           decimals);
  out.resize(static_cast<size_t>(res.ptr - out.data()));
  return out;
}

std::string FormatShortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form, then laid out as %g:
  // exponent form when the decimal exponent is below -4 or at least 21.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t e = sci.find('e');
  int exp = 0;
  // from_chars rejects a leading plus, so it is skipped: for 1.5e+03 parsing starts at 03 and
  // gives 3.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  bool neg = sci[0] == '-';
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (ascii::IsDigit(c)) digits.push_back(c);
  }
  std::string out = neg ? "-" : "";
  // The first of the digits has the weight 10^exp. 1e21 comes out as 1e+21, and 1e-5 as 1e-05, its
  // exponent padded to two digits.
  if (exp < -4 || exp >= 21) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // 0.00012 has digits 12 and exp -4, so three zeros go before them.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // 1500 has digits 15 and exp 3, so two zeros complete the four integer digits.
    out += digits;
    out.append(exp + 1 - digits.size(), '0');
  } else {
    // 1234.5 has digits 12345 and exp 3, so the point follows the fourth digit.
    out.append(digits, 0, exp + 1);
    out.push_back('.');
    out.append(digits, exp + 1);
  }
  return out;
}

void Formatter::String(std::string_view s) {
  switch (verb_) {
    case 's':
      Write(s);
      return;
    case 'v':
      if (sharp_) {
        Write(Quote(s));
      } else {
        Write(s);
      }
      return;
    case 'q':
      Write(Quote(s));
      return;
    default:
      BadVerb(s);
  }
}

namespace {

// An integer under the current verb: its decimal digits, or for %q the
// character literal of the code point `rune`.
void FormatInteger(Formatter& f, const std::string& digits, int64_t rune) {
  switch (f.verb()) {
    case 'd':
    case 'v':
      f.Write(digits);
      return;
    case 'q':
      f.Write(QuoteRune(rune));
      return;
    default:
      f.BadVerb(digits);
  }
}

}  // namespace

void Formatter::Int(int64_t v) { FormatInteger(*this, std::to_string(v), v); }

void Formatter::Uint(uint64_t v) {
  // A value past the last code point is passed as -1, which QuoteRune turns into U+FFFD; the
  // digits keep the full value.
  FormatInteger(*this, std::to_string(v), v > 0x10FFFF ? -1 : static_cast<int64_t>(v));
}

void Formatter::Double(double v) {
  switch (verb_) {
    case 'f':
      Write(FormatFixed(v));
      return;
    case 'g':
    case 'v':
      Write(FormatShortest(v));
      return;
    default:
      BadVerb(FormatShortest(v));
  }
}

void Formatter::Bool(bool v) {
  if (verb_ == 'v' || verb_ == 't' || verb_ == 's') {
    Write(v ? "true" : "false");
  } else {
    BadVerb(v ? "true" : "false");
  }
}

void Formatter::BadVerb(std::string_view value_text) {
  Write("%!");
  Put(verb_);
  Put('(');
  Write(value_text);
  Put(')');
}

namespace fmtdetail {

void Format(std::string& out, std::string_view format, const Arg* args, size_t n,
            std::vector<Error>* wrapped) {
  Formatter f(out);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    bool sharp = false, plus = false;
    ++i;
    while (i < format.size() && (format[i] == '#' || format[i] == '+')) {
      (format[i] == '#' ? sharp : plus) = true;
      ++i;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // No width or precision is parsed: %5d with the integer 42 takes 5 as the verb and gives
    // %!5(42)d.
    char verb = format[i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= n) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[next++];
    if (verb == 'T') {
      arg.type_name(out, arg.ptr);
      continue;
    }
    if (verb == 'w') {
      if (arg.error) {
        out.append(arg.error->Text());
        // A nil error still puts its text in the output but is not collected.
        if (wrapped && *arg.error) wrapped->push_back(*arg.error);
      } else {
        // For a value that is not an error, %w acts as a plain %v and drops the flags.
        f.SetVerb('v', false, false);
        arg.format(f, arg.ptr);
      }
      continue;
    }
    f.SetVerb(verb, sharp, plus);
    arg.format(f, arg.ptr);
  }
  // Leftover arguments give one marker however many there are, also after a NOVERB stop.
  if (next < n) {
    out += "%!(EXTRA)";
  }
}

}  // namespace fmtdetail
}  // namespace tavrin::base
