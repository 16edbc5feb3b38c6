// Python trajectory input: a System object, one ASE Atoms object or a list of them turned into
// per-frame coordinates, cells and the atom descriptions the selection language works on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/selection.hpp"
#include "platform/vec3.hpp"
#include "python/binding.hpp"

namespace hlcy::py {

// One frame: the first three coordinates of every atom, and the cell as read.
struct TrajFrame {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t n_atoms = 0;
  std::vector<double> xyz;          // 3 per atom, Å; an atom with fewer coordinates is zero-padded
  std::size_t first_short = npos;   // the first atom that had fewer than three coordinates
  std::vector<double> cell;         // the frame's cell flattened row by row (normally 9 values)
};

struct TrajFrames {
  std::vector<TrajFrame> frames;
  std::vector<AtomInfo> atoms;  // from the first frame
};

// Reads the input; every failure is a Python exception (ASE's own exceptions pass unchanged).
TrajFrames extract_traj_data(PyObject* input);

// The frame's cell as a matrix: 9 values row by row, 3 values as the diagonal, otherwise zeros.
Mat3 cell_matrix(const std::vector<double>& cell);

}  // namespace hlcy::py
