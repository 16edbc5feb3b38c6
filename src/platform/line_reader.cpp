/*
 * Implements the owned descriptor, the opening helpers and the buffered line splitter declared in
 * the header. read_line returns a view straight into the 8192-byte buffer when a whole line sits
 * there; otherwise it copies the pieces into `spill` across refills. Refills come from the
 * descriptor or from the borrowed text, and each line is checked as UTF-8 before it is returned.
 * The size hints let callers cap reservations: fstat gives the size of a regular file, and the
 * text length gives the size of text in memory.
 */
#include "platform/line_reader.hpp"

#include <cerrno>
#include <cstring>  // memchr, memcpy, strerror_r

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd_io.hpp"
#include "platform/unicode.hpp"  // is_valid_utf8

namespace hlcy {
namespace {

constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills the buffer).
[[maybe_unused]] const char* strerror_text(int ret, const char* buf) { return ret == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char* strerror_text(const char* ret, const char*) { return ret; }

}  // namespace

std::string os_error_text(int errnum) {
  char buf[256] = {};
  // Overload resolution on the return type of strerror_r picks the matching helper, so this one
  // line builds against either form.
  const char* text = strerror_text(strerror_r(errnum, buf, sizeof buf), buf);
  return fmt::format("{} (os error {})", text, errnum);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
  if (this != &o) {
    // The self check matters because without it a self-move would close the descriptor it then
    // keeps.
    if (fd >= 0) ::close(fd);
    fd = o.fd;
    o.fd = -1;
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd >= 0) ::close(fd);
}

Result<FileDescriptor> open_for_reading(const std::string& path) {
  int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  return FileDescriptor(fd);
}

Result<LineReader> open_line_reader(const std::string& path) {
  HLCY_TRY(auto file, open_for_reading(path));
  LineReader r;
  r.file = std::move(file);
  return r;
}

LineReader line_reader_from_text(std::string_view text) {
  LineReader r;
  r.text = text;
  return r;
}

std::uint64_t file_size_hint(const LineReader& reader) {
  if (reader.file.fd < 0) return reader.text.size();
  struct stat st {};
  // A pipe, a terminal or a failed fstat gives 0, which callers read as an unknown size.
  if (::fstat(reader.file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint64_t> bytes_left_hint(const LineReader& reader) {
  std::uint64_t size = file_size_hint(reader);
  // Only a file of unknown size gives no hint; empty text gives 0 left. For example, size 100 with
  // 40 consumed gives 60.
  if (size == 0 && reader.file.fd >= 0) return std::nullopt;
  return size > reader.bytes_consumed ? size - reader.bytes_consumed : 0;
}

Result<bool> LineReader::read_line(std::string_view& line) {
  line = {};
  spill.clear();
  bool spilled = false;
  for (;;) {
    if (begin < end) {
      const char* start = buffer.get() + begin;
      std::size_t avail = end - begin;
      const void* nl = std::memchr(start, '\n', avail);
      // The count includes the '\n': with 10 bytes available and '\n' at offset 3, take is 4.
      std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
      begin += take;
      bytes_consumed += take;
      // A line lying wholly in the buffer is returned without a copy; the next refill overwrites
      // it.
      if (nl && !spilled) {
        line = std::string_view(start, take);
        break;
      }
      spill.append(start, take);
      spilled = true;
      if (nl) {
        line = spill;
        break;
      }
    }
    // Refill the buffer.
    begin = end = 0;
    // The buffer is emptied first, so a reader past its end keeps returning false.
    if (at_eof) break;
    if (file.fd >= 0) {
      ssize_t n;
      do {
        n = ::read(file.fd, buffer.get(), kBufferSize);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return fail(os_error_text(errno));
      if (n == 0) at_eof = true;
      end = static_cast<std::size_t>(n);
    } else {
      std::size_t n = std::min(kBufferSize, text.size() - text_pos);
      if (n > 0) std::memcpy(buffer.get(), text.data() + text_pos, n);
      text_pos += n;
      if (n == 0) at_eof = true;
      end = n;
    }
  }
  if (spilled && line.empty()) line = spill;  // last line without a line end
  // Every line handed out has at least one byte, so empty here means the source is exhausted.
  if (line.empty()) return false;
  if (!is_valid_utf8(line)) {
    // begin and bytes_consumed have already moved past the bad line, so a further call continues
    // with the line after it.
    line = {};
    return fail(kInvalidUtf8);
  }
  return true;
}

}  // namespace hlcy
