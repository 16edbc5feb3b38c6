// The bridges to outside Python packages: RDKit molecules and OpenFF topologies and interchanges
// made from and read into the model records, and Python trajectory input (a System object, one
// ASE Atoms object or a list of them) turned into per-frame coordinates, cells and the atom
// descriptions the selection language works on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/types.hpp"
#include "core/traj.hpp"
#include "platform/geometry/vec3.hpp"
#include "python/binding.hpp"

namespace hlcy::py {

// One frame: the first three coordinates of every atom, and the cell as read. A frame whose
// positions are a C-ordered array of native doubles with three columns is read in place: the
// frame holds that buffer (released with the frame, on the thread holding the interpreter lock)
// and nothing is copied until a computation takes the coordinates.
struct TrajFrame {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t n_atoms = 0;
  const double* xyz = nullptr;      // 3 per atom, Å; valid while the frame lives
  std::vector<double> owned;        // what xyz points at when the positions were copied; an atom
                                    // with fewer coordinates is zero-padded
  std::shared_ptr<Py_buffer> held;  // the positions buffer read in place
  std::size_t first_short = npos;   // the first atom that had fewer than three coordinates
  std::vector<double> cell;         // the frame's cell flattened row by row (normally 9 values)

  TrajFrame() = default;
  TrajFrame(TrajFrame&&) = default;
  TrajFrame& operator=(TrajFrame&&) = default;
  TrajFrame(const TrajFrame&) = delete;  // xyz may point into owned
  TrajFrame& operator=(const TrajFrame&) = delete;
};

struct TrajFrames {
  std::vector<TrajFrame> frames;
  AtomTable atoms;  // from the first frame
};

// Reads the input; every failure is a Python exception (ASE's own exceptions pass unchanged).
TrajFrames extract_traj_data(PyObject* input);

// The frame's cell as a matrix: 9 values row by row, 3 values as the diagonal, otherwise zeros.
Mat3 cell_matrix(const std::vector<double>& cell);

// RDKit and OpenFF. Every failure is a Python exception (PythonError thrown with it set); the
// packages' own exceptions, their import errors included, reach the caller unchanged. The
// packages are imported by name on each call and nothing is kept.
namespace converter {

// A sanitised RDKit molecule (an RWMol) of the atoms and bonds with one conformer at the
// positions (Å).
Ref to_rdkit_impl(const std::vector<Atom>& atoms, const std::vector<BondTriple>& bonds,
                  const std::vector<Vec3>& positions);

// An OpenFF Topology of the atoms' molecules with their partial charges and positions; with a
// cell (9 values, lattice vectors as rows, nm) its box; with a force field (a force-field file
// name or an OpenFF ForceField; null or None for none) an Interchange instead.
Ref to_openff_impl(const std::vector<Atom>& atoms, const std::vector<BondTriple>& bonds,
                   const std::vector<Vec3>& positions, const std::optional<std::array<double, 9>>& cell_nm,
                   PyObject* forcefield);

struct OpenffRecords {
  std::vector<Atom> atoms;
  std::vector<BondTriple> bonds;
  Mat3 cell{};  // Å, lattice vectors as rows
};

// The atoms, bonds and cell of an OpenFF Molecule, Topology or Interchange.
OpenffRecords from_openff_impl(PyObject* obj);

// A template of an RDKit molecule's atoms (symbols, formal charges, first conformer's positions)
// and bonds; the atoms' residue name is `name`, their partial charges zero.
MoleculeTemplate extract_rdkit_template(PyObject* mol, const std::string& name);

}  // namespace converter

}  // namespace hlcy::py
