/*
 * Checks random bytes and random text for length, permitted characters and absence of repeats;
 * results are tested before use because generation can report an error.
 */
#include <tavrin/base/random.h>

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace tavrin::base {
namespace {

TEST(Random, BytesHaveTheLengthAskedForAndDiffer) {
  // Zero is a valid length and gives an empty result, not an error.
  for (size_t n : {0u, 1u, 16u, 1000u}) {
    auto b = RandomBytes(n);
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(b->size(), n);
  }
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(Random, TextUsesOnlyTheAlphabetAndAllOfIt) {
  const std::string kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  auto id = RandomText(26, kBase32);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->size(), 26u);
  EXPECT_EQ(id->find_first_not_of(kBase32), std::string::npos);

  // An alphabet that does not divide 256 needs rejection of some bytes;
  // every character still shows up and nothing else does.
  const std::string kDigits = "0123456789";
  auto text = RandomText(5000, kDigits);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 5000u);
  // With 5000 characters over ten digits, about 500 of each are expected, so a missing digit
  // points to a faulty mapping, not bad luck.
  std::array<int, 10> counts{};
  for (char c : *text) {
    ASSERT_TRUE(c >= '0' && c <= '9');
    ++counts[c - '0'];
  }
  for (int count : counts) EXPECT_GT(count, 0);

  auto one = RandomText(3, "x");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "xxx");
}

TEST(Random, SessionIdsDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = RandomText(26, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
    ASSERT_TRUE(id);
    // insert reports false in second when the id was already in the set.
    EXPECT_TRUE(seen.insert(*id).second);
  }
}

TEST(RandomDeathTest, EmptyAlphabetAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)RandomText(1, ""), "alphabet");
}

}  // namespace
}  // namespace tavrin::base
