// The two system calls on files that a signal may interrupt part-way, retried until they finish:
// every open and every write of the system goes through these.
#pragma once

#include <string_view>

#include <sys/types.h>  // mode_t

namespace hlcy {

// open(2), retried while a signal interrupts it. The descriptor, or -1 with errno set.
int open_retrying(const char* path, int flags, mode_t mode = 0);

// Writes every byte, retrying after a signal and after a short write. 0, or the errno of the
// write that failed (what came before it has been written).
int write_all(int fd, std::string_view bytes);

}  // namespace hlcy
