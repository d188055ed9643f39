/*
 * Compares quoting, printability, number rendering and the printf-style verbs against literal
 * expected text. Most tests fill a table whose actual results are computed while the table is
 * built, then pass it to one shared checker that labels each mismatch with its row. The types in
 * the demo namespace stand in for a caller's own types: argument-dependent lookup has to find
 * their overloads from inside Sprintf. Random doubles add a round-trip check that a table could
 * not cover.
 */
#include <tavrin/base/format.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace demo {

// A type of another layer joining the formatter through the ADL hooks.
struct Point {
  int x = 0;
  int y = 0;
};
// The sharp flag is what separates %#v from %v: Point{1, 2} prints as demo.Point{x:1, y:2} with it
// and as (1,2) without it.
void FormatValue(tavrin::base::Formatter& f, const Point& p) {
  if (f.sharp()) {
    f.Write(tavrin::base::Sprintf("demo.Point{x:%d, y:%d}", p.x, p.y));
  } else {
    f.Write(tavrin::base::Sprintf("(%d,%d)", p.x, p.y));
  }
}
// Supplies the text that %T prints for a Point; the value itself plays no part.
std::string_view TypeName(const Point&) { return "demo.Point"; }

// Convertible to a string, but its own rendering must win.
struct Name {
  std::string s;
  operator std::string_view() const { return s; }  // NOLINT(google-explicit-constructor)
};
// Hands the text to String instead of Write, so the verb in force still applies: Name{"n"} gives
// name:n under %v but a quoted "name:n" under %q.
void FormatValue(tavrin::base::Formatter& f, const Name& n) { f.String("name:" + n.s); }

// Has no formatting hook, so %v is expected to fall back to the underlying number, 2.
enum class Color { kRed = 2 };

}  // namespace demo

