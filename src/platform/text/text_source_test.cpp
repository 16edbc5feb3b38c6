// The whole-file text source: pieces at offsets and line cursors read a file exactly as they read
// the same text in memory, across window refills and lines longer than a window.
#include "platform/text/text_source.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>  // getpid: test cases run as parallel processes

#include <gtest/gtest.h>

namespace hlcy {
namespace {

std::string temp_file(const std::string& name, const std::string& text) {
  std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "_" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::vector<std::string> lines_from(const TextSource& source, std::uint64_t offset, std::size_t first_read) {
  LineCursor cursor = line_cursor(source, offset, first_read);
  std::vector<std::string> out;
  std::string_view line;
  for (;;) {
    auto got = cursor.next(line);
    EXPECT_TRUE(got.has_value());
    if (!got || !*got) break;
    EXPECT_EQ(cursor.pos - cursor.line_start, line.size());
    out.emplace_back(line);
  }
  return out;
}

TEST(TextSource, FileAndTextGiveTheSameLines) {
  // Lines around the window size, one far longer than a window, "\r\n" ends and no end at last.
  std::string text = "a\r\n\nb c\n" + std::string(3000, 'x') + "\n" + std::string(LineCursor::kWindow * 2 + 5, 'y') +
                     "\nshort\nlast";
  std::string path = temp_file("lines.txt", text);
  auto file = open_text_source(path);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_FALSE(file->in_memory());
  EXPECT_EQ(file->size, text.size());
  TextSource mem = text_source_from_text(text);
  for (std::size_t first_read : {std::size_t{1}, std::size_t{300}, LineCursor::kWindow}) {
    for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{7}}) {
      auto want = lines_from(mem, offset, first_read);
      EXPECT_EQ(lines_from(*file, offset, first_read), want);
    }
  }
  auto all = lines_from(mem, 0, 300);
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0], "a\r\n");
  EXPECT_EQ(all[6], "last");
  std::remove(path.c_str());
}

TEST(TextSource, PiecesAtOffsets) {
  std::string text = "0123456789";
  std::string path = temp_file("pieces.txt", text);
  auto file = open_text_source(path);
  ASSERT_TRUE(file.has_value());
  TextSource mem = text_source_from_text(text);
  std::string buf;
  for (const TextSource* s : {&*file, &mem}) {
    EXPECT_EQ(*read_at(*s, 2, 3, buf), "234");
    EXPECT_EQ(*read_at(*s, 8, 10, buf), "89");  // clipped at the end
    EXPECT_EQ(*read_at(*s, 10, 1, buf), "");
  }
  std::remove(path.c_str());
}

TEST(TextSource, LineStartsAndTheFirstLineThatIsNotUtf8) {
  std::string text = "ok\ncaf\xC3\xA9\n" + std::string(5000, 'z') + "bad \xFF line\nafter \xFE\n";
  TextSource mem = text_source_from_text(text);
  EXPECT_EQ(*line_start_of(mem, 0), 0u);
  EXPECT_EQ(*line_start_of(mem, 4), 3u);
  EXPECT_EQ(*line_start_of(mem, 3 + 6 + 4900), 9u);  // back across more than one read
  auto bad = first_invalid_utf8_line(mem, 5);
  ASSERT_TRUE(bad.has_value());
  ASSERT_TRUE(bad->has_value());
  EXPECT_EQ(**bad, 9u);
  auto none = first_invalid_utf8_line(text_source_from_text("caf\xC3\xA9\n"), 3);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(all_ascii("plain text\n"));
  EXPECT_FALSE(all_ascii(std::string(40, 'a') + "\xC3\xA9"));
}

// A file cut short after it was opened (a new run overwriting the dump) ends where it now ends:
// the cursor hands out what is left and stops, rather than waiting for the bytes it was promised.
TEST(TextSource, AFileThatShrinksEndsWhereItNowEnds) {
  std::string text = std::string(5000, 'a') + "\n" + std::string(5000, 'b') + "\nlast\n";
  std::string path = temp_file("shrinks.txt", text);
  auto file = open_text_source(path);
  ASSERT_TRUE(file.has_value());
  std::filesystem::resize_file(path, 7000);
  auto lines = lines_from(*file, 0, 300);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 5001u);
  EXPECT_EQ(lines[1], std::string(1999, 'b'));
  std::remove(path.c_str());
}

TEST(TextSource, OpeningFailsWithTheOsText) {
  auto missing = open_text_source("/nonexistent/file.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  auto dir = open_text_source("/");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message, "Is a directory (os error 21)");
  // A device would be read for ever.
  auto zero = open_text_source("/dev/zero");
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message, "not a regular file or a pipe");
}

TEST(TextSource, PipesAreReadWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "line one\nline two\n";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  auto source = open_text_source("/proc/self/fd/" + std::to_string(fds[0]));
  ::close(fds[0]);
  ASSERT_TRUE(source.has_value()) << source.error().message;
  EXPECT_TRUE(source->in_memory());
  TextSource moved = std::move(*source);  // the content survives a move of the source
  EXPECT_EQ(lines_from(moved, 0, 64), (std::vector<std::string>{"line one\n", "line two\n"}));
}

}  // namespace
}  // namespace hlcy
