/*
 * Tests the text helpers: trimming, splitting on white space and on lines, padding, ASCII case,
 * UTF-8 validation and text-file round trips. The ASCII splitter is compared token for token with
 * the Unicode tokenizer, and trim and the tokenizer are checked against the same table of cases.
 * The cases cover Unicode White_Space, malformed bytes that must never count as space,
 * chunk-boundary lines for the sixteen-byte splitter, and error messages that carry the operating
 * system's text.
 */
#include "platform/text/text.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/io/textfile.hpp"
#include "platform/text/text_scan.hpp"
#include "platform/text/unicode.hpp"  // is_valid_utf8

namespace hlcy {
namespace {

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  a b \t\r\n"), "a b");
  EXPECT_EQ(trim("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(trim("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(trim(""), "");
  // 0xFF starts no white-space sequence, so space_len_at gives 0 and the byte stays in the result.
  EXPECT_EQ(trim(" \xff "), "\xff");  // a stray byte is kept
  // Malformed UTF-8 is never white space, also where its bits spell a space (overlong forms).
  EXPECT_EQ(trim("\xc0\xa0x\xe0\x80\xa0"), "\xc0\xa0x\xe0\x80\xa0");
  // The overlong bytes stay inside the token "a\xc0\xa0b", so only the ASCII space splits it.
  EXPECT_EQ(split_whitespace("a\xc0\xa0" "b c"), (std::vector<std::string_view>{"a\xc0\xa0" "b", "c"}));
  EXPECT_EQ(replace_whitespace("a b\xc2\xa0" "c\xc0\xa0", '_'), "a_b_c\xc0\xa0");
}

TEST(Text, SplitsWhiteSpaceRuns) {
  auto t = split_whitespace("  1 C\t0.5\xc2\xa0 x  ");
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0], "1");
  EXPECT_EQ(t[1], "C");
  EXPECT_EQ(t[2], "0.5");
  EXPECT_EQ(t[3], "x");
  EXPECT_TRUE(split_whitespace(" \t ").empty());
}

// The ASCII splitter of the trajectory readers against the general one, token for token, on
// lines around its sixteen-byte steps and with every ASCII white-space character.
TEST(Text, AsciiSplitMatchesTheGeneralSplit) {
  // These lines cover the sixteen-byte steps: exactly sixteen bytes, a space as the sixteenth
  // byte, and a token that runs from one chunk into the next.
  std::vector<std::string> lines = {"", " ", "a", "1 2 3\n", "  12345 1 O 1.5 -2.25 3e2\r\n", "\t\v\fx\ry",
                                    "0123456789abcdef", "0123456789abcde f", "0123456789abcdef ghijklmnopqrstuv w"};
  // An xorshift generator with a fixed seed, so the 3000 lines are the same on every run. Lengths
  // of 0 to 69 span up to five chunks, and 6 of the 19 alphabet characters are white space.
  std::uint64_t x = 12345;
  for (int k = 0; k < 3000; ++k) {
    std::string s;
    const int len = static_cast<int>(x % 70);
    for (int i = 0; i < len; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      constexpr std::string_view alphabet = " \t\n\v\f\r01234.e-xyzAB";
      s.push_back(alphabet[x % alphabet.size()]);
    }
    lines.push_back(s);
  }
  for (const auto& line : lines) {
    std::vector<std::string_view> want;
    auto tokens = scan::space_tokens(line);
    for (auto t = tokens.next(); !t.empty(); t = tokens.next()) want.push_back(t);
    // A max of 0 tests the early return, 1 and 3 stop in the middle of a line, and 16 fills the
    // array; the expected count is min(max, tokens found).
    for (std::size_t max : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{16}}) {
      std::string_view got[16];
      std::size_t n = scan::split_ascii(line, got, max);
      ASSERT_EQ(n, std::min(max, want.size())) << "'" << line << "'";
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], want[i]) << "'" << line << "'";
    }
  }
}

TEST(Text, SplitsLines) {
  auto l = split_lines("a\r\nb\n\nc");
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0].text, "a");
  EXPECT_TRUE(l[0].has_newline);
  EXPECT_EQ(l[2].text, "");
  EXPECT_EQ(l[3].text, "c");
  EXPECT_FALSE(l[3].has_newline);
  EXPECT_EQ(split_lines("a\n").size(), 1u);
  EXPECT_TRUE(split_lines("").empty());
  // Only "\n" ends a line.
  EXPECT_EQ(split_lines("a\r").front().text, "a\r");  // a lone \r is no line end
}

