#include "zephrin/src/non_bonded.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <cmath>  // std::ceil, std::sqrt
#include <cstddef>  // offsetof
#include <optional>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/base/error.hpp"
#include "platform/geometry/near_block.hpp"
#include "platform/geometry/periodic.hpp"  // all_finite, face_widths, round_half_away
#include "platform/parallel/clones.hpp"  // HLCY_TARGET_CLONES
#include "platform/parallel/cpu.hpp"
#include "zephrin/src/interactions.hpp"

namespace zephrin::non_bonded {
namespace {

using forcefield::System;
using forcefield::Topology;

// Pairs whose image is more cells away than this (atoms far outside the cell) are searched afresh.
constexpr long long kMaxShift = 20;
// A parallel pair pass cuts the grid into about this many chunks of at least kMinChunkAtoms atoms.
constexpr std::size_t kChunksPerGrid = 64;
constexpr std::size_t kMinChunkAtoms = 64;
// The well-depth factors of the exclusion levels a listed pair can have.
constexpr double kLevelScale[3] = {1.0, 0.5, 0.1};

// The smallest distance between two opposite faces of the cell.
double narrowest_width(const cell::UnitCell& c) {
  Vec3 w = hlcy::face_widths(c.inverse);
  return std::min({w[0], w[1], w[2]});
}

bool same_cell(const cell::UnitCell& a, const cell::UnitCell& b) {
  return a.is_periodic() == b.is_periodic() && (!a.is_periodic() || (a.matrix == b.matrix && a.inverse == b.inverse));
}

// The lattice translations n0·a + n1·b + n2·c for |n_k| ≤ reach[k], indexed as shift_index does.
struct ShiftTable {
  long long reach[3] = {0, 0, 0};
  std::vector<Vec3> shifts;

  std::size_t index(const long long n[3]) const {
    return static_cast<std::size_t>(((n[0] + reach[0]) * (2 * reach[1] + 1) + (n[1] + reach[1])) * (2 * reach[2] + 1) +
                                    (n[2] + reach[2]));
  }
};

// The fractional bounds of the finite positions (none: `any` false).
struct FractionalBounds {
  double lo[3] = {0.0, 0.0, 0.0}, hi[3] = {0.0, 0.0, 0.0};
  bool any = false;

  void add(const Vec3& f) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = any ? std::min(lo[k], f[k]) : f[k];
      hi[k] = any ? std::max(hi[k], f[k]) : f[k];
    }
    any = true;
  }
  void merge(const FractionalBounds& o) {
    if (!o.any) return;
    add(Vec3{o.lo[0], o.lo[1], o.lo[2]});
    add(Vec3{o.hi[0], o.hi[1], o.hi[2]});
  }
};

// Atoms (or slots) per task of the per-atom loops of a build and of an evaluation's tracking, on
// the pool when there is one: a thousand, so that even a cell of a few thousand atoms keeps eight
// workers busy (chunks of 4,096 left a 9,000-atom cell's loops three tasks).
constexpr std::size_t kAtomChunk = 1024;

// The table for these positions, or nothing when some image lies too many cells away.
std::optional<ShiftTable> make_shift_table(const System& s, hlcy::Pool* pool) {
  ShiftTable t;
  if (s.cell.is_periodic()) {
    auto range = [&](FractionalBounds& b, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        Vec3 f = hlcy::mul(s.atoms[i].position, s.cell.inverse);
        if (hlcy::all_finite(f)) b.add(f);
      }
    };
    FractionalBounds bounds;
    if (pool == nullptr) {
      range(bounds, 0, s.atoms.size());
    } else {
      auto parts = hlcy::accumulate_chunks(
          *pool, hlcy::FixedChunks{s.atoms.size(), kAtomChunk},
          [](std::size_t, std::size_t, std::size_t) { return FractionalBounds{}; }, range);
      for (const auto& part : parts) bounds.merge(part);
    }
    const double* lo = bounds.lo;
    const double* hi = bounds.hi;
    for (int k = 0; k < 3; ++k) {
      double r = std::ceil(hi[k] - lo[k]) + 1.0;
      if (!(r <= static_cast<double>(kMaxShift))) return std::nullopt;
      t.reach[k] = static_cast<long long>(r);
    }
  }
  for (long long x = -t.reach[0]; x <= t.reach[0]; ++x)
    for (long long y = -t.reach[1]; y <= t.reach[1]; ++y)
      for (long long z = -t.reach[2]; z <= t.reach[2]; ++z) {
        Vec3 v = s.cell.matrix[0] * static_cast<double>(x) + s.cell.matrix[1] * static_cast<double>(y) +
                 s.cell.matrix[2] * static_cast<double>(z);
        t.shifts.push_back(s.cell.is_periodic() ? v : Vec3{0.0, 0.0, 0.0});
      }
  return t;
}

// What a build reads per grid slot, in grid order, so that the pair loop touches memory near the
// two slots alone: the atom, its kind and its last excluded partner, and for a cell the lattice
// translation the grid's wrap took off its position (whole cell vectors), which with the shift the
// scan applied to a pair gives the pair's image without a product by the inverse per pair.
struct SlotData {
  std::span<const std::uint32_t> atom;  // the list's slot_atom and slot_kind
  std::span<const std::uint32_t> kind;
  std::vector<std::uint32_t> last;
  bool all_kinds = true;  // no atom lacks a parameter row
  std::vector<std::array<std::int32_t, 3>> wrap;
  bool wraps_fit = true;  // every wrap is a small whole number (else the pairs take the slow road)
  // The wraps' share of a pair's shift-table index (the index is linear in the shift), and whether
  // every pair's shift fits the table whatever the scan adds (then no pair needs a check).
  std::vector<long long> wrap_index;
  bool all_fit = false;
  bool no_wraps = true;  // every wrap is zero (the atoms lie in the cell, as a relaxation keeps them)
  long long stride[3] = {0, 0, 0};  // table.index is linear in the shift: index(0) + n·stride
};

