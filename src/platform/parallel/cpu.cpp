#include "platform/parallel/cpu.hpp"

#include <cstdlib>  // std::getenv
#include <cstring>

namespace hlcy {
namespace {

// HLCY_PORTABLE_KERNELS=1 runs the portable kernels from the start, so that a test suite run on a
// processor with AVX-512 also covers the code a processor without it runs.
bool portable_asked() {
  const char* v = std::getenv("HLCY_PORTABLE_KERNELS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

bool has_avx512() {
#if defined(__x86_64__)
  __builtin_cpu_init();  // this may run in a static initialiser, before libgcc's own
  return __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

}  // namespace

namespace detail {
std::atomic<bool> avx512_on{has_avx512() && !portable_asked()};
}  // namespace detail

void set_portable_kernels(bool portable) {
  detail::avx512_on.store(!portable && has_avx512() && !portable_asked(), std::memory_order_relaxed);
}

}  // namespace hlcy
