// Printf-style formatting with the verbs the system's message texts use.
//
//   %s %v  a value in plain form (an Error prints its text; a double as %g)
//   %q     a string double-quoted with escapes; an integer as a single-quoted
//          character literal ('A', '\x01')
//   %d     a decimal integer
//   %t     a bool as true or false (as %v does)
//   %f     fixed point with six decimals
//   %g     the shortest decimal form that reads back as the same double
//   %T     the name of the value's type
//   %#v    a quoted rendering (strings as %q)
//   %w     an Error's text; Errorf also records it as a wrapped cause
//   %%     a percent sign
//
// Flags: '#' (see %#v) and '+' (accepted, passed to FormatValue hooks); no
// widths or precisions. A verb that does not fit its argument prints
// "%!verb(value)", a missing argument "%!verb(MISSING)", arguments left over
// "%!(EXTRA)" at the end, and a lone '%' at the end "%!(NOVERB)"; formatting
// never throws.
//
// %q quotes strings the standard way: printable Unicode (letters, marks,
// numbers, punctuation, symbols, U+0020) is kept, every other code point is
// escaped as \a \b \f \n \r \t \v, \xNN (control bytes below 0x20 and 0x7f,
// and each byte of invalid UTF-8), \uNNNN or \UNNNNNNNN. Backslash and the
// quote character are escaped with a backslash.
//
// %g and %v of a double write the shortest digits that read back as the same
// double, in plain decimal notation when the decimal exponent is in [-4, 21)
// (0.0001, 123456789, 1e+20 as 100000000000000000000) and in exponent form
// outside it (1e-05, 1.5e+21), the exponent with at least two digits. NaN
// prints "NaN", infinities "+Inf" and "-Inf". %f is correctly rounded.
//
// Types of our own join in by declaring, next to the type (found by ADL):
//   void FormatValue(base::Formatter& f, const T& value);  // for %s, %v, %q, %#v
//   std::string_view TypeName(const T&);                    // for %T (optional)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <tavrin/base/error.h>

namespace tavrin::base {

// Formatter receives one verb's output.
class Formatter {
 public:
  explicit Formatter(std::string& out) : out_(out) {}
  char verb() const { return verb_; }
  bool sharp() const { return sharp_; }   // the '#' flag
  bool plus() const { return plus_; }     // the '+' flag

  void Write(std::string_view s) { out_.append(s); }
  void Put(char c) { out_.push_back(c); }

  // Formats a value of a basic kind under the current verb.
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void BadVerb(std::string_view value_text);

  void SetVerb(char verb, bool sharp, bool plus) {
    verb_ = verb;
    sharp_ = sharp;
    plus_ = plus;
  }

 private:
  std::string& out_;
  char verb_ = 'v';
  bool sharp_ = false;
  bool plus_ = false;
};

// Quote returns s double-quoted: printable Unicode kept, everything else
// escaped (\a \b \f \n \r \t \v \\ \", \xNN for bytes of invalid UTF-8,
// \uNNNN or \UNNNNNNNN for other code points).
std::string Quote(std::string_view s);
// QuoteRune returns the code point as a single-quoted character literal.
std::string QuoteRune(int64_t r);
// IsPrint reports whether the code point is printable: a letter, mark,
// number, punctuation, symbol or the ASCII space.
bool IsPrint(char32_t r);
// FormatFixed is %f; FormatShortest is %g.
std::string FormatFixed(double v, int decimals = 6);
std::string FormatShortest(double v);

namespace fmtdetail {

struct Arg {
  const void* ptr;
  void (*format)(Formatter&, const void*);
  void (*type_name)(std::string&, const void*);
  const Error* error;  // set when the argument is an Error
};

template <class T>
void FormatOne(Formatter& f, const void* p);
template <class T>
void TypeNameOne(std::string& out, const void* p);

template <class T>
Arg MakeArg(const T& v) {
  const Error* err = nullptr;
  if constexpr (std::is_same_v<T, Error>) err = &v;
  return Arg{&v, &FormatOne<T>, &TypeNameOne<T>, err};
}

void Format(std::string& out, std::string_view format, const Arg* args, size_t n,
            std::vector<Error>* wrapped);

}  // namespace fmtdetail

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  const fmtdetail::Arg list[] = {fmtdetail::MakeArg(args)..., fmtdetail::Arg{}};
  fmtdetail::Format(out, format, list, sizeof...(Args), nullptr);
  return out;
}

// Errorf formats the text and returns an error that wraps every Error
// argument printed by %w, in order.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::string out;
  std::vector<Error> wrapped;
  const fmtdetail::Arg list[] = {fmtdetail::MakeArg(args)..., fmtdetail::Arg{}};
  fmtdetail::Format(out, format, list, sizeof...(Args), &wrapped);
  return Wrap(std::move(out), std::move(wrapped));
}

// ---- implementation details for the basic kinds ----
namespace fmtdetail {

template <class T>
concept HasFormatValue = requires(Formatter& f, const T& v) { FormatValue(f, v); };
template <class T>
concept HasTypeName = requires(const T& v) { TypeName(v); };

template <class T>
void FormatOne(Formatter& f, const void* p) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (std::is_same_v<T, Error>) {
    f.String(v.Text());
  } else if constexpr (HasFormatValue<T>) {
    // A type's own rendering wins over any conversion it also offers.
    FormatValue(f, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    f.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    f.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    f.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_enum_v<T>) {
    f.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    f.Double(static_cast<double>(v));
  } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<const T&, std::string_view>) {
    if (v == nullptr) {
      f.String("<nil>");
    } else {
      f.String(std::string_view(v));
    }
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    f.String(std::string_view(v));
  } else {
    static_assert(HasFormatValue<T>, "type has no FormatValue");
  }
}

template <class T>
void TypeNameOne(std::string& out, const void* p) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (HasTypeName<T>) {
    out.append(TypeName(v));
  } else if constexpr (std::is_same_v<T, Error>) {
    out.append("error");
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append("bool");
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out.append("int").append(std::to_string(sizeof(T) * 8));
  } else if constexpr (std::is_integral_v<T>) {
    out.append("uint").append(std::to_string(sizeof(T) * 8));
  } else if constexpr (std::is_floating_point_v<T>) {
    out.append(sizeof(T) == 4 ? "float32" : "float64");
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.append("string");
  } else {
    out.append("?");
  }
}

}  // namespace fmtdetail
}  // namespace tavrin::base
