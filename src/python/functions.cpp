#include "python/functions.hpp"

#include "python/converter.hpp"
#include "python/system.hpp"

namespace hlcy::py {
namespace {

// The first frame's atoms; ValueError for a frame the arrays cannot be made from.
void check_first_frame(const TrajFrames& t) {
  const TrajFrame& f = t.frames.front();
  if (f.first_short != TrajFrame::npos) {
    raise(ErrorKind::value, "Atom {} of frame 0 has fewer than 3 coordinates", f.first_short);
  }
  if (t.atoms.size() < f.n_atoms) {
    raise(ErrorKind::value, "Frame 0 has {} atoms but only {} chemical symbols", f.n_atoms, t.atoms.size());
  }
}

PyObject* from_ase(Call& c) {
  TrajFrames t = extract_traj_data(c.get<PyObject*>(0));
  if (t.frames.empty()) raise(ErrorKind::value, "Empty ASE object");
  check_first_frame(t);
  const TrajFrame& f = t.frames.front();
  PySystem s;
  s.atoms.reserve(f.n_atoms);
  for (std::size_t i = 0; i < f.n_atoms; ++i) {
    Atom a;
    a.id = i;
    a.element = t.atoms[i].element;
    a.atom_type = t.atoms[i].element;
    a.res_name = t.atoms[i].res_name;
    a.position = {f.xyz[i * 3], f.xyz[i * 3 + 1], f.xyz[i * 3 + 2]};
    s.atoms.push_back(std::move(a));
  }
  s.n_atoms = s.atoms.size();
  s.cell = cell_matrix(f.cell);
  return new_system_object(std::move(s));
}

Method kFromAse{"from_ase(atoms)", "Create a System object from an ASE Atoms object.", Kind::function, Borrow::none,
                &from_ase};

}  // namespace

void add_functions(PyObject* module) {
  add_function<kFromAse>(module);
}

}  // namespace hlcy::py
