/*
 * Wrappers over open, read, pread and write that retry after EINTR, an owning descriptor that
 * closes on destruction and on move-assignment, and the errno text in a fixed form.
 */
#include "platform/io/fd_io.hpp"

#include <cerrno>
#include <cstring>  // strerror_r

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace hlcy {
namespace {

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills the buffer).
[[maybe_unused]] const char* strerror_text(int ret, const char* buf) { return ret == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char* strerror_text(const char* ret, const char*) { return ret; }

}  // namespace

std::string os_error_text(int errnum) {
  char buf[256] = {};
  // Overload resolution on strerror_r's return type picks the GNU or the XSI helper, so either
  // libc form compiles.
  const char* text = strerror_text(strerror_r(errnum, buf, sizeof buf), buf);
  return fmt::format("{} (os error {})", text, errnum);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = o.fd;
    // The source gives up its descriptor, so its destructor does not close it a second time.
    o.fd = -1;
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd >= 0) ::close(fd);
}

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<FileDescriptor> open_for_reading(const std::string& path) {
  int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  return FileDescriptor(fd);
}

ssize_t read_retrying(int fd, char* buf, std::size_t len, std::uint64_t offset) {
  ssize_t n;
  do {
    // pread reads at the given offset and leaves the descriptor's file offset where it was.
    n = offset == kNoOffset ? ::read(fd, buf, len) : ::pread(fd, buf, len, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

int write_all(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write advances past the bytes taken and loops for the rest; n is not negative here.
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace hlcy
