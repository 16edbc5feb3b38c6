// LAMMPS text dump files (the ITEM format of the atom and custom dump styles), read into the dense
// position and cell arrays and the atom descriptions of the first frame.
//
// Tolerated: text before the first "ITEM: TIMESTEP" and any lines between frames (skipped); box
// lines with two numbers (orthogonal), three (the tilt factors of a triclinic box) or, after
// "BOX BOUNDS abc origin", four (an edge vector and one origin coordinate of a general triclinic
// box), where a token that is not a number counts as 0.0; scaled (xs, xsu), wrapped (x) and
// unwrapped (xu) coordinate columns in any position, the first of each axis taken, and image flags
// (ix iy iz) that turn wrapped coordinates into the atoms' paths; no type column; a "\r" before "\n"; atoms in any order in each frame (LAMMPS writes
// them unsorted unless told `dump_modify sort id`, and so do runs on several processes). With an
// `id` column every frame's atoms are put in id order, so atom i is the atom with the i-th
// smallest id in every frame; without one they stay in line order.
//
// The file is read in parallel: one scan finds every "ITEM: TIMESTEP" line, then each frame is
// parsed as a task of its own, straight into its slice of the position array. A first frame of
// several megabytes is itself split into blocks of lines across the pool; where its ids are 1 … N
// (LAMMPS's own numbering) each atom goes straight to slot id − 1, else it is read line by line and
// sorted by id. Errors are those of
// reading it line by line: of several bad lines, the first in the file is the one reported.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/traj.hpp"
#include "platform/base/error.hpp"
#include "platform/geometry/array3.hpp"
#include "platform/geometry/vec3.hpp"
#include "platform/parallel/pool.hpp"
#include "platform/text/text_source.hpp"

namespace hlcy::lammps {

// The periodic cell of a frame: lattice vectors as rows and the origin of the box. From the
// bounds of the tilt form: (Lx,0,0), (xy,Ly,0), (xz,yz,Lz) and (xlo, ylo, zlo) of the box itself
// (the dump's first two numbers bound the tilted box).
struct BoxGeometry {
  Mat3 cell{};
  Vec3 origin{};
};
BoxGeometry box_geometry(const std::array<double, 9>& bounds);

// The whole file straight into the analysis arrays, without keeping the frames: positions F × N × 3
// and cells F × 3 × 3, N the first frame's atom count, and the description of each atom of the first
// frame: the element column (else the type number as text, else "X"), "UNK", the type (none without a
// type column, so that no type query selects the atom). Without ids a later frame gives its first N
// atoms. Errors: no frame; a later frame with fewer atoms than the first; with ids, a frame whose
// ids are not those of the first frame (the smallest offending id named).
Result<TrajData> load_dump(Pool& pool, const TextSource& source);
Result<TrajData> load_dump_text(std::string_view text);
Result<TrajData> load_dump_file(Pool& pool, const std::string& path);
Result<TrajData> load_dump_file(const std::string& path);  // on the process-wide pool

}  // namespace hlcy::lammps
