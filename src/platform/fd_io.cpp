/*
 * Wraps open and write so that a call interrupted by a signal is repeated instead of reported.
 */
#include "platform/fd_io.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace hlcy {

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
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
    // After a short write, this skips the bytes already taken and loops for the rest.
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace hlcy