TEST(Text, PadsByCharacters) {
  EXPECT_EQ(pad_left("7", 3), "  7");
  EXPECT_EQ(pad_right("C", 3), "C  ");
  // Padding counts characters: the two-byte é counts as one, so it gets two spaces.
  EXPECT_EQ(pad_right("\xc3\xa9", 3), "\xc3\xa9  ");
  // A longer text is left whole, not cut.
  EXPECT_EQ(pad_left("12345", 3), "12345");
}

// Only ASCII letters change case: UTF-8 bytes (here É, é and the sharp s) and punctuation stay.
TEST(Text, AsciiCase) {
  EXPECT_EQ(ascii_lower("Cl-OH_2 \xc3\x89"), "cl-oh_2 \xc3\x89");
  EXPECT_EQ(ascii_upper("cl-oh_2 \xc3\xa9\xc3\x9f"), "CL-OH_2 \xc3\xa9\xc3\x9f");
  EXPECT_EQ(ascii_lower('@'), '@');
  EXPECT_EQ(ascii_upper('['), '[');
  EXPECT_TRUE(ascii_iequals("GrO", "gRo"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("gro", "gr"));
  EXPECT_FALSE(ascii_iequals("\xc3\x89", "\xc3\xa9"));  // É and é differ outside ASCII
  EXPECT_FALSE(ascii_iequals("@", "`"));                  // 0x40 and 0x60 are no letters
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xe9"));              // Latin-1
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // cut short
}

TEST(TextFile, WritesAndReadsBack) {
  // The pid in the directory name keeps parallel test processes apart; reading back "caf\xe9"
  // checks that read_text_file rejects content that is not UTF-8.
  auto dir = std::filesystem::temp_directory_path() / ("hlcy_textfile_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "a.txt";
  ASSERT_TRUE(write_text_file(path, "one\ntwo\n"));
  auto text = read_text_file(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "one\ntwo\n");
  auto missing = read_text_file(dir / "none.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  auto is_dir = read_text_file(dir);
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().message, "Is a directory (os error 21)");
  ASSERT_TRUE(write_text_file(path, "caf\xe9"));
  auto bad = read_text_file(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");
  auto unwritable = write_text_file(dir / "no" / "such" / "dir.txt", "x");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message, "No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

struct SpaceCase {
  std::string text;
  std::vector<std::string> tokens;
  std::string trimmed;
};

TEST(TextScan, TokensAndTrimFollowUnicodeWhiteSpace) {
  // Each case gives the tokens and the trim of one text; interior white space stays in the trimmed
  // text. E2 80 8B lies just past the E2 80 80..8A range that multibyte_space_len accepts, so it
  // stays a token of its own.
  const SpaceCase cases[] = {
      {"", {}, ""},
      {" \t\r\n", {}, ""},
      {"a b", {"a", "b"}, "a b"},
      {"  1\t2\v3\f4\r\n", {"1", "2", "3", "4"}, "1\t2\v3\f4"},
      {"x\xC2\xA0y", {"x", "y"}, "x\xC2\xA0y"},                 // no-break space
      {"\xE3\x80\x80" "a" "\xE2\x80\xA8", {"a"}, "a"},           // ideographic space, line separator
      {"\xC2\x85" "a\xE2\x80\x8A" "b", {"a", "b"}, "a\xE2\x80\x8A" "b"},
      {"\xC3\xA9 \xE2\x80\x8B", {"\xC3\xA9", "\xE2\x80\x8B"}, "\xC3\xA9 \xE2\x80\x8B"},  // é, zero-width space (not White_Space)
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    auto t = scan::space_tokens(c.text);
    for (auto tok = t.next(); !tok.empty(); tok = t.next()) got.emplace_back(tok);
    EXPECT_EQ(got, c.tokens) << c.text;
    EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
  }
}

TEST(TextScan, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  // Strings of eight or more ASCII bytes go through the eight-byte path of is_valid_utf8; in
  // "abcdefgh\x80" that path skips the first eight bytes, and the lone continuation byte then
  // fails in decode_at.
  EXPECT_TRUE(is_valid_utf8("plain ascii text, longer than eight bytes"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(is_valid_utf8("abcdefgh\x80"));
  EXPECT_FALSE(is_valid_utf8("\xE0\x80\xAF"));  // overlong
  EXPECT_FALSE(is_valid_utf8("\xF5\x80\x80\x80"));
}

}  // namespace
}  // namespace hlcy
