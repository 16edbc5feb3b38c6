// The block filter of the neighbour searches: of a block of candidates, those whose squared
// separation from a point lies within the filter, compacted into one record. The grid's scans
// load their candidates from a run of slots, the engine's pair list gathers them by index; both
// keep them by the rule and into the record below, on the portable and on the AVX-512 path.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace hlcy {

// The candidates of one block that passed: their places, in order, and their separations
// d = point − candidate with r2 = |d|² (the sums in the order dx² + dy² + dz², never fused, so every
// code path gives the same bits).
struct NearBlock {
  static constexpr std::size_t kSize = 128;
  // Room for a full vector stored past the last hit.
  alignas(64) double dx[kSize + 8], dy[kSize + 8], dz[kSize + 8], r2[kSize + 8];
  alignas(64) std::uint32_t hits[kSize + 16];
};

// The filter: floor2 < r2 < limit2 (a NaN passes neither). kFloor false: floor2 is below every r2
// (the grid's scans), and the test is left out.
template <bool kFloor = true>
inline bool near_passes(double r2, double floor2, double limit2) {
  if constexpr (kFloor) return (r2 < limit2) & (r2 > floor2);
  return r2 < limit2;
}

// One candidate at `place` with separation (x, y, z), written at out[count]; returns count + 1 when
// it passes, else count, so the next one overwrites it. Bitwise, not branching: a branch on the
// test would be mispredicted for a large share of the candidates. kPlaces false: a caller that
// keeps what it needs of a candidate itself leaves `hits` unwritten.
template <bool kPlaces = true>
[[gnu::always_inline, gnu::optimize("fp-contract=off")]] inline std::size_t near_keep(std::uint32_t place, double x,
                                                                                      double y, double z, double floor2,
                                                                                      double limit2, NearBlock& out,
                                                                                      std::size_t count) {
  const double d2 = x * x + y * y + z * z;
  out.dx[count] = x;
  out.dy[count] = y;
  out.dz[count] = z;
  out.r2[count] = d2;
  if constexpr (kPlaces) out.hits[count] = place;
  return count + static_cast<std::size_t>(near_passes(d2, floor2, limit2));
}

#if defined(__x86_64__)
// GCC 12's AVX-512 headers warn about their own deliberately undefined vectors (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The same for eight candidates at once, the `valid` lanes of (x, y, z) at places first + lane:
// those that pass are compressed into place at out[count] (a store per eight instead of five per
// candidate). Returns the new count; `kept`, when given, receives the lanes that passed. kFloor
// false: floor2 is below every r2 (the test is left out); kPlaces false: `hits` is left unwritten.
template <bool kFloor = true, bool kPlaces = true>
[[gnu::target("avx512f"), gnu::always_inline, gnu::optimize("fp-contract=off")]] inline std::size_t near_keep_avx512(
    __mmask8 valid, __m512d x, __m512d y, __m512d z, double floor2, double limit2, std::uint32_t first,
    NearBlock& out, std::size_t count, __mmask8* kept = nullptr) {
  const __m512d d2 = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(x, x), _mm512_mul_pd(y, y)), _mm512_mul_pd(z, z));
  __mmask8 in = _mm512_mask_cmp_pd_mask(valid, d2, _mm512_set1_pd(limit2), _CMP_LT_OQ);
  if constexpr (kFloor) in = _mm512_mask_cmp_pd_mask(in, d2, _mm512_set1_pd(floor2), _CMP_GT_OQ);
  if (kept != nullptr) *kept = in;
  _mm512_storeu_pd(out.dx + count, _mm512_maskz_compress_pd(in, x));
  _mm512_storeu_pd(out.dy + count, _mm512_maskz_compress_pd(in, y));
  _mm512_storeu_pd(out.dz + count, _mm512_maskz_compress_pd(in, z));
  _mm512_storeu_pd(out.r2 + count, _mm512_maskz_compress_pd(in, d2));
  if constexpr (kPlaces) {
    const __m512i places = _mm512_add_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0),
                                            _mm512_set1_epi32(static_cast<int>(first)));
    _mm512_storeu_si512(out.hits + count, _mm512_maskz_compress_epi32(static_cast<__mmask16>(in), places));
  }
  return count + static_cast<std::size_t>(__builtin_popcount(in));
}
#pragma GCC diagnostic pop
#endif

}  // namespace hlcy
