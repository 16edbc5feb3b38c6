#include "python/converter.hpp"

#include <bit>      // std::endian
#include <cstdint>  // std::uintptr_t
#include <cstring>  // std::memcpy, std::strcmp
#include <limits>
#include <memory>

#include "platform/base/error.hpp"
#include "platform/text/text.hpp"
#include "python/conversion_texts.hpp"
#include "python/ndarray.hpp"
#include "python/system.hpp"

namespace hlcy::py {
namespace {

bool is_native_double(const char* format) {
  if (format == nullptr) return false;
  if (std::strcmp(format, "d") == 0 || std::strcmp(format, "@d") == 0 || std::strcmp(format, "=d") == 0) return true;
  if constexpr (std::endian::native == std::endian::little) return std::strcmp(format, "<d") == 0;
  return std::strcmp(format, ">d") == 0;
}

// A buffer held for as long as it is read. The view lives on the heap so that it can be handed
// over as it is: an exporter may expect its view back at the address it filled.
class Buffer {
 public:
  // False when the object offers no buffer of doubles (then nothing is held and no error is set).
  bool open(PyObject* o) {
    if (!PyObject_CheckBuffer(o)) return false;
    auto view = std::make_unique<Py_buffer>();
    if (PyObject_GetBuffer(o, view.get(), PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
      PyErr_Clear();
      return false;
    }
    view_ = std::move(view);
    return view_->itemsize == sizeof(double) && is_native_double(view_->format);
  }
  ~Buffer() {
    if (view_) PyBuffer_Release(view_.get());
  }
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  const Py_buffer& view() const { return *view_; }
  double at(Py_ssize_t i, Py_ssize_t j) const {
    double v;
    std::memcpy(&v, static_cast<const char*>(view_->buf) + i * view_->strides[0] + j * view_->strides[1], sizeof v);
    return v;
  }
  double at(Py_ssize_t i) const {
    double v;
    std::memcpy(&v, static_cast<const char*>(view_->buf) + i * view_->strides[0], sizeof v);
    return v;
  }
  // Rows of exactly three doubles, one after the other, at an address doubles may be read from.
  bool packed_rows() const {
    if (view_->ndim != 2 || view_->shape[1] != 3) return false;
    if (reinterpret_cast<std::uintptr_t>(view_->buf) % alignof(double) != 0) return false;
    return view_->shape[0] <= 1 || (view_->strides[0] == 3 * Py_ssize_t{sizeof(double)} &&
                                    view_->strides[1] == Py_ssize_t{sizeof(double)});
  }
  // The view handed over, released when its last holder lets it go.
  std::shared_ptr<Py_buffer> release_to_shared() {
    return std::shared_ptr<Py_buffer>(view_.release(), [](Py_buffer* b) {
      PyBuffer_Release(b);
      delete b;
    });
  }

 private:
  std::unique_ptr<Py_buffer> view_;
};

// Positions: a 2-D buffer of doubles (NumPy's arrays) read in place when its rows are packed, or
// copied from it, else a sequence of rows of floats.
void read_positions(PyObject* o, TrajFrame& frame) {
  {
    Buffer b;
    if (b.open(o) && b.view().ndim == 2) {
      const Py_ssize_t rows = b.view().shape[0], cols = b.view().shape[1];
      frame.n_atoms = static_cast<std::size_t>(rows);
      if (b.packed_rows()) {
        frame.xyz = static_cast<const double*>(b.view().buf);
        frame.held = b.release_to_shared();
        return;
      }
      frame.owned.assign(frame.n_atoms * 3, 0.0);
      frame.xyz = frame.owned.data();
      const Py_ssize_t take = cols < 3 ? cols : 3;
      if (cols < 3 && rows > 0) frame.first_short = 0;
      double* out = frame.owned.data();
      for (Py_ssize_t i = 0; i < rows; ++i, out += 3) {
        for (Py_ssize_t j = 0; j < take; ++j) out[j] = b.at(i, j);
      }
      return;
    }
  }
  Sequence rows(o);
  frame.n_atoms = rows.size();
  frame.owned.assign(frame.n_atoms * 3, 0.0);
  frame.xyz = frame.owned.data();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Sequence row(rows[i]);
    for (std::size_t j = 0; j < row.size(); ++j) {
      double v = From<double>::convert(row[j]);
      if (j < 3) frame.owned[i * 3 + j] = v;
    }
    if (row.size() < 3 && frame.first_short == TrajFrame::npos) frame.first_short = i;
  }
}

std::vector<double> read_values(PyObject* o) {
  {
    Buffer b;
    if (b.open(o) && b.view().ndim == 1) {
      std::vector<double> out(static_cast<std::size_t>(b.view().shape[0]));
      for (Py_ssize_t i = 0; i < b.view().shape[0]; ++i) out[static_cast<std::size_t>(i)] = b.at(i);
      return out;
    }
  }
  return From<std::vector<double>>::convert(o);
}

Ref call_method(PyObject* o, const char* name) {
  return Ref::steal(PyObject_CallMethod(o, name, nullptr));
}

// What the in-place reads compare with, looked up once per call; a null entry (ASE without the
// name) sends every frame through the method calls. The names are interned strings made once,
// so that the lookups of every frame neither build nor hash a string.
struct AseHandles {
  Ref get_positions;  // ase.Atoms.get_positions
  Ref get_cell;       // ase.Atoms.get_cell
  Ref cell;           // ase.Atoms.cell, the property that get_cell copies
  Ref cell_class;     // ase.cell.Cell
  struct Names {
    Ref dict, get_positions, arrays, positions, get_cell, cell, cellobj, array;
  } names;
};

Ref attribute_or_null(PyObject* o, PyObject* name) {
  Ref r = Ref::adopt(PyObject_GetAttr(o, name));
  if (!r) PyErr_Clear();
  return r;
}

Ref interned(const char* text) { return Ref::steal(PyUnicode_InternFromString(text)); }

AseHandles ase_handles(PyObject* atoms_class) {
  AseHandles h;
  AseHandles::Names& k = h.names;
  k.dict = interned("__dict__");
  k.get_positions = interned("get_positions");
  k.arrays = interned("arrays");
  k.positions = interned("positions");
  k.get_cell = interned("get_cell");
  k.cell = interned("cell");
  k.cellobj = interned("_cellobj");
  k.array = interned("array");
  h.get_positions = attribute_or_null(atoms_class, k.get_positions.get());
  h.get_cell = attribute_or_null(atoms_class, k.get_cell.get());
  h.cell = attribute_or_null(atoms_class, k.cell.get());
  Ref cell_module = Ref::adopt(PyImport_ImportModule("ase.cell"));
  if (!cell_module) PyErr_Clear();
  else h.cell_class = Ref::adopt(PyObject_GetAttrString(cell_module.get(), "Cell"));
  if (!h.cell_class) PyErr_Clear();
  return h;
}

// The object's own attribute dictionary; null (no error set) when it has none.
Ref instance_dict(PyObject* o, const AseHandles& ase) {
  Ref dict = attribute_or_null(o, ase.names.dict.get());
  if (!dict || !PyDict_Check(dict.get())) return Ref();
  return dict;
}

// True when the object's class gives `name` as exactly `expected` and the object holds no `name`
// of its own: what the attribute does is then ASE's code.
bool ase_attribute(PyObject* o, PyObject* dict, PyObject* name, PyObject* expected) {
  if (expected == nullptr) return false;
  Ref found = attribute_or_null(reinterpret_cast<PyObject*>(Py_TYPE(o)), name);
  return found.get() == expected && PyDict_GetItem(dict, name) == nullptr;
}

// The positions array an ase.Atoms object keeps, when get_positions() would return just a copy of
// it: the object's class does not override the method and the object holds none of its own.
// Null otherwise (no error set).
Ref kept_positions(PyObject* atoms, PyObject* dict, const AseHandles& ase) {
  const AseHandles::Names& k = ase.names;
  if (!ase_attribute(atoms, dict, k.get_positions.get(), ase.get_positions.get())) return Ref();
  PyObject* arrays = PyDict_GetItem(dict, k.arrays.get());  // borrowed
  if (arrays == nullptr || !PyDict_Check(arrays)) return Ref();
  PyObject* positions = PyDict_GetItem(arrays, k.positions.get());  // borrowed
  if (positions == nullptr) return Ref();
  return Ref::borrow(positions);
}

// The 3 × 3 array of the ase.cell.Cell an Atoms object keeps, when get_cell().flatten() would
// only copy its values: neither get_cell nor the cell it copies is overridden, and the cell is a
// plain Cell. Null otherwise (no error set).
Ref kept_cell(PyObject* atoms, PyObject* dict, const AseHandles& ase) {
  const AseHandles::Names& k = ase.names;
  if (!ase.cell_class || !ase_attribute(atoms, dict, k.get_cell.get(), ase.get_cell.get()) ||
      !ase_attribute(atoms, dict, k.cell.get(), ase.cell.get())) {
    return Ref();
  }
  PyObject* cell = PyDict_GetItem(dict, k.cellobj.get());  // borrowed
  if (cell == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(cell)) != ase.cell_class.get()) return Ref();
  Ref held = Ref::borrow(cell);
  Ref cell_dict = instance_dict(cell, ase);
  if (!cell_dict) return Ref();
  PyObject* array = PyDict_GetItem(cell_dict.get(), k.array.get());  // borrowed
  if (array == nullptr) return Ref();
  return Ref::borrow(array);
}

// A 3 × 3 buffer of doubles read row by row, as flatten() gives it; false (nothing read, no
// error set) for anything else.
bool read_cell_values(PyObject* o, std::vector<double>& out) {
  Buffer b;
  if (!b.open(o) || b.view().ndim != 2 || b.view().shape[0] != 3 || b.view().shape[1] != 3) return false;
  out.resize(9);
  for (Py_ssize_t i = 0; i < 3; ++i)
    for (Py_ssize_t j = 0; j < 3; ++j) out[static_cast<std::size_t>(i * 3 + j)] = b.at(i, j);
  return true;
}

// get_positions() and get_cell().flatten() of one Atoms object; each straight from the array the
// object keeps where the method would only copy it.
TrajFrame read_frame(PyObject* atoms, const AseHandles& ase) {
  TrajFrame frame;
  Ref dict = instance_dict(atoms, ase);
  Ref kept = dict ? kept_positions(atoms, dict.get(), ase) : Ref();
  Ref positions = kept ? std::move(kept) : call_method(atoms, "get_positions");
  read_positions(positions.get(), frame);
  Ref kept_array = dict ? kept_cell(atoms, dict.get(), ase) : Ref();
  if (kept_array && read_cell_values(kept_array.get(), frame.cell)) return frame;
  Ref cell = call_method(atoms, "get_cell");
  Ref flat = call_method(cell.get(), "flatten");
  frame.cell = read_values(flat.get());
  return frame;
}

AtomTable read_symbols(PyObject* atoms) {
  Ref symbols = call_method(atoms, "get_chemical_symbols");
  std::vector<std::string> names = From<std::vector<std::string>>::convert(symbols.get());
  AtomTableBuilder out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) out.add(names[i], "UNK", i, 0);
  return out.finish();
}

}  // namespace