// It fills the list's slot_atom, atom_slot (each atom's entry kNoSlot already) and slot_kind in
// the same pass.
SlotData slot_data(const spatial::CellList& grid, const Topology& t, const cell::UnitCell& cell,
                   const ShiftTable& table, hlcy::Pool* pool, PairList& list) {
  const std::size_t slots = grid.atoms.size();
  SlotData d;
  d.stride[0] = (2 * table.reach[1] + 1) * (2 * table.reach[2] + 1);
  d.stride[1] = 2 * table.reach[2] + 1;
  d.stride[2] = 1;
  const long long* stride = d.stride;
  list.slot_atom.resize(slots);
  list.slot_kind.resize(slots);
  d.atom = list.slot_atom;
  d.kind = list.slot_kind;
  d.last.resize(slots);
  d.wrap.resize(slots);
  d.wrap_index.resize(slots);
  // Per chunk of slots: whether all have kinds, whether all wraps fit, and the wraps' bounds.
  struct Part {
    bool all_kinds = true, wraps_fit = true, no_wraps = true;
    std::int32_t lo[3] = {INT32_MAX, INT32_MAX, INT32_MAX}, hi[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
  };
  const bool periodic = cell.is_periodic();
  auto range = [&](Part& p, std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      // Each atom has at most one slot, so the chunks write distinct atoms.
      const std::size_t a = grid.atoms[k];
      list.slot_atom[k] = static_cast<std::uint32_t>(a);
      list.atom_slot[a] = static_cast<std::uint32_t>(k);
      list.slot_kind[k] = t.kind[a];
      p.all_kinds = p.all_kinds && t.kind[a] != forcefield::kNoKind;
      d.last[k] = static_cast<std::uint32_t>(t.exclusion_last[a]);
      d.wrap[k] = {0, 0, 0};
      d.wrap_index[k] = 0;
      if (!periodic) continue;
      Vec3 f = hlcy::mul(grid.positions[k] - Vec3{grid.image_x[k], grid.image_y[k], grid.image_z[k]}, cell.inverse);
      for (std::size_t c = 0; c < 3; ++c) {
        double r = hlcy::round_half_away(f[c]);
        if (!(std::abs(r) < 1e9)) {
          p.wraps_fit = false;
          r = 0.0;
        }
        const auto w = static_cast<std::int32_t>(r);
        p.no_wraps = p.no_wraps && w == 0;
        d.wrap[k][c] = w;
        d.wrap_index[k] += static_cast<long long>(w) * stride[c];
        p.lo[c] = std::min(p.lo[c], w);
        p.hi[c] = std::max(p.hi[c], w);
      }
    }
  };
  std::vector<Part> parts;
  if (pool == nullptr) {
    parts.emplace_back();
    range(parts.back(), 0, slots);
  } else {
    parts = hlcy::accumulate_chunks(*pool, hlcy::FixedChunks{slots, kAtomChunk},
                                    [](std::size_t, std::size_t, std::size_t) { return Part{}; }, range);
  }
  std::int32_t lo[3] = {INT32_MAX, INT32_MAX, INT32_MAX}, hi[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
  for (const Part& p : parts) {
    d.all_kinds = d.all_kinds && p.all_kinds;
    d.wraps_fit = d.wraps_fit && p.wraps_fit;
    d.no_wraps = d.no_wraps && p.no_wraps;
    for (std::size_t c = 0; c < 3; ++c) {
      lo[c] = std::min(lo[c], p.lo[c]);
      hi[c] = std::max(hi[c], p.hi[c]);
    }
  }
  if (!periodic) return d;
  // A pair's shift is the difference of two wraps plus at most one cell per axis from the scan.
  d.all_fit = d.wraps_fit;
  for (std::size_t c = 0; c < 3 && slots > 0; ++c)
    d.all_fit = d.all_fit && static_cast<long long>(hi[c]) - lo[c] + 1 <= table.reach[c];
  return d;
}

// The shift-table index of a found pair's image (see PairList::Partner): from the scan's shift and
// the two wraps when the scan knows its shift, else from the positions.
struct ImageIndex {
  const spatial::CellList& grid;
  const ShiftTable& table;
  const cell::UnitCell& cell;
  const long long* stride;
  const long long* wrap_index;
  const std::array<std::int32_t, 3>* wrap;
  bool fast = false;     // the wraps are small whole numbers
  bool all_fit = false;  // every pair's shift fits the table
  long long centre = 0;  // the index of no shift

  ImageIndex(const spatial::CellList& g, const ShiftTable& t, const SlotData& slot, const cell::UnitCell& c)
      : grid(g), table(t), cell(c), stride(slot.stride), wrap_index(slot.wrap_index.data()), wrap(slot.wrap.data()),
        fast(slot.wraps_fit), all_fit(slot.all_fit) {
    const long long zero_shift[3] = {0, 0, 0};
    centre = static_cast<long long>(table.index(zero_shift));
  }

  // False when the image lies beyond the table.
  bool of(std::size_t ka, std::size_t kb, const Vec3& d, const spatial::CellList::CellShift& shift,
          long long& index) const {
    index = centre;
    if (!cell.is_periodic()) return true;
    if (shift.known && all_fit) [[likely]] {
      index += wrap_index[ka] - wrap_index[kb] + shift.n[0] * stride[0] + shift.n[1] * stride[1] +
               shift.n[2] * stride[2];
      return true;
    }
    if (shift.known && fast) {
      // The scan's shift and the two wraps: whole numbers already.
      for (std::size_t k = 0; k < 3; ++k) {
        long long n = static_cast<long long>(wrap[ka][k]) - wrap[kb][k] + shift.n[k];
        if (!(std::abs(n) <= table.reach[k])) [[unlikely]]
          return false;
        index += n * stride[k];
      }
      return true;
    }
    // The grid's image of the pair, as whole lattice vectors between the two positions.
    Vec3 f = hlcy::mul(grid.positions[ka] - grid.positions[kb] - d, cell.inverse);
    for (std::size_t k = 0; k < 3; ++k) {
      double r = hlcy::round_half_away(f[k]);  // without a branch; a non-finite f fails below
      if (!(std::abs(r) <= static_cast<double>(table.reach[k]))) return false;
      index += static_cast<long long>(r) * stride[k];
    }
    return true;
  }
};

// The code of an exclusion scale, or none for a scale the list has no level for (such an atom is
// left to the per-pair step, which refuses it).
std::optional<std::uint64_t> level_code(double scale) {
  if (scale == 1.0) return 0;
  if (scale == 0.5) return 1;
  if (scale == 0.1) return 2;
  if (scale == 0.0) return 3;
  return std::nullopt;
}

// Whether a found pair of slots is listed, and at which exclusion level (0, 1, 2: scale 1, 0.5,
// 0.1): not when an atom lacks a parameter row or the pair is excluded outright.
struct PairFilter {
  const Topology& t;
  const std::uint32_t* atom;
  const std::uint32_t* kind;
  const std::uint32_t* last;
  bool all_kinds;

  explicit PairFilter(const Topology& topo, const SlotData& slot)
      : t(topo), atom(slot.atom.data()), kind(slot.kind.data()), last(slot.last.data()), all_kinds(slot.all_kinds) {}

  [[gnu::always_inline]] bool keep(std::size_t ka, std::size_t kb, std::uint32_t& level) const {
    if (!all_kinds && (kind[ka] == forcefield::kNoKind || kind[kb] == forcefield::kNoKind)) return false;
    level = 0;
    // The exclusions are kept by the lower atom of a pair.
    const bool a_lower = atom[ka] < atom[kb];
    const std::uint32_t lower = a_lower ? atom[ka] : atom[kb], upper = a_lower ? atom[kb] : atom[ka];
    if (upper <= last[a_lower ? ka : kb]) [[unlikely]] {
      double scale = t.scale_of(lower, upper);
      if (scale == 0.0) return false;
      const auto code = level_code(scale);
      if (!code) hlcy::internal_failure("pair list: exclusion scale {} of atoms {} and {}", scale, lower, upper);
      level = static_cast<std::uint32_t>(*code);
    }
    return true;
  }
};

// ---- the block road of a build ----
// In a half-shell grid whose every pair's image fits the shift table (the common case), a pair's
// shift-table index is centre + wrap_index[ka] − wrap_index[kb] + the column's shift · stride, so
// an owner's runs of slots are filtered a block at a time and their partners written straight
// into the owner's two buffers, in the scan's order, with the exclusion levels read from a few
// bits per atom (ExclusionCodes below); only the owners with excluded partners far off in the
// numbering send the pairs an exclusion may concern through the per-pair step. The list is the
// one the per-pair step alone builds.

// A run of slots [lo, hi) that an owner is scanned against, whose images sit `shift` away, and
// that shift's share of a pair's shift-table index.
struct SlotRun {
  std::size_t lo = 0, hi = 0;
  Vec3 shift{0.0, 0.0, 0.0};
  long long index = 0;
};

// One owner's partners as the block road finds them: those with no lattice shift and those across
// a periodic boundary, each buffer with room for a full vector stored past its last.
struct OwnerPartners {
  PairList::Partner* plain = nullptr;
  PairList::Partner* shifted = nullptr;
  std::size_t plain_count = 0, shifted_count = 0;
};

// ---- which pairs an exclusion may concern ----
// A pair a, b can be excluded only where b lies in [first[a], exclusion_last[a]], `first` being
// the lowest atom that lists a among its exclusions (a itself when none). Most atoms have all
// their excluded partners within kNearAtoms of their own index (a molecule's atoms are numbered
// together): for them `near` holds the level code of each offset b − a in [−kNearAtoms,
// kNearAtoms], two bits at 2·(kNearAtoms + b − a): 0 listed at full scale, 1 at 0.5, 2 at 0.1,
// 3 excluded; for the others kFarPartners.
constexpr long long kNearAtoms = 15;
constexpr std::uint64_t kFarPartners = std::uint64_t{1} << 63;

ExclusionCodes exclusion_codes(const Topology& t, hlcy::Pool* pool) {
  const std::size_t n = t.exclusion_last.size();
  ExclusionCodes x;
  // The least b whose exclusions reach a is the least b at which the running maximum of
  // exclusion_last reaches a, so one sweep finds them all.
  x.first.resize(n);
  std::size_t b = 0, reach = n > 0 ? t.exclusion_last[0] : 0;
  for (std::size_t a = 0; a < n; ++a) {
    while (b < a && reach < a) reach = std::max(reach, t.exclusion_last[++b]);
    x.first[a] = static_cast<std::uint32_t>(b);
  }
  // Each atom's own list gives the offsets above it, the lists of the atoms below it the others.
  // An entry counts as the per-pair step reads it (Topology::scale_of behind exclusion_last): a
  // partner above the atom, at most its exclusion_last, and above every partner listed before it.
  const auto near = static_cast<std::size_t>(kNearAtoms);
  std::vector<std::uint64_t> above(n);
  hlcy::for_ranges(pool, n, kAtomChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t a = begin; a < end; ++a) {
      const std::size_t last = t.exclusion_last[a];
      bool far = last < a || last - a > near;
      std::uint64_t codes = 0;
      std::size_t before = a;  // the largest partner so far
      for (std::size_t k = t.exclusion_start[a]; k < t.exclusion_start[a + 1] && !far; ++k) {
        const std::size_t partner = t.exclusions[k].partner;
        const bool counts = partner > before && partner <= last;
        before = std::max(before, partner);
        if (!counts) continue;
        const auto code = level_code(t.exclusions[k].scale);
        far = !code;
        if (code) codes |= *code << (2 * (near + partner - a));
      }
      above[a] = far ? kFarPartners : codes;
    }
  });
  x.near.resize(n);
  hlcy::for_ranges(pool, n, kAtomChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t a = begin; a < end; ++a) {
      const std::size_t below = a - x.first[a];  // the atoms that may list a: a − below .. a − 1
      std::uint64_t codes = below > near ? kFarPartners : above[a];
      for (std::size_t d = 1; d <= below && codes != kFarPartners; ++d) {
        // A lower atom with a far partner or an unknown scale: the per-pair step decides.
        if (above[a - d] == kFarPartners) codes = kFarPartners;
        else codes |= ((above[a - d] >> (2 * (near + d))) & 3) << (2 * (near - d));
      }
      x.near[a] = codes;
    }
  });
  return x;
}

