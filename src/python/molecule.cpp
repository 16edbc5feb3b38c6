/*
 * The Python class Molecule wraps one MoleculeTemplate together with a name, which defaults to
 * "MOL". Static constructors build the template from SMILES, RDKit, OpenFF, a MOL or MOL2 file, or
 * a polymer chain grown from another Molecule. Readers copy atoms, bonds, charges and elements out
 * into NumPy arrays and lists; to_file writes MOL or MOL2, and to_rdkit and to_openff hand the
 * data to the converter. relax and assign_partial_charges are the two mutators. Each works on a
 * copy of the template and stores back only its atoms. In the method table, readers borrow self as
 * shared, mutators as exclusive, and static constructors borrow nothing.
 */
#include "python/molecule.hpp"

#include <optional>
#include <string>

#include "cli/common.hpp"
#include "core/builder/config.hpp"
#include "core/builder/model.hpp"
#include "core/builder/relax.hpp"
#include "core/builder/smiles.hpp"
#include "core/model/system.hpp"
#include "parsers/mol.hpp"
#include "parsers/mol2.hpp"
#include "platform/io/textfile.hpp"
#include "platform/text/format.hpp"
#include "platform/text/text.hpp"
#include "python/converter.hpp"
#include "python/files.hpp"
#include "python/ndarray.hpp"
#include "python/relax_args.hpp"