TrajFrames extract_traj_data(PyObject* input) {
  TrajFrames out;
  if (is_instance<PySystem>(input)) {
    Shared<PySystem> s(input);
    TrajFrame frame;
    frame.n_atoms = s->atoms.size();
    frame.owned.reserve(frame.n_atoms * 3);
    AtomTableBuilder atoms;
    atoms.reserve(frame.n_atoms);
    for (const Atom& a : s->atoms) {
      frame.owned.insert(frame.owned.end(), a.position.begin(), a.position.end());
      atoms.add(a.element, a.res_name, a.id, 0);
    }
    out.atoms = atoms.finish();
    frame.xyz = frame.owned.data();
    for (const Vec3& row : s->cell) frame.cell.insert(frame.cell.end(), row.begin(), row.end());
    out.frames.push_back(std::move(frame));
    return out;
  }
  Ref ase = Ref::steal(PyImport_ImportModule("ase"));
  Ref atoms_class = Ref::steal(PyObject_GetAttrString(ase.get(), "Atoms"));
  int is_atoms = PyObject_IsInstance(input, atoms_class.get());
  if (is_atoms < 0) throw_python_error();
  const AseHandles ase_methods = ase_handles(atoms_class.get());
  if (is_atoms == 1) {
    out.frames.push_back(read_frame(input, ase_methods));
    out.atoms = read_symbols(input);
    return out;
  }
  if (PyList_Check(input)) {
    // The list may change under calls into Python; index it afresh each time.
    for (Py_ssize_t i = 0; i < PyList_Size(input); ++i) {
      Ref item = Ref::borrow(PyList_GetItem(input, i));
      if (!item) throw_python_error();
      out.frames.push_back(read_frame(item.get(), ase_methods));
      if (i == 0) out.atoms = read_symbols(item.get());
    }
    return out;
  }
  raise(ErrorKind::type, "Input must be a System, ASE Atoms, or List[Atoms]");
}

