/*
 * Opens text sources and reads bytes and lines from them at any offset. open_text_source keeps a
 * regular file open to be read at offsets, reads a pipe whole into `owned`, and refuses everything
 * else; text_source_from_text wraps the caller's text. read_at is the one path that fetches bytes:
 * a view into memory, or bytes read into the caller's buffer. LineCursor::next slides a window
 * filled by read_at, and line_start_of and first_invalid_utf8_line use read_at and a cursor to
 * find and check whole lines.
 */
#include "platform/text/text_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>  // std::memchr, std::memcpy

#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/memory.hpp"
#include "platform/text/format.hpp"   // debug_quoted
#include "platform/text/unicode.hpp"  // is_valid_utf8

namespace hlcy {

Result<TextSource> open_text_source(const std::string& path) {
  TextSource s;
  HLCY_TRY(s.file, open_for_reading(path));
  const int fd = s.file.fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  // Only the size is recorded for a regular file; bytes are read later, on demand, so a file that
  // shrinks afterwards is dealt with by read_at and the cursor.
  if (S_ISREG(st.st_mode)) {
    s.size = static_cast<std::uint64_t>(st.st_size);
    return s;
  }
  // A device (/dev/zero) would never end and a directory holds no text: only a pipe is read whole,
  // within physical memory, as the whole-file reader allows.
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISFIFO(st.st_mode)) return fail("not a regular file or a pipe");
  const std::uint64_t memory_bytes = physical_memory_bytes();
  const std::string what = "Reading " + debug_quoted(path);
  // Each 64 KiB read is first checked with check_memory against physical memory before it is
  // appended, so a pipe is never read past that limit.
  char chunk[1 << 16];
  auto read_all = [&]() -> Result<void> {
    for (;;) {
      ssize_t n = read_retrying(fd, chunk, sizeof chunk);
      if (n < 0) return fail(os_error_text(errno));
      if (n == 0) return {};
      HLCY_CHECK(check_memory(bytes_plus(s.owned.size(), static_cast<std::uint64_t>(n)), what, memory_bytes));
      s.owned.append(chunk, static_cast<std::size_t>(n));
    }
  };
  HLCY_CHECK(guard_allocation(read_all, [&] { return fail("Cannot allocate memory for the content of {}", path); }));
  // in_memory() tests fd < 0, so this reset, together with owns, is what sends later reads to
  // `owned` instead of the descriptor.
  s.file = FileDescriptor();
  s.owns = true;
  s.size = s.owned.size();
  return s;
}

TextSource text_source_from_text(std::string_view text) {
  TextSource s;
  s.text = text;
  s.size = text.size();
  return s;
}

Result<std::string_view> read_at(const TextSource& source, std::uint64_t offset, std::size_t len, std::string& buf) {
  // An offset at or past the end gives an empty view, not an error; len is clipped, so for size
  // 10, offset 8 and len 10 only "89" comes back.
  if (offset >= source.size) return std::string_view{};
  len = static_cast<std::size_t>(std::min<std::uint64_t>(len, source.size - offset));
  if (source.in_memory()) return source.memory().substr(static_cast<std::size_t>(offset), len);
  // The loop keeps reading because one read may return fewer bytes; a zero read means the file now
  // ends before `size` (it shrank), and the shorter view is what LineCursor::next notices.
  buf.resize(len);
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = read_retrying(source.file.fd, buf.data() + got, len - got, offset + got);
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(buf.data(), got);
}

LineCursor line_cursor(const TextSource& source, std::uint64_t offset, std::size_t first_read) {
  LineCursor c;
  c.source = &source;
  c.pos = offset;
  c.line_start = offset;
  // A floor of 256 bytes, so a first_read of 1 still reads a useful amount; the window starts
  // empty at the offset.
  c.first_read = std::max<std::size_t>(first_read, 256);
  c.window_offset = offset;
  return c;
}

