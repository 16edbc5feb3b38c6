#include "python/system.hpp"

#include <string>

#include "python/ndarray.hpp"

namespace hlcy::py {

PySystem PySystem::from_system(System s) {
  PySystem p;
  p.n_atoms = s.atoms.size();
  p.atoms = std::move(s.atoms);
  p.bonds = std::move(s.bonds);
  p.cell = s.cell;
  return p;
}

System PySystem::temporary() const {
  System s = System::new_system(cell);
  s.atoms = atoms;
  s.bonds = bonds;
  return s;
}

namespace {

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
  PyObject* array = new_array_2d(s.n_atoms, 3, &out);
  for (const Atom& a : s.atoms) {
    *out++ = a.position[0];
    *out++ = a.position[1];
    *out++ = a.position[2];
  }
  return array;
}

PyObject* get_bonds(Call& c) {
  return list_of(c.self<PySystem>().bonds, [](const BondTriple& b) {
    return tuple_of({PyLong_FromSize_t(b.a), PyLong_FromSize_t(b.b), PyFloat_FromDouble(b.order)});
  });
}

PyObject* get_charges(Call& c) {
  return list_of(c.self<PySystem>().atoms, [](const Atom& a) { return PyFloat_FromDouble(a.charge); });
}

PyObject* get_elements(Call& c) {
  return list_of(c.self<PySystem>().atoms, [](const Atom& a) {
    return PyUnicode_FromStringAndSize(a.element.data(), static_cast<Py_ssize_t>(a.element.size()));
  });
}

// ---- changing the atoms ----

PyObject* wrap_atoms(Call& c) {
  PySystem& s = c.self_mut<PySystem>();
  System t = s.temporary();
  t.wrap();
  s.atoms = std::move(t.atoms);
  return none();
}

PyObject* unwrap_atoms(Call& c) {
  PySystem& s = c.self_mut<PySystem>();
  System t = s.temporary();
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
  if (auto r = first.stack(second, axis); !r) raise(ErrorKind::runtime, r.error().message);
  s = PySystem::from_system(std::move(first));
  return none();
}

// ---- conversions ----

// CL and cl become Cl, as ASE spells symbols.
std::string ase_symbol(const std::string& element) {
  std::string s = element;
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

PyObject* to_ase(Call& c) {
  const PySystem& s = c.self<PySystem>();
  Ref ase = Ref::adopt(PyImport_ImportModule("ase"));
  if (!ase) {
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
  if (PyDict_SetItemString(kwargs.get(), "symbols", symbols.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "positions", positions.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "cell", cell_rows.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "pbc", Py_True) < 0) {
    throw_python_error();
  }
  Ref no_args = Ref::steal(PyTuple_New(0));
  return Ref::steal(PyObject_Call(atoms_class.get(), no_args.get(), kwargs.get())).release();
}

// ---- the method table ----

Method kNAtoms{"n_atoms", "", Kind::getter, Borrow::shared, &n_atoms};
Method kCell{"cell", "", Kind::getter, Borrow::shared, &cell};
Method kGetPositions{"get_positions($self)", "", Kind::method, Borrow::shared, &get_positions};
Method kGetBonds{"get_bonds($self)", "", Kind::method, Borrow::shared, &get_bonds};
Method kGetCharges{"get_charges($self)", "", Kind::method, Borrow::shared, &get_charges};
Method kGetElements{"get_elements($self)", "", Kind::method, Borrow::shared, &get_elements};
Method kWrap{"wrap($self)", "", Kind::method, Borrow::exclusive, &wrap_atoms};
Method kUnwrap{"unwrap($self)", "", Kind::method, Borrow::exclusive, &unwrap_atoms};
Method kStack{"stack($self, other, axis)", "", Kind::method, Borrow::exclusive, &stack};
Method kToAse{"to_ase($self)", "", Kind::method, Borrow::shared, &to_ase};

}  // namespace

void add_system_class(PyObject* module) {
  add_class<PySystem>(module, {
                                  attribute<kNAtoms>(),
                                  method_noargs<kGetPositions>(),
                                  method_noargs<kGetBonds>(),
                                  method_noargs<kGetCharges>(),
                                  method_noargs<kGetElements>(),
                                  method_noargs<kWrap>(),
                                  method_noargs<kUnwrap>(),
                                  method<kStack>(),
                                  method_noargs<kToAse>(),
                                  attribute<kCell>(),
                              });
}

}  // namespace hlcy::py