Mat3 cell_matrix(const std::vector<double>& cell) {
  Mat3 m{};
  if (cell.size() == 9) {
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t c = 0; c < 3; ++c) m[r][c] = cell[r * 3 + c];
    }
  } else if (cell.size() == 3) {
    for (std::size_t k = 0; k < 3; ++k) m[k][k] = cell[k];
  }
  return m;
}

}  // namespace hlcy::py

namespace hlcy::py::converter {
namespace {

// Imports a module only to learn that it can be imported; its error is the caller's.
void require_module(const char* name) { Ref::steal(PyImport_ImportModule(name)); }

void set_item(PyObject* dict, const char* key, PyObject* value) {
  Ref owned = Ref::steal(value);
  if (PyDict_SetItemString(dict, key, owned.get()) < 0) throw_python_error();
}

// Compiles the text as a block of statements and runs it with __main__'s globals and `locals`.
void run_text(const char* text, const char* filename, PyObject* locals) {
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  if (main == nullptr) throw_python_error();
  PyObject* globals = PyModule_GetDict(main);  // borrowed
  if (globals == nullptr) throw_python_error();
  Ref code = Ref::steal(Py_CompileString(text, filename, Py_file_input));
  Ref::steal(PyEval_EvalCode(code.get(), globals, locals));
}

// A result the text must have left; its absence is a broken invariant of ours, not the caller's.
PyObject* result_item(PyObject* locals, const char* key) {
  PyObject* o = PyDict_GetItemString(locals, key);  // borrowed
  if (o == nullptr) internal_failure("the conversion text left no '{}'", key);
  return o;
}

// Held strongly: converting a value may run Python code that changes the dictionary.
Ref dict_item(PyObject* dict, const char* key) {
  PyObject* o = PyDict_GetItemString(dict, key);  // borrowed
  if (o == nullptr) internal_failure("an entry of the conversion text's results has no '{}'", key);
  return Ref::borrow(o);
}

void require_dict(PyObject* o) {
  if (!PyDict_Check(o)) raise(ErrorKind::type, "'{}' object cannot be converted to 'dict'", type_name(o));
}

std::uint32_t to_u32(PyObject* o) {
  std::size_t v = From<std::size_t>::convert(o);
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    raise(ErrorKind::overflow, "residue number {} does not fit in 32 bits", v);
  }
  return static_cast<std::uint32_t>(v);
}

PyObject* str_of(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// The residue name upper-cased as Python does it, "RES" when empty.
PyObject* residue_name(const std::string& res_name) {
  if (res_name.empty()) return str_of("RES");
  bool ascii = true;
  for (char ch : res_name) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) return str_of(ascii_upper(res_name));
  Ref s = Ref::steal(str_of(res_name));
  return PyObject_CallMethod(s.get(), "upper", nullptr);
}

PyObject* float_list(const double* values, std::size_t n) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* f = PyFloat_FromDouble(values[i]);
    if (f == nullptr) throw_python_error();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list.release();
}

