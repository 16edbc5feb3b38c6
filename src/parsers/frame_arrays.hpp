// The analysis arrays of a trajectory file, allocated in one place for every reader: positions
// (frames × atoms × 3) and cells (frames × 3 × 3), sized before the frames are parsed into them.
#pragma once

#include <cstddef>
#include <span>

#include "platform/base/error.hpp"
#include "platform/geometry/array3.hpp"

namespace hlcy {

struct FrameArrays {
  Array3 positions;
  Array3 cells;
};

// Arrays for n_frames frames of n_atoms atoms, their values unset: the reader writes every value
// of every frame it keeps. An allocation that cannot be made is an error, never a crash.
Result<FrameArrays> allocate_frame_arrays(std::size_t n_frames, std::size_t n_atoms);

// Keeps the frames `kept` (ascending slots) as frames 0, 1, … and drops the rest, in place.
void keep_frames(FrameArrays& arrays, std::span<const std::size_t> kept);

}  // namespace hlcy
