// GROMACS .gro files: the atom descriptions of the first frame, then frame after frame of
// positions (nm in the file, Å here) and the box.
//
// Fixed columns, by byte: residue name [5, 10), atom name [10, 15), x, y, z at [20, 28),
// [28, 36), [36, 44); velocities after byte 44 are ignored. A box line of three numbers is a
// rectangular box; one of nine is the full cell in GROMACS's order v1(x) v2(y) v3(z) v1(y) v1(z)
// v2(x) v2(z) v3(x) v3(y) (triclinic and dodecahedral boxes). A cut-off last frame ends the
// trajectory quietly at the frame before it; a first frame that cannot be read names its line.
//
// Frames are read in parallel: their lines are found from the atom counts (in one step where the
// atom lines are all as long as the first, as GROMACS writes them), then each frame is parsed as
// a task of its own, straight into its slice of the position array.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/traj.hpp"
#include "platform/error.hpp"
#include "platform/pool.hpp"
#include "platform/text_source.hpp"
#include "platform/vec3.hpp"

namespace hlcy::gromacs {

struct GromacsTrajectory {
  std::vector<AtomInfo> atoms;     // from the first frame's atom lines
  std::vector<bool> has_position;  // per first-frame atom line: long enough to carry a position
  TextSource source;               // the whole file, read again from its start for the frames

  // Reads the title, the count and the first frame's atom lines. Errors: the operating system's
  // text; "stream did not contain valid UTF-8"; "Empty GRO file"; the integer reader's messages
  // for the count; "Malformed GRO line at atom {}" for a line shorter than 20 bytes.
  static Result<GromacsTrajectory> open(const std::string& path);
  // The same over text in memory, which must outlive the trajectory.
  static Result<GromacsTrajectory> open_text(std::string_view text);
};

// The element an atom name starts with: two-letter symbols first ("CA" is calcium, "CB" carbon,
// "OW" oxygen), "X" when nothing matches or the name is empty.
std::string guess_element(std::string_view atom_name);

// The cell of a box line in Å: three numbers give the diagonal, nine the full cell; nothing when
// the line has fewer than three numbers.
std::optional<Mat3> parse_box(std::string_view line);

// Every frame into the analysis arrays. Errors: a first frame that cannot be read (its line named);
// a later frame with fewer positions than the first. Atoms whose first-frame line carried no
// position are dropped from the atom list, so every atom description belongs to a position.
Result<TrajData> load_gro(Pool& pool, GromacsTrajectory& trajectory);
Result<TrajData> load_gro(GromacsTrajectory& trajectory);  // on the process-wide pool
Result<TrajData> load_gro_file(Pool& pool, const std::string& path);
Result<TrajData> load_gro_file(const std::string& path);

}  // namespace hlcy::gromacs
