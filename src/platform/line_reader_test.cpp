// The buffered line reader: lines split across buffer refills, line ends kept, UTF-8 checked per
// line, and the operating system's error texts.
#include "platform/line_reader.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>  // getpid: test cases run as parallel processes

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/text.hpp"  // trim
#include "platform/text_scan.hpp"
#include "platform/unicode.hpp"  // is_valid_utf8

namespace hlcy {
namespace {

// Collects lines until read_line returns false or fails; a failure is recorded as a test failure
// and ends the collection.
std::vector<std::string> all_lines(LineReader& r) {
  std::vector<std::string> out;
  std::string_view line;
  for (;;) {
    auto got = r.read_line(line);
    EXPECT_TRUE(got.has_value()) << got.error().message;
    if (!got || !*got) break;
    out.emplace_back(line);
  }
  return out;
}

// Splits the way the reader should: after every '\n', the remainder as a last line.
std::vector<std::string> expected_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // For "ab\nc", the first end is 3, giving "ab\n"; then no '\n' is found and the end is the
    // size, giving "c".
    std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

TEST(LineReader, KeepsLineEndsAndTheLastLineWithoutOne) {
  LineReader r = line_reader_from_text("a\r\n\nb c\nlast");
  // The "\r\n" stays with its line, the empty line is a lone "\n", and the last line has no end.
  EXPECT_THAT(all_lines(r), ::testing::ElementsAre("a\r\n", "\n", "b c\n", "last"));
}

TEST(LineReader, EmptyTextHasNoLines) {
  LineReader r = line_reader_from_text("");
  EXPECT_TRUE(all_lines(r).empty());
}

// Lines of every length around the buffer size, so that some cross one or several refills.
TEST(LineReader, LinesAcrossBufferRefills) {
  std::string text;
  // Earlier lines shift where each line starts relative to a refill. The 20000-byte line and the
  // 24583-byte line each span several buffers, and the 0 gives a bare "\n".
  for (std::size_t len : {1, 8190, 8191, 8192, 8193, 3, 20000, 0, 8192 * 3 + 7}) text += std::string(len, 'x') + "\n";
  // A final unterminated line longer than the buffer makes the end-of-input path return a spilled
  // line.
  text += std::string(9000, 'y');
  LineReader r = line_reader_from_text(text);
  EXPECT_EQ(all_lines(r), expected_lines(text));
  // The count includes the last line's bytes even though it has no '\n'.
  EXPECT_EQ(r.bytes_consumed, text.size());
}

TEST(LineReader, MultiByteCharacterSplitByARefillIsValid) {
  // The 8191 'a' bytes and the first byte of the é fill the first buffer exactly, so the character
  // is split. The check runs on the joined spill and passes.
  std::string text = std::string(8191, 'a') + "\xC3\xA9\n" + "next\n";  // é across the refill
  LineReader r = line_reader_from_text(text);
  EXPECT_EQ(all_lines(r), expected_lines(text));
}

TEST(LineReader, InvalidUtf8IsAnErrorForThatLine) {
  for (std::string bad : {"\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    // The text lives in a named string because the reader keeps only a view of it.
    std::string text = "ok\nbad " + bad + " line\nafter\n";  // the reader borrows it
    LineReader r = line_reader_from_text(text);
    std::string_view line;
    ASSERT_TRUE(r.read_line(line).value());
    auto got = r.read_line(line);
    // The error comes on the second call, after "ok\n" was returned.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "stream did not contain valid UTF-8");
  }
}

TEST(LineReader, MissingFileGivesTheOsText) {
  auto r = open_line_reader("/nonexistent/dir/file.dump");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

TEST(LineReader, DirectoryFailsOnRead) {
  // Opening a directory read-only succeeds, so the EISDIR error only appears when read_line reads.
  auto r = open_line_reader(HLCY_TEST_DATA);
  ASSERT_TRUE(r.has_value());
  std::string_view line;
  auto got = r->read_line(line);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "Is a directory (os error 21)");
}

TEST(LineReader, FileAndTextReadAlike) {
  std::string text;
  // Lines whose index is not a multiple of 3 end in "\r\n", the rest in "\n". The file is far
  // larger than one buffer, so the file path refills many times.
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i * 7919 % 100003) + (i % 3 ? "\r\n" : "\n");
  // The process id keeps test processes running in parallel from sharing one file.
  std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "_line_reader_test.txt";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  auto fr = open_line_reader(path);
  ASSERT_TRUE(fr.has_value());
  // A regular file, so the hint is its exact size.
  EXPECT_EQ(file_size_hint(*fr), text.size());
  LineReader tr = line_reader_from_text(text);
  EXPECT_EQ(all_lines(*fr), all_lines(tr));
  std::remove(path.c_str());
}

struct SpaceCase {
  std::string text;
  std::vector<std::string> tokens;
  std::string trimmed;
};

TEST(TextScan, TokensAndTrimFollowUnicodeWhiteSpace) {
  // Each case gives the input, its whitespace-separated tokens and its trimmed form. A character
  // that is not White_Space stays inside a token.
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
  EXPECT_TRUE(is_valid_utf8("plain ascii text, longer than eight bytes"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(is_valid_utf8("abcdefgh\x80"));
  EXPECT_FALSE(is_valid_utf8("\xE0\x80\xAF"));  // overlong
  EXPECT_FALSE(is_valid_utf8("\xF5\x80\x80\x80"));
}

}  // namespace
}  // namespace hlcy
