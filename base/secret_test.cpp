#include "base/secret.h"

#include <gtest/gtest.h>

#include <set>

namespace base {
namespace {

TEST(Secret, RandomStringDrawsFromTheAlphabet) {
  auto a = RandomString("abc", 300);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(a->size(), 300u);
  // Every character, and only those (missing one of three in 300 draws has
  // odds of 2^-175).
  EXPECT_EQ(std::set<char>(a->begin(), a->end()), (std::set<char>{'a', 'b', 'c'}));
  auto b = RandomString("0123456789abcdefghijklmnopqrstuvwxyz", 16);
  auto c = RandomString("0123456789abcdefghijklmnopqrstuvwxyz", 16);
  ASSERT_TRUE(b.ok() && c.ok());
  EXPECT_NE(*b, *c);
  EXPECT_EQ(RandomString("x", 3).value(), "xxx");
  EXPECT_EQ(RandomString("x", 0).value(), "");
  EXPECT_FALSE(RandomString("", 4).ok());
  EXPECT_FALSE(RandomString(std::string(257, 'x'), 4).ok());
}

}  // namespace
}  // namespace base
