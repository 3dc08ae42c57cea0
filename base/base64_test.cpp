#include "base/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64URL, Vectors) {
  // RFC 4648, section 10, in the URL-safe alphabet without padding.
  struct Case {
    std::string_view bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "-_8"},
      {"\xFF\xFF\xFE", "___-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64URL(AsBytes(c.bytes)), c.text);
    const auto d = DecodeBase64URL(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(AsText(*d), c.bytes);
  }
}

TEST(Base64URL, RejectsNonCanonical) {
  for (std::string_view s : {
           "Zg==",   // padding
           "Zm9v=",  // padding after a whole group
           "Zh",     // leftover bits in the last character
           "Zm9",    // same, three characters
           "+/8",    // standard alphabet
           "Z",      // lone character
           "Zm9vY",  // lone character after a group
           " Zg",
           "Zg\n",
           "Z.g",
           "\xC3\xA9",
       }) {
    EXPECT_FALSE(DecodeBase64URL(s)) << testing::PrintToString(std::string(s));
  }
  EXPECT_FALSE(DecodeBase64URL(std::string_view("Zg\0", 3)));
}

TEST(Base64URL, EveryShortTextHasOneForm) {
  // Every accepted text re-encodes to itself; 2 and 3 characters carry
  // exactly 1 and 2 bytes, so 256 and 65536 of them are accepted.
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::size_t accepted[4] = {};
  std::string s;
  for (char a : alphabet) {
    for (char b : alphabet) {
      s.assign({a, b});
      if (auto d = DecodeBase64URL(s)) {
        ++accepted[2];
        EXPECT_EQ(EncodeBase64URL(*d), s);
      }
      for (char c : alphabet) {
        s.assign({a, b, c});
        if (auto d = DecodeBase64URL(s)) {
          ++accepted[3];
          if (EncodeBase64URL(*d) != s) ADD_FAILURE() << s;
        }
      }
    }
  }
  EXPECT_EQ(accepted[2], 256u);
  EXPECT_EQ(accepted[3], 65536u);
}

TEST(Base64URL, RoundTripAllLengths) {
  Bytes b;
  for (int n = 0; n < 70; ++n) {
    const auto text = EncodeBase64URL(b);
    EXPECT_EQ(text.size(), (b.size() * 4 + 2) / 3);
    EXPECT_EQ(DecodeBase64URL(text), b);
    b.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace base
