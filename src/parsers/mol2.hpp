// Tripos MOL2 text: the MOLECULE, ATOM, BOND, UNITY_ATOM_ATTR and CRYSIN sections, read into
// atoms, bonds and an optional cell, and a system written with its cell as CRYSIN when asked for.
//
// Tolerated on reading: "\r\n" line ends; blank lines, "#" comments, lines before the first
// section and other sections (skipped); ATOM lines of fewer than 6 tokens, BOND lines of fewer
// than 4 and CRYSIN lines of fewer than 6 (skipped); an unreadable charge (0.0); unknown bond types
// ("du", "un", "nc", ...: single; "am", the amide bond, is single too); atoms numbered as the file
// likes (bonds name them by number). Force-field types in the type column (GAFF "c3", AMBER "CT",
// "CA"): the element then comes from the atom name. A text of several MOLECULE records is read as
// one list of atoms; each record's bonds name its own atoms, placed after those of the records
// before it. Refused: a record holding fewer atoms than its counts line declares, an atom whose
// type and name give no element, a bond or charge entry naming an atom its record lacks.
//
// Formal charges, which the format has no field for, come from UNITY_ATOM_ATTR "charge" entries
// and from the Tripos types as RDKit's reader derives them (see tripos_charges.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/system.hpp"
#include "core/model/types.hpp"
#include "platform/base/error.hpp"
#include "platform/geometry/vec3.hpp"

namespace hlcy::mol2 {

struct Mol2Data {
  std::string name;               // first line of the first MOLECULE section; empty when none
  std::vector<Atom> atoms;        // ATOM lines in file order
  std::vector<BondTriple> bonds;  // BOND lines in file order
  std::optional<Mat3> cell;       // rows a, b, c (Å), lower-triangular; from the last CRYSIN line
};

// Reads the text; the first malformed number ends it with an error. An atom numbered 0, an atom
// number used twice in a record and a bond naming a number its record lacks are refused, so every
// bond indexes a real atom. Atom ids are list positions.
Result<Mol2Data> parse_mol2_internal(std::string_view text);

// The text as a system: the read cell, or a 20 Å cube when the text has none; the name is dropped.
Result<System> parse_mol2_as_system(std::string_view text);

// The system as MOL2 text, molecule name "HLCY_System", with a CRYSIN section when `include_cell`.
// White space inside an atom, type or residue name is written as "_" and an empty name as "_", so
// that every ATOM line reads back with its charge. Atoms are numbered 1, 2, ... in list order. An
// untyped atom's type is its element as the element table spells it ("NA" is written "Na").
// Untyped charged atoms are typed N.4 or O.co2 where that type fits (O.co2 on a C.2 or P.3 only),
// and every formal charge is written as a UNITY_ATOM_ATTR "charge" entry (as Open Babel does), so
// that this reader, RDKit and Open Babel read the same charges back; a text without charged atoms
// has no such section.
std::string write_mol2_full(const System& system, bool include_cell);

}  // namespace hlcy::mol2
