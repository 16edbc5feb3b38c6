// GROMACS .gro files: the atom descriptions of the first frame, then frame after frame of
// positions (nm in the file, Å here) and the box.
//
// Fixed columns, by byte: residue name [5, 10), atom name [10, 15), x, y, z at [20, 28),
// [28, 36), [36, 44); velocities after byte 44 are ignored. The box line's first three numbers are
// the box lengths; the six off-diagonal numbers of a triclinic box are ignored, so every cell is
// diagonal. A cut-off last frame ends the trajectory quietly at the frame before it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/traj.hpp"
#include "platform/error.hpp"
#include "platform/line_reader.hpp"
#include "platform/vec3.hpp"

namespace hlcy::gromacs {

struct GroFrame {
  std::vector<Vec3> positions;  // Å; atom lines shorter than 44 bytes give none
  Mat3 cell{};                  // diagonal, Å
};

struct GromacsTrajectory {
  std::vector<AtomInfo> atoms;     // from the first frame's atom lines
  std::vector<bool> has_position;  // per first-frame atom line: long enough to carry a position
  LineReader reader;               // at the start of the file, for read_frame

  // Reads the title, the count and the first frame's atom lines, then starts a fresh reader at
  // the beginning. Errors: the operating system's text; "Empty GRO file"; the integer reader's
  // messages for the count; "Malformed GRO line at atom {}" for a line shorter than 20 bytes.
  static Result<GromacsTrajectory> open(const std::string& path);
  // The same over text in memory, which must outlive the trajectory.
  static Result<GromacsTrajectory> open_text(std::string_view text);

  // The next frame; nothing at the end of the file or at the first thing that cannot be read.
  std::optional<GroFrame> read_frame();
};

// The element an atom name starts with: two-letter symbols first ("CA" is calcium, "CB" carbon,
// "OW" oxygen), "X" when nothing matches or the name is empty.
std::string guess_element(std::string_view atom_name);

// Every frame into the analysis arrays. Errors: "No frames found in GRO file"; a later frame with
// fewer positions than the first. Atoms whose first-frame line carried no position are dropped
// from the atom list, so every atom description belongs to a position.
Result<TrajData> load_gro(GromacsTrajectory& trajectory);
Result<TrajData> load_gro_file(const std::string& path);

}  // namespace hlcy::gromacs
