/*
 * Binds the Python class System to a record held by value: atoms, bonds, atom count and cell. Each
 * method answers by copying that record into a core System through temporary(), calling the core
 * on the copy and, when atoms change, moving only the copy's atoms back after every check and core
 * call has returned. A raise part way through therefore leaves the record as it was. Periodic
 * queries and wrapping first check that the cell has a finite inverse, so a singular cell gives a
 * ValueError rather than NaN positions. The method table at the end gives each handler its Python
 * signature, its kind and how it borrows the object, and add_system_class registers them.
 */
#include "python/system.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "parsers/mol2.hpp"
#include "platform/base/memory.hpp"
#include "platform/io/textfile.hpp"
#include "platform/text/format.hpp"
#include "platform/text/text.hpp"
#include "python/converter.hpp"
#include "python/files.hpp"
#include "python/ndarray.hpp"
#include "python/relax_args.hpp"

namespace hlcy::py {

// n_atoms is read before the atoms are moved out, because after the move s.atoms no longer holds
// them; the cell is a plain value and is copied.
PySystem PySystem::from_system(System s) {
  PySystem p;
  p.n_atoms = s.atoms.size();
  p.atoms = std::move(s.atoms);
  p.bonds = std::move(s.bonds);
  p.cell = s.cell;
  return p;
}

// The cell goes through new_system, and the inverse cell that refuse_singular_cell reads comes
// from that copy. Atoms and bonds are copied, so nothing done to the result reaches this record
// until a caller moves atoms back.
System PySystem::temporary() const {
  System s = System::new_system(cell);
  s.atoms = atoms;
  s.bonds = bonds;
  return s;
}

// A cell without a finite inverse (zero volume, as an ASE Atoms object made without a cell has)
// would turn every wrapped position into NaN: the change is refused and the atoms are kept.
void refuse_singular_cell(const System& t) {
  // All nine entries of the inverse are checked, and a single inf or NaN is enough to refuse.
  for (const Vec3& row : t.inv_cell) {
    for (double x : row) {
      if (!std::isfinite(x)) raise(ErrorKind::value, "The cell is singular (volume 0): positions cannot be wrapped into it");
    }
  }
}

void PySystem::relax(const RelaxParams& params) {
  // Works on a copy: the cell check, the bond check against the atom count, minimization and
  // unwrapping must all succeed before the record changes.
  System t = temporary();
  // With no atoms there is nothing to wrap, so an empty system is never refused, whatever its
  // cell.
  if (!t.atoms.empty()) refuse_singular_cell(t);
  check_bond_indices(t.bonds, t.atoms.size());
  relax::minimize(t, params);
  t.unwrap();
  // Only the atoms come back; bonds, cell and n_atoms stay as they were, and n_atoms stays equal
  // to atoms.size().
  atoms = std::move(t.atoms);
}

namespace {

// Three rows of three floats in Mat3 row order; the cell attribute and to_ase both build their
// cell from it.
PyObject* cell_list(const Mat3& cell) {
  return list_of(cell, [](const Vec3& row) { return list_of(row, [](double x) { return PyFloat_FromDouble(x); }); });
}

// ---- attributes ----

PyObject* n_atoms(Call& c) { return to_py(c.self<PySystem>().n_atoms); }
PyObject* cell(Call& c) { return cell_list(c.self<PySystem>().cell); }

// ---- reading the atoms ----

PyObject* get_positions(Call& c) {
  const PySystem& s = c.self<PySystem>();
  double* out = nullptr;
  // An n_atoms × 3 array whose buffer out fills row by row with x, y and z, so the loop relies on
  // n_atoms matching atoms.size().
  PyObject* array = new_array_2d(s.n_atoms, 3, &out);
  for (const Atom& a : s.atoms) {
    *out++ = a.position[0];
    *out++ = a.position[1];
    *out++ = a.position[2];
  }
  return array;
}

PyObject* get_bonds(Call& c) {
  // One (a, b, order) tuple per bond, in stored order, with indices as the record holds them and
  // order as a float.
  return list_of(c.self<PySystem>().bonds, [](const BondTriple& b) {
    return tuple_of({PyLong_FromSize_t(b.a), PyLong_FromSize_t(b.b), PyFloat_FromDouble(b.order)});
  });
}

PyObject* get_charges(Call& c) {
  return list_of(c.self<PySystem>().atoms, [](const Atom& a) { return PyFloat_FromDouble(a.charge); });
}

PyObject* get_elements(Call& c) {
  return list_of(c.self<PySystem>().atoms, [](const Atom& a) {
    // The explicit size carries every byte of the element, NULs included, without needing a
    // terminator.
    return PyUnicode_FromStringAndSize(a.element.data(), static_cast<Py_ssize_t>(a.element.size()));
  });
}

// ---- geometry queries ----

// The minimum image needs a cell with a finite inverse, or no cell at all (all zeros): any other
// singular cell is refused as wrapping refuses it, rather than answering NaN.
System periodic_temporary(const PySystem& s) {
  System t = s.temporary();
  // An empty system is passed through without any cell check.
  if (!t.atoms.empty() && !is_zero_cell(t.cell)) refuse_singular_cell(t);
  return t;
}

PyObject* get_all_distances(Call& c) {
  bool mic = c.get<bool>(0);
  const PySystem& s = c.self<PySystem>();
  // The matrix is held twice for a moment: as computed and as the array handed back.
  value_or_raise(check_memory(bytes_for(bytes_for(s.n_atoms, s.n_atoms), 2 * sizeof(double)),
                              fmt::format("The {} × {} distance matrix", s.n_atoms, s.n_atoms)),
                 ErrorKind::memory);
  // Only mic needs the cell checked; without mic even a singular cell gives distances.
  std::vector<double> d = (mic ? periodic_temporary(s) : s.temporary()).get_all_distances(mic);
  double* out = nullptr;
  PyObject* array = new_array_2d(s.n_atoms, s.n_atoms, &out);
  // The copy into the array assumes exactly n_atoms² entries, so on a mismatch the fresh array is
  // released before internal_failure.
  if (d.size() != s.n_atoms * s.n_atoms) {
    Py_DECREF(array);
    internal_failure("distance matrix of {} entries for {} atoms", d.size(), s.n_atoms);
  }
  std::copy(d.begin(), d.end(), out);
  return array;
}

PyObject* get_center_of_mass(Call& c) {
  Vec3 com = c.self<PySystem>().temporary().get_center_of_mass();
  return list_of(com, [](double x) { return PyFloat_FromDouble(x); });
}

// As in get_dihedrals, mic chooses between a checked periodic copy and a plain copy, and the core
// call gets mic again to choose its own distance rule.
PyObject* get_angles(Call& c) {
  auto triples = c.get<std::vector<IndexTriple>>(0);
  bool mic = c.get<bool>(1);
  const PySystem& s = c.self<PySystem>();
  return to_py((mic ? periodic_temporary(s) : s.temporary()).get_angles(triples, mic));
}

PyObject* get_dihedrals(Call& c) {
  auto quadruples = c.get<std::vector<IndexQuadruple>>(0);
  bool mic = c.get<bool>(1);
  const PySystem& s = c.self<PySystem>();
  return to_py((mic ? periodic_temporary(s) : s.temporary()).get_dihedrals(quadruples, mic));
}

PyObject* get_neighbor_list(Call& c) {
  double cutoff = c.get<double>(0);
  // The search compares squares, so a negative cutoff would quietly act as its absolute value.
  if (!(cutoff >= 0.0)) raise(ErrorKind::value, "Cutoff must be a distance of 0 Å or more, got {}", format_shortest(cutoff));
  // The neighbor list always takes the checked periodic copy, so a nonzero singular cell is
  // refused even though no mic flag is given.
  auto pairs = periodic_temporary(c.self<PySystem>()).get_neighbor_list(cutoff);
  return list_of(pairs, [](const NeighborPair& p) {
    return tuple_of({PyLong_FromSize_t(p.i), PyLong_FromSize_t(p.j), PyFloat_FromDouble(p.distance)});
  });
}

// Volume needs only the cell, so no atoms are copied.
PyObject* get_volume(Call& c) { return to_py(System::new_system(c.self<PySystem>().cell).get_volume()); }
PyObject* get_total_mass(Call& c) { return to_py(c.self<PySystem>().temporary().get_total_mass()); }
PyObject* get_density(Call& c) { return to_py(c.self<PySystem>().temporary().get_density()); }

// ---- files ----

PyObject* from_file(Call& c) {
  std::string path = c.get<Path>(0).text;
  std::optional<std::string> format = c.get<std::optional<std::string>>(1);
  // The file is read before the format is checked, so a file that cannot be read reports the OS
  // error even when the format is unsupported.
  std::string text = value_or_raise(read_text_file(path), ErrorKind::os, "Failed to read file");
  // An explicit format overrides the path's extension and is lowered first, so format="MOL2" reads
  // as mol2 whatever the file is called.
  std::string kind = format ? ascii_lower(*format) : extension_kind(path);
  if (kind != "mol2") raise(ErrorKind::value, "Only .mol2 is supported for System.from_file currently");
  System system = value_or_raise(mol2::parse_mol2_as_system(text), ErrorKind::runtime, "Failed to parse MOL2 as system");
  return new_system_object(PySystem::from_system(std::move(system)));
}

PyObject* to_file(Call& c) {
  std::string path = c.get<Path>(0).text;
  // Unlike from_file, no format argument exists here: only the path's extension decides.
  if (extension_kind(path) != "mol2") raise(ErrorKind::value, "Only .mol2 is supported for to_file currently");
  std::string text = mol2::write_mol2_full(c.self<PySystem>().temporary(), true);
  value_or_raise(write_text_file(path, text), ErrorKind::os, "Failed to write file");
  return none();
}

// ---- changing the atoms ----

PyObject* wrap_atoms(Call& c) {
  PySystem& s = c.self_mut<PySystem>();
  System t = s.temporary();
  // An empty system is never refused, so wrapping it does nothing even with a zero cell.
  if (!t.atoms.empty()) refuse_singular_cell(t);
  t.wrap();
  s.atoms = std::move(t.atoms);
  return none();
}

PyObject* unwrap_atoms(Call& c) {
  PySystem& s = c.self_mut<PySystem>();
  System t = s.temporary();
  if (!t.bonds.empty()) refuse_singular_cell(t);  // only bonded atoms are moved
  t.unwrap();
  s.atoms = std::move(t.atoms);
  return none();
}

PyObject* stack(Call& c) {
  auto other = c.get<Shared<PySystem>>(0);
  std::size_t axis = c.get<std::size_t>(1);
  PySystem& s = c.self_mut<PySystem>();
  System first = s.temporary();
  System second = other->temporary();
  // Any error from the core stack raises here, before the record is touched.
  value_or_raise(first.stack(second, axis), ErrorKind::runtime);
  // The whole record, n_atoms and cell included, is rebuilt from the stacked copy, so the count
  // stays equal to atoms.size().
  s = PySystem::from_system(std::move(first));
  return none();
}

PyObject* relax_system(Call& c) {
  RelaxParams params = relax_params(c);
  c.self_mut<PySystem>().relax(params);
  return none();
}

PyObject* assign_charges(Call& c) {
  PySystem& s = c.self_mut<PySystem>();
  System t = s.temporary();
  // Charges are assigned on the copy and come back with its atoms; bonds and cell are left alone.
  assign_partial_charges(t);
  s.atoms = std::move(t.atoms);
  return none();
}

// ---- conversions ----

// CL and cl become Cl, as ASE spells symbols.
std::string ase_symbol(const std::string& element) {
  std::string s = ascii_lower(element);
  // Only the first character is raised, and an empty element stays empty.
  if (!s.empty()) s[0] = ascii_upper(s[0]);
  return s;
}

PyObject* to_ase(Call& c) {
  const PySystem& s = c.self<PySystem>();
  Ref ase = Ref::adopt(PyImport_ImportModule("ase"));
  if (!ase) {
    // The pending import error is cleared before raising, so the ImportError that names the
    // package is the one Python sees.
    PyErr_Clear();
    raise(ErrorKind::import, "The 'ase' library is required for to_ase(). Please install it via 'pip install ase'.");
  }
  Ref atoms_class = Ref::steal(PyObject_GetAttrString(ase.get(), "Atoms"));
  Ref kwargs = Ref::steal(PyDict_New());
  Ref symbols = Ref::steal(list_of(s.atoms, [](const Atom& a) {
    std::string sym = ase_symbol(a.element);
    return PyUnicode_FromStringAndSize(sym.data(), static_cast<Py_ssize_t>(sym.size()));
  }));
  Ref positions = Ref::steal(list_of(s.atoms, [](const Atom& a) {
    return list_of(a.position, [](double x) { return PyFloat_FromDouble(x); });
  }));
  Ref cell_rows = Ref::steal(cell_list(s.cell));
  // The four inserts short-circuit: the first failure skips the rest and raises the pending Python
  // error.
  if (PyDict_SetItemString(kwargs.get(), "symbols", symbols.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "positions", positions.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "cell", cell_rows.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "pbc", Py_True) < 0) {
    throw_python_error();
  }
  Ref no_args = Ref::steal(PyTuple_New(0));
  // ase.Atoms is called with an empty positional tuple and the four keywords, and the new object
  // goes to the caller.
  return Ref::steal(PyObject_Call(atoms_class.get(), no_args.get(), kwargs.get())).release();
}

std::vector<Vec3> positions_of(const std::vector<Atom>& atoms) {
  std::vector<Vec3> out;
  out.reserve(atoms.size());
  for (const Atom& a : atoms) out.push_back(a.position);
  return out;
}

// Molecules split across the cell come out whole; the object keeps its own coordinates.
PyObject* to_rdkit(Call& c) {
  System t = c.self<PySystem>().temporary();
  t.unwrap();
  // Positions are taken from the unwrapped copy, so they agree with the atoms passed alongside.
  return converter::to_rdkit_impl(t.atoms, t.bonds, positions_of(t.atoms)).release();
}

PyObject* to_openff(Call& c) {
  PyObject* forcefield = c.get<PyObject*>(0);
  const PySystem& s = c.self<PySystem>();
  std::array<double, 9> cell_nm{};
  // The cell is scaled from Å to nm by 0.1 and flattened row by row: cell[1][2] = 15 Å lands at
  // index 5 as 1.5 nm.
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t k = 0; k < 3; ++k) cell_nm[r * 3 + k] = s.cell[r][k] * 0.1;
  }
  return converter::to_openff_impl(s.atoms, s.bonds, positions_of(s.atoms), cell_nm, forcefield).release();
}

