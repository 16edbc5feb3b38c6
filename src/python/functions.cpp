/*
 * Module-level functions that each take a Call and return a new Python object, or raise through
 * value_or_raise and raise. The two analyses share one path: extract the trajectory, refuse it if
 * empty, build a selection engine from its atoms, and check the selected indices against frame 0's
 * atom count. They then check every frame and pass the first N atoms' positions and a per-frame
 * cell array to the core RDF or MSD routine. from_ase and from_rdkit make a System from frame 0 or
 * an RDKit template, and build_system runs a recipe file. The two command wrappers flush Python's
 * own streams before they run a command.
 */
#include "python/functions.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "cli/analyze.hpp"
#include "cli/build.hpp"
#include "core/msd.hpp"
#include "core/rdf.hpp"
#include "core/selection.hpp"
#include "core/traj.hpp"
#include "platform/geometry/array3.hpp"
#include "platform/parallel/pool.hpp"
#include "python/builder.hpp"
#include "python/converter.hpp"
#include "python/ndarray.hpp"
#include "python/system.hpp"

namespace hlcy::py {
namespace {

// The first frame's atoms; ValueError for a frame the arrays cannot be made from.
void check_first_frame(const TrajFrames& t) {
  // Precondition: frames is non-empty; from_ase checks this before calling. first_short equal to
  // npos means no atom of the frame is short.
  const TrajFrame& f = t.frames.front();
  if (f.first_short != TrajFrame::npos) {
    raise(ErrorKind::value, "Atom {} of frame 0 has fewer than 3 coordinates", f.first_short);
  }
  // from_ase reads t.atoms[i] for each i below frame 0's n_atoms, so the symbol list must cover
  // every one of them.
  if (t.atoms.size() < f.n_atoms) {
    raise(ErrorKind::value, "Frame 0 has {} atoms but only {} chemical symbols", f.n_atoms, t.atoms.size());
  }
}

// The F × 3 × 3 cells of the analyses and each frame's first N atoms, N being the first frame's
// atom count; ValueError for input they cannot be made from.
struct AnalysisFrames {
  // These pointers are only valid while the TrajFrames they came from is alive.
  std::vector<const double*> positions;  // frame f's N × 3 doubles, held by the TrajFrames
  std::size_t n_atoms = 0;
  Array3 cells;
};

// Precondition: t.frames is non-empty. Each frame may have more atoms than frame 0; only its first
// N atoms (N × 3 doubles) are ever read. For example, frames of 10, 12 and 10 atoms give N = 10,
// and frame 1's last two atoms are ignored.
AnalysisFrames check_frames(const TrajFrames& t) {
  const std::size_t n_frames = t.frames.size();
  const std::size_t n = t.frames.front().n_atoms;
  AnalysisFrames out;
  out.n_atoms = n;
  out.cells = value_or_raise(Array3::zeros(n_frames, 3, 3), ErrorKind::value);
  out.positions.resize(n_frames);
  for (std::size_t f = 0; f < n_frames; ++f) {
    const TrajFrame& frame = t.frames[f];
    if (frame.n_atoms < n) {
      raise(ErrorKind::value, "Frame {} has {} atoms, fewer than the {} of the first frame", f, frame.n_atoms, n);
    }
    // A short atom at index N or beyond is never read, so it is allowed. npos is larger than any
    // N, so a frame with no short atom passes.
    if (frame.first_short < n) {
      raise(ErrorKind::value, "Atom {} of frame {} has fewer than 3 coordinates", frame.first_short, f);
    }
    out.positions[f] = frame.xyz;
    Mat3 m = cell_matrix(frame.cell);
    double* cell = out.cells.block(f);
    // Block f receives the nine values row by row: m[0], then m[1], then m[2]. std::copy returns
    // the end of what it wrote, so cell moves on to the next row.
    for (const Vec3& row : m) cell = std::copy(row.begin(), row.end(), cell);
  }
  return out;
}

// The dense F × N × 3 positions, the frames copied on the pool (no Python object is touched).
Array3 dense_positions(const AnalysisFrames& frames) {
  const std::size_t n = frames.n_atoms;
  // for_overwrite leaves the buffer unfilled. Each frame's N × 3 block is written by exactly one
  // task, so no two tasks write the same memory and every block is filled once N > 0.
  Array3 positions = value_or_raise(Array3::for_overwrite(frames.positions.size(), n, 3), ErrorKind::value);
  parallel_for(global_pool(), frames.positions.size(), [&](std::size_t f) {
    if (n != 0) std::copy(frames.positions[f], frames.positions[f] + n * 3, positions.block(f));
  });
  return positions;
}

void check_selected(std::span<const std::size_t> indices, std::size_t n_atoms) {
  // An index at or past n_atoms becomes a ValueError before any position is read.
  value_or_raise(check_indices(indices, n_atoms), ErrorKind::value);
}

// Every analysis reads t.frames.front(), so an empty trajectory is refused here, before that read.
TrajFrames extract_with_frames(PyObject* input) {
  TrajFrames t = extract_traj_data(input);
  if (t.frames.empty()) raise(ErrorKind::value, "Input has no frames");
  return t;
}

PyObject* compute_rdf(Call& c) {
  PyObject* input = c.get<PyObject*>(0);
  std::string query = c.get<std::string>(1);
  double r_max = c.get<double>(2);
  std::size_t n_bins = c.get<std::size_t>(3);
  TrajFrames t = extract_with_frames(input);
  // N is taken from frame 0 before the atoms are moved out; only t.atoms is moved, so t.frames
  // stays usable below.
  const std::size_t n = t.frames.front().n_atoms;
  // After this move t.atoms is left in a moved-from state. check_frames reads only t.frames, so it
  // is not affected.
  SelectionEngine engine(std::move(t.atoms));
  auto groups = value_or_raise(engine.select_pair(query), ErrorKind::value);
  check_selected(groups.group_a, n);
  check_selected(groups.group_b, n);
  AnalysisFrames frames = check_frames(t);
  // The RDF routine takes one dense array, so the per-frame pointers are copied into a single F ×
  // N × 3 block first.
  Array3 positions = dense_positions(frames);
  auto result = value_or_raise(
      rdf::compute_rdf_core(positions, frames.cells, groups.group_a, groups.group_b, r_max, n_bins),
      ErrorKind::value);
  // Each array is owned by a Ref until both exist, so an exception while making g still releases
  // r.
  Ref r = Ref::steal(new_array_1d(result.r));
  Ref g = Ref::steal(new_array_1d(result.g_r));
  return tuple_of({r.release(), g.release()});
}

PyObject* compute_msd(Call& c) {
  PyObject* input = c.get<PyObject*>(0);
  std::string query = c.get<std::string>(1);
  std::size_t max_lag = c.get<std::size_t>(2);
  double dt = c.get<double>(3);
  TrajFrames t = extract_with_frames(input);
  const std::size_t n = t.frames.front().n_atoms;
  SelectionEngine engine(std::move(t.atoms));
  // The single selection of select is used here, where the RDF uses the pair of groups from
  // select_pair.
  auto selection = value_or_raise(engine.select(query), ErrorKind::value);
  check_selected(selection, n);
  AnalysisFrames frames = check_frames(t);
  // Read from the frames' own buffers: only the selected atoms are copied, by the unwrap.
  auto result = value_or_raise(msd::compute_msd_core(global_pool(), frames.positions, frames.n_atoms, frames.cells,
                                                     selection, max_lag, dt, msd::MsdMethod::automatic,
                                                     msd::Coordinates::wrapped),
                               ErrorKind::value);
  Ref dict = Ref::steal(PyDict_New());
  Ref time = Ref::steal(new_array_1d(result.time));
  // PyDict_SetItemString adds its own reference. The Refs drop theirs on return, which leaves the
  // dict as the arrays' only owner.
  if (PyDict_SetItemString(dict.get(), "time", time.get()) < 0) throw_python_error();
  Ref msd = Ref::steal(new_array_1d(result.msd));
  if (PyDict_SetItemString(dict.get(), "msd", msd.get()) < 0) throw_python_error();
  return dict.release();
}

// Only frame 0 is used: its atoms, its positions and its cell. Later frames are ignored.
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
    // The chemical symbol also serves as the atom type, and each id is the atom's index in the
    // frame.
    a.atom_type = t.atoms[i].element;
    a.res_name = t.atoms[i].res_name;
    a.position = {f.xyz[i * 3], f.xyz[i * 3 + 1], f.xyz[i * 3 + 2]};
    s.atoms.push_back(std::move(a));
  }
  s.n_atoms = s.atoms.size();
  s.cell = cell_matrix(f.cell);
  return new_system_object(std::move(s));
}