Result<bool> LineCursor::next(std::string_view& line) {
  line = {};
  line_start = pos;
  if (source->in_memory()) {
    if (pos >= source->size) return false;
    std::string_view rest = source->memory().substr(static_cast<std::size_t>(pos));
    const void* nl = std::memchr(rest.data(), '\n', rest.size());
    std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - rest.data()) + 1 : rest.size();
    line = rest.substr(0, take);
    pos += take;
    return true;
  }
  for (;;) {
    std::uint64_t window_end = window_offset + window.size();
    // A pos inside the window, or exactly at its end, can be served or judged without reading
    // again.
    if (pos >= window_offset && pos <= window_end) {
      std::string_view rest = window.substr(static_cast<std::size_t>(pos - window_offset));
      const void* nl = rest.empty() ? nullptr : std::memchr(rest.data(), '\n', rest.size());
      // Once the window reaches the source size, or the end of a shrunk file, a rest without "\n"
      // is the last line; an empty rest there means no line is left.
      bool at_end = window_end >= std::min(source->size, end);
      if (nl || (at_end && !rest.empty())) {
        std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - rest.data()) + 1 : rest.size();
        line = rest.substr(0, take);
        pos += take;
        return true;
      }
      if (at_end) return false;
    }
    // Refill from the line's start: at least a window, and twice a line that did not fit.
    std::size_t want = window.empty() ? first_read : kWindow;
    // Here rest holds a line with no "\n" yet, so the window is refilled from pos with twice that
    // many bytes: 1 MiB of a partial line asks for 2 MiB, and a very long line needs only a few
    // refills.
    if (pos >= window_offset && pos < window_offset + window.size())
      want = std::max<std::size_t>(want, 2 * static_cast<std::size_t>(window_offset + window.size() - pos));
    HLCY_TRY(window, read_at(*source, pos, want, buf));
    window_offset = pos;
    // Fewer bytes than were there when the file was opened: it shrank, and ends here now.
    if (window.size() < std::min<std::uint64_t>(want, source->size - pos)) end = pos + window.size();
    if (window.empty()) return false;
  }
}

Result<std::string_view> LineCursor::next_or_empty() {
  std::string_view line;
  // The error is passed on; at the end next has already cleared `line`, so the result is an empty
  // view.
  HLCY_CHECK(next(line));
  return line;
}

bool all_ascii(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  std::uint64_t acc = 0;
  // Any byte with its top bit set keeps that bit in the OR, and the tail bytes land in the low
  // byte, whose 0x80 bit the mask also tests.
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, 32);
    acc |= w[0] | w[1] | w[2] | w[3];
  }
  for (; i < n; ++i) acc |= p[i];
  return (acc & 0x8080808080808080ULL) == 0;
}

Result<std::uint64_t> line_start_of(const TextSource& source, std::uint64_t offset) {
  std::string buf;
  std::uint64_t start = std::min(offset, source.size);
  while (start > 0) {
    // Steps back 4096 bytes at a time and looks for the last "\n" before start. In the test,
    // offset 4909 finds none in [813, 4909), then finds one at byte 8 in [0, 813) and returns 9.
    std::uint64_t lo = start > 4096 ? start - 4096 : 0;
    HLCY_TRY(std::string_view got, read_at(source, lo, static_cast<std::size_t>(start - lo), buf));
    std::size_t k = got.size();
    while (k > 0 && got[k - 1] != '\n') --k;
    if (k > 0) return lo + k;
    start = lo;
  }
  return start;
}

Result<std::optional<std::uint64_t>> first_invalid_utf8_line(const TextSource& source, std::uint64_t from) {
  // Starts at the beginning of the line that holds `from`, so that line is checked whole; for from
  // 5 in the test that is offset 3.
  HLCY_TRY(std::uint64_t start, line_start_of(source, from));
  LineCursor cursor = line_cursor(source, start);
  std::string_view line;
  for (;;) {
    HLCY_TRY(bool got, cursor.next(line));
    if (!got) return std::optional<std::uint64_t>{};
    if (!is_valid_utf8(line)) return std::optional<std::uint64_t>{cursor.line_start};
  }
}

}  // namespace hlcy