PyObject* from_openff(Call& c) {
  converter::OpenffRecords r = converter::from_openff_impl(c.get<PyObject*>(0));
  PySystem s;
  s.atoms = std::move(r.atoms);
  s.bonds = std::move(r.bonds);
  // n_atoms is set from the moved atoms so that it equals atoms.size().
  s.n_atoms = s.atoms.size();
  s.cell = r.cell;
  return new_system_object(std::move(s));
}

// ---- the method table ----

Method kFromFile{"from_file(path, format=None)", "", Kind::static_method, Borrow::none, &from_file};
Method kNAtoms{"n_atoms", "", Kind::getter, Borrow::shared, &n_atoms};
Method kCell{"cell", "", Kind::getter, Borrow::shared, &cell};
Method kGetPositions{"get_positions($self)", "", Kind::method, Borrow::shared, &get_positions};
Method kGetBonds{"get_bonds($self)", "", Kind::method, Borrow::shared, &get_bonds};
Method kGetCharges{"get_charges($self)", "", Kind::method, Borrow::shared, &get_charges};
Method kGetElements{"get_elements($self)", "", Kind::method, Borrow::shared, &get_elements};
Method kGetAllDistances{"get_all_distances($self, mic=False)", "", Kind::method, Borrow::shared, &get_all_distances};
Method kGetCenterOfMass{"get_center_of_mass($self)", "", Kind::method, Borrow::shared, &get_center_of_mass};
Method kGetAngles{"get_angles($self, indices, mic=False)", "", Kind::method, Borrow::shared, &get_angles};
Method kGetDihedrals{"get_dihedrals($self, indices, mic=False)", "", Kind::method, Borrow::shared, &get_dihedrals};
Method kWrap{"wrap($self)", "", Kind::method, Borrow::exclusive, &wrap_atoms};
Method kUnwrap{"unwrap($self)", "", Kind::method, Borrow::exclusive, &unwrap_atoms};
Method kGetNeighborList{"get_neighbor_list($self, cutoff)", "", Kind::method, Borrow::shared, &get_neighbor_list};
Method kGetVolume{"get_volume($self)", "", Kind::method, Borrow::shared, &get_volume};
Method kGetTotalMass{"get_total_mass($self)", "", Kind::method, Borrow::shared, &get_total_mass};
Method kGetDensity{"get_density($self)", "", Kind::method, Borrow::shared, &get_density};
Method kRelax{kRelaxSignature, "", Kind::method, Borrow::exclusive, &relax_system};
Method kStack{"stack($self, other, axis)", "", Kind::method, Borrow::exclusive, &stack};
Method kToAse{"to_ase($self)", "", Kind::method, Borrow::shared, &to_ase};
Method kToRdkit{"to_rdkit($self)", "", Kind::method, Borrow::shared, &to_rdkit};
Method kToOpenff{"to_openff($self, forcefield=None)", "", Kind::method, Borrow::shared, &to_openff};
Method kFromOpenff{"from_openff(obj)", "", Kind::static_method, Borrow::none, &from_openff};
Method kToFile{"to_file($self, path)", "", Kind::method, Borrow::shared, &to_file};
Method kAssignCharges{"assign_partial_charges($self)", "", Kind::method, Borrow::exclusive, &assign_charges};

}  // namespace