struct BlockScan {
  const double* x;  // the grid's filter positions
  const double* y;
  const double* z;
  const long long* wrap_index;
  bool no_wraps;  // every wrap_index is zero: a run's pairs all have the run's index
  const ExclusionCodes& exclusions;
  PairFilter filter;
  long long centre;  // the index of no shift
  double search2;
};

// Owner ka against its runs: the pairs whose r2 (the grid filter's sum, never fused) is below
// search2, into `out`.
using ScanOwnerFn = void (*)(const BlockScan& s, std::size_t ka, std::span<const SlotRun> runs, OwnerPartners& out);

// The portable form, a block of slots at a time as the grid's filter goes: the distances in a
// loop that vectorises, the compaction of those that pass without a branch, then the hits.
[[gnu::optimize("fp-contract=off")]]
void scan_owner_plain(const BlockScan& s, std::size_t ka, std::span<const SlotRun> runs, OwnerPartners& out) {
  const PairFilter& f = s.filter;
  const std::uint32_t a = f.atom[ka];
  const std::uint64_t codes = s.exclusions.near[a];
  const bool near = codes != kFarPartners;
  const std::uint32_t first = s.exclusions.first[a], span = f.last[ka] - first;
  const long long own = s.centre + s.wrap_index[ka];
  constexpr std::size_t kBlock = 64;
  double r2[kBlock];
  std::uint32_t hits[kBlock];
  for (const SlotRun& run : runs) {
    const double fx = s.x[ka] - run.shift[0], fy = s.y[ka] - run.shift[1], fz = s.z[ka] - run.shift[2];
    const long long base = own + run.index;
    for (std::size_t block = run.lo; block < run.hi; block += kBlock) {
      const std::size_t n = std::min(kBlock, run.hi - block);
      const double* xs = s.x + block;
      const double* ys = s.y + block;
      const double* zs = s.z + block;
      for (std::size_t m = 0; m < n; ++m) {
        const double dx = fx - xs[m], dy = fy - ys[m], dz = fz - zs[m];
        r2[m] = dx * dx + dy * dy + dz * dz;
      }
      std::size_t count = 0;
      for (std::size_t m = 0; m < n; ++m) {
        hits[count] = static_cast<std::uint32_t>(m);
        count += static_cast<std::size_t>(hlcy::near_passes<false>(r2[m], -1.0, s.search2));
      }
      for (std::size_t h = 0; h < count; ++h) {
        const std::size_t kb = block + hits[h];
        std::uint32_t level = 0;
        if (near) {
          // The partner's code (see ExclusionCodes); beyond them on either side, full scale.
          const long long place = static_cast<long long>(f.atom[kb]) - a + kNearAtoms;
          if (!f.all_kinds && f.kind[kb] == forcefield::kNoKind) continue;
          if (place >= 0 && place <= 2 * kNearAtoms) level = static_cast<std::uint32_t>((codes >> (2 * place)) & 3);
          if (level == 3) continue;
        } else if (!f.all_kinds || f.atom[kb] - first <= span) {
          if (!f.keep(ka, kb, level)) continue;
        }
        const long long index = base - s.wrap_index[kb];
        const PairList::Partner p{static_cast<std::uint32_t>(kb), static_cast<std::uint32_t>(index) << 2 | level};
        if (index == s.centre) out.plain[out.plain_count++] = p;
        else out.shifted[out.shifted_count++] = p;
      }
    }
  }
}

#if defined(__x86_64__)
// GCC 12's AVX-512 headers warn about their own deliberately undefined vectors (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The `valid` ones of eight 32-bit values at p, widened to 64 bits (0 elsewhere).
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512i widen(__mmask8 valid, const std::uint32_t* p) {
  return _mm512_cvtepu32_epi64(_mm512_castsi512_si256(_mm512_maskz_loadu_epi32(static_cast<__mmask16>(valid), p)));
}

// The levels of the passing pairs `step` of eight slots from m that an exclusion or a missing
// parameter row may concern, through the per-pair step: into levels (the code's place in a
// partner), and those not listed taken out of `in`, which it returns. Out of line, so that the
// loop keeps its vectors in registers.
[[gnu::noinline]] unsigned level_lanes(const PairFilter& f, std::size_t ka, std::size_t m, unsigned step, unsigned in,
                                       long long* levels) {
  for (; step != 0; step &= step - 1) {
    const unsigned lane = static_cast<unsigned>(__builtin_ctz(step));
    std::uint32_t level = 0;
    if (f.keep(ka, m + lane, level)) levels[lane] = static_cast<long long>(level) << 32;
    else in &= ~(1u << lane);
  }
  return in;
}

// Eight slots at a time: the filter, then each passing pair's exclusion level, and the partners
// (slot in the low half, code in the high) compressed into place in the buffers. kCodes: the
// owner's excluded partners all lie near it, so the levels come from its codes, without a branch;
// otherwise the pairs in its window of possible exclusions take the per-pair step. kUniform: every
// wrap is zero, so a run's pairs share the run's index and go to one buffer. Everything the loop
// reads and counts is kept in locals: the buffers' stores may alias any memory as far as the
// compiler knows.
template <bool kUniform, bool kCodes>
[[gnu::target("avx512f"), gnu::optimize("fp-contract=off"), gnu::always_inline]] inline void scan_owner_avx512_body(
    const BlockScan& s, std::size_t ka, std::span<const SlotRun> runs, OwnerPartners& out) {
  static_assert(sizeof(PairList::Partner) == 8 && offsetof(PairList::Partner, b) == 0 &&
                offsetof(PairList::Partner, code) == 4);
  const PairFilter f = s.filter;
  const double* const xs = s.x;
  const double* const ys = s.y;
  const double* const zs = s.z;
  const long long* const wrap_index = s.wrap_index;
  const std::uint32_t* const atom = f.atom;
  const std::uint32_t* const kind = f.kind;
  const bool all_kinds = f.all_kinds;
  const long long centre_index = s.centre;
  PairList::Partner* const plain_out = out.plain;
  PairList::Partner* const shifted_out = out.shifted;
  std::size_t plain_count = out.plain_count, shifted_count = out.shifted_count;
  const std::uint32_t a = atom[ka];
  // kCodes: the code of partner b sits at bit 2·(kNearAtoms + b − a); a shift of 64 or more (b
  // beyond the codes on either side) gives 0, a pair at full scale.
  const __m512i codes = _mm512_set1_epi64(static_cast<long long>(s.exclusions.near[a]));
  const __m512i code_shift = _mm512_set1_epi64(2 * (kNearAtoms - static_cast<long long>(a)));
  const __m512i three = _mm512_set1_epi64(3);
  // Otherwise b may be excluded with a only where b − first[a] ≤ last[a] − first[a] (unsigned).
  const std::uint32_t a_first = s.exclusions.first[a];
  const __m512i first = _mm512_set1_epi32(static_cast<int>(a_first));
  const __m512i span = _mm512_set1_epi32(static_cast<int>(f.last[ka] - a_first));
  const __m512i no_kind = _mm512_set1_epi32(static_cast<int>(forcefield::kNoKind));
  const __m512i centre = _mm512_set1_epi64(centre_index);
  const __m512i lanes = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
  const __m512d limit = _mm512_set1_pd(s.search2);
  const long long own = centre_index + wrap_index[ka];
  const double ax = xs[ka], ay = ys[ka], az = zs[ka];
  for (const SlotRun& run : runs) {
    const __m512d fx = _mm512_set1_pd(ax - run.shift[0]);
    const __m512d fy = _mm512_set1_pd(ay - run.shift[1]);
    const __m512d fz = _mm512_set1_pd(az - run.shift[2]);
    const long long run_index = own + run.index;
    const __m512i base = _mm512_set1_epi64(kUniform ? run_index << 34 : run_index);
    // kUniform: the run's partners all go to one buffer.
    const bool to_plain = run_index == centre_index;
    PairList::Partner* const dst = to_plain ? plain_out + plain_count : shifted_out + shifted_count;
    std::size_t kept = 0;
    const std::size_t hi = run.hi;
    for (std::size_t m = run.lo; m < hi; m += 8) {
      const __mmask8 valid = hi - m >= 8 ? __mmask8{0xFF} : static_cast<__mmask8>((1u << (hi - m)) - 1u);
      const __m512d dx = _mm512_sub_pd(fx, _mm512_maskz_loadu_pd(valid, xs + m));
      const __m512d dy = _mm512_sub_pd(fy, _mm512_maskz_loadu_pd(valid, ys + m));
      const __m512d dz = _mm512_sub_pd(fz, _mm512_maskz_loadu_pd(valid, zs + m));
      const __m512d d2 =
          _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)), _mm512_mul_pd(dz, dz));
      // No branch on whether any passed: it would be mispredicted for a large share of the blocks.
      __mmask8 in = _mm512_mask_cmp_pd_mask(valid, d2, limit, _CMP_LT_OQ);
      const __mmask16 in16 = in;
      if (!all_kinds)
        in = static_cast<__mmask8>(in & ~_mm512_mask_cmpeq_epi32_mask(in16, _mm512_maskz_loadu_epi32(in16, kind + m),
                                                                      no_kind));
      const __m512i slots = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(m)), lanes);
      __m512i index = base;
      if constexpr (!kUniform) index = _mm512_sub_epi64(base, _mm512_maskz_loadu_epi64(in, wrap_index + m));
      __m512i packed = _mm512_or_si512(slots, kUniform ? base : _mm512_slli_epi64(index, 34));
      if constexpr (kCodes) {
        const __m512i b = widen(in, atom + m);
        const __m512i level = _mm512_and_si512(
            _mm512_srlv_epi64(codes, _mm512_add_epi64(_mm512_add_epi64(b, b), code_shift)), three);
        in = static_cast<__mmask8>(in & ~_mm512_mask_cmpeq_epi64_mask(in, level, three));
        packed = _mm512_or_si512(packed, _mm512_slli_epi64(level, 32));
      } else {
        const __m512i b = _mm512_maskz_loadu_epi32(in16, atom + m);
        const __mmask16 step = _mm512_mask_cmple_epu32_mask(in, _mm512_sub_epi32(b, first), span);
        if (step != 0) {
          alignas(64) long long levels[8] = {0, 0, 0, 0, 0, 0, 0, 0};
          in = static_cast<__mmask8>(level_lanes(f, ka, m, step, in, levels));
          packed = _mm512_or_si512(packed, _mm512_load_si512(levels));
        }
      }
      if constexpr (kUniform) {
        _mm512_storeu_si512(dst + kept, _mm512_maskz_compress_epi64(in, packed));
        kept += static_cast<std::size_t>(__builtin_popcount(in));
      } else {
        const __mmask8 plain = _mm512_mask_cmpeq_epi64_mask(in, index, centre);
        const __mmask8 shifted = static_cast<__mmask8>(in & ~plain);
        _mm512_storeu_si512(plain_out + plain_count, _mm512_maskz_compress_epi64(plain, packed));
        _mm512_storeu_si512(shifted_out + shifted_count, _mm512_maskz_compress_epi64(shifted, packed));
        plain_count += static_cast<std::size_t>(__builtin_popcount(plain));
        shifted_count += static_cast<std::size_t>(__builtin_popcount(shifted));
      }
    }
    if constexpr (kUniform) (to_plain ? plain_count : shifted_count) += kept;
  }
  out.plain_count = plain_count;
  out.shifted_count = shifted_count;
}

