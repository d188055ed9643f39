/*
 * Checks base64 encoding and decoding in the standard and the URL-safe alphabet. Known vectors fix
 * the exact text, round trips over lengths 0 to 256 show that decoding undoes encoding, and a
 * table of accepted and refused inputs fixes how tolerant the decoder is and which byte its error
 * text names. The tests share no state and can run in any order.
 */
#include <tavrin/base/base64.h>

#include <gtest/gtest.h>

#include <string>

namespace tavrin::base {
namespace {

// The lengths 0 to 6 cover the possible endings: "f" leaves one byte over and gets two '=', "fo"
// leaves two and gets one, "foo" fills a quantum and gets none. The URL-safe form is padded as
// well.
TEST(Base64, EncodesTheStandardVectors) {
  struct Row {
    std::string in;
    const char* std;
    const char* url;
  };
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the two places where the
  // alphabets differ. The NUL row gives its length, because a string made from the bare literal
  // would be empty.
  const Row rows[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg=="},
      {"fooba", "Zm9vYmE=", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA=="},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.std);
    EXPECT_EQ(Base64Encode(row.in), row.std);
    EXPECT_EQ(Base64URLEncode(row.in), row.url);
    auto back = Base64Decode(row.std);
    // Ends the test on a failed decode, so that *back is read only when there is a value.
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, row.in);
    auto url_back = Base64URLDecode(row.url);
    ASSERT_TRUE(url_back) << url_back.error().Text();
    EXPECT_EQ(*url_back, row.in);
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t len = 0; len <= all.size(); ++len) {
    // Takes the last len bytes, so short inputs consist of the highest values (len 1 is ff, len 2
    // is fe ff), which are negative where char is signed.
    std::string in = all.substr(all.size() - len);
    for (Base64Alphabet a : {Base64Alphabet::kStandard, Base64Alphabet::kURL}) {
      std::string enc = Base64Encode(in, a);
      ASSERT_EQ(enc.size() % 4, 0u);
      auto dec = Base64Decode(enc, a);
      ASSERT_TRUE(dec) << enc;
      ASSERT_EQ(*dec, in);
    }
  }
  // A large input, past any fixed-size buffer.
  std::string big((3 << 20) + 5, 'x');
  // big has 3145733 bytes, two more than a multiple of three, so its text ends in one '='. The
  // differing byte starts the quantum at 3145728 and would show a tail that was lost or shifted.
  big[3 << 20] = '\xff';
  auto dec = Base64Decode(Base64Encode(big));
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, big);
}

// What the decoder accepts and what it refuses, in both alphabets: the
// rules are the same for content data (standard) and cursors (URL-safe).
TEST(Base64, DecodeAcceptsAndRefuses) {
  constexpr auto kStd = Base64Alphabet::kStandard;
  constexpr auto kURL = Base64Alphabet::kURL;
  struct Row {
    const char* name;
    // A view with its own length, so that the NUL row can carry a zero byte inside the input.
    std::string_view in;
    Base64Alphabet alphabet;
    std::string_view want;   // the bytes, when accepted
    // Also selects the check: left empty, the row must decode to want; otherwise decoding must
    // fail with exactly this text.
    const char* error = "";  // the error text, when refused
  };
  // Offsets count line breaks too: "Zm8=\n x" fails at 5, the space after the line feed. When
  // padding is missing altogether the offset is the start of the unfinished quantum ("Zm9vYg"
  // gives 4); when half of it is missing, it is the end of the input ("Zg=" gives 3). Leftover
  // bits are dropped, not refused: "QR" is 010000 010001, of which the first eight bits are 'A'
  // and the last four are ignored.
  const Row rows[] = {
      // Accepted.
      {"empty", "", kStd, ""},
      {"line feed between quanta", "Zm9v\nYmFy", kStd, "foobar"},
      {"CRLF line breaks", "Zm9v\r\nYmFy\r\n", kStd, "foobar"},
      {"line breaks everywhere", "\nZ\nm\n8\n=\n", kStd, "fo"},
      {"line break inside the padding", "Zg=\n=", kStd, "f"},
      {"line breaks after the padding", "Zg==\n\n", kStd, "f"},
      {"only line breaks", "\r\n", kStd, ""},
      {"unused bits set after one byte", "QR==", kStd, "A"},
      {"unused bits set after two bytes", "QUI=", kStd, "AB"},
      {"unused bits set, url", "QUJ=", kURL, "AB"},
      {"url characters in url", "-_-_", kURL, "\xfb\xff\xbf"},
      {"standard characters in standard", "+/+/", kStd, "\xfb\xff\xbf"},
      // Refused.
      {"space", "Zm9v YmFy", kStd, "", "illegal base64 data at input byte 4"},
      {"tab", "Zm9v\tYmFy", kStd, "", "illegal base64 data at input byte 4"},
      {"leading space", " Zg==", kStd, "", "illegal base64 data at input byte 0"},
      {"trailing space", "Zg== ", kStd, "", "illegal base64 data at input byte 4"},
      {"bad character", "Zm9v*mFy", kStd, "", "illegal base64 data at input byte 4"},
      {"url characters in standard", "-_-_", kStd, "", "illegal base64 data at input byte 0"},
      {"standard characters in url", "+/+/", kURL, "", "illegal base64 data at input byte 0"},
      {"missing padding", "Zg", kStd, "", "illegal base64 data at input byte 0"},
      {"missing padding, url", "Zg", kURL, "", "illegal base64 data at input byte 0"},
      {"missing padding after a quantum", "Zm9vYg", kStd, "", "illegal base64 data at input byte 4"},
      {"missing padding after three", "YWJjZA", kStd, "", "illegal base64 data at input byte 4"},
      {"one character", "Zm9vY", kStd, "", "illegal base64 data at input byte 4"},
      {"a lone character", "Y", kStd, "", "illegal base64 data at input byte 0"},
      {"half padding", "Zg=", kStd, "", "illegal base64 data at input byte 3"},
      {"half padding after a quantum", "YWJjZA=", kStd, "", "illegal base64 data at input byte 7"},
      {"padding at the start", "=Zg=", kStd, "", "illegal base64 data at input byte 0"},
      {"padding after one character", "Z===", kStd, "", "illegal base64 data at input byte 1"},
      {"padding in the middle", "Zm=v", kStd, "", "illegal base64 data at input byte 2"},
      {"padding inside the data", "YW=JjZA==", kStd, "", "illegal base64 data at input byte 2"},
      {"too much padding", "Zm8==", kStd, "", "illegal base64 data at input byte 4"},
      {"three padding characters", "YWJjZA===", kStd, "", "illegal base64 data at input byte 8"},
      {"data after padding", "Zg==Zg==", kStd, "", "illegal base64 data at input byte 4"},
      {"garbage after padding", "Zm8=\n x", kStd, "", "illegal base64 data at input byte 5"},
      {"padding on a full quantum", "Zm9v=", kStd, "", "illegal base64 data at input byte 4"},
      {"non-ASCII", "Zm9\xc3\xa9", kStd, "", "illegal base64 data at input byte 3"},
      {"NUL", std::string_view("Zm\0v", 4), kStd, "", "illegal base64 data at input byte 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = Base64Decode(row.in, row.alphabet);
    if (*row.error == '\0') {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, row.want);
    } else {
      // The message is evaluated only when the assertion fails, which is when got holds a value to
      // print.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Text(), row.error);
    }
  }
}

}  // namespace
}  // namespace tavrin::base
