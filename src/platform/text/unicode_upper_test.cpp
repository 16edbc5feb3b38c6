#include "platform/text/unicode_upper.hpp"

#include <string>

#include <gtest/gtest.h>

namespace hlcy {
namespace {

TEST(UnicodeUpper, MatchesFullUpperCasing) {
  // Expected values are Python's str.upper() of the same text.
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"pe", "PE"},
      {"eth-1 x", "ETH-1 X"},
      {"\u00e4\u00f6\u00fc\u00ff", "\u00c4\u00d6\u00dc\u0178"},  // Latin-1, ÿ leaves the block
      {"stra\u00dfe", "STRASSE"},                                // ß
      {"\u0149", "\u02bcN"},                                      // ŉ
      {"\u01c6\u01c5", "\u01c4\u01c4"},                           // ǆ and the title-case ǅ
      {"\u1ec7", "\u1ec6"},                                       // ệ (Vietnamese)
      {"\u0390", "\u0399\u0308\u0301"},                           // ΐ: three code points
      {"\u03c2\u03c3", "\u03a3\u03a3"},                           // both sigmas
      {"\u10d0", "\u1c90"},                                       // Georgian mkhedruli to mtavruli
      {"\uff41", "\uff21"},                                       // fullwidth a
      {"\u0561\u0587", "\u0531\u0535\u0552"},                     // Armenian, with the ligature և
      {"\U00010428", "\U00010400"},                               // DESERET
      {"\u4e2d1", "\u4e2d1"},                                     // no case
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_upper(c.in), c.out) << c.in;
}

TEST(UnicodeUpper, CopiesBytesThatAreNotUtf8) {
  EXPECT_EQ(unicode_upper(std::string("a\xff" "b", 3)), std::string("A\xff" "B", 3));
  EXPECT_EQ(unicode_upper(std::string("\xc3", 1)), std::string("\xc3", 1));          // cut short
  EXPECT_EQ(unicode_upper(std::string("\xc0\xa1z", 3)), std::string("\xc0\xa1Z", 3));  // overlong
  EXPECT_EQ(unicode_upper(std::string("\xed\xa0\x80", 3)), std::string("\xed\xa0\x80", 3));  // surrogate
}

}  // namespace
}  // namespace hlcy