[[gnu::target("avx512f"), gnu::optimize("fp-contract=off")]]
void scan_owner_avx512(const BlockScan& s, std::size_t ka, std::span<const SlotRun> runs, OwnerPartners& out) {
  const bool near = s.exclusions.near[s.filter.atom[ka]] != kFarPartners;
  if (s.no_wraps) {
    if (near) scan_owner_avx512_body<true, true>(s, ka, runs, out);
    else scan_owner_avx512_body<true, false>(s, ka, runs, out);
  } else {
    if (near) scan_owner_avx512_body<false, true>(s, ka, runs, out);
    else scan_owner_avx512_body<false, false>(s, ka, runs, out);
  }
}
#pragma GCC diagnostic pop
#endif

ScanOwnerFn scan_owner_kernel() {
#if defined(__x86_64__)
  if (hlcy::avx512_kernels()) return scan_owner_avx512;
#endif
  return scan_owner_plain;
}

// The pairs of one chunk of grid cells, grouped by owner (the slot the scan looked from); each
// owner's partners in the scan's order, appended as they are found.
// `per_pair`: every pair takes the per-pair step (the block road is left out).
// Flattened: the grid's scan and the per-pair step below compile into one loop.
[[gnu::flatten]] PairList::Chunk list_chunk(const spatial::CellList& grid, const Topology& t, const ShiftTable& table,
                                            const SlotData& slot, const cell::UnitCell& cell, double search2,
                                            const ExclusionCodes& exclusions, std::size_t c0, std::size_t c1,
                                            bool per_pair, bool& fits, PairList::Chunk&& recycled) {
  // The last build's storage, so a rebuild writes into pages it already has.
  PairList::Chunk chunk = std::move(recycled);
  chunk.owners.clear();
  chunk.start.clear();
  chunk.shifted_from.clear();
  chunk.partners.clear();
  SlotWindow w = slot_window(grid, c0, c1);
  chunk.offset = w.offset;
  chunk.length = w.length;
  const std::size_t slots = grid.atoms.size();
  const std::size_t offset = w.offset, length = w.length;
  // Slots [lo, hi) lie in the chunk's window (a run never crosses its start: that is a layer's).
  auto check_run = [offset, length, slots](std::size_t lo, std::size_t hi) {
    if (lo >= hi) return;
    std::size_t l = lo >= offset ? lo - offset : lo + slots - offset;
    if (l + (hi - lo) > length) [[unlikely]]
      hlcy::internal_failure("grid slots {}..{} outside their chunk's window {}+{}", lo, hi, offset, length);
  };
  const ImageIndex image(grid, table, slot, cell);
  const long long centre = image.centre;
  const PairFilter filter(t, slot);
  const bool periodic = cell.is_periodic();
  if (!per_pair && grid.half_shell && grid.periodic == periodic && (!periodic || slot.all_fit)) {
    const BlockScan scan{grid.image_x.data(), grid.image_y.data(), grid.image_z.data(), slot.wrap_index.data(),
                         slot.no_wraps, exclusions, filter, centre, search2};
    const ScanOwnerFn scan_owner = scan_owner_kernel();
    thread_local std::vector<PairList::Partner> plain_buffer, shifted_buffer;
    std::array<SlotRun, 1 + spatial::CellList::kMaxColumns> runs;
    grid.for_each_half_shell_cell(c0, c1, [&](std::size_t c_lo, std::size_t c_hi,
                                              std::span<const spatial::CellList::Column> columns) {
      check_run(c_lo, c_hi);
      std::size_t count = 1, total = c_hi - c_lo;
      for (const auto& col : columns) {
        check_run(col.lo, col.hi);
        const long long share = periodic ? col.cells.n[0] * slot.stride[0] + col.cells.n[1] * slot.stride[1] +
                                               col.cells.n[2] * slot.stride[2]
                                         : 0;
        runs[count++] = SlotRun{col.lo, col.hi, col.shift, share};
        total += col.hi - col.lo;
      }
      if (plain_buffer.size() < total + 8) {
        plain_buffer.resize(total + 8);
        shifted_buffer.resize(total + 8);
      }
      for (std::size_t ka = c_lo; ka < c_hi; ++ka) {
        if (!filter.all_kinds && filter.kind[ka] == forcefield::kNoKind) continue;  // no pair of it is listed
        runs[0] = SlotRun{ka + 1, c_hi, Vec3{0.0, 0.0, 0.0}, 0};
        OwnerPartners out{plain_buffer.data(), shifted_buffer.data()};
        scan_owner(scan, ka, std::span<const SlotRun>(runs.data(), count), out);
        if (out.plain_count + out.shifted_count == 0) continue;
        chunk.owners.push_back(static_cast<std::uint32_t>(ka));
        chunk.start.push_back(static_cast<std::uint32_t>(chunk.partners.size()));
        chunk.partners.insert(chunk.partners.end(), out.plain, out.plain + out.plain_count);
        chunk.shifted_from.push_back(static_cast<std::uint32_t>(chunk.partners.size()));
        chunk.partners.insert(chunk.partners.end(), out.shifted, out.shifted + out.shifted_count);
      }
    });
    chunk.start.push_back(static_cast<std::uint32_t>(chunk.partners.size()));
    return chunk;
  }
  auto check = [&](std::size_t k) { check_run(k, k + 1); };
  std::size_t current = SIZE_MAX;
  // An owner's partners across a periodic boundary, put after its others once it is complete.
  thread_local std::vector<PairList::Partner> kept_shifted;
  std::vector<PairList::Partner>& shifted = kept_shifted;
  shifted.clear();
  auto close_owner = [&] {
    if (current == SIZE_MAX) return;
    chunk.shifted_from.push_back(static_cast<std::uint32_t>(chunk.partners.size()));
    chunk.partners.insert(chunk.partners.end(), shifted.begin(), shifted.end());
    shifted.clear();
  };
  grid.for_each_pair_by_slot(c0, c1, search2, [&](std::size_t ka, std::size_t kb, const Vec3& d, double,
                                                  const spatial::CellList::CellShift& shift) {
    std::uint32_t level = 0;
    if (!filter.keep(ka, kb, level)) return;
    check(kb);
    long long index = centre;
    if (!image.of(ka, kb, d, shift, index)) [[unlikely]] {
      fits = false;
      return;
    }
    if (ka != current) [[unlikely]] {
      close_owner();
      check(ka);
      current = ka;
      chunk.owners.push_back(static_cast<std::uint32_t>(ka));
      chunk.start.push_back(static_cast<std::uint32_t>(chunk.partners.size()));
    }
    const PairList::Partner p{static_cast<std::uint32_t>(kb), static_cast<std::uint32_t>(index) << 2 | level};
    if (index == centre) chunk.partners.push_back(p);
    else shifted.push_back(p);
  });
  close_owner();
  chunk.start.push_back(static_cast<std::uint32_t>(chunk.partners.size()));
  return chunk;
}

