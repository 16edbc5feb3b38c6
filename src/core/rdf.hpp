// The radial distribution function g(r) between two atom groups over all frames of a trajectory,
// counted through the cell grid in any cell, each pair once at its shortest periodic image,
// frames and the atoms of each frame split across the pool, and normalised by the ideal-gas
// expectation from the mean cell volume.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/geometry/array3.hpp"
#include "platform/parallel/pool.hpp"

namespace hlcy::rdf {

struct RdfResult {
  std::vector<double> r;    // bin centres, Å
  std::vector<double> g_r;  // g(r) of each bin
};

// positions F × N × 3 (Å), cells at least F × 3 × 3 (rows are lattice vectors); pairs (i in A,
// j in B, j ≠ i) are ordered, so overlapping groups count each unordered pair twice. Histograms
// are integer counts, so the result does not depend on the thread count.
// Errors: "r_max must be positive, got {}" (also for NaN); the bounds message of check_indices
// for an index not below N; "Cells are given for {} frames, positions for {}".
Result<RdfResult> compute_rdf_core(const Array3& positions, const Array3& cells,
                                   std::span<const std::size_t> group_a, std::span<const std::size_t> group_b,
                                   double r_max, std::size_t n_bins);

// The same on a given pool instead of the process-wide one.
Result<RdfResult> compute_rdf_core(Pool& pool, const Array3& positions, const Array3& cells,
                                   std::span<const std::size_t> group_a, std::span<const std::size_t> group_b,
                                   double r_max, std::size_t n_bins);

}  // namespace hlcy::rdf