PyObject* from_rdkit(Call& c) {
  // The template is extracted under the name "MOL".
  MoleculeTemplate t = converter::extract_rdkit_template(c.get<PyObject*>(0), "MOL");
  PySystem s;
  s.atoms = std::move(t.atoms);
  s.bonds = std::move(t.bonds);
  s.n_atoms = s.atoms.size();
  // A fixed cubic cell with 20.0 on each diagonal entry is set, whatever the molecule's extent.
  s.cell = Mat3{{{20.0, 0.0, 0.0}, {0.0, 20.0, 0.0}, {0.0, 0.0, 20.0}}};
  return new_system_object(std::move(s));
}

PyObject* build_system(Call& c) {
  std::string path = c.get<Path>(0).text;
  // The builder is made with neither optional setting. A recipe that fails to load or build raises
  // RuntimeError, unlike a builder that cannot be created, which raises ValueError.
  PyBuilder builder = value_or_raise(PyBuilder::new_builder(std::nullopt, std::nullopt), ErrorKind::value);
  value_or_raise(builder.load_recipe(path), ErrorKind::runtime);
  return new_system_object(value_or_raise(builder.build(), ErrorKind::runtime));
}

// The argument vector; NUL characters are refused as in any path, since options carry paths.
std::vector<std::string> command_args(const Call& c) {
  auto paths = c.get<std::vector<Path>>(0);
  std::vector<std::string> args;
  args.reserve(paths.size());
  for (Path& p : paths) args.push_back(std::move(p.text));
  return args;
}

