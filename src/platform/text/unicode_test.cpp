#include "platform/text/unicode.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/text.hpp"  // trim, split_whitespace

namespace hlcy {
namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsTheRest) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true}, {"abc", true}, {"\u00e9\u4e2d\U0001F600", true},
      {"\xff", false},              // never a UTF-8 byte
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe4\xb8", false},          // cut short
      {"a\x80", false},             // a lone continuation byte
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(UnicodeWhitespace, TrimsAndSplitsOnEveryWhiteSpaceCharacter) {
  EXPECT_EQ(trim("\u3000\t a b \u00a0\n\u2028"), "a b");
  EXPECT_EQ(trim(" \u2003 "), "");
  EXPECT_EQ(split_whitespace("  type\u00a0 1\u205f2  "), (std::vector<std::string_view>{"type", "1", "2"}));
  EXPECT_TRUE(split_whitespace(" \r\n").empty());
  // U+200B ZERO WIDTH SPACE is not White_Space.
  EXPECT_EQ(split_whitespace("a\u200bb").size(), 1u);
}

TEST(UnicodeLower, MatchesFullLowerCasing) {
  // Expected values are Python's str.lower() of the same text.
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"TYPE 1", "type 1"},
      {"\u00c4\u00d6\u00dc", "\u00e4\u00f6\u00fc"},
      {"\u0130", "i\u0307"},                            // İ
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // ΟΔΟΣ: word-final sigma
      {"\u03a3", "\u03c3"},                             // alone: not final
      {"\u03a3\u0391", "\u03c3\u03b1"},                 // word-initial
      {"\u0391\u03a3 B", "\u03b1\u03c2 b"},             // final before a space
      {"\u0391\u03a3\u0301", "\u03b1\u03c2\u0301"},     // a combining accent after is case-ignorable
      {"\u212a", "k"},                                  // KELVIN SIGN
      {"\U00010400", "\U00010428"},                     // DESERET
      {"\u1e9e", "\u00df"},                             // capital sharp s
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace hlcy
