// The parallel passes of one force evaluation. Every pass cuts its range into fixed chunks whose
// boundaries depend on the system alone; each chunk adds into a buffer of its own that covers only
// the atoms it touches, and the buffers are added up in chunk order. No two tasks write the same
// memory, and every force and energy is summed in one order whatever the thread count, so a
// relaxation repeats bit for bit on any pool of two or more workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/parallel/pool.hpp"
#include "zephrin/src/forcefield.hpp"
#include "zephrin/src/sequential.hpp"

namespace zephrin::forcefield::parallel {

// What the passes leave behind: per-chunk force windows over atom indices, in pass order, and the
// energy sums.
struct PassResults {
  std::vector<hlcy::ArrayWindow<Vec3>> windows;
  EnergyTerms energy;
};

// The atoms one chunk of bonded terms touches, marked by buckets of 64 indices from `lo` on, so
// that the chunk's forces need buffers only over the stretches it touches: a chain whose
// hydrogens are numbered after all its carbons has chunks touching a stretch of each.
struct TouchedBuckets {
  std::size_t lo = 0;
  std::vector<std::uint64_t> bits;  // bit b % 64 of word b / 64: bucket b, atoms lo + 64b ..

  static TouchedBuckets over(std::size_t lo, std::size_t hi) {
    return TouchedBuckets{lo, std::vector<std::uint64_t>(((hi - lo) >> 6) / 64 + 1, 0)};
  }
  void add(std::size_t atom) {
    const std::size_t b = (atom - lo) >> 6;
    bits[b >> 6] |= std::uint64_t{1} << (b & 63);
  }
};

struct Stretch {
  std::size_t first = 0;
  std::size_t last = 0;
};

// The marked buckets as stretches [first, last] of atoms, ascending and disjoint, within [lo, hi]
// (the lowest and highest atom marked): gaps of fewer than four empty buckets are bridged (a short
// gap costs less zero-filled and merged than another buffer), and past sixteen stretches the
// narrowest gaps are bridged until at most sixteen are left.
std::vector<Stretch> stretches_of(const TouchedBuckets& touched, std::size_t hi);

// The stretches of atoms each chunk of the bonded passes touches (chunk c's are
// stretches[start[c] .. start[c + 1])), from which its force buffers are cut. They depend on the
// bonds alone, so a relaxation finds them once rather than in every evaluation, where a pass over
// every term's atoms took a tenth of a big chain's step.
struct BondedLayout {
  std::vector<std::size_t> start;
  std::vector<Stretch> stretches;
};
BondedLayout bonded_layout(hlcy::Pool& pool, const System& s, const Topology& t);

// The bond, angle, torsion and inversion terms as one parallel loop over all their chunks (one wait
// instead of four); torsions and inversions both count under `torsion`.
void compute_bonded_forces_parallel(hlcy::Pool& pool, const System& s, const Topology& t,
                                    PassResults& out);
// One whole evaluation on `pool` with a topology prepared for this system (exclusions filled when
// pairs can be found); the non-bonded pairs come from `list` when given, else from a fresh search;
// the bonded passes' buffers from `layout` (bonded_layout of this system and topology) when given.
EnergyTerms evaluate_parallel(hlcy::Pool& pool, System& system, const Topology& topo, double cutoff,
                              non_bonded::PairList* list, const BondedLayout* layout = nullptr);

// The exclusion lists of every atom, computed over fixed chunks of atoms in parallel.
void fill_exclusions_parallel(hlcy::Pool& pool, Topology& topo);

}  // namespace zephrin::forcefield::parallel