// The commands may end the process (help, version, argument errors): what Python has buffered
// for its own streams is written first, so that it is neither lost nor out of order.
void flush_python_streams() {
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    // A stream that is missing or set to None is skipped.
    if (stream == nullptr || stream == Py_None) continue;
    Ref r = Ref::adopt(PyObject_CallMethod(stream, "flush", nullptr));
    // A failed flush is cleared, so the command still runs and no stale Python error remains set.
    if (!r) PyErr_Clear();
  }
}

PyObject* run_analyze_cli(Call& c) {
  auto args = command_args(c);
  // The flush happens after the arguments are converted, so a bad argument raises without writing
  // anything.
  flush_python_streams();
  value_or_raise(analyze::run_analyze_cli(args), ErrorKind::runtime);
  return none();
}

PyObject* run_build_cli(Call& c) {
  auto args = command_args(c);
  flush_python_streams();
  value_or_raise(build::run_build_cli(args), ErrorKind::runtime);
  return none();
}

// One table entry per function; each pairs its Python signature and docstring with its handler.
// None of them borrows a self object.
Method kComputeRdf{"compute_rdf(input, query, r_max=10.0, n_bins=200)", "Compute RDF with smart query.", Kind::function,
                   Borrow::none, &compute_rdf};
Method kComputeMsd{"compute_msd(input, query, max_lag=0, dt=1.0)", "Compute MSD with smart query.", Kind::function,
                   Borrow::none, &compute_msd};
Method kBuildSystem{"build_system(recipe_path)", "Build a system from a recipe YAML file.", Kind::function,
                    Borrow::none, &build_system};
Method kFromAse{"from_ase(atoms)", "Create a System object from an ASE Atoms object.", Kind::function, Borrow::none,
                &from_ase};
Method kFromRdkit{"from_rdkit(mol)", "Create a System object from an RDKit Mol object.", Kind::function,
                  Borrow::none, &from_rdkit};
Method kRunAnalyzeCli{"run_analyze_cli(args)", "Helper function to run the analyze CLI logic from Python",
                      Kind::function, Borrow::none, &run_analyze_cli};
Method kRunBuildCli{"run_build_cli(args)", "", Kind::function, Borrow::none, &run_build_cli};

}  // namespace

// The functions are registered in the order of the table above.
void add_functions(PyObject* module) {
  add_function<kComputeRdf>(module);
  add_function<kComputeMsd>(module);
  add_function<kBuildSystem>(module);
  add_function<kFromAse>(module);
  add_function<kFromRdkit>(module);
  add_function<kRunAnalyzeCli>(module);
  add_function<kRunBuildCli>(module);
}

}  // namespace hlcy::py
