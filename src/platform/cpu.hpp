// Which of the kernels written for one instruction set run. The AVX-512 kernels give the same
// bits as the portable ones (no fused multiply-adds, sums in the same order); the tests compare
// the two by asking for the portable ones on a processor that has both.
#pragma once

namespace hlcy {

// True when the AVX-512 kernels run: the processor has AVX-512F and the portable kernels were
// not asked for.
bool avx512_kernels();

// Runs the portable kernels from now on (true) or the best the processor has (false).
void set_portable_kernels(bool portable);

}  // namespace hlcy