constexpr std::uint32_t kNoSlot = UINT32_MAX;

// The two largest displacements since the build (squared): no pair's separation has changed by
// more than the sum of their lengths. `lost` marks a displacement that is not a number.
struct Drift {
  double first = 0.0, second = 0.0;
  bool lost = false;

  void add(double d2) {
    if (d2 > first) {
      second = first;
      first = d2;
    } else if (d2 > second) {
      second = d2;
    }
    lost = lost || d2 != d2;
  }
  void merge(const Drift& o) {
    add(o.first);
    add(o.second);
    lost = lost || o.lost;
  }
  bool beyond(double skin) const { return lost || !(std::sqrt(first) + std::sqrt(second) <= skin); }
};

// One pass over the atoms: whether two atoms may have moved the skin between them since the build
// (the sum of the two largest displacements exceeds it; a non-finite displacement counts as too far,
// so such a list never serves twice), and the slot positions for this evaluation: where each slot's
// atom was at the build, moved by the nearest image of its displacement since (without a cell,
// simply where the atom is). `u` is complete only when the list may serve.
bool track(const PairList& list, const System& s, hlcy::Pool* pool, std::vector<Vec3>& u) {
  const bool periodic = s.cell.is_periodic();
  u.resize(list.slot_atom.size());
  auto range = [&](std::size_t begin, std::size_t end) {
    Drift drift;
    for (std::size_t i = begin; i < end; ++i) {
      const Vec3& p = s.atoms[i].position;
      Vec3 d = s.cell.distance_vector(p, list.reference[i]);
      drift.add(hlcy::norm2(d));
      std::uint32_t k = list.atom_slot[i];
      if (k != kNoSlot) u[k] = periodic ? list.reference[i] + d : p;
    }
    return drift;
  };
  Drift drift;
  if (!pool) {
    drift = range(0, s.atoms.size());
  } else {
    auto parts = hlcy::accumulate_chunks(
        *pool, hlcy::FixedChunks{s.atoms.size(), kAtomChunk}, [](std::size_t, std::size_t, std::size_t) { return Drift{}; },
        [&](Drift& part, std::size_t begin, std::size_t end) { part = range(begin, end); });
    for (const Drift& part : parts) drift.merge(part);
  }
  return drift.beyond(list.skin);
}

bool stale(const PairList& list, const System& s, double cutoff) {
  return !list.built || !list.keep || !list.usable || cutoff != list.cutoff || s.atoms.size() != list.reference.size() ||
         !same_cell(s.cell, list.cell);
}

using hlcy::NearBlock;
using forcefield::interactions::LjCutoff;

constexpr double kNotCoincident = 1e-12;  // pairs closer than this (squared) are the same point

// The block filter's record with the passing partners themselves beside their places, so the
// passes after it read a pair's slot and code without going back to the chunk's list.
struct ListBlock {
  NearBlock near;
  alignas(64) PairList::Partner pairs[NearBlock::kSize + 8];
};

// A block's terms, per pair, with the pairs' parameters and those lj_exact is to take instead.
struct PairTerms {
  alignas(64) double energy[NearBlock::kSize + 8];
  alignas(64) double fx[NearBlock::kSize + 8];
  alignas(64) double fy[NearBlock::kSize + 8];
  alignas(64) double fz[NearBlock::kSize + 8];
  alignas(64) double xij[NearBlock::kSize + 8];
  alignas(64) double dij[NearBlock::kSize + 8];
  alignas(64) std::uint64_t redo[NearBlock::kSize + 8];  // as wide as the doubles: one vector width
};

// What the 12-6 pass of a block reads besides the block: each slot's parameter kind and the
// owner's rows of the pair tables (indexed by the partner's kind).
struct PairRows {
  const std::uint32_t* kind = nullptr;
  const double* xij = nullptr;
  const double* dij = nullptr;
  std::size_t kinds = 0;  // the rows' length
};

// The pairs lj_loop marks, one at a time through lj_kernel itself: those closer than 0.1·x_ij,
// whose term is taken there. Rare (overlapping atoms of a packed start); out of line and
// compiled once, so both paths give them the same bits.
[[gnu::noinline, gnu::optimize("fp-contract=off")]]
void lj_exact(const NearBlock& near, std::size_t n, const LjCutoff& cut, PairTerms& t) {
  for (std::size_t m = 0; m < n; ++m) {
    if (t.redo[m] == 0) continue;
    const auto r = forcefield::interactions::lj_kernel({near.dx[m], near.dy[m], near.dz[m]}, near.r2[m], t.xij[m],
                                                       t.dij[m], cut);
    t.energy[m] = r.energy;
    t.fx[m] = r.force_i[0];
    t.fy[m] = r.force_i[1];
    t.fz[m] = r.force_i[2];
  }
}

// The 12-6 term of n pairs within the cutoff, the formulas of interactions::lj_kernel written
// without branches so that they vectorise, and with one division where it takes two and a root:
// q² = x_ij²·(1/r²) and 1/r = r·(1/r²), the switch a select that is exactly 1 below r_on. The
// square root and the divisions share one unit and bound the loop: the second division took about
// 7 % of an evaluation. The results agree with lj_kernel's to rounding. Pairs closer than 0.1·x_ij
// (q² > 100) are marked for lj_exact; returns whether any is. Multiply-adds are never fused, so
// every version rounds alike.
[[gnu::always_inline]] inline bool lj_loop(const NearBlock& near, std::size_t n, const LjCutoff& cut, PairTerms& t) {
  const double* __restrict r2 = near.r2;
  const double* __restrict dx = near.dx;
  const double* __restrict dy = near.dy;
  const double* __restrict dz = near.dz;
  const double* __restrict xij = t.xij;
  const double* __restrict dij = t.dij;
  double* __restrict energy = t.energy;
  double* __restrict fx = t.fx;
  double* __restrict fy = t.fy;
  double* __restrict fz = t.fz;
  std::uint64_t* __restrict redo = t.redo;
  const double r_on = cut.r_on, inv_span = cut.inv_span;
  std::uint64_t any = 0;
  for (std::size_t m = 0; m < n; ++m) {
    const double r = std::sqrt(r2[m]);
    const double inv_r2 = 1.0 / r2[m];
    const double inv_r = r * inv_r2;
    const double q2 = xij[m] * xij[m] * inv_r2;
    const double rho = q2 * q2 * q2;
    const double e0 = dij[m] * (rho * rho - 2.0 * rho);
    const double f0 = 12.0 * dij[m] * (rho * rho - rho) * inv_r;
    const double w = r > r_on ? (r - r_on) * inv_span : 0.0;
    const double w2 = w * w, w3 = w2 * w;
    const double s = 1.0 - 10.0 * w3 + 15.0 * w3 * w - 6.0 * w3 * w2;
    const double ds = (-30.0 * w2 + 60.0 * w3 - 30.0 * w3 * w) * inv_span;
    double f = f0 * s - e0 * ds;
    // The clamp as a max and a min (f is finite: the inputs are, and r2 > 1e-12).
    f = f < -500.0 ? -500.0 : f;
    f = 10000.0 < f ? 10000.0 : f;
    const std::uint64_t mark = static_cast<std::uint64_t>(q2 > 100.0);
    energy[m] = e0 * s;
    const double fs = f * inv_r;
    fx[m] = dx[m] * fs;
    fy[m] = dy[m] * fs;
    fz[m] = dz[m] * fs;
    redo[m] = mark;
    any |= mark;
  }
  return any != 0;
}

// The block's count rounded up to whole vectors, the lanes past its last pair made harmless
// (x_ij = d_ij = 0 gives a zero term, marked for nothing): the loop then runs no remainder, which
// for blocks of a few dozen pairs costs more than the lanes spent.
[[gnu::always_inline]] inline std::size_t pad_lanes(NearBlock& near, std::size_t n, PairTerms& t) {
  const std::size_t whole = (n + 7) & ~std::size_t{7};
  for (std::size_t h = n; h < whole; ++h) {
    near.dx[h] = near.dy[h] = near.dz[h] = 0.0;
    near.r2[h] = 1.0;
    t.xij[h] = t.dij[h] = 0.0;
  }
  return whole;
}

// The 12-6 pass of the block's n pairs: each pair's x_ij and d_ij (scaled by its exclusion
// level), then the term; energies and forces out per pair.
using PairBlockFn = void (*)(ListBlock& block, std::size_t n, const PairRows& rows, const LjCutoff& cut,
                             PairTerms& t);

