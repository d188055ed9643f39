#include <tavrin/base/ascii.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace tavrin::base::ascii {
namespace {

// Every byte against the C library in the "C" locale, which is what the
// helpers must match below 0x80; from 0x80 up (negative as a plain char)
// nothing is a letter, digit or space, and nothing changes case.
TEST(ASCII, ClassifiesEveryByteLikeTheCLocale) {
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    SCOPED_TRACE(i);
    const bool ascii = i < 0x80;
    EXPECT_EQ(IsDigit(c), ascii && std::isdigit(i) != 0);
    EXPECT_EQ(IsHexDigit(c), ascii && std::isxdigit(i) != 0);
    EXPECT_EQ(IsLetter(c), ascii && std::isalpha(i) != 0);
    EXPECT_EQ(IsAlnum(c), ascii && std::isalnum(i) != 0);
    EXPECT_EQ(IsUpper(c), ascii && std::isupper(i) != 0);
    EXPECT_EQ(IsLower(c), ascii && std::islower(i) != 0);
    EXPECT_EQ(ToLower(c), ascii ? static_cast<char>(std::tolower(i)) : c);
    EXPECT_EQ(ToUpper(c), ascii ? static_cast<char>(std::toupper(i)) : c);
    // Only the four white-space bytes of JSON: not \v or \f.
    EXPECT_EQ(IsSpace(c), i == ' ' || i == '\t' || i == '\n' || i == '\r');
    const int want_hex = !IsHexDigit(c) ? -1 : IsDigit(c) ? i - '0' : (i | 0x20) - 'a' + 10;
    EXPECT_EQ(HexValue(c), want_hex);
    if (want_hex >= 0) {
      EXPECT_EQ(std::tolower(kUpperHexDigits[want_hex]), std::tolower(i));
      EXPECT_EQ(kLowerHexDigits[want_hex], static_cast<char>(std::tolower(i)));
    }
  }
}

TEST(ASCII, TextHelpers) {
  struct Row {
    std::string_view in;
    std::string_view trimmed, left, right;
    std::string_view lower, upper;
  };
  const Row rows[] = {
      {"", "", "", "", "", ""},
      {" \t\r\n", "", "", "", " \t\r\n", " \t\r\n"},
      {"\r\n Ab-Z9 x\t ", "Ab-Z9 x", "Ab-Z9 x\t ", "\r\n Ab-Z9 x", "\r\n ab-z9 x\t ", "\r\n AB-Z9 X\t "},
      // \v, \f and a no-break space are not trimmed.
      {"\v a \f", "\v a \f", "\v a \f", "\v a \f", "\v a \f", "\v A \f"},
      {"\xc2\xa0x", "\xc2\xa0x", "\xc2\xa0x", "\xc2\xa0x", "\xc2\xa0x", "\xc2\xa0X"},
      // Letters outside ASCII keep their case.
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9",
       "\xc3\x89T\xc3\xa9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(Trim(row.in), row.trimmed);
    EXPECT_EQ(TrimLeft(row.in), row.left);
    EXPECT_EQ(TrimRight(row.in), row.right);
    EXPECT_EQ(Lower(row.in), row.lower);
    EXPECT_EQ(Upper(row.in), row.upper);
  }

  struct FoldRow {
    std::string_view a, b;
    bool equal;
  };
  const FoldRow folds[] = {
      {"", "", true},
      {"Content-Type", "content-TYPE", true},
      {"abc", "abcd", false},
      {"a-b", "a_b", false},
      // Bytes 0x40 and 0x60 differ by the case bit but are not letters.
      {"@", "`", false},
      {"\xc3\x89", "\xc3\xa9", false},
  };
  for (const FoldRow& row : folds) {
    SCOPED_TRACE(std::string(row.a) + " ~ " + std::string(row.b));
    EXPECT_EQ(EqualFold(row.a, row.b), row.equal);
    EXPECT_EQ(EqualFold(row.b, row.a), row.equal);
  }
}

}  // namespace
}  // namespace tavrin::base::ascii
