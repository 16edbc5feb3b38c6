// Room for all the frames of a trajectory file, reserved once its first frame has been read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>        // std::bad_alloc
#include <stdexcept>  // std::length_error from reserve
#include <vector>

namespace hlcy {

// Frames of one file have nearly the same size in bytes: reserves the positions (n atoms × 3) and
// cells (9) of as many frames as total_bytes holds at first_bytes a frame, with room to spare, so
// the arrays are not copied while they grow. Capacity that is never written is never touched
// either. An estimate out of reach, or memory that is not there, reserves nothing: the arrays then
// grow as needed.
inline void reserve_for_frames(std::vector<double>& positions, std::vector<double>& cells, std::uint64_t total_bytes,
                               std::uint64_t first_bytes, std::size_t n) {
  std::uint64_t estimate = total_bytes / std::max<std::uint64_t>(first_bytes, 1);
  estimate += estimate / 4 + 2;
  if (n > 0 && estimate < (std::uint64_t{1} << 40) / (3 * n)) {
    try {
      positions.reserve(static_cast<std::size_t>(estimate) * n * 3);
      cells.reserve(static_cast<std::size_t>(estimate) * 9);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }
}

}  // namespace hlcy
