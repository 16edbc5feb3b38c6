// The analysis input: positions and cells of every frame and the atom descriptions of one
// trajectory, and the bounds check every selection passes before a computation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/geometry/array3.hpp"

namespace hlcy {

// One atom of a trajectory, as the readers describe it and the selection language reads it.
struct AtomInfo {
  std::string element;      // element symbol or label
  std::string res_name;     // residue name
  std::size_t index = 0;    // 0-based position in every frame; what a selection returns
  // numeric atom type: 0 for every atom of a GRO file, none for a dump without a type column
  std::optional<std::uint32_t> type_id = 0;
};

struct TrajData {
  Array3 positions;             // F × N × 3, Å
  Array3 cells;                 // F × 3 × 3, one lattice vector per row, Å
  std::vector<AtomInfo> atoms;  // one per atom; the same list serves every frame
  // The positions are the atoms' true paths (unwrapped columns or image flags): the MSD takes
  // them as they are instead of unwrapping them frame to frame.
  bool unwrapped = false;
  std::vector<std::uint64_t> timesteps;  // the step of each frame where the file says; else empty

  std::size_t n_frames() const { return positions.dim0; }
  std::size_t n_atoms() const { return positions.dim1; }
};

// Fails with "Index {} is out of bounds for system with {} atoms" for the first index, in order,
// that is not below n_atoms.
Result<void> check_indices(std::span<const std::size_t> indices, std::size_t n_atoms);

}  // namespace hlcy
