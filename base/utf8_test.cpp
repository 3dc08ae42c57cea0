/*
 * Checks the UTF-8 decoder and both UTF-16 conversions against byte sequences written out by hand.
 * The validity table drives ForEachCodePoint directly; the other tests cover surrogate pairs in
 * each direction and what happens to broken input.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string_view in;
    bool valid;
    std::size_t points;
  } cases[] = {
      {"", true, 0},
      {"abc", true, 3},
      {"\xC3\xA7", true, 1},           // ç
      {"\xF0\x9F\x98\x80", true, 1},   // U+1F600
      {"\xC2\x80", true, 1},           // U+0080, C1 control
      {"\xC0\xAF", false, 0},          // overlong "/"
      {"\xE0\x80\xAF", false, 0},      // overlong, three bytes
      {"\xED\xA0\x80", false, 0},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false, 0},  // above U+10FFFF
      {"\xC3", false, 0},              // cut short
      {"\xFF", false, 0},
      {"a\x80", false, 0},  // stray continuation
  };
  for (const auto& c : cases) {
    std::size_t n = 0;
    // The comma expression counts the code point and returns true, so decoding goes on to the end.
    const bool ok = ForEachCodePoint(c.in, [&](char32_t) { return ++n, true; });
    EXPECT_EQ(ok, c.valid) << testing::PrintToString(std::string(c.in));
    // Invalid rows skip the count, because the callback has already run for a valid prefix:
    // "a\x80" reaches n = 1.
    if (c.valid) {
      EXPECT_EQ(n, c.points);
    }
  }
}

TEST(Utf8, ToUtf16Surrogates) {
  EXPECT_EQ(ToUtf16("\xC3\xA9"), std::u16string(u"\u00E9"));
  // U+1F600 less 0x10000 is 0xF600: its top bits 0x3D give 0xD83D, its low ten bits 0x200 give
  // 0xDE00.
  const auto pair = ToUtf16("\xF0\x9F\x98\x80");
  ASSERT_TRUE(pair);
  ASSERT_EQ(pair->size(), 2u);
  EXPECT_EQ((*pair)[0], 0xD83D);
  EXPECT_EQ((*pair)[1], 0xDE00);
  EXPECT_FALSE(ToUtf16("\xED\xA0\x80"));
}

TEST(FromUtf16, PairsJoinAndLoneSurrogatesBecomeReplacement) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"a\u00e7\u20ac", "a\xC3\xA7\xE2\x82\xAC"},
      {std::u16string{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {std::u16string{0xD83D, u'x'}, "\xEF\xBF\xBDx"},
      {std::u16string{0xDE00}, "\xEF\xBF\xBD"},
      {std::u16string{u'x', 0xD83D}, "x\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(FromUtf16(std::u16string_view(c.in)), c.out);
}

}  // namespace
}  // namespace base