void add_system_class(PyObject* module) {
  // Getters are registered with attribute, handlers that read no arguments with method_noargs, and
  // the rest with method.
  add_class<PySystem>(module, {
                                  method<kFromFile>(),
                                  attribute<kNAtoms>(),
                                  method_noargs<kGetPositions>(),
                                  method_noargs<kGetBonds>(),
                                  method_noargs<kGetCharges>(),
                                  method_noargs<kGetElements>(),
                                  method<kGetAllDistances>(),
                                  method_noargs<kGetCenterOfMass>(),
                                  method<kGetAngles>(),
                                  method<kGetDihedrals>(),
                                  method_noargs<kWrap>(),
                                  method_noargs<kUnwrap>(),
                                  method<kGetNeighborList>(),
                                  method_noargs<kGetVolume>(),
                                  method_noargs<kGetTotalMass>(),
                                  method_noargs<kGetDensity>(),
                                  method<kRelax>(),
                                  method<kStack>(),
                                  method_noargs<kToAse>(),
                                  method_noargs<kToRdkit>(),
                                  method<kToOpenff>(),
                                  method<kFromOpenff>(),
                                  method<kToFile>(),
                                  method_noargs<kAssignCharges>(),
                                  attribute<kCell>(),
                              });
}

}  // namespace hlcy::py
