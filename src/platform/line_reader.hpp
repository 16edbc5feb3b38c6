// Line-by-line reading through one 8192-byte buffer, from a file or from text in memory, with every
// line checked to be valid UTF-8. A line keeps its line end ("\n", and a "\r" before it); the last
// line of a file may have none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace hlcy {

// The operating system's text for an errno value, as "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// An owned file descriptor, closed when dropped.
struct FileDescriptor {
  int fd = -1;

  FileDescriptor() = default;
  explicit FileDescriptor(int d) : fd(d) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd(o.fd) { o.fd = -1; }
  FileDescriptor& operator=(FileDescriptor&& o) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
};

// Opens a file for reading (retrying an interrupted open); the error is the operating system's text.
Result<FileDescriptor> open_for_reading(const std::string& path);

struct LineReader {
  static constexpr std::size_t kBufferSize = 8192;

  // source: a file when `file.fd` >= 0, else `text` from `text_pos` on
  FileDescriptor file;
  std::string_view text;
  std::size_t text_pos = 0;

  // buffer state: bytes [begin, end) of `buffer` are read but not yet handed out
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kBufferSize);
  std::size_t begin = 0;
  std::size_t end = 0;
  bool at_eof = false;

  std::string spill;               // a line that crosses a buffer refill
  std::uint64_t bytes_consumed = 0;  // bytes of the lines handed out so far

  // Reads the next line into `line` (valid until the next call). Returns false, with `line` empty,
  // when nothing is left. Errors: the operating system's text, or "stream did not contain valid
  // UTF-8" (the offending line is consumed).
  Result<bool> read_line(std::string_view& line);
};

// Opens a file for reading; the error is the operating system's text.
Result<LineReader> open_line_reader(const std::string& path);
// Reads `text`, which must outlive the reader, through the same buffer as a file.
LineReader line_reader_from_text(std::string_view text);

// Size in bytes of the whole source, or 0 when it cannot be told (a pipe); for capacity estimates.
std::uint64_t file_size_hint(const LineReader& reader);
// Bytes not yet handed out as lines, when the size can be told: no count read from the source
// can need more lines than this allows, so capacity is never reserved beyond it.
std::optional<std::uint64_t> bytes_left_hint(const LineReader& reader);

}  // namespace hlcy
