#include "platform/io/out.hpp"

#include <mutex>
#include <string>

#include "platform/io/fd_io.hpp"

namespace hlcy {
namespace {

std::mutex g_out_mutex;
std::string g_buffer;

// A closed or full stdout loses progress text, never the computation.
void write_out(std::string_view text) { (void)write_all(1, text); }

}  // namespace

void out_write(std::string_view text) {
  std::lock_guard lock(g_out_mutex);
  g_buffer.append(text);
  std::size_t last = g_buffer.rfind('\n');
  if (last == std::string::npos) return;
  write_out(std::string_view(g_buffer).substr(0, last + 1));
  g_buffer.erase(0, last + 1);
}

void out_flush() {
  std::lock_guard lock(g_out_mutex);
  write_out(g_buffer);
  g_buffer.clear();
}

}  // namespace hlcy
