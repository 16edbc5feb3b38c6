// The Python class System: a periodic system held by value, answering geometry queries and
// changed through temporary core systems so that a failed call leaves it as it was.
#pragma once

#include <cstddef>
#include <vector>

#include "core/builder/relax.hpp"
#include "core/model/system.hpp"
#include "core/model/types.hpp"
#include "python/binding.hpp"

namespace hlcy::py {

struct PySystem {
  std::vector<Atom> atoms;
  std::vector<BondTriple> bonds;
  std::size_t n_atoms = 0;  // always atoms.size()
  Mat3 cell{};

  // Takes the atoms, bonds and cell of a core system (its inverse cell is dropped).
  static PySystem from_system(System s);
  // A core system of this cell holding copies of the atoms and bonds.
  System temporary() const;
  // Relaxes a copy with UFF and FIRE, unwraps bonded molecules across the cell and takes the
  // new atoms; bonds, cell and atom count stay.
  void relax(const RelaxParams& params);
};

template <>
struct ClassOf<PySystem> {
  static constexpr const char* name = "System";
};

// Registers the class System in the module.
void add_system_class(PyObject* module);

// ValueError unless the system's cell has a finite inverse, which wrapping into it needs.
void refuse_singular_cell(const System& t);

// A new Python System object holding the record.
inline PyObject* new_system_object(PySystem s) { return wrap(std::move(s)); }

}  // namespace hlcy::py
