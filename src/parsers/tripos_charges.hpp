// Formal charges of one Tripos MOL2 record, which has no formal-charge field: taken from the
// charge-carrying atom types (N.4; the O.co2 of carboxylates and phosphates; the C.cat of
// guanidinium and amidinium groups) and, for the other atoms, from their valence, as RDKit's
// MOL2 reader derives them, so that a record reads with the charges RDKit gives it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/model/types.hpp"

namespace hlcy::mol2 {

struct TriposRecord {
  std::size_t first_atom;                  // the record's atoms are [first_atom, end_atom)
  std::size_t end_atom;
  std::vector<std::size_t> bonds;          // indices of the record's bonds
  std::vector<std::optional<int>> listed;  // per atom of the record: a charge its file states
};

// Sets `formal_charge` of the record's atoms and settles the bonds of its charged groups (the
// single bond of a carboxylate's charged oxygen, the double bond of a guanidinium's charged
// nitrogen), reading the atom types from `atom_type`. Charges the file states win over those of
// the types. Valences are read only in a record with dotted Tripos types ("C.3"): one typed by
// element symbols alone, as untyped atoms are written, keeps its atoms neutral.
void derive_tripos_charges(std::vector<Atom>& atoms, std::vector<BondTriple>& bonds, const TriposRecord& record);

}  // namespace hlcy::mol2
