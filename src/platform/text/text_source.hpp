// A whole text file, or text in memory, read in pieces at any offset: the trajectory readers scan
// and parse parts of one file on several threads at once. A regular file is read with pread into
// the caller's buffer, so no more of it than the pieces in use is ever in memory; a source that
// cannot be read at an offset (a pipe) is read whole first, within physical memory; devices and
// directories are refused.
//
// Lines end at "\n" (kept in the line; a "\r" before it belongs to the line); the last line may
// have none. Nothing here checks UTF-8: `first_invalid_utf8_line` finds the first bad line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/io/fd_io.hpp"  // FileDescriptor, os_error_text

namespace hlcy {

struct TextSource {
  FileDescriptor file;     // a regular file read at offsets, or -1
  std::string owned;       // the whole content of a file that cannot be read at an offset
  bool owns = false;       // the content is `owned`, else `text`
  std::string_view text;   // the caller's text
  std::uint64_t size = 0;  // bytes, fixed when the source was opened

  bool in_memory() const { return file.fd < 0; }
  // The content when it is in memory; a view of `owned` is taken here, as the string may have moved.
  std::string_view memory() const { return owns ? std::string_view(owned) : text; }
};

// Errors: the operating system's text.
Result<TextSource> open_text_source(const std::string& path);
// The caller's text, which must outlive the source.
TextSource text_source_from_text(std::string_view text);

// Bytes [offset, offset + len) clipped to the size: a view into the text in memory, else the bytes
// read into `buf`. A file that shrank since it was opened gives fewer bytes, as at its end.
Result<std::string_view> read_at(const TextSource& source, std::uint64_t offset, std::size_t len, std::string& buf);

// Lines one after another from any offset, read through a window that grows to hold the longest
// line. Each task of a parallel pass has its own cursor over the shared source.
struct LineCursor {
  static constexpr std::size_t kWindow = 1 << 20;

  const TextSource* source = nullptr;
  std::uint64_t pos = 0;         // offset of the next line
  std::uint64_t line_start = 0;  // offset of the line last handed out
  std::size_t first_read = kWindow;  // bytes to read at once when the window is first filled

  std::string buf;                 // holds the window when it was read from a file
  std::string_view window;         // bytes [window_offset, window_offset + window.size())
  std::uint64_t window_offset = 0;
  std::uint64_t end = UINT64_MAX;  // where a file that shrank while it was read now ends

  // The next line into `line` (valid until the next call); false with `line` empty at the end.
  Result<bool> next(std::string_view& line);
  // The next line, or an empty view at the end (a missing line reads as empty).
  Result<std::string_view> next_or_empty();
};

LineCursor line_cursor(const TextSource& source, std::uint64_t offset, std::size_t first_read = LineCursor::kWindow);

// Offset of the start of the line that holds byte `offset`.
Result<std::uint64_t> line_start_of(const TextSource& source, std::uint64_t offset);

// True when every byte is below 0x80.
bool all_ascii(std::string_view bytes);

// Offset of the first line, at or after the line holding byte `from`, that is not valid UTF-8.
Result<std::optional<std::uint64_t>> first_invalid_utf8_line(const TextSource& source, std::uint64_t from);

}  // namespace hlcy
