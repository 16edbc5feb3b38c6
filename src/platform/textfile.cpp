#include "platform/textfile.hpp"

#include "platform/line_reader.hpp"  // os_error_text, defined once for both
#include "platform/unicode.hpp"      // is_valid_utf8, defined once for both

#include <cerrno>
#include <system_error>  // std::generic_category: strerror text without its thread-safety trap

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hlcy {

Result<std::string> read_text_file(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error_text(errno));
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(os_error_text(e));
    }
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

Result<void> write_text_file(const std::filesystem::path& path, std::string_view text) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error_text(errno));
  // What was opened; only that very regular file may be removed after a failed write (not a
  // device such as /dev/full, nor a symbolic link in place of the file).
  struct stat opened {};
  bool regular = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
  std::size_t done = 0;
  int error = 0;
  while (done < text.size()) {
    ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(put);
  }
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) {
    // A part-written file would pass for a whole one.
    struct stat named {};
    if (regular && ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
      ::unlink(path.c_str());
    }
    return fail(os_error_text(error));
  }
  return {};
}

}  // namespace hlcy
