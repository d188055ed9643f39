/*
 * Checks decoding, encoding and validation of UTF-8 at its edges. A table holds Decode to an exact
 * code point and length, Append is run back through Decode, and Valid is tried on whole strings.
 * In the table malformed input gives kInvalid with length 1 and empty input gives length 0, so the
 * length of 3 is what marks a properly encoded U+FFFD as valid.
 */
#include <tavrin/base/utf8.h>

#include <gtest/gtest.h>

#include <string>

namespace tavrin::base::utf8 {
namespace {

TEST(Utf8, Decode) {
  struct Row {
    const char* name;
    std::string in;
    char32_t r;
    size_t n;
  };
  const Row rows[] = {
      {"empty", "", kInvalid, 0},
      {"ascii", "A", 'A', 1},
      {"nul", std::string("\0", 1), 0, 1},
      {"two bytes", "\xc3\xa9", 0xE9, 2},
      {"three bytes", "\xe2\x82\xac", 0x20AC, 3},
      {"four bytes", "\xf0\x9f\x98\x80", 0x1F600, 4},
      {"last code point", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"encoded U+FFFD is valid", "\xef\xbf\xbd", 0xFFFD, 3},
      {"continuation byte alone", "\x80", kInvalid, 1},
      {"overlong two", "\xc1\xbf", kInvalid, 1},
      {"overlong three", "\xe0\x9f\xbf", kInvalid, 1},
      {"overlong four", "\xf0\x8f\xbf\xbf", kInvalid, 1},
      {"surrogate", "\xed\xbf\xbf", kInvalid, 1},
      {"above U+10FFFF", "\xf4\x90\x80\x80", kInvalid, 1},
      {"lead F5", "\xf5\x80\x80\x80", kInvalid, 1},
      {"truncated", "\xe2\x82", kInvalid, 1},
      {"bad continuation", "\xe2\x28\xa1", kInvalid, 1},
      {"only first decoded", "ab", 'a', 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [r, n] = Decode(row.in);
    EXPECT_EQ(static_cast<uint32_t>(r), static_cast<uint32_t>(row.r));
    EXPECT_EQ(n, row.n);
  }
}

TEST(Utf8, AppendRoundTripsEveryCodePoint) {
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    // Surrogates cannot make the round trip, because Append writes U+FFFD in their place, as the
    // end of this test checks.
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string s;
    Append(s, r);
    auto [got, n] = Decode(s);
    ASSERT_EQ(got, r);
    ASSERT_EQ(n, s.size());
  }
  std::string s;
  // A surrogate and the first value past 0x10FFFF each become the three bytes of U+FFFD, six bytes
  // in all.
  Append(s, 0xD800);
  Append(s, 0x110000);
  EXPECT_EQ(s, "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf8, Valid) {
  EXPECT_TRUE(Valid(""));
  EXPECT_TRUE(Valid("plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_TRUE(Valid("\xef\xbf\xbd"));
  EXPECT_FALSE(Valid("abc\xff"));
  EXPECT_FALSE(Valid("\xed\xa0\x80"));
  EXPECT_FALSE(Valid("\xc3"));
}

}  // namespace
}  // namespace tavrin::base::utf8