namespace tavrin::base {
namespace {

// Both texts are owned strings, so a row stays valid after the temporaries that produced it are
// gone.
struct Row {
  const char* name;
  std::string got;
  std::string want;
};

// Uses EXPECT and not ASSERT, so one wrong row does not hide the rows after it; the trace adds the
// row's name to the failure output.
void Check(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }
}

TEST(Quote, EscapesWhatIsNotPrintable) {
  Check({
      {"empty", Quote(""), R"("")"},
      {"plain", Quote("hello, world"), R"("hello, world")"},
      {"quote and backslash", Quote(R"(a"b\c)"), R"("a\"b\\c")"},
      {"single quote kept", Quote("it's"), R"("it's")"},
      {"named escapes", Quote("\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")"},
      {"nul", Quote(std::string_view("\0", 1)), R"("\x00")"},
      {"control bytes", Quote("\x01\x1f\x7f"), R"("\x01\x1f\x7f")"},
      {"latin and accents", Quote("h\xc3\xa9llo \xc2\xb0"), "\"h\xc3\xa9llo \xc2\xb0\""},
      {"combining mark", Quote("e\xcc\x81"), "\"e\xcc\x81\""},
      {"emoji", Quote("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\""},
      {"C1 control", Quote("\xc2\x80"), R"("\u0080")"},
      {"no-break space", Quote("\xc2\xa0"), R"("\u00a0")"},
      {"soft hyphen", Quote("\xc2\xad"), R"("\u00ad")"},
      {"line separator", Quote("\xe2\x80\xa8"), R"("\u2028")"},
      {"ideographic space", Quote("\xe3\x80\x80"), R"("\u3000")"},
      {"byte order mark", Quote("\xef\xbb\xbf"), R"("\ufeff")"},
      {"private use", Quote("\xee\x80\x80"), R"("\ue000")"},
      {"unassigned", Quote("\xcd\xb8"), R"("\u0378")"},
      {"astral format char", Quote("\xf3\xa0\x80\x81"), R"("\U000e0001")"},
      {"last code point", Quote("\xf4\x8f\xbf\xbf"), R"("\U0010ffff")"},
      {"real U+FFFD kept", Quote("\xef\xbf\xbd"), "\"\xef\xbf\xbd\""},
      {"invalid byte", Quote("a\xffz"), R"("a\xffz")"},
      {"truncated sequence", Quote("\xe2\x82"), R"("\xe2\x82")"},
      {"lead byte then ASCII", Quote("\xc3("), R"("\xc3(")"},
      {"overlong slash", Quote("\xc0\xaf"), R"("\xc0\xaf")"},
      {"surrogate", Quote("\xed\xa0\x80"), R"("\xed\xa0\x80")"},
      {"beyond U+10FFFF", Quote("\xf4\x90\x80\x80"), R"("\xf4\x90\x80\x80")"},
  });
}

// The delimiter decides which quote is escaped: here it is the single one, the reverse of Quote.
// Numbers that are no valid code point, such as -1, 0x110000 and the surrogate 0xD800, all come
// out as U+FFFD, whose UTF-8 bytes are EF BF BD.
TEST(Quote, RuneLiterals) {
  Check({
      {"letter", QuoteRune('A'), "'A'"},
      {"control", QuoteRune(1), R"('\x01')"},
      {"newline", QuoteRune('\n'), R"('\n')"},
      {"delete", QuoteRune(0x7f), R"('\x7f')"},
      {"single quote", QuoteRune('\''), R"('\'')"},
      {"double quote kept", QuoteRune('"'), R"('"')"},
      {"backslash", QuoteRune('\\'), R"('\\')"},
      {"line separator", QuoteRune(0x2028), R"('\u2028')"},
      {"astral unassigned", QuoteRune(0x10FFFF), R"('\U0010ffff')"},
      {"emoji", QuoteRune(0x1F600), "'\xf0\x9f\x98\x80'"},
      {"negative", QuoteRune(-1), "'\xef\xbf\xbd'"},
      {"too large", QuoteRune(0x110000), "'\xef\xbf\xbd'"},
      {"surrogate", QuoteRune(0xD800), "'\xef\xbf\xbd'"},
  });
}

TEST(IsPrint, FollowsTheUnicodeCategories) {
  // ASCII is checked in full: exactly 0x20 to 0x7E is printable, which includes the plain space.
  for (char32_t r = 0; r < 0x80; ++r) {
    // The cast makes a failure print a number; C++20 deletes the narrow stream's overload for
    // char32_t.
    EXPECT_EQ(IsPrint(r), r >= 0x20 && r < 0x7f) << static_cast<uint32_t>(r);
  }
  struct Case {
    char32_t r;
    bool want;
  };
  // Neighbours sit on both sides of a boundary, such as 0xA0 and 0xA1 or 0xAD and 0xAE. Spaces
  // other than U+0020 count as unprintable, and the last two values lie beyond the Unicode range
  // and must simply give false.
  const Case cases[] = {
      {0x80, false},   {0x9F, false},   {0xA0, false},    {0xA1, true},     {0xAD, false},
      {0xAE, true},    {0x0301, true},  {0x0378, false},  {0x0660, true},   {0x061C, false},
      {0x1680, false}, {0x2000, false}, {0x200B, false},  {0x2028, false},  {0x2029, false},
      {0x202F, false}, {0x20AC, true},  {0x3000, false},  {0x4E2D, true},   {0xD800, false},
      {0xDFFF, false}, {0xE000, false}, {0xFEFF, false},  {0xFFFD, true},   {0xFFFE, false},
      {0x1F600, true}, {0x1D400, true}, {0xE0001, false}, {0xF0000, false}, {0x10FFFF, false},
      {0x110000, false}, {0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPrint(c.r), c.want) << std::hex << static_cast<uint32_t>(c.r);
  }
}

// The rows pin both ends of the plain layout: 1e-4 and 1e20 are written out, while 1e-5 and 1e21
// switch to an exponent of at least two digits. The digit count is the smallest that reads back as
// the same double, so 0.1 needs one digit but 0.1 + 0.2 needs seventeen.
TEST(FormatShortest, LayoutAndExponentThresholds) {
  Check({
      {"zero", FormatShortest(0.0), "0"},
      {"negative zero", FormatShortest(-0.0), "-0"},
      {"one", FormatShortest(1), "1"},
      {"fraction", FormatShortest(1.5), "1.5"},
      {"tenth", FormatShortest(0.1), "0.1"},
      {"inexact sum", FormatShortest(0.1 + 0.2), "0.30000000000000004"},
      {"hundred", FormatShortest(100), "100"},
      {"mixed", FormatShortest(-12345.678), "-12345.678"},
      {"large integer", FormatShortest(123456789), "123456789"},
      {"1e20 plain", FormatShortest(1e20), "100000000000000000000"},
      {"1e21 exponent", FormatShortest(1e21), "1e+21"},
      {"1.5e21", FormatShortest(1.5e21), "1.5e+21"},
      {"1e100", FormatShortest(1e100), "1e+100"},
      {"1e-4 plain", FormatShortest(1e-4), "0.0001"},
      {"1.25e-4 plain", FormatShortest(1.25e-4), "0.000125"},
      {"1e-5 exponent", FormatShortest(1e-5), "1e-05"},
      {"2.5e-5", FormatShortest(-2.5e-5), "-2.5e-05"},
      {"smallest subnormal", FormatShortest(5e-324), "5e-324"},
      {"largest", FormatShortest(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {"nan", FormatShortest(std::nan("")), "NaN"},
      {"inf", FormatShortest(std::numeric_limits<double>::infinity()), "+Inf"},
      {"-inf", FormatShortest(-std::numeric_limits<double>::infinity()), "-Inf"},
  });
}

TEST(FormatShortest, ReadsBackAsTheSameDouble) {
  // A fixed seed repeats the same values on each run, so a failure can be reproduced.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    // Filling the raw bits reaches tiny, huge and subnormal magnitudes alike, which a uniform
    // range of values would hardly do. Copying bytes is the defined way to reinterpret them.
    std::memcpy(&v, &bits, sizeof v);
    // NaN never compares equal to itself, so it could not pass the round-trip check below;
    // infinities are skipped along with it.
    if (!std::isfinite(v)) continue;
    std::string s = FormatShortest(v);
    SCOPED_TRACE(s);
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), v);
  }
}

// Rounding works on the exact binary value, not on the decimal literal. The double nearest 5e-7
// lies just under the half and gives 0.000000, while the one for 1.5e-6 lies just over and gives
// 0.000002. 2.5 is exact in binary, so with no decimals it is a true tie and goes to the even 2.
// For 1e300 only the first four characters are compared, enough to show that no exponent is used.
TEST(FormatFixed, SixDecimalsCorrectlyRounded) {
  Check({
      {"latitude", FormatFixed(39.7456), "39.745600"},
      {"longitude", FormatFixed(-97.0892), "-97.089200"},
      {"zero", FormatFixed(0), "0.000000"},
      {"negative zero", FormatFixed(-0.0), "-0.000000"},
      {"half below (binary value under)", FormatFixed(5e-7), "0.000000"},
      {"half above (binary value over)", FormatFixed(1.5e-6), "0.000002"},
      {"tie in decimal, not in binary", FormatFixed(0.1234565), "0.123456"},
      {"rounds up", FormatFixed(2.0000005), "2.000001"},
      {"no exponent", FormatFixed(1e21), "1000000000000000000000.000000"},
      {"huge", FormatFixed(1e300).substr(0, 4), "1000"},
      {"other precision", FormatFixed(2.5, 0), "2"},
      {"nan", FormatFixed(std::nan("")), "NaN"},
      {"inf", FormatFixed(-std::numeric_limits<double>::infinity()), "-Inf"},
  });
}

TEST(Sprintf, Verbs) {
  // A typed pointer is needed to reach the char pointer case; a bare nullptr has a type of its
  // own.
  const char* null_text = nullptr;
  Error err = New("boom");
  // The verb changes the meaning of one and the same argument: 65 is a number under %d but a code
  // point under %q, giving 'A'. A float is widened to double before its shortest digits are
  // chosen, which is why 0.1f shows 0.10000000149011612.
  Check({
      {"no verbs", Sprintf("plain text"), "plain text"},
      {"percent", Sprintf("100%%"), "100%"},
      {"string %s", Sprintf("[%s]", std::string("a b")), "[a b]"},
      {"literal %s", Sprintf("[%s]", "lit"), "[lit]"},
      {"string_view %v", Sprintf("%v", std::string_view("v")), "v"},
      {"null char pointer", Sprintf("%s", null_text), "<nil>"},
      {"string %q", Sprintf("%q", "a\"b\n"), R"("a\"b\n")"},
      {"string %#v", Sprintf("%#v", "x\ty"), R"("x\ty")"},
      {"int %d", Sprintf("%d", -42), "-42"},
      {"int %v", Sprintf("%v", int64_t{1} << 40), "1099511627776"},
      {"uint64 max", Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"int64 min", Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"int %q", Sprintf("%q", 65), "'A'"},
      {"char %q", Sprintf("%q", '\x01'), R"('\x01')"},
      {"rune %q", Sprintf("%q", 0x2028), R"('\u2028')"},
      {"int %#v", Sprintf("%#v", 7), "7"},
      {"double %f", Sprintf("%f,%f", 39.7456, -97.0892), "39.745600,-97.089200"},
      {"double %g", Sprintf("%g", 0.5), "0.5"},
      {"double %v", Sprintf("%v", 1e21), "1e+21"},
      {"float %v", Sprintf("%v", 0.1f), "0.10000000149011612"},
      {"bool %v", Sprintf("%v %t", true, false), "true false"},
      {"error %v", Sprintf("%v", err), "boom"},
      {"error %s", Sprintf("%s", err), "boom"},
      {"error %q", Sprintf("%q", err), R"("boom")"},
      {"nil error", Sprintf("%v", Error()), "<nil>"},
      {"enum", Sprintf("%v", demo::Color::kRed), "2"},
      {"hook %v", Sprintf("%v", demo::Point{1, 2}), "(1,2)"},
      {"hook %#v", Sprintf("%#v", demo::Point{1, 2}), "demo.Point{x:1, y:2}"},
      {"hook beats conversion", Sprintf("%v", demo::Name{"n"}), "name:n"},
      {"hook sees verb", Sprintf("%q", demo::Name{"n"}), R"("name:n")"},
  });
}

// Names follow width and signedness, not the C++ spelling: int is int32 and double is float64. A
// literal and a std::string share the name string.
TEST(Sprintf, TypeNames) {
  Check({
      {"ints", Sprintf("%T %T %T", 1, int64_t{1}, uint8_t{1}), "int32 int64 uint8"},
      {"float", Sprintf("%T %T", 1.0, 1.0f), "float64 float32"},
      {"bool", Sprintf("%T", true), "bool"},
      {"strings", Sprintf("%T %T", "lit", std::string()), "string string"},
      {"error", Sprintf("%T", New("x")), "error"},
      {"hook", Sprintf("%T", demo::Point{}), "demo.Point"},
  });
}

// A wrong call still returns text, with the problem marked where it occurred. A mismatched verb
// keeps the value, as in %!d(s), a verb without an argument prints MISSING, and surplus arguments
// add one marker at the end.
TEST(Sprintf, MisuseIsReportedInline) {
  Check({
      {"bad verb for string", Sprintf("%d", "s"), "%!d(s)"},
      {"bad verb for int", Sprintf("%s", 5), "%!s(5)"},
      {"bad verb for double", Sprintf("%d", 1.5), "%!d(1.5)"},
      {"bad verb for bool", Sprintf("%q", true), "%!q(true)"},
      {"unknown verb", Sprintf("%z", 1), "%!z(1)"},
      {"missing", Sprintf("%s and %d", "a"), "a and %!d(MISSING)"},
      {"extra", Sprintf("%s", "a", "b"), "a%!(EXTRA)"},
      {"no verb", Sprintf("tail %"), "tail %!(NOVERB)"},
  });
}

TEST(Errorf, WrapsEveryPercentW) {
  Error a = New("first");
  Error b = New("second");
  Error other = New("other");
  // Two %w verbs in one format must both be recorded, while the argument of %v only lends its
  // text.
  Error e = Errorf("%w: calling %q: %w (%v)", a, "ping", b, other);
  EXPECT_EQ(e.Text(), R"(first: calling "ping": second (other))");
  EXPECT_TRUE(Is(e, a));
  EXPECT_TRUE(Is(e, b));
  EXPECT_FALSE(Is(e, other));  // %v prints but does not wrap

  Error outer = Errorf("outer: %w", e);
  // The search goes through more than one level: outer wraps e, and e wraps b.
  EXPECT_TRUE(Is(outer, b));
  EXPECT_EQ(outer.Text(), "outer: " + e.Message());

  // Without a %w the result is still a non-nil error, only with no causes to unwrap.
  Error plain = Errorf("no cause %d", 1);
  EXPECT_TRUE(plain);
  EXPECT_EQ(plain.Text(), "no cause 1");
  EXPECT_TRUE(plain.Unwrap().empty());

  // A nil error prints but is not recorded as a cause.
  Error with_nil = Errorf("x: %w", Error());
  EXPECT_EQ(with_nil.Text(), "x: <nil>");
  EXPECT_TRUE(with_nil.Unwrap().empty());
}

}  // namespace
}  // namespace tavrin::base
