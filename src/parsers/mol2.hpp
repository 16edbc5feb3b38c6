// Tripos MOL2 text: the MOLECULE, ATOM, BOND and CRYSIN sections, read into atoms, bonds and an
// optional cell, and a system written with its cell as CRYSIN when asked for.
//
// Tolerated on reading: "\r\n" line ends; blank lines, "#" comments, lines before the first
// section and sections other than the four (skipped); ATOM lines of fewer than 6 tokens, BOND
// lines of fewer than 4 and CRYSIN lines of fewer than 6 (skipped); an unreadable charge (0.0);
// unknown bond types ("du", "un", "nc", ...: single). A text of several MOLECULE records is read
// as one list of atoms; each record numbers its atoms and bonds from 1, so its atoms and bonds are
// placed after those of the records before it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/system.hpp"
#include "core/model/types.hpp"
#include "platform/error.hpp"
#include "platform/vec3.hpp"

namespace hlcy::mol2 {

struct Mol2Data {
  std::string name;               // first line of the first MOLECULE section; empty when none
  std::vector<Atom> atoms;        // ATOM lines in file order
  std::vector<BondTriple> bonds;  // BOND lines in file order
  std::optional<Mat3> cell;       // rows a, b, c (Å), lower-triangular; from the last CRYSIN line
};

// Reads the text; the first malformed number ends it with an error. An atom numbered 0, and a
// bond naming atom 0 or an atom beyond those read, are refused, so every bond indexes a real atom.
Result<Mol2Data> parse_mol2_internal(std::string_view text);

// The text as a system: the read cell, or a 20 Å cube when the text has none; the name is dropped.
Result<System> parse_mol2_as_system(std::string_view text);

// The system as MOL2 text, molecule name "HLCY_System", with a CRYSIN section when `include_cell`.
// White space inside an atom, type or residue name is written as "_" and an empty name as "_", so
// that every ATOM line reads back with its charge.
std::string write_mol2_full(const System& system, bool include_cell);

}  // namespace hlcy::mol2
