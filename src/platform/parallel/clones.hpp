// HLCY_TARGET_CLONES: the attribute that builds a kernel for AVX2 and for the baseline, chosen at
// load time, or nothing under ThreadSanitizer.
//
// The choice is made by an ifunc resolver that the dynamic loader calls while relocating, before
// any sanitizer runtime is initialised; ThreadSanitizer instruments the resolver too, so every
// test binary crashed at start-up. Under TSan the baseline alone is built (same results: the
// clones are compiled without fused multiply-adds).
#pragma once

#if defined(__SANITIZE_THREAD__)
#define HLCY_NO_TARGET_CLONES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HLCY_NO_TARGET_CLONES 1
#endif
#endif

// Used first in an attribute list: [[HLCY_TARGET_CLONES gnu::optimize("fp-contract=off")]].
#if defined(HLCY_NO_TARGET_CLONES)
#define HLCY_TARGET_CLONES
#else
#define HLCY_TARGET_CLONES gnu::target_clones("avx2", "default"),
#endif