Ref call_method_noargs(PyObject* o, const char* name) { return Ref::steal(PyObject_CallMethod(o, name, nullptr)); }

// The message of the pending Python exception, cleared; for internal failures, which replace it.
std::string take_error_message() {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  Ref t = Ref::adopt(type), v = Ref::adopt(value), tb = Ref::adopt(trace);
  if (!v) return "unknown error";
  Ref s = Ref::adopt(PyObject_Str(v.get()));
  const char* p = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
  if (p == nullptr) {
    PyErr_Clear();
    return "unknown error";
  }
  return p;
}

struct RdkitAtom {
  std::string symbol;
  float formal_charge;
};

// The symbols and formal charges of the molecule's atoms; the iteration is ours to get right, so
// any failure in it is an internal one.
std::vector<RdkitAtom> rdkit_atoms(PyObject* atoms) {
  std::vector<RdkitAtom> out;
  Ref it = Ref::adopt(PyObject_GetIter(atoms));
  if (!it) internal_failure("iterating the RDKit atoms failed: {}", take_error_message());
  while (true) {
    Ref atom = Ref::adopt(PyIter_Next(it.get()));
    if (!atom) {
      if (PyErr_Occurred()) internal_failure("iterating the RDKit atoms failed: {}", take_error_message());
      break;
    }
    Ref symbol = Ref::adopt(PyObject_CallMethod(atom.get(), "GetSymbol", nullptr));
    if (!symbol) internal_failure("GetSymbol() of an RDKit atom failed: {}", take_error_message());
    Ref charge = Ref::adopt(PyObject_CallMethod(atom.get(), "GetFormalCharge", nullptr));
    if (!charge) internal_failure("GetFormalCharge() of an RDKit atom failed: {}", take_error_message());
    std::string text = From<std::string>::convert(symbol.get());
    out.push_back({std::move(text), static_cast<float>(From<double>::convert(charge.get()))});
  }
  return out;
}

