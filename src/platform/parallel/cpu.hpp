// Which of the kernels written for one instruction set run. The AVX-512 kernels give the same
// bits as the portable ones (no fused multiply-adds, sums in the same order); the tests compare
// the two by asking for the portable ones on a processor that has both.
#pragma once

#include <atomic>

namespace hlcy {

namespace detail {
// Set at start-up to whether the processor has AVX-512F; read in hot loops, so a plain load.
extern std::atomic<bool> avx512_on;
}  // namespace detail

// True when the AVX-512 kernels run: the processor has AVX-512F and the portable kernels were
// not asked for, by set_portable_kernels or by HLCY_PORTABLE_KERNELS=1 in the environment at
// start-up. (Before start-up is done it says false, and the portable kernels run.)
inline bool avx512_kernels() { return detail::avx512_on.load(std::memory_order_relaxed); }

// Runs the portable kernels from now on (true) or the best the processor has (false; still the
// portable ones when the environment asked for them).
void set_portable_kernels(bool portable);

}  // namespace hlcy
