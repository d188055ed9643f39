/*
 * Checks that wrapped and joined errors keep their combined text while Is still finds each cause,
 * searching from wrapper to cause and not back.
 */
#include <tavrin/base/error.h>

#include <gtest/gtest.h>

#include <tavrin/base/format.h>

namespace tavrin::base {
namespace {

TEST(Error, WrapKeepsCausesTestable) {
  Error inner = New("inner");
  Error outer = Errorf("outer: %w", inner);
  EXPECT_EQ(outer.Text(), "outer: inner");
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(inner, outer));
  EXPECT_FALSE(Is(outer, New("inner")));  // identity, not text
}

TEST(Error, JoinDropsNilAndPrintsOnePerLine) {
  Error a = New("a"), b = New("b");
  // Joining nothing but nil errors gives nil, which tests false.
  EXPECT_FALSE(Join({Error(), Error()}));
  Error j = Join({a, Error(), b});
  EXPECT_EQ(j.Text(), "a\nb");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, b));
}

}  // namespace
}  // namespace tavrin::base