void check_bonds(const std::vector<BondTriple>& bonds, std::size_t n_atoms) {
  for (const BondTriple& b : bonds) {
    // A bond naming a missing atom would break every later use of the records.
    if (b.a >= n_atoms || b.b >= n_atoms) {
      raise(ErrorKind::value, "Bond ({}, {}) names an atom beyond the {} atoms read", b.a, b.b, n_atoms);
    }
  }
}

}  // namespace

Ref to_rdkit_impl(const std::vector<Atom>& atoms, const std::vector<BondTriple>& bonds,
                  const std::vector<Vec3>& positions) {
  require_module("rdkit.Chem");
  Ref locals = Ref::steal(PyDict_New());
  set_item(locals.get(), "atoms_data", list_of(atoms, [](const Atom& a) {
             Ref element = Ref::steal(str_of(a.element));
             Ref charge = Ref::steal(PyFloat_FromDouble(static_cast<double>(a.formal_charge)));
             Ref res_name = Ref::steal(residue_name(a.res_name));
             Ref res_id = Ref::steal(PyLong_FromUnsignedLong(a.res_id));
             return tuple_of({element.release(), charge.release(), res_name.release(), res_id.release()});
           }));
  set_item(locals.get(), "bonds_data", list_of(bonds, [](const BondTriple& b) {
             return tuple_of({PyLong_FromSize_t(b.a), PyLong_FromSize_t(b.b), PyFloat_FromDouble(b.order)});
           }));
  set_item(locals.get(), "pos", list_of(positions, [](const Vec3& p) { return float_list(p.data(), 3); }));
  run_text(texts::kToRdkit, "<hlcy to_rdkit>", locals.get());
  return Ref::borrow(result_item(locals.get(), "result_mol"));
}

Ref to_openff_impl(const std::vector<Atom>& atoms, const std::vector<BondTriple>& bonds,
                   const std::vector<Vec3>& positions, const std::optional<std::array<double, 9>>& cell_nm,
                   PyObject* forcefield) {
  // RDKit first, so that a missing RDKit is what the caller hears of before a missing OpenFF.
  Ref rd_mol = to_rdkit_impl(atoms, bonds, positions);
  require_module("openff.toolkit");
  require_module("openff.units");
  Ref locals = Ref::steal(PyDict_New());
  set_item(locals.get(), "rd_mol", rd_mol.release());
  std::vector<double> pos_nm;
  pos_nm.reserve(positions.size() * 3);
  for (const Vec3& p : positions) {
    for (double x : p) pos_nm.push_back(x * 0.1);
  }
  set_item(locals.get(), "pos_nm", float_list(pos_nm.data(), pos_nm.size()));
  set_item(locals.get(), "partial_charges", list_of(atoms, [](const Atom& a) { return PyFloat_FromDouble(a.charge); }));
  set_item(locals.get(), "is_system", Ref::borrow(cell_nm ? Py_True : Py_False).release());
  set_item(locals.get(), "ff", Ref::borrow(forcefield != nullptr ? forcefield : Py_None).release());
  if (cell_nm) set_item(locals.get(), "cell_nm", float_list(cell_nm->data(), cell_nm->size()));
  run_text(texts::kToOpenff, "<hlcy to_openff>", locals.get());
  return Ref::borrow(result_item(locals.get(), "result"));
}

