// Files at the level of descriptors: an owned descriptor, the operating system's error texts, and
// the system calls that a signal may interrupt part-way, retried until they finish. Every open,
// read and write of the system goes through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>  // mode_t, ssize_t

#include "platform/base/error.hpp"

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

// open(2), retried while a signal interrupts it. The descriptor, or -1 with errno set.
int open_retrying(const char* path, int flags, mode_t mode = 0);

// Opens a file for reading; the error is the operating system's text.
Result<FileDescriptor> open_for_reading(const std::string& path);

// read(2), or pread(2) at `offset` when it is not kNoOffset, retried while a signal interrupts it
// before anything is read: the bytes read (0 at the end), or -1 with errno set.
inline constexpr std::uint64_t kNoOffset = UINT64_MAX;
ssize_t read_retrying(int fd, char* buf, std::size_t len, std::uint64_t offset = kNoOffset);

// Writes every byte, retrying after a signal and after a short write. 0, or the errno of the
// write that failed (what came before it has been written).
int write_all(int fd, std::string_view bytes);

}  // namespace hlcy
