#include "python/converter.hpp"

#include <bit>      // std::endian
#include <cstring>  // std::memcpy, std::strcmp

#include "python/system.hpp"

namespace hlcy::py {
namespace {

bool is_native_double(const char* format) {
  if (format == nullptr) return false;
  if (std::strcmp(format, "d") == 0 || std::strcmp(format, "@d") == 0 || std::strcmp(format, "=d") == 0) return true;
  if constexpr (std::endian::native == std::endian::little) return std::strcmp(format, "<d") == 0;
  return std::strcmp(format, ">d") == 0;
}

// A buffer held for as long as it is read.
class Buffer {
 public:
  // False when the object offers no buffer of doubles (then nothing is held and no error is set).
  bool open(PyObject* o) {
    if (!PyObject_CheckBuffer(o)) return false;
    if (PyObject_GetBuffer(o, &view_, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
      PyErr_Clear();
      return false;
    }
    held_ = true;
    return view_.itemsize == sizeof(double) && is_native_double(view_.format);
  }
  ~Buffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  const Py_buffer& view() const { return view_; }
  double at(Py_ssize_t i, Py_ssize_t j) const {
    double v;
    std::memcpy(&v, static_cast<const char*>(view_.buf) + i * view_.strides[0] + j * view_.strides[1], sizeof v);
    return v;
  }
  double at(Py_ssize_t i) const {
    double v;
    std::memcpy(&v, static_cast<const char*>(view_.buf) + i * view_.strides[0], sizeof v);
    return v;
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// Positions: a 2-D buffer of doubles (NumPy's arrays) read in place, else a sequence of rows of floats.
void read_positions(PyObject* o, TrajFrame& frame) {
  {
    Buffer b;
    if (b.open(o) && b.view().ndim == 2) {
      const Py_ssize_t rows = b.view().shape[0], cols = b.view().shape[1];
      frame.n_atoms = static_cast<std::size_t>(rows);
      frame.xyz.assign(frame.n_atoms * 3, 0.0);
      const Py_ssize_t take = cols < 3 ? cols : 3;
      if (cols < 3 && rows > 0) frame.first_short = 0;
      double* out = frame.xyz.data();
      for (Py_ssize_t i = 0; i < rows; ++i, out += 3) {
        for (Py_ssize_t j = 0; j < take; ++j) out[j] = b.at(i, j);
      }
      return;
    }
  }
  Sequence rows(o);
  frame.n_atoms = rows.size();
  frame.xyz.assign(frame.n_atoms * 3, 0.0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Sequence row(rows[i]);
    for (std::size_t j = 0; j < row.size(); ++j) {
      double v = From<double>::convert(row[j]);
      if (j < 3) frame.xyz[i * 3 + j] = v;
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

// get_positions() and get_cell().flatten() of one Atoms object.
TrajFrame read_frame(PyObject* atoms) {
  TrajFrame frame;
  Ref positions = call_method(atoms, "get_positions");
  read_positions(positions.get(), frame);
  Ref cell = call_method(atoms, "get_cell");
  Ref flat = call_method(cell.get(), "flatten");
  frame.cell = read_values(flat.get());
  return frame;
}

std::vector<AtomInfo> read_symbols(PyObject* atoms) {
  Ref symbols = call_method(atoms, "get_chemical_symbols");
  std::vector<std::string> names = From<std::vector<std::string>>::convert(symbols.get());
  std::vector<AtomInfo> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) out.push_back(AtomInfo{std::move(names[i]), "UNK", i, 0});
  return out;
}

}  // namespace

TrajFrames extract_traj_data(PyObject* input) {
  TrajFrames out;
  if (is_instance<PySystem>(input)) {
    Shared<PySystem> s(input);
    TrajFrame frame;
    frame.n_atoms = s->atoms.size();
    frame.xyz.reserve(frame.n_atoms * 3);
    out.atoms.reserve(frame.n_atoms);
    for (const Atom& a : s->atoms) {
      frame.xyz.insert(frame.xyz.end(), a.position.begin(), a.position.end());
      out.atoms.push_back(AtomInfo{a.element, a.res_name, a.id, 0});
    }
    for (const Vec3& row : s->cell) frame.cell.insert(frame.cell.end(), row.begin(), row.end());
    out.frames.push_back(std::move(frame));
    return out;
  }
  Ref ase = Ref::steal(PyImport_ImportModule("ase"));
  Ref atoms_class = Ref::steal(PyObject_GetAttrString(ase.get(), "Atoms"));
  int is_atoms = PyObject_IsInstance(input, atoms_class.get());
  if (is_atoms < 0) throw_python_error();
  if (is_atoms == 1) {
    out.frames.push_back(read_frame(input));
    out.atoms = read_symbols(input);
    return out;
  }
  if (PyList_Check(input)) {
    // The list may change under calls into Python; index it afresh each time.
    for (Py_ssize_t i = 0; i < PyList_Size(input); ++i) {
      Ref item = Ref::borrow(PyList_GetItem(input, i));
      if (!item) throw_python_error();
      out.frames.push_back(read_frame(item.get()));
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