[[HLCY_TARGET_CLONES gnu::optimize("no-trapping-math", "fp-contract=off")]]
void pair_block_plain(ListBlock& block, std::size_t n, const PairRows& rows, const LjCutoff& cut, PairTerms& t) {
  for (std::size_t h = 0; h < n; ++h) {
    const PairList::Partner p = block.pairs[h];
    const std::uint32_t k = rows.kind[p.b];
    t.xij[h] = rows.xij[k];
    t.dij[h] = rows.dij[k] * kLevelScale[p.code & 3];
  }
  if (lj_loop(block.near, pad_lanes(block.near, n, t), cut, t)) lj_exact(block.near, n, cut, t);
}

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Eight pairs a vector. kRegisters (a system of at most 16 parameter kinds, as most are): the
// owner's rows of x_ij and d_ij sit in registers and a pair's values are picked from them by a
// permutation; otherwise they are gathered.
template <bool kRegisters>
[[gnu::target("avx512f,prefer-vector-width=512"), gnu::optimize("no-trapping-math", "fp-contract=off"),
  gnu::always_inline]] inline void pair_block_avx512_body(ListBlock& block, std::size_t n, const PairRows& rows,
                                                          const LjCutoff& cut, PairTerms& t) {
  static_assert(sizeof(PairList::Partner) == 8);
  const __m512d levels = _mm512_setr_pd(kLevelScale[0], kLevelScale[1], kLevelScale[2], 0.0, 0.0, 0.0, 0.0, 0.0);
  const __m512i low = _mm512_set1_epi64(0xFFFFFFFF), level_bits = _mm512_set1_epi64(3);
  const __m512d zero = _mm512_setzero_pd();
  // The row's entries [from, from + 8) that exist.
  auto entries = [&](std::size_t from) {
    const std::size_t left = rows.kinds > from ? std::min<std::size_t>(rows.kinds - from, 8) : 0;
    return static_cast<__mmask8>((1u << left) - 1u);
  };
  __m512d x_lo = zero, x_hi = zero, d_lo = zero, d_hi = zero;
  if constexpr (kRegisters) {
    x_lo = _mm512_maskz_loadu_pd(entries(0), rows.xij);
    x_hi = _mm512_maskz_loadu_pd(entries(8), rows.xij + 8);
    d_lo = _mm512_maskz_loadu_pd(entries(0), rows.dij);
    d_hi = _mm512_maskz_loadu_pd(entries(8), rows.dij + 8);
  }
  for (std::size_t h = 0; h < n; h += 8) {
    const __mmask8 valid = n - h >= 8 ? __mmask8{0xFF} : static_cast<__mmask8>((1u << (n - h)) - 1u);
    // A partner's slot is its low 32 bits, its code the high ones.
    const __m512i pv = _mm512_maskz_loadu_epi64(valid, block.pairs + h);
    const __m256i k = _mm512_mask_i64gather_epi32(_mm256_setzero_si256(), valid, _mm512_and_si512(pv, low),
                                                  rows.kind, 4);
    __m512d x, d;
    if constexpr (kRegisters) {
      const __m512i k64 = _mm512_cvtepu32_epi64(k);
      x = _mm512_maskz_mov_pd(valid, _mm512_permutex2var_pd(x_lo, k64, x_hi));
      d = _mm512_maskz_mov_pd(valid, _mm512_permutex2var_pd(d_lo, k64, d_hi));
    } else {
      x = _mm512_mask_i32gather_pd(zero, valid, k, rows.xij, 8);
      d = _mm512_mask_i32gather_pd(zero, valid, k, rows.dij, 8);
    }
    const __m512i level = _mm512_and_si512(_mm512_srli_epi64(pv, 32), level_bits);
    _mm512_store_pd(t.xij + h, x);
    _mm512_store_pd(t.dij + h, _mm512_mul_pd(d, _mm512_permutexvar_pd(level, levels)));
  }
  if (lj_loop(block.near, pad_lanes(block.near, n, t), cut, t)) lj_exact(block.near, n, cut, t);
}

[[gnu::target("avx512f,prefer-vector-width=512"), gnu::optimize("no-trapping-math", "fp-contract=off")]]
void pair_block_avx512(ListBlock& block, std::size_t n, const PairRows& rows, const LjCutoff& cut, PairTerms& t) {
  pair_block_avx512_body<false>(block, n, rows, cut, t);
}

[[gnu::target("avx512f,prefer-vector-width=512"), gnu::optimize("no-trapping-math", "fp-contract=off")]]
void pair_block_avx512_few(ListBlock& block, std::size_t n, const PairRows& rows, const LjCutoff& cut, PairTerms& t) {
  pair_block_avx512_body<true>(block, n, rows, cut, t);
}
#pragma GCC diagnostic pop
#endif

// Partners [begin, end) (at most NearBlock::kSize) of an owner at `ua`, appended to `out` from
// `count` on, each with its partner record in out.pairs: d = ua − u[b], less
// shifts[code >> 2] when `shifted`, kept for 1e-12 < |d|² < rc2. Returns the new count.
using NearPartnersFn = std::size_t (*)(const PairList::Partner* partners, std::size_t begin, std::size_t end,
                                       bool shifted, const Vec3& ua, const Vec3* u, const Vec3* shifts, double rc2,
                                       ListBlock& out, std::size_t count);

[[gnu::optimize("fp-contract=off")]]
std::size_t near_partners_plain(const PairList::Partner* partners, std::size_t begin, std::size_t end, bool shifted,
                                const Vec3& ua, const Vec3* u, const Vec3* shifts, double rc2, ListBlock& out,
                                std::size_t count) {
  if (!shifted) {
    for (std::size_t k = begin; k < end; ++k) {
      const PairList::Partner p = partners[k];
      const Vec3& ub = u[p.b];
      out.pairs[count] = p;
      count = hlcy::near_keep<false>(static_cast<std::uint32_t>(k), ua[0] - ub[0], ua[1] - ub[1], ua[2] - ub[2],
                              kNotCoincident, rc2, out.near, count);
    }
  } else {
    for (std::size_t k = begin; k < end; ++k) {
      const PairList::Partner p = partners[k];
      const Vec3& ub = u[p.b];
      const Vec3& sh = shifts[p.code >> 2];
      out.pairs[count] = p;
      count = hlcy::near_keep<false>(static_cast<std::uint32_t>(k), ua[0] - ub[0] - sh[0], ua[1] - ub[1] - sh[1],
                              ua[2] - ub[2] - sh[2], kNotCoincident, rc2, out.near, count);
    }
  }
  return count;
}

#if defined(__x86_64__)
// GCC 12's AVX-512 headers warn about their own deliberately undefined vectors (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Eight partners at a time, then the block filter's AVX-512 form. Each partner's position is read
// as a row of x, y, z (a masked load of four, so the last slot's row reads nothing past it) and
// the eight rows are turned into vectors of x, y and z: cheaper than gathering each coordinate.
[[gnu::target("avx512f"), gnu::optimize("fp-contract=off")]]
std::size_t near_partners_avx512(const PairList::Partner* partners, std::size_t begin, std::size_t end, bool shifted,
                                 const Vec3& ua, const Vec3* u, const Vec3* shifts, double rc2, ListBlock& out,
                                 std::size_t count) {
  static_assert(sizeof(PairList::Partner) == 8 && sizeof(Vec3) == 24);
  const double* ub = u[0].data();
  const double* sb = shifts[0].data();
  const __m512d ax = _mm512_set1_pd(ua[0]), ay = _mm512_set1_pd(ua[1]), az = _mm512_set1_pd(ua[2]);
  const __m512d zero = _mm512_setzero_pd();
  const __m256i xyz = _mm256_setr_epi64x(-1, -1, -1, 0);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 0, 0, 0, 0, 0, 0, 0, 0);
  for (std::size_t k = begin; k < end; k += 8) {
    const std::size_t left = end - k;
    const __mmask8 valid = left >= 8 ? __mmask8{0xFF} : static_cast<__mmask8>((1u << left) - 1u);
    const __m512i pv = _mm512_maskz_loadu_epi64(valid, partners + k);
    const PairList::Partner* p = partners + k;
    // Lanes past the last partner read the first one's row; the filter leaves them out.
    auto row = [&](std::size_t l) {
      return _mm256_maskload_pd(ub + 3 * static_cast<std::size_t>(p[l < left ? l : 0].b), xyz);
    };
    // t0 = rows 0 | 2, t1 = 1 | 3, t2 = 4 | 6, t3 = 5 | 7; the unpacks pair x with x and z with z
    // (lo) and y with y (hi) within each 128-bit lane, and the shuffles put the lanes in order.
    const __m512d t0 = _mm512_insertf64x4(_mm512_castpd256_pd512(row(0)), row(2), 1);
    const __m512d t1 = _mm512_insertf64x4(_mm512_castpd256_pd512(row(1)), row(3), 1);
    const __m512d t2 = _mm512_insertf64x4(_mm512_castpd256_pd512(row(4)), row(6), 1);
    const __m512d t3 = _mm512_insertf64x4(_mm512_castpd256_pd512(row(5)), row(7), 1);
    const __m512d lo01 = _mm512_unpacklo_pd(t0, t1), hi01 = _mm512_unpackhi_pd(t0, t1);
    const __m512d lo23 = _mm512_unpacklo_pd(t2, t3), hi23 = _mm512_unpackhi_pd(t2, t3);
    __m512d x = _mm512_sub_pd(ax, _mm512_shuffle_f64x2(lo01, lo23, _MM_SHUFFLE(2, 0, 2, 0)));
    __m512d y = _mm512_sub_pd(ay, _mm512_shuffle_f64x2(hi01, hi23, _MM_SHUFFLE(2, 0, 2, 0)));
    __m512d z = _mm512_sub_pd(az, _mm512_shuffle_f64x2(lo01, lo23, _MM_SHUFFLE(3, 1, 3, 1)));
    if (shifted) {
      // The shift table is small and stays in the cache: gathered.
      const __m256i code = _mm512_castsi512_si256(_mm512_permutexvar_epi32(odd, pv));
      const __m256i sh = _mm256_srli_epi32(code, 2);
      const __m256i s3 = _mm256_add_epi32(_mm256_add_epi32(sh, sh), sh);
      x = _mm512_sub_pd(x, _mm512_mask_i32gather_pd(zero, valid, s3, sb, 8));
      y = _mm512_sub_pd(y, _mm512_mask_i32gather_pd(zero, valid, s3, sb + 1, 8));
      z = _mm512_sub_pd(z, _mm512_mask_i32gather_pd(zero, valid, s3, sb + 2, 8));
    }
    __mmask8 in = 0;
    const std::size_t before = count;
    count = hlcy::near_keep_avx512<true, false>(valid, x, y, z, kNotCoincident, rc2, static_cast<std::uint32_t>(k),
                                                out.near, count, &in);
    _mm512_storeu_si512(out.pairs + before, _mm512_maskz_compress_epi64(in, pv));
  }
  return count;
}
#pragma GCC diagnostic pop
#endif

