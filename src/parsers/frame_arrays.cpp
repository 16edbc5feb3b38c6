/*
 * Allocates uninitialised position and cell arrays for a reader. keep_frames then moves the chosen
 * frames to the front of both arrays, in place.
 */
#include "parsers/frame_arrays.hpp"

#include <algorithm>

namespace hlcy {

Result<FrameArrays> allocate_frame_arrays(std::size_t n_frames, std::size_t n_atoms) {
  HLCY_TRY(Array3 positions, Array3::for_overwrite(n_frames, n_atoms, 3));
  HLCY_TRY(Array3 cells, Array3::for_overwrite(n_frames, 3, 3));
  return FrameArrays{std::move(positions), std::move(cells)};
}

void keep_frames(FrameArrays& arrays, std::span<const std::size_t> kept) {
  for (Array3* a : {&arrays.positions, &arrays.cells}) {
    const std::size_t block = a->dim1 * a->dim2;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      // Each source slot is at or after its target, so copying forward never reads a frame already
      // overwritten. For example, kept {0,2} copies frame 2 to slot 1.
      if (kept[i] < i || kept[i] >= a->dim0) internal_failure("kept frames must be ascending slots");
      if (kept[i] != i) std::copy_n(a->block(kept[i]), block, a->block(i));
    }
    a->dim0 = kept.size();
    a->values.resize(kept.size() * block);  // shrinking keeps the storage: nothing is copied
  }
}

}  // namespace hlcy
