#include "platform/cpu.hpp"

namespace hlcy {
namespace {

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
std::atomic<bool> avx512_on{has_avx512()};
}  // namespace detail

void set_portable_kernels(bool portable) {
  detail::avx512_on.store(!portable && has_avx512(), std::memory_order_relaxed);
}

}  // namespace hlcy