// The kernels of a pass, chosen once: AVX-512 where the processor has it (and the shift gathers'
// 32-bit indices reach every shift), the portable ones otherwise.
struct Kernels {
  NearPartnersFn near_partners = near_partners_plain;
  PairBlockFn pair_block = pair_block_plain;
};

Kernels kernels_for(std::size_t shifts, std::size_t kinds) {
  Kernels k;
#if defined(__x86_64__)
  if (!hlcy::avx512_kernels()) return k;
  k.pair_block = kinds <= 16 ? pair_block_avx512_few : pair_block_avx512;
  constexpr std::size_t kReach = static_cast<std::size_t>(INT32_MAX) / 3;
  if (shifts < kReach) k.near_partners = near_partners_avx512;
#endif
  (void)shifts;
  (void)kinds;
  return k;
}

// The listed pairs of one chunk within the cutoff, owner by owner: the separations to its
// partners first (the cutoff test only counts), then the term for the pairs inside, then the
// forces, the owner's own summed on the way; local(k) maps a slot to its place in `out`.
template <class Local>
double chunk_pairs(const PairList& list, const PairList::Chunk& chunk, const Topology& t, const std::vector<Vec3>& u,
                   double rc2, std::span<Vec3> out, Local&& local) {
  const LjCutoff cut = LjCutoff::from_squared(rc2);
  const std::size_t kinds = t.num_kinds;
  const Vec3* shifts = list.shifts.data();
  const std::uint32_t* kind = list.slot_kind.data();
  constexpr std::size_t kBlock = NearBlock::kSize;
  ListBlock block;
  const PairList::Partner* pairs = block.pairs;
  PairTerms terms;
  const double* e = terms.energy;
  const double* fx = terms.fx;
  const double* fy = terms.fy;
  const double* fz = terms.fz;
  const Kernels kernels = kernels_for(list.shifts.size(), kinds);
  const NearPartnersFn near_partners = kernels.near_partners;
  double energy_even = 0.0, energy_odd = 0.0;
  const PairList::Partner* partners = chunk.partners.data();
  for (std::size_t o = 0; o < chunk.owners.size(); ++o) {
    const std::uint32_t a = chunk.owners[o];
    const Vec3 ua = u[a];
    const std::size_t row = kind[a] * kinds;
    const PairRows rows{kind, t.xij.data() + row, t.dij.data() + row, kinds};
    Vec3 fa_even{0.0, 0.0, 0.0}, fa_odd{0.0, 0.0, 0.0};
    const std::size_t shifted_from = chunk.shifted_from[o];
    for (std::size_t begin = chunk.start[o], stop = chunk.start[o + 1]; begin < stop; begin += kBlock) {
      const std::size_t end = std::min<std::size_t>(stop, begin + kBlock);
      const std::size_t split = std::clamp(shifted_from, begin, end);
      std::size_t count = 0;
      if (begin < split) count = near_partners(partners, begin, split, false, ua, u.data(), shifts, rc2, block, count);
      if (split < end) count = near_partners(partners, split, end, true, ua, u.data(), shifts, rc2, block, count);
      kernels.pair_block(block, count, rows, cut, terms);
      // Two running sums, the pairs taken alternately, so that one pair's additions need not
      // wait for the last one's.
      std::size_t h = 0;
      for (; h + 1 < count; h += 2) {
        energy_even += e[h];
        energy_odd += e[h + 1];
        const Vec3 f0{fx[h], fy[h], fz[h]};
        const Vec3 f1{fx[h + 1], fy[h + 1], fz[h + 1]};
        fa_even += f0;
        fa_odd += f1;
        out[local(pairs[h].b)] -= f0;
        out[local(pairs[h + 1].b)] -= f1;
      }
      if (h < count) {
        energy_even += e[h];
        const Vec3 f0{fx[h], fy[h], fz[h]};
        fa_even += f0;
        out[local(pairs[h].b)] -= f0;
      }
    }
    out[local(a)] += fa_even + fa_odd;
  }
  return energy_even + energy_odd;
}

}  // namespace

SlotWindow slot_window(const spatial::CellList& g, std::size_t c0, std::size_t c1) {
  const std::size_t slots = g.atoms.size();
  const std::size_t layer = g.ny * g.nz;
  if (slots == 0 || c0 >= c1) return {};
  // A half-shell scan looks from a cell only `reach` layers of cells ahead along x (round the
  // boundary with a cell or a folded axis); the full scan of narrow cells looks every way.
  if (!g.half_shell) return {0, slots};
  const std::size_t first = c0 / layer;
  std::size_t last = (c1 - 1) / layer + g.reach;
  // A folded x axis (a long molecule without a cell) wraps round like a periodic one.
  const bool wraps = g.periodic || g.folded[0];
  if (!wraps) last = std::min(last, g.nx - 1);
  else if (last - first + 1 >= g.nx) return {0, slots};
  const std::size_t begin = g.cell_start[first * layer];
  const std::size_t end =
      last < g.nx ? g.cell_start[(last + 1) * layer] : slots + g.cell_start[(last + 1 - g.nx) * layer];
  return {begin % slots, end - begin};
}

hlcy::ChunkBounds grid_chunks(const spatial::CellList& grid) {
  // Runs of consecutive cells holding about the same number of atoms: the pair work follows the
  // atoms, and a grid over a layered system (molecules on a lattice) holds up to three times as
  // many in some layers as in others, so equal runs of cells kept most workers waiting for the
  // slowest. About 64 chunks once there are atoms enough, so that the last round of a pool of up
  // to 8 workers is short. Each window adds the `reach` layers beyond its chunk, so a grid of few
  // layers (a long molecule's folded grid has a handful) gets fewer, longer chunks: at most four
  // per layer, keeping all windows together within about nine times the atom count.
  const std::size_t atoms = grid.atoms.size();
  const std::size_t cells = grid.num_cells();
  const std::size_t per_layer = (atoms + grid.nx - 1) / grid.nx;
  const std::size_t target = std::max({kMinChunkAtoms, (atoms + kChunksPerGrid - 1) / kChunksPerGrid,
                                       (grid.reach * per_layer + 3) / 4});
  hlcy::ChunkBounds chunks;
  std::size_t next = target;
  for (std::size_t c = 1; c < cells; ++c) {
    if (grid.cell_start[c] < next) continue;
    chunks.bounds.push_back(c);
    next = grid.cell_start[c] + target;
  }
  chunks.bounds.push_back(cells);
  return chunks;
}

std::size_t PairList::pair_count() const {
  std::size_t n = 0;
  for (const auto& c : chunks) n += c.partners.size();
  return n;
}

bool needs_rebuild(const PairList& list, const System& s, double cutoff) {
  std::vector<Vec3> u;
  return stale(list, s, cutoff) || track(list, s, nullptr, u);
}

