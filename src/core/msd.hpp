// The mean squared displacement of an atom group as a function of the lag between frames: the
// selected atoms are unwrapped across the periodic boundaries (of any cell) frame after frame,
// then every lag averages over all time origins and atoms. Short runs of lags sum the squared
// displacements directly, in parallel over the lags; long ones take every lag at once from the
// sums of squares and the autocorrelation of each coordinate (by FFT), in parallel over the
// atoms. Neither result depends on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/geometry/array3.hpp"
#include "platform/parallel/pool.hpp"

namespace hlcy::msd {

// Entry τ of each list belongs to lag τ = 0 … M.
struct MsdResult {
  std::vector<double> time;   // τ · dt
  std::vector<double> msd;    // (msd_x + msd_y) + msd_z, Å²
  std::vector<double> msd_x;  // mean Δx² over all origins and selected atoms, Å²
  std::vector<double> msd_y;
  std::vector<double> msd_z;
};

// positions F × N × 3 (Å, possibly wrapped); cells cover at least the first F − 1 frames (each
// frame is unwrapped against the previous frame's whole cell, tilted or not); max_lag 0 or ≥ F
// means every lag.
// Errors: "Trajectory has no frames"; the bounds message of check_indices for an index not below
// N; "Cells are given for {} frames, positions for {}"; an allocation that cannot be made.
Result<MsdResult> compute_msd_core(const Array3& positions, const Array3& cells,
                                   std::span<const std::size_t> indices, std::size_t max_lag, double dt);

// The same on a given pool instead of the process-wide one.
Result<MsdResult> compute_msd_core(Pool& pool, const Array3& positions, const Array3& cells,
                                   std::span<const std::size_t> indices, std::size_t max_lag, double dt);

// How the lags are summed. `automatic` takes the one of lower estimated cost (msd_method_for);
// the two others are there for tests and benchmarks.
enum class MsdMethod {
  automatic,
  direct,  // every origin of every lag, O(n·F·M); bit for bit the plain double loop
  fft,     // every lag from one FFT per coordinate, O(n·F log F); within 1e-9 of the direct sum
};

// The method `automatic` picks for n atoms, F frames and lags 0 … M (never `automatic`).
MsdMethod msd_method_for(std::size_t atoms, std::size_t frames, std::size_t max_lag_used);

Result<MsdResult> compute_msd_core(Pool& pool, const Array3& positions, const Array3& cells,
                                   std::span<const std::size_t> indices, std::size_t max_lag, double dt,
                                   MsdMethod method);

// What the positions are.
enum class Coordinates {
  wrapped,    // possibly wrapped into the cell: unwrapped frame to frame (steps below half a cell)
  unwrapped,  // each atom's true path already (unwrapped columns, image flags): taken as they are
};

Result<MsdResult> compute_msd_core(Pool& pool, const Array3& positions, const Array3& cells,
                                   std::span<const std::size_t> indices, std::size_t max_lag, double dt,
                                   MsdMethod method, Coordinates coordinates);

// The same on frames kept apart, as a caller holding one buffer per frame has them: frames[f]
// points at frame f's n_atoms × 3 doubles, atom by atom, and stays valid through the call.
Result<MsdResult> compute_msd_core(Pool& pool, std::span<const double* const> frames, std::size_t n_atoms,
                                   const Array3& cells, std::span<const std::size_t> indices, std::size_t max_lag,
                                   double dt, MsdMethod method, Coordinates coordinates);

// The lag axis is lag × dt, so the frames must be evenly spaced in time. Fails, naming the first
// step that differs from the first one, unless consecutive timesteps all differ by the same
// amount; fewer than three timesteps always pass.
Result<void> check_even_timesteps(std::span<const std::uint64_t> timesteps);

}  // namespace hlcy::msd