OpenffRecords from_openff_impl(PyObject* obj) {
  require_module("openff.toolkit");
  Ref locals = Ref::steal(PyDict_New());
  set_item(locals.get(), "obj", Ref::borrow(obj).release());
  run_text(texts::kFromOpenff, "<hlcy from_openff>", locals.get());

  OpenffRecords out;
  Sequence atoms_data(result_item(locals.get(), "atoms_data"));
  Sequence bonds_data(result_item(locals.get(), "bonds_data"));
  auto cell = From<std::array<std::array<double, 3>, 3>>::convert(result_item(locals.get(), "cell_ang"));

  out.atoms.reserve(atoms_data.size());
  for (std::size_t k = 0; k < atoms_data.size(); ++k) {
    Ref held = Ref::borrow(atoms_data[k]);
    PyObject* entry = held.get();
    require_dict(entry);
    Atom a;
    Sequence pos(dict_item(entry, "pos").get());
    if (pos.size() < 3) internal_failure("atom {} of the OpenFF object has {} coordinates", k, pos.size());
    for (std::size_t j = 0; j < 3; ++j) {
      Ref x = Ref::borrow(pos[j]);
      a.position[j] = From<double>::convert(x.get());
    }
    a.id = From<std::size_t>::convert(dict_item(entry, "id").get());
    a.element = From<std::string>::convert(dict_item(entry, "element").get());
    a.atom_type = "XX";
    a.charge = From<double>::convert(dict_item(entry, "charge").get());
    a.formal_charge = static_cast<float>(From<double>::convert(dict_item(entry, "formal_charge").get()));
    a.res_name = From<std::string>::convert(dict_item(entry, "res_name").get());
    a.res_id = to_u32(dict_item(entry, "res_id").get());
    a.component_index = 0;
    out.atoms.push_back(std::move(a));
  }
  out.bonds.reserve(bonds_data.size());
  for (std::size_t k = 0; k < bonds_data.size(); ++k) {
    Ref held = Ref::borrow(bonds_data[k]);
    PyObject* entry = held.get();
    require_dict(entry);
    BondTriple b;
    b.a = From<std::size_t>::convert(dict_item(entry, "i").get());
    b.b = From<std::size_t>::convert(dict_item(entry, "j").get());
    b.order = From<double>::convert(dict_item(entry, "order").get());
    out.bonds.push_back(b);
  }
  check_bonds(out.bonds, out.atoms.size());
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) out.cell[r][c] = cell[r][c];
  }
  return out;
}

MoleculeTemplate extract_rdkit_template(PyObject* mol, const std::string& name) {
  Ref conformer = call_method_noargs(mol, "GetConformer");
  Ref positions_object = call_method_noargs(conformer.get(), "GetPositions");
  Float64View2D positions = read_float64_2d(positions_object.get());
  Ref atoms = call_method_noargs(mol, "GetAtoms");
  // Formal charges are kept: without them an ion comes back from to_rdkit() as a radical and its
  // partial charges sum to 0.
  std::vector<RdkitAtom> rd_atoms = rdkit_atoms(atoms.get());

  MoleculeTemplate t;
  Ref bond_list = call_method_noargs(mol, "GetBonds");
  Ref it = Ref::steal(PyObject_GetIter(bond_list.get()));
  while (true) {
    Ref bond = Ref::adopt(PyIter_Next(it.get()));
    if (!bond) {
      if (PyErr_Occurred()) throw_python_error();
      break;
    }
    BondTriple b;
    b.a = From<std::size_t>::convert(call_method_noargs(bond.get(), "GetBeginAtomIdx").get());
    b.b = From<std::size_t>::convert(call_method_noargs(bond.get(), "GetEndAtomIdx").get());
    b.order = From<double>::convert(call_method_noargs(bond.get(), "GetBondTypeAsDouble").get());
    t.bonds.push_back(b);
  }

  if (positions.rows > 0 && positions.cols < 3) {
    internal_failure("RDKit positions have {} columns, 3 are needed", positions.cols);
  }
  if (rd_atoms.size() < positions.rows) {
    internal_failure("{} RDKit atoms for {} conformer positions", rd_atoms.size(), positions.rows);
  }
  t.atoms.reserve(positions.rows);
  for (std::size_t i = 0; i < positions.rows; ++i) {
    Atom a;
    a.id = i;
    a.element = rd_atoms[i].symbol;
    a.atom_type = "XX";
    a.res_name = name;
    a.res_id = 0;
    a.position = {positions.at(i, 0), positions.at(i, 1), positions.at(i, 2)};
    a.charge = 0.0;
    a.formal_charge = rd_atoms[i].formal_charge;
    a.component_index = 0;
    t.atoms.push_back(std::move(a));
  }
  check_bonds(t.bonds, t.atoms.size());
  return t;
}

}  // namespace hlcy::py::converter
