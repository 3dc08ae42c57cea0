#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Strings, EqualFoldAndToLowerAscii) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"H264", "h264", true},
      {"Vaga_Ocupada", "vaga_ocupada", true},
      {"sha-256", "SHA-256", true},
      {"abc", "abcd", false},
      {"a b", "a_b", false},
      // Only ASCII letters fold: '@' and '`' sit next to 'A' and 'a'.
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\x87", "\xC3\xA7", false},  // Ç and ç in UTF-8 stay apart
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(ToLowerAscii("Video/H264 @[Z]\xC3\x87"), "video/h264 @[z]\xC3\x87");
}

}  // namespace
}  // namespace base