namespace hlcy::py {

// tacticity_named gives an empty value for any text it does not know. The raise is then the only
// way out, so no value is returned after it.
std::optional<Tacticity> tacticity_arg(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (auto t = tacticity_named(*text)) return t;
  raise(ErrorKind::value, "Unknown tacticity {}: expected \"isotactic\", \"syndiotactic\" or \"atactic\"",
        debug_quoted(*text));
}

namespace {

constexpr const char* kDefaultName = "MOL";

PyObject* new_molecule(MoleculeTemplate tmpl, std::string name) {
  return wrap(PyMolecule{std::move(tmpl), std::move(name)});
}

// ---- static constructors ----

PyObject* from_smiles(Call& c) {
  std::string smiles = c.get<std::string>(0);
  std::optional<std::string> name = c.get<std::optional<std::string>>(1);
  // A SMILES that fails to parse raises RuntimeError. Charges are assigned at once, which the
  // RDKit, OpenFF and file constructors do not do.
  MoleculeTemplate tmpl = value_or_raise(smiles::parse_smiles(smiles), ErrorKind::runtime, "Failed to parse SMILES");
  assign_partial_charges(tmpl);
  return new_molecule(std::move(tmpl), name.value_or(kDefaultName));
}

PyObject* from_rdkit(Call& c) {
  PyObject* mol = c.get<PyObject*>(0);
  std::string name = c.get<std::optional<std::string>>(1).value_or(kDefaultName);
  // The resolved name is given to the extraction as well as to the new Molecule.
  MoleculeTemplate tmpl = converter::extract_rdkit_template(mol, name);
  return new_molecule(std::move(tmpl), std::move(name));
}

PyObject* from_openff(Call& c) {
  // Only the atoms and bonds of the records are kept, and the name is always the default, since
  // there is no name argument.
  converter::OpenffRecords r = converter::from_openff_impl(c.get<PyObject*>(0));
  MoleculeTemplate tmpl;
  tmpl.atoms = std::move(r.atoms);
  tmpl.bonds = std::move(r.bonds);
  return new_molecule(std::move(tmpl), kDefaultName);
}

PyObject* from_file(Call& c) {
  std::string path = c.get<Path>(0).text;
  std::string name = c.get<std::optional<std::string>>(1).value_or(kDefaultName);
  std::optional<std::string> format = c.get<std::optional<std::string>>(2);
  std::string text = value_or_raise(read_text_file(path), ErrorKind::os, "Failed to read file");
  // An explicit format wins over the path's extension, and either is lower-cased. For example,
  // format "Mol" gives "mol"; without a format, "x.MOL2" gives "mol2".
  std::string kind = format ? ascii_lower(*format) : extension_kind(path);
  // The classes read MOL and MOL2 only: an SDF file is not taken for MOL here.
  const std::optional<cli::TemplateFormat> f = cli::template_format(kind);
  // A path with no extension gives an empty kind, which is reported as it is.
  if (!f || *f == cli::TemplateFormat::sdf) raise(ErrorKind::value, "Unsupported file format: {}", kind);
  MoleculeTemplate tmpl = value_or_raise(cli::parse_template(text, *f), ErrorKind::runtime,
                                         *f == cli::TemplateFormat::mol2 ? "Failed to parse MOL2" : "Failed to parse MOL");
  return new_molecule(std::move(tmpl), std::move(name));
}

PyObject* from_polymer(Call& c) {
  auto monomer = c.get<Shared<PyMolecule>>(0);
  std::size_t degree = c.get<std::size_t>(1);
  auto head = c.get<std::optional<std::size_t>>(2);
  auto tail = c.get<std::optional<std::size_t>>(3);
  auto h_leaving = c.get<std::optional<std::size_t>>(4);
  auto t_leaving = c.get<std::optional<std::size_t>>(5);
  auto tacticity = c.get<std::optional<std::string>>(6);
  auto name = c.get<std::optional<std::string>>(7);

  // Exactly one chain is built.
  PolymerParams params;
  params.degree = degree;
  params.n_chains = 1;
  params.head_index = head;
  params.tail_index = tail;
  params.head_leaving_index = h_leaving;
  params.tail_leaving_index = t_leaving;
  params.tacticity = tacticity_arg(tacticity);
  // Resolution runs only when head or tail is missing. Any index the caller gave is kept and only
  // the empty ones are filled. When head and tail are both given, missing leaving indices stay
  // empty.
  if (!head || !tail) {
    auto resolved = value_or_raise(smiles::resolve_polymer_indices(monomer->tmpl, head, tail), ErrorKind::runtime,
                                   "Failed to resolve polymer indices");
    if (!params.head_index) params.head_index = resolved.head;
    if (!params.tail_index) params.tail_index = resolved.tail;
    if (!params.head_leaving_index) params.head_leaving_index = resolved.h_leaving;
    if (!params.tail_leaving_index) params.tail_leaving_index = resolved.t_leaving;
  }
  // The chain's memory need is checked before generation and raises MemoryError, so nothing large
  // is allocated first.
  value_or_raise(check_chain_memory(monomer->tmpl, params), ErrorKind::memory);
  MoleculeTemplate chain = value_or_raise(Builder::generate_chain(monomer->tmpl, params), ErrorKind::runtime,
                                          "Failed to generate polymer chain");
  // Charges are assigned again for the whole chain rather than carried over from the monomer.
  assign_partial_charges(chain);
  // Without a name the chain is called after its monomer and degree; for example "MOL" with degree
  // 10 gives "MOL_10".
  std::string chain_name = name ? *name : fmt::format("{}_{}", monomer->name, degree);
  return new_molecule(std::move(chain), std::move(chain_name));
}

// ---- output ----

PyObject* to_file(Call& c) {
  std::string path = c.get<Path>(0).text;
  const PyMolecule& m = c.self<PyMolecule>();
  // There is no format argument here: only the lower-cased extension decides, so "out.MOL" writes
  // MOL.
  std::string kind = extension_kind(path);
  if (kind == "mol") {
    // A molecule the format cannot hold is refused before any file is touched.
    std::string text = value_or_raise(mol::write_mol(m.tmpl, m.name), ErrorKind::value, "Failed to write MOL");
    value_or_raise(write_text_file(path, text), ErrorKind::os, "Failed to write MOL");
  } else if (kind == "mol2") {
    // A unit cell only carries the atoms; no cell section is written.
    System t = System::new_system(Mat3{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}});
    t.atoms = m.tmpl.atoms;
    t.bonds = m.tmpl.bonds;
    std::string text = mol2::write_mol2_full(t, false);
    value_or_raise(write_text_file(path, text), ErrorKind::os, "Failed to write MOL2");
  } else {
    // Any other extension, an empty one included, raises before any file is written.
    raise(ErrorKind::value, "Supported formats for Molecule.to_file: .mol, .mol2");
  }
  return none();
}

// ---- relaxation and charges ----

// The molecule is relaxed on its own, without a periodic cell, so that it comes back whole and
// where it was; a cell would wrap it into pieces and let a long molecule meet its own images.
PyObject* relax_molecule(Call& c) {
  // The arguments are read first, so a bad num_threads raises before the molecule is touched.
  RelaxParams params = relax_params(c);
  PyMolecule& m = c.self_mut<PyMolecule>();
  // The work is done on a copy, so an exception during the relaxation leaves the stored molecule
  // as it was.
  MoleculeTemplate t = m.tmpl;
  // Ids become the atoms' indices. Because t.atoms is moved back afterwards, the stored atoms keep
  // these new ids.
  for (std::size_t i = 0; i < t.atoms.size(); ++i) t.atoms[i].id = i;
  // A molecule with no atoms skips the engine entirely and only has its ids reassigned, which does
  // nothing.
  if (!t.atoms.empty()) {
    // Bond endpoints are checked against the atom count before the engine is built from them.
    check_bond_indices(t.bonds, t.atoms.size());
    auto engine = as_uff_system(t);
    relax::optimizer_settings(params).optimize(engine);
    update_positions(t, engine);
  }
  // Only the atoms are stored back; bonds are left as they were.
  m.tmpl.atoms = std::move(t.atoms);
  return none();
}

PyObject* assign_charges(Call& c) {
  PyMolecule& m = c.self_mut<PyMolecule>();
  // As with relax, the copy leaves the molecule unchanged when assignment throws.
  MoleculeTemplate t = m.tmpl;
  assign_partial_charges(t);
  m.tmpl.atoms = std::move(t.atoms);
  return none();
}

// ---- reading ----

PyObject* n_atoms(Call& c) { return to_py(c.self<PyMolecule>().tmpl.atoms.size()); }
PyObject* name(Call& c) { return to_py(std::string_view(c.self<PyMolecule>().name)); }

PyObject* get_positions(Call& c) {
  const auto& atoms = c.self<PyMolecule>().tmpl.atoms;
  double* out = nullptr;
  // new_array_2d hands back an unfilled buffer. The loop writes each of its atoms.size() × 3
  // entries row by row, and an empty molecule yields a 0 × 3 array.
  PyObject* array = new_array_2d(atoms.size(), 3, &out);
  for (const Atom& a : atoms) {
    *out++ = a.position[0];
    *out++ = a.position[1];
    *out++ = a.position[2];
  }
  return array;
}

PyObject* get_bonds(Call& c) {
  // Each bond becomes an (a, b, order) tuple of two ints and a float.
  return list_of(c.self<PyMolecule>().tmpl.bonds, [](const BondTriple& b) {
    return tuple_of({PyLong_FromSize_t(b.a), PyLong_FromSize_t(b.b), PyFloat_FromDouble(b.order)});
  });
}

PyObject* get_charges(Call& c) {
  return list_of(c.self<PyMolecule>().tmpl.atoms, [](const Atom& a) { return PyFloat_FromDouble(a.charge); });
}

PyObject* get_elements(Call& c) {
  return list_of(c.self<PyMolecule>().tmpl.atoms, [](const Atom& a) {
    // The element string is passed with its length, so it does not rely on a terminating NUL.
    return PyUnicode_FromStringAndSize(a.element.data(), static_cast<Py_ssize_t>(a.element.size()));
  });
}

// ---- conversions ----

std::vector<Vec3> positions_of(const std::vector<Atom>& atoms) {
  std::vector<Vec3> out;
  out.reserve(atoms.size());
  for (const Atom& a : atoms) out.push_back(a.position);
  return out;
}

PyObject* to_rdkit(Call& c) {
  const MoleculeTemplate& t = c.self<PyMolecule>().tmpl;
  // Positions are passed as a separate list taken from the atoms, in atom order.
  return converter::to_rdkit_impl(t.atoms, t.bonds, positions_of(t.atoms)).release();
}

PyObject* to_openff(Call& c) {
  PyObject* forcefield = c.get<PyObject*>(0);
  const MoleculeTemplate& t = c.self<PyMolecule>().tmpl;
  return converter::to_openff_impl(t.atoms, t.bonds, positions_of(t.atoms), std::nullopt, forcefield).release();
}

// ---- the method table ----

Method kFromSmiles{"from_smiles(smiles, name=None)", "", Kind::static_method, Borrow::none, &from_smiles};
Method kFromRdkit{"from_rdkit(mol, name=None)", "", Kind::static_method, Borrow::none, &from_rdkit};
Method kFromFile{"from_file(path, name=None, format=None)", "", Kind::static_method, Borrow::none, &from_file};
Method kFromPolymer{
    "from_polymer(monomer, degree, head=None, tail=None, h_leaving=None, t_leaving=None, tacticity=None, name=None)",
    "", Kind::static_method, Borrow::none, &from_polymer};
// Readers borrow self as shared, while relax and assign_partial_charges borrow it as exclusive
// because they change the template.
Method kToFile{"to_file($self, path)", "", Kind::method, Borrow::shared, &to_file};
// kRelaxSignature is shared with relax_params, which reads the arguments by their position in it.
Method kRelax{kRelaxSignature, "", Kind::method, Borrow::exclusive, &relax_molecule};
Method kNAtoms{"n_atoms", "", Kind::getter, Borrow::shared, &n_atoms};
Method kName{"name", "", Kind::getter, Borrow::shared, &name};
Method kGetPositions{"get_positions($self)", "", Kind::method, Borrow::shared, &get_positions};
Method kGetBonds{"get_bonds($self)", "", Kind::method, Borrow::shared, &get_bonds};
Method kGetCharges{"get_charges($self)", "", Kind::method, Borrow::shared, &get_charges};
Method kGetElements{"get_elements($self)", "", Kind::method, Borrow::shared, &get_elements};
Method kAssignCharges{"assign_partial_charges($self)", "", Kind::method, Borrow::exclusive, &assign_charges};
Method kToRdkit{"to_rdkit($self)", "", Kind::method, Borrow::shared, &to_rdkit};
Method kToOpenff{"to_openff($self, forcefield=None)", "", Kind::method, Borrow::shared, &to_openff};
Method kFromOpenff{"from_openff(obj)", "", Kind::static_method, Borrow::none, &from_openff};

}  // namespace

void add_molecule_class(PyObject* module) {
  // The class's entries, built from the method table above; the two getters are added as
  // attributes.
  add_class<PyMolecule>(module, {
                                    method<kFromSmiles>(),
                                    method<kFromRdkit>(),
                                    method<kFromFile>(),
                                    method<kFromPolymer>(),
                                    method<kToFile>(),
                                    method<kRelax>(),
                                    attribute<kNAtoms>(),
                                    attribute<kName>(),
                                    method_noargs<kGetPositions>(),
                                    method_noargs<kGetBonds>(),
                                    method_noargs<kGetCharges>(),
                                    method_noargs<kGetElements>(),
                                    method_noargs<kAssignCharges>(),
                                    method_noargs<kToRdkit>(),
                                    method<kToOpenff>(),
                                    method<kFromOpenff>(),
                                });
}

}  // namespace hlcy::py
