#include "platform/cpu.hpp"

#include <atomic>

namespace hlcy {
namespace {

std::atomic<bool> portable_only{false};

bool has_avx512() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx512f");
  return has;
#else
  return false;
#endif
}

}  // namespace

bool avx512_kernels() { return has_avx512() && !portable_only.load(std::memory_order_relaxed); }

void set_portable_kernels(bool portable) { portable_only.store(portable, std::memory_order_relaxed); }

}  // namespace hlcy
