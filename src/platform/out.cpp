/*
 * Gathers standard-output text under one mutex and writes only whole lines, so lines from several
 * threads never mix part-way. out_flush writes whatever partial line is left.
 */
#include "platform/out.hpp"

#include <cerrno>
#include <mutex>
#include <string>

#include <unistd.h>

namespace hlcy {
namespace {

std::mutex g_out_mutex;
std::string g_buffer;

void write_all(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(1, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or full stdout loses progress text, never the computation
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void out_write(std::string_view text) {
  std::lock_guard lock(g_out_mutex);
  g_buffer.append(text);
  // Everything up to the last '\n' is written: a buffer holding "a\nb" writes "a\n" and keeps "b".
  std::size_t last = g_buffer.rfind('\n');
  if (last == std::string::npos) return;
  write_all(g_buffer.data(), last + 1);
  g_buffer.erase(0, last + 1);
}

void out_flush() {
  std::lock_guard lock(g_out_mutex);
  write_all(g_buffer.data(), g_buffer.size());
  g_buffer.clear();
}

}  // namespace hlcy
