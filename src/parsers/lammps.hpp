// LAMMPS text dump files (the ITEM format of the atom and custom dump styles): the frames, the
// dense position and cell arrays, and the atom descriptions of the first frame.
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
#include "platform/array3.hpp"
#include "platform/error.hpp"
#include "platform/pool.hpp"
#include "platform/text_source.hpp"
#include "platform/vec3.hpp"

namespace hlcy::lammps {

// The periodic cell of a frame: lattice vectors as rows and the origin of the box. From the
// bounds of the tilt form: (Lx,0,0), (xy,Ly,0), (xz,yz,Lz) and (xlo, ylo, zlo) of the box itself
// (the dump's first two numbers bound the tilted box).
struct BoxGeometry {
  Mat3 cell{};
  Vec3 origin{};
};
BoxGeometry box_geometry(const std::array<double, 9>& bounds);

// One "ITEM: TIMESTEP" block, its atoms in id order when it has an id column.
struct LammpsFrame {
  std::optional<std::vector<std::uint32_t>> types;   // the "type" column, when the header has one
  std::vector<Vec3> positions;                      // Cartesian (unscaled when the columns are scaled)
  std::optional<std::vector<std::string>> elements;  // the "element" column, when the header has one
  std::optional<std::vector<std::uint64_t>> ids;     // the "id" column, ascending, when the header has one
  std::uint64_t timestep = 0;
  std::size_t n_atoms = 0;  // the lists above hold exactly this many entries
  // xlo, xhi, ylo, yhi, zlo, zhi as written, then the tilts xy, xz, yz (0.0 where absent); all
  // zero for a general triclinic box ("BOX BOUNDS abc origin"), which `box` alone describes
  std::array<double, 9> bounds{};
  BoxGeometry box;  // the cell (rows a, b, c) and origin of either form of box lines
  // Each position is the atom's true path, not a wrapped image: the columns are unwrapped (xu,
  // xsu, ...), or image flags ix iy iz were added as whole lattice vectors of this frame's cell.
  bool unwrapped = false;
};

struct LammpsTrajectory {
  std::vector<LammpsFrame> frames;  // in file order
};


// Every frame; on error nothing partial is returned.
Result<LammpsTrajectory> parse_dump(Pool& pool, const TextSource& source);
Result<LammpsTrajectory> parse_dump_text(std::string_view text);
Result<LammpsTrajectory> parse_dump_file(const std::string& path);

// positions F × N × 3 and cells F × 3 × 3, N the first frame's atom count. Without ids a later
// frame gives its first N atoms. Errors: no frame; a later frame with fewer atoms than the first;
// with ids, a frame whose ids are not those of the first frame (the smallest offending id named).
struct DumpArrays {
  Array3 positions;
  Array3 cells;
};
Result<DumpArrays> traj_to_arrays(const LammpsTrajectory& trajectory);

// One AtomInfo per atom of the frame: the element column (else the type number as text, else "X"),
// "UNK", the type (none without a type column, so that no type query selects the atom).
std::vector<AtomInfo> atom_infos(const LammpsFrame& first_frame);

// The whole file straight into the analysis arrays, without keeping the frames: the same result and
// errors as parse, atom_infos of the first frame and traj_to_arrays.
Result<TrajData> load_dump(Pool& pool, const TextSource& source);
Result<TrajData> load_dump_text(std::string_view text);
Result<TrajData> load_dump_file(Pool& pool, const std::string& path);
Result<TrajData> load_dump_file(const std::string& path);  // on the process-wide pool

}  // namespace hlcy::lammps