void build(PairList& list, const System& s, const Topology& t, double cutoff, hlcy::Pool* pool) {
  const std::size_t n = s.atoms.size();
  if (n > UINT32_MAX / 4) hlcy::internal_failure("pair list: {} atoms is more than it can index", n);
  ++list.builds;
  list.built = true;
  list.cutoff = cutoff;
  list.cell = s.cell;
  std::vector<PairList::Chunk> recycled = std::move(list.chunks);
  list.chunks.clear();
  list.slot_atom.clear();
  list.atom_slot.clear();
  list.slot_kind.clear();
  const double reach = cutoff + list.skin;
  list.keep = list.skin >= 0.0 && (!s.cell.is_periodic() || narrowest_width(s.cell) >= 2.0 * reach);
  const double search = list.keep ? reach : cutoff;
  list.reference.resize(n);
  hlcy::for_ranges(pool, n, kAtomChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) list.reference[i] = s.atoms[i].position;
  });
  auto table = make_shift_table(s, pool);
  list.usable = table.has_value();
  if (!table) return;
  list.shifts = std::move(table->shifts);
  table->shifts.clear();
  spatial::CellList grid = pool ? pool->run([&] { return spatial::CellList::build_parallel(list.reference, s.cell, search); })
                                : spatial::CellList::build(list.reference, s.cell, search);
  list.atom_slot.resize(n);
  hlcy::for_ranges(pool, n, kAtomChunk, [&](std::size_t begin, std::size_t end) {
    std::fill(list.atom_slot.begin() + static_cast<std::ptrdiff_t>(begin),
              list.atom_slot.begin() + static_cast<std::ptrdiff_t>(end), kNoSlot);
  });
  const hlcy::ChunkBounds chunks = grid_chunks(grid);
  const SlotData slot = slot_data(grid, t, s.cell, *table, pool, list);
  if (!list.one_topology || !list.codes || list.codes->first.size() != t.exclusion_last.size())
    list.codes = exclusion_codes(t, pool);
  const ExclusionCodes& exclusions = *list.codes;
  const double search2 = search * search;
  std::vector<char> fits(chunks.count(), 1);
  auto one = [&](std::size_t c) {
    bool ok = true;
    auto chunk = list_chunk(grid, t, *table, slot, s.cell, search2, exclusions, chunks.begin(c), chunks.end(c),
                            list.per_pair, ok, c < recycled.size() ? std::move(recycled[c]) : PairList::Chunk{});
    fits[c] = ok;
    return chunk;
  };
  if (pool) {
    list.chunks = hlcy::parallel_map_tasks(*pool, chunks.count(), one);
  } else {
    for (std::size_t c = 0; c < chunks.count(); ++c) list.chunks.push_back(one(c));
  }
  list.usable = std::all_of(fits.begin(), fits.end(), [](char f) { return f != 0; });
  if (!list.usable) list.chunks.clear();
}

bool ready(PairList& list, const System& s, const Topology& t, double cutoff, hlcy::Pool* pool) {
  if (forcefield::no_pairs_possible(cutoff * cutoff)) return false;
  // In a cell too narrow to keep a list, every evaluation would build one: search afresh instead.
  if (s.cell.is_periodic() && !(narrowest_width(s.cell) >= 2.0 * (cutoff + list.skin))) return false;
  std::vector<Vec3>& u = list.positions;
  if (stale(list, s, cutoff) || track(list, s, pool, u)) {
    build(list, s, t, cutoff, pool);
    if (!list.usable) return false;
    // Just built: every slot sits where its atom is.
    u.resize(list.slot_atom.size());
    hlcy::for_ranges(pool, u.size(), kAtomChunk, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) u[k] = list.reference[list.slot_atom[k]];
    });
  }
  return true;
}

ChunkResult list_chunk_forces(const PairList& list, const Topology& t, double cutoff, std::size_t c) {
  const auto& chunk = list.chunks[c];
  const std::size_t slots = list.positions.size();
  ChunkResult part;
  part.window.offset = chunk.offset;
  part.window.values.assign(chunk.length, Vec3{0.0, 0.0, 0.0});
  const std::size_t off = chunk.offset;
  part.energy = chunk_pairs(list, chunk, t, list.positions, cutoff * cutoff, part.window.values,
                            [&](std::size_t k) { return k >= off ? k - off : k + slots - off; });
  return part;
}

double from_list(PairList& list, const System& s, const Topology& t, double cutoff, hlcy::Pool* pool,
                  std::span<Vec3> forces) {
  const double rc2 = cutoff * cutoff;
  if (forcefield::no_pairs_possible(rc2)) return 0.0;
  if (!ready(list, s, t, cutoff, pool))
    return pool ? from_search(*pool, s, t, cutoff, forces) : from_search(s, t, cutoff, forces);
  const std::vector<Vec3>& u = list.positions;
  const std::size_t slots = u.size();
  if (pool == nullptr) {
    std::vector<Vec3>& by_slot = list.slot_forces;
    by_slot.assign(slots, Vec3{0.0, 0.0, 0.0});
    double energy = 0.0;
    for (const auto& chunk : list.chunks)
      energy += chunk_pairs(list, chunk, t, u, rc2, by_slot, [](std::size_t k) { return k; });
    for (std::size_t k = 0; k < slots; ++k) forces[list.slot_atom[k]] += by_slot[k];
    return energy;
  }
  auto parts = hlcy::parallel_map_tasks(*pool, list.chunks.size(),
                                        [&](std::size_t c) { return list_chunk_forces(list, t, cutoff, c); });
  return add_slot_chunks(*pool, std::span<const std::uint32_t>(list.slot_atom), parts,
                         [&](std::size_t a, const Vec3& f) { forces[a] += f; });
}

namespace {

// The 12-6 pairs a fresh search finds from cells [c0, c1), their forces added into out[local(k)]
// for the pair's grid slots k.
template <class Local>
double search_pairs(const Topology& t, const spatial::CellList& grid, double rc2, std::size_t c0, std::size_t c1,
                    std::span<Vec3> out, Local&& local) {
  const std::size_t kinds = t.num_kinds;
  const forcefield::interactions::LjCutoff cut = forcefield::interactions::LjCutoff::from_squared(rc2);
  const std::size_t* atoms = grid.atoms.data();
  double energy = 0.0;
  grid.for_each_slot_pair(c0, c1, rc2, [&](std::size_t ka, std::size_t kb, const Vec3& d, double r2) {
    if (!(r2 > 1e-12)) return;
    std::size_t a = atoms[ka], b = atoms[kb];
    std::uint32_t ia = t.kind[a], ib = t.kind[b];
    if (ia == forcefield::kNoKind || ib == forcefield::kNoKind) return;
    // Most pairs lie beyond the atom's last listed partner: no list to scan.
    double scale = b > t.exclusion_last[a] ? 1.0 : t.scale_of(a, b);
    if (scale == 0.0) return;
    std::size_t slot = ia * kinds + ib;
    auto r = forcefield::interactions::lj_kernel(d, r2, t.xij[slot], t.dij[slot] * scale, cut);
    energy += r.energy;
    out[local(ka)] += r.force_i;
    out[local(kb)] -= r.force_i;
  });
  return energy;
}

}  // namespace

double from_search(const System& s, const Topology& t, double cutoff, std::span<Vec3> forces) {
  const double rc2 = cutoff * cutoff;
  if (forcefield::no_pairs_possible(rc2)) return 0.0;
  const std::size_t n = s.atoms.size();
  if (forces.size() < n) hlcy::internal_failure("non-bonded pass: a force buffer of {} atoms for {}", forces.size(), n);
  std::vector<Vec3> positions(n);
  for (std::size_t i = 0; i < n; ++i) positions[i] = s.atoms[i].position;
  const spatial::CellList grid = spatial::CellList::build(positions, s.cell, cutoff);
  const std::size_t* atoms = grid.atoms.data();
  return search_pairs(t, grid, rc2, 0, grid.num_cells(), forces, [atoms](std::size_t k) { return atoms[k]; });
}

spatial::CellList search_grid(hlcy::Pool& pool, const System& s, double cutoff) {
  const std::size_t n = s.atoms.size();
  std::unique_ptr<Vec3[]> buffer(new Vec3[n]);  // filled on the workers, like the forces
  std::span<Vec3> positions(buffer.get(), n);
  hlcy::parallel_for_ranges(pool, n, kAtomChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) positions[i] = s.atoms[i].position;
  });
  return pool.run([&] { return spatial::CellList::build_parallel(std::span<const Vec3>(positions), s.cell, cutoff); });
}

ChunkResult search_chunk(const Topology& t, const spatial::CellList& grid, const hlcy::ChunkBounds& chunks, double rc2,
                         std::size_t c) {
  const std::size_t c0 = chunks.begin(c), c1 = chunks.end(c);
  const SlotWindow w = slot_window(grid, c0, c1);
  ChunkResult r;
  r.window.offset = w.offset;
  r.window.values.assign(w.length, Vec3{0.0, 0.0, 0.0});
  const std::size_t slots = grid.atoms.size();
  r.energy = search_pairs(t, grid, rc2, c0, c1, r.window.values, [&](std::size_t k) {
    std::size_t l = k >= w.offset ? k - w.offset : k + slots - w.offset;
    if (l >= w.length) hlcy::internal_failure("grid slot {} outside the chunk's window {}+{}", k, w.offset, w.length);
    return l;
  });
  return r;
}

double from_search(hlcy::Pool& pool, const System& s, const Topology& t, double cutoff, std::span<Vec3> forces) {
  const double rc2 = cutoff * cutoff;
  if (forcefield::no_pairs_possible(rc2)) return 0.0;
  const spatial::CellList grid = search_grid(pool, s, cutoff);
  const hlcy::ChunkBounds chunks = grid_chunks(grid);
  auto parts = hlcy::parallel_map_tasks(pool, chunks.count(), [&](std::size_t c) {
    return search_chunk(t, grid, chunks, rc2, c);
  });
  return add_slot_chunks(pool, std::span<const std::size_t>(grid.atoms), parts,
                         [&](std::size_t a, const Vec3& f) { forces[a] += f; });
}

}  // namespace zephrin::non_bonded
