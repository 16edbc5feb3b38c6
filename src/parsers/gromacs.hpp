// GROMACS .gro files: the atom descriptions of the first frame, then frame after frame of
// positions (nm in the file, Å here) and the box.
//
// Fixed columns, by byte: residue name [5, 10), atom name [10, 15), x, y, z from byte 20 in
// fields as wide as the distance between the first atom line's decimal points (8 for GROMACS's
// usual three decimals: [20, 28), [28, 36), [36, 44); 9 for `-ndec 4`); velocities after them are
// ignored. A whole atom line too short for its coordinates is refused, naming its line. A box line of three numbers is a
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
#include "platform/base/error.hpp"
#include "platform/geometry/vec3.hpp"
#include "platform/parallel/pool.hpp"
#include "platform/text/text_source.hpp"

namespace hlcy::gromacs {

struct GromacsTrajectory {
  AtomTable atoms;                 // from the first frame's atom lines
  std::size_t field_width = 8;     // of each coordinate: the decimal points' distance on the first atom line
  TextSource source;               // the whole file, read again from its start for the frames

  // Reads the title, the count and the first frame's atom lines. Errors: the operating system's
  // text; "stream did not contain valid UTF-8"; "Empty GRO file"; the integer reader's messages
  // for the count; "Malformed GRO line at atom {}" for a line shorter than 20 bytes.
  static Result<GromacsTrajectory> open(const std::string& path);
  // The same over text in memory, which must outlive the trajectory.
  static Result<GromacsTrajectory> open_text(std::string_view text);
};

// The element of an atom from its name and its residue's. An ion, whose residue name is its atom
// name once charge signs and digits are dropped (NA/NA+, CL-, CA/CA, ZN2/ZN, CHARMM's SOD, CLA,
// POT), is its element. Otherwise H… and O… names are hydrogen and oxygen; C, N and P followed by
// a PDB remoteness letter (A B G D E Z H) are those elements, and so are SD and SG ("CA" in a
// protein is its alpha carbon, "HG" a hydrogen, "SD" sulfur); any other name is read element-first, two
// letters before one ("CL1" chlorine, "FE" iron, "C12" carbon). Leading digits are skipped
// ("1HD1" is hydrogen). "X" when nothing matches or the name is empty.
std::string guess_element(std::string_view atom_name, std::string_view res_name = {});

// The cell of a box line in Å: three numbers give the diagonal, nine the full cell; nothing when
// the line has fewer than three numbers. Numbers are blank-separated, or, where GROMACS's %10.5f
// fields run together (1000 nm and more), ten-wide columns or five-decimal numbers back to back.
std::optional<Mat3> parse_box(std::string_view line);

// Every frame into the analysis arrays. Errors: a first frame that cannot be read (its line named);
// a later frame with fewer positions than the first. Atoms whose first-frame line carried no
// position are dropped from the atom list, so every atom description belongs to a position.
Result<TrajData> load_gro(Pool& pool, GromacsTrajectory& trajectory);
Result<TrajData> load_gro(GromacsTrajectory& trajectory);  // on the process-wide pool
Result<TrajData> load_gro_file(Pool& pool, const std::string& path);
Result<TrajData> load_gro_file(const std::string& path);

}  // namespace hlcy::gromacs
