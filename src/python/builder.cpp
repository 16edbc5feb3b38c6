/*
 * Python bindings for the Builder class. Each wrapper reads its arguments from a Call, works on
 * the PyBuilder, and turns a failed Result into a Python exception through value_or_raise.
 * Molecules come in two ways. Ready templates (add_molecule, add_rdkit_mol, add_template) go
 * straight into builder.templates once their name is checked. Recipe components
 * (add_molecule_smiles, add_polymer) get their templates from SMILES when build() runs. build()
 * makes the missing templates, swaps each polymer's head and tail positions for resolved atom
 * indices, runs the core build and lets CallerIndices put the caller's values back. relax_built
 * then minimises the stored system in place.
 */
#include "python/builder.hpp"

#include <algorithm>  // std::ranges::equal
#include <bit>        // std::bit_cast
#include <cstdint>
#include <tuple>
#include <utility>

#include "core/builder/relax.hpp"
#include "core/builder/smiles.hpp"
#include "platform/text/format.hpp"
#include "python/converter.hpp"
#include "python/molecule.hpp"
#include "python/ndarray.hpp"
#include "python/relax_args.hpp"

namespace hlcy::py {

// Makes a default recipe on first use, so the setters and add_* calls work before any load_recipe.
Recipe& PyBuilder::recipe() {
  if (!builder.recipe) builder.recipe.emplace();
  return *builder.recipe;
}

Result<PyBuilder> PyBuilder::new_builder(const std::optional<std::vector<double>>& box_size,
                                         std::optional<double> density) {
  // The cell is checked before the density. On the first failure the error is returned and b is
  // dropped, so a half-set builder never reaches Python.
  PyBuilder b;
  if (box_size) {
    HLCY_CHECK(b.set_cell(*box_size));
  }
  if (density) {
    HLCY_CHECK(check_density(*density));
    b.recipe().system.density = *density;
  }
  return b;
}

Result<void> PyBuilder::set_cell(const std::vector<double>& box_size) {
  // Only the count of edges is checked here: [10, 20, 30] becomes cell_shape {10, 20, 30}, while
  // [10, 20] fails.
  if (box_size.size() != 3) return fail("Box size must be a list of 3 floats");
  recipe().system.cell_shape = std::array<double, 3>{box_size[0], box_size[1], box_size[2]};
  return {};
}

Result<void> PyBuilder::load_recipe(const std::string& path) {
  auto r = Recipe::from_yaml(path);
  // The current recipe is replaced only after a successful read, so a bad file leaves it as it
  // was.
  if (!r) return fail("Failed to load recipe: {}", r.error().message);
  builder.recipe = std::move(*r);
  return {};
}

namespace {

// The resolved head and tail are atom indices, while the resolver reads the recipe's values as
// heavy-atom positions: left in the recipe, they would be read again as positions by the next
// build and pick other atoms (or fail). The caller's values are put back when the build ends.
class CallerIndices {
 public:
  explicit CallerIndices(Recipe& recipe) : recipe_(recipe) {}
  CallerIndices(const CallerIndices&) = delete;
  CallerIndices& operator=(const CallerIndices&) = delete;
  // Keeps a copy of the parameters as the caller gave them; this must happen before build()
  // overwrites them.
  void keep(std::size_t component, const PolymerParams& p) { kept_.emplace_back(component, p); }
  // Runs on every exit from build(), including the early failure returns, and restores only the
  // four index fields.
  ~CallerIndices() {
    for (const auto& [c, given] : kept_) {
      // Relies on component c still holding polymer_params when the builder is destroyed.
      PolymerParams& p = *recipe_.components[c].polymer_params;
      p.head_index = given.head_index;
      p.tail_index = given.tail_index;
      p.head_leaving_index = given.head_leaving_index;
      p.tail_leaving_index = given.tail_leaving_index;
    }
  }

 private:
  Recipe& recipe_;
  std::vector<std::pair<std::size_t, PolymerParams>> kept_;
};

}  // namespace

Result<PySystem> PyBuilder::build() {
  // Declared first so it is destroyed last: the indices are restored only after the core build and
  // from_system have read the resolved values.
  std::optional<CallerIndices> caller_indices;
  if (builder.recipe) {
    // SMILES templates for the components that have none yet, collected before any is made.
    std::vector<std::pair<std::string, std::string>> wanted;
    // Two SMILES components with one name each add an entry; the later template overwrites the
    // earlier one when the templates are kept.
    for (const ComponentConfig& comp : builder.recipe->components) {
      if (comp.input.smiles && !builder.templates.contains(comp.name)) wanted.emplace_back(comp.name, *comp.input.smiles);
    }
    // Kept only once all are made: a build stopped part way (Ctrl-C) leaves the builder as it was.
    std::vector<std::pair<std::string, MoleculeTemplate>> made;
    for (const auto& [name, smiles] : wanted) {
      auto tmpl = smiles::parse_smiles(smiles);
      if (!tmpl) return fail("Failed to parse SMILES for {}: {}", name, tmpl.error().message);
      // Charges are assigned before storing, so every template made from SMILES carries partial
      // charges.
      assign_partial_charges(*tmpl);
      made.emplace_back(name, std::move(*tmpl));
    }
    for (auto& [name, tmpl] : made) builder.templates[name] = std::move(tmpl);
    // Created before any index is resolved, so a resolve failure on a later polymer still restores
    // the earlier ones.
    caller_indices.emplace(*builder.recipe);
    for (std::size_t c = 0; c < builder.recipe->components.size(); ++c) {
      ComponentConfig& comp = builder.recipe->components[c];
      // Non-polymers, polymers without SMILES and polymers without parameters keep their indices
      // untouched.
      if (comp.role != ComponentRole::Polymer || !comp.input.smiles || !comp.polymer_params) continue;
      auto it = builder.templates.find(comp.name);
      if (it == builder.templates.end()) continue;
      PolymerParams& p = *comp.polymer_params;
      // Must come before the writes below, or the copy would already hold atom indices.
      caller_indices->keep(c, p);
      // Passes the caller's heavy-atom positions, which may be empty.
      auto resolved = smiles::resolve_polymer_indices(it->second, p.head_index, p.tail_index);
      if (!resolved) return fail("Failed to resolve polymer indices for {}: {}", comp.name, resolved.error().message);
      p.head_index = resolved->head;
      p.tail_index = resolved->tail;
      // A leaving index the caller gave takes precedence; the resolved one only fills a gap and is
      // cleared again when the indices are restored.
      if (!p.head_leaving_index) p.head_leaving_index = resolved->h_leaving;
      if (!p.tail_leaving_index) p.tail_leaving_index = resolved->t_leaving;
    }
  }
  if (auto r = builder.build(); !r) return fail("Build failed: {}", r.error().message);
  return PySystem::from_system(*builder.system);
}

namespace {

// Every atom and bond field equal, numbers bit for bit, so a molecule read with NaN coordinates
// is still the same molecule as itself.
bool same_template(const MoleculeTemplate& a, const MoleculeTemplate& b) {
  // Comparing bits makes one NaN equal to itself, but it also makes 0.0 and -0.0 differ.
  auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  auto same_atom = [&](const Atom& x, const Atom& y) {
    return x.id == y.id && x.element == y.element && x.atom_type == y.atom_type && x.res_name == y.res_name &&
           x.res_id == y.res_id && bits(x.position[0]) == bits(y.position[0]) &&
           bits(x.position[1]) == bits(y.position[1]) && bits(x.position[2]) == bits(y.position[2]) &&
           bits(x.charge) == bits(y.charge) && bits(x.formal_charge) == bits(y.formal_charge) &&
           x.component_index == y.component_index;
  };
  auto same_bond = [&](const BondTriple& x, const BondTriple& y) {
    return x.a == y.a && x.b == y.b && bits(x.order) == bits(y.order);
  };
  // std::ranges::equal also needs equal lengths, and order matters: the same atoms listed in
  // another order count as a different template.
  return std::ranges::equal(a.atoms, b.atoms, same_atom) && std::ranges::equal(a.bonds, b.bonds, same_bond);
}

std::string name_taken(const std::string& name) {
  return fmt::format("A different molecule is already named {}: give each molecule its own name", debug_quoted(name));
}

}  // namespace

// An unused name is accepted, and so is the identical template under its own name, so adding it
// twice is harmless.
Result<void> PyBuilder::check_template_name(const std::string& name, const MoleculeTemplate& t) const {
  auto it = builder.templates.find(name);
  if (it != builder.templates.end() && !same_template(it->second, t)) return fail(name_taken(name));
  return {};
}

Result<void> PyBuilder::check_component_name(const ComponentConfig& comp) const {
  // Reads builder.recipe directly rather than through recipe(), so a check never creates a recipe.
  if (!builder.recipe) return {};
  for (const ComponentConfig& c : builder.recipe->components)
    if (c.name == comp.name && !same_input(c.input, comp.input)) return fail(name_taken(comp.name));
  return {};
}

void PyBuilder::add_component(ComponentConfig comp) {
  // Raises before the push, so a refused component is never appended.
  value_or_raise(check_component_name(comp), ErrorKind::value);
  recipe().components.push_back(std::move(comp));
}

namespace {

PyObject* construct(Call& c) {
  auto box_size = c.get<std::optional<std::vector<double>>>(0);
  auto density = c.get<std::optional<double>>(1);
  // Invalid cell or density arguments surface as ValueError.
  return wrap(value_or_raise(PyBuilder::new_builder(box_size, density), ErrorKind::value));
}

PyObject* add_molecule(Call& c) {
  auto molecule = c.get<Shared<PyMolecule>>(0);
  std::size_t count = c.get<std::size_t>(1);
  PyBuilder& b = c.self_mut<PyBuilder>();
  ComponentConfig comp;
  comp.name = molecule->name;
  comp.role = ComponentRole::Molecule;
  comp.count = count;
  // Both checks before either change, so a refused call leaves the builder as it was.
  value_or_raise(b.check_template_name(molecule->name, molecule->tmpl), ErrorKind::value);
  value_or_raise(b.check_component_name(comp), ErrorKind::value);
  b.builder.templates[molecule->name] = molecule->tmpl;
  b.recipe().components.push_back(std::move(comp));
  return none();
}

PyObject* load_recipe(Call& c) {
  std::string path = c.get<Path>(0).text;
  // Recipe read errors surface as RuntimeError, unlike the setters' ValueError.
  value_or_raise(c.self_mut<PyBuilder>().load_recipe(path), ErrorKind::runtime);
  return none();
}

PyObject* set_density(Call& c) {
  double density = c.get<double>(0);
  // Checked before recipe() is called, so an invalid density does not create an empty recipe.
  value_or_raise(check_density(density), ErrorKind::value);
  c.self_mut<PyBuilder>().recipe().system.density = density;
  return none();
}

PyObject* set_cell(Call& c) {
  auto box_size = c.get<std::vector<double>>(0);
  value_or_raise(c.self_mut<PyBuilder>().set_cell(box_size), ErrorKind::value);
  return none();
}

PyObject* add_molecule_smiles(Call& c) {
  ComponentConfig comp;
  comp.name = c.get<std::string>(0);
  comp.count = c.get<std::size_t>(1);
  // smiles may be None; build() then makes no template for this component.
  comp.input.smiles = c.get<std::optional<std::string>>(2);
  comp.role = ComponentRole::Molecule;
  c.self_mut<PyBuilder>().add_component(std::move(comp));
  return none();
}

PyObject* add_polymer(Call& c) {
  ComponentConfig comp;
  comp.name = c.get<std::string>(0);
  comp.role = ComponentRole::Polymer;
  PolymerParams p;
  p.n_chains = c.get<std::size_t>(1);  // the Python count is the number of chains
  p.degree = c.get<std::size_t>(2);
  comp.input.smiles = c.get<std::optional<std::string>>(3);
  p.head_index = c.get<std::optional<std::size_t>>(4);
  p.tail_index = c.get<std::optional<std::size_t>>(5);
  p.head_leaving_index = c.get<std::optional<std::size_t>>(6);
  p.tail_leaving_index = c.get<std::optional<std::size_t>>(7);
  p.tacticity = tacticity_arg(c.get<std::optional<std::string>>(8));
  // comp.count stays at its default; the chain count lives only in the polymer parameters.
  comp.polymer_params = p;
  c.self_mut<PyBuilder>().add_component(std::move(comp));
  return none();
}

PyObject* add_rdkit_mol(Call& c) {
  std::string name = c.get<std::string>(0);
  PyObject* mol = c.get<PyObject*>(1);
  MoleculeTemplate t = converter::extract_rdkit_template(mol, name);
  PyBuilder& b = c.self_mut<PyBuilder>();
  value_or_raise(b.check_template_name(name, t), ErrorKind::value);
  b.builder.templates[name] = std::move(t);
  return none();
}

PyObject* add_template(Call& c) {
  std::string name = c.get<std::string>(0);
  Float64View2D positions = c.get<Float64View2D>(1);
  // Read before the other arguments are converted: that can run Python code, which could resize
  // the array and free the buffer the view points into.
  const std::size_t rows = positions.rows, cols = positions.cols;
  std::vector<Vec3> xyz;
  // With fewer than 3 columns, xyz stays empty. A 5×2 array then fails the check below before xyz
  // is indexed, while a 0×2 array gives an empty template.
  if (cols >= 3) {
    xyz.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) xyz.push_back({positions.at(i, 0), positions.at(i, 1), positions.at(i, 2)});
  }
  auto elements = c.get<std::vector<std::string>>(2);
  auto bonds = c.get<std::vector<std::tuple<std::size_t, std::size_t, double>>>(3);
  if (rows > 0 && cols < 3) {
    internal_failure("positions have {} columns, 3 are needed", cols);
  }
  // Extra elements are ignored: 4 positions with 5 elements give 4 atoms.
  if (elements.size() < rows) {
    internal_failure("{} elements for {} positions", elements.size(), rows);
  }
  MoleculeTemplate t;
  t.atoms.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    Atom a;
    // Ids follow row order, 0 to rows−1, which is what the bond indices refer to.
    a.id = i;
    a.element = elements[i];
    a.atom_type = "XX";
    a.res_name = name;
    a.position = xyz[i];
    t.atoms.push_back(std::move(a));
  }
  for (const auto& [a, b, order] : bonds) {
    // A bond naming a missing atom would break every later use of the template.
    if (a >= t.atoms.size() || b >= t.atoms.size()) {
      raise(ErrorKind::value, "Bond ({}, {}) names an atom beyond the {} atoms of the template", a, b, t.atoms.size());
    }
    t.bonds.push_back(BondTriple{a, b, order});
  }
  PyBuilder& builder = c.self_mut<PyBuilder>();
  // The check needs the finished template, because a same-named template is accepted only if it is
  // identical.
  value_or_raise(builder.check_template_name(name, t), ErrorKind::value);
  builder.builder.templates[name] = std::move(t);
  return none();
}

PyObject* build(Call& c) {
  // Build failures, including SMILES and index-resolution errors, surface as RuntimeError.
  return new_system_object(value_or_raise(c.self_mut<PyBuilder>().build(), ErrorKind::runtime));
}

PyObject* get_system(Call& c) {
  const PyBuilder& b = c.self<PyBuilder>();
  if (!b.builder.system) raise(ErrorKind::runtime, "System not built yet");
  return new_system_object(PySystem::from_system(*b.builder.system));
}

PyObject* relax_built(Call& c) {
  RelaxParams params = relax_params(c);
  PyBuilder& b = c.self_mut<PyBuilder>();
  if (!b.builder.system) raise(ErrorKind::runtime, "System not built yet");
  System& s = *b.builder.system;
  // The bond indices are checked against the atom count before minimisation reads them.
  check_bond_indices(s.bonds, s.atoms.size());
  // Works on builder.system itself, so a later get_system returns the relaxed and unwrapped
  // coordinates.
  relax::minimize(s, params);
  s.unwrap();
  return none();
}

// Methods that change the builder take an exclusive borrow; only get_system takes a shared one.
Method kNew{"(box_size=None, density=None)", "", Kind::constructor, Borrow::none, &construct};
Method kAddMolecule{"add_molecule($self, molecule, count)", "", Kind::method, Borrow::exclusive, &add_molecule};
Method kLoadRecipe{"load_recipe($self, path)", "", Kind::method, Borrow::exclusive, &load_recipe};
Method kSetDensity{"set_density($self, density)", "", Kind::method, Borrow::exclusive, &set_density};
Method kSetCell{"set_cell($self, box_size)", "", Kind::method, Borrow::exclusive, &set_cell};
Method kAddMoleculeSmiles{"add_molecule_smiles($self, name, count, smiles=None)", "", Kind::method, Borrow::exclusive,
                          &add_molecule_smiles};
Method kAddPolymer{
    "add_polymer($self, name, count, degree, smiles=None, head=None, tail=None, h_leaving=None, t_leaving=None, "
    "tacticity=None)",
    "", Kind::method, Borrow::exclusive, &add_polymer};
Method kAddRdkitMol{"add_rdkit_mol($self, name, mol)", "", Kind::method, Borrow::exclusive, &add_rdkit_mol};
Method kAddTemplate{"add_template($self, name, positions, elements, bonds)", "", Kind::method, Borrow::exclusive,
                    &add_template};
Method kBuild{"build($self)", "", Kind::method, Borrow::exclusive, &build};
Method kGetSystem{"get_system($self)", "", Kind::method, Borrow::shared, &get_system};
Method kRelax{kRelaxSignature, "", Kind::method, Borrow::exclusive, &relax_built};

}  // namespace

// build and get_system are registered as no-argument methods, and kNew serves as the constructor.
void add_builder_class(PyObject* module) {
  add_class<PyBuilder>(module,
                       {
                           method<kAddMolecule>(),
                           method<kLoadRecipe>(),
                           method<kSetDensity>(),
                           method<kSetCell>(),
                           method<kAddMoleculeSmiles>(),
                           method<kAddPolymer>(),
                           method<kAddRdkitMol>(),
                           method<kAddTemplate>(),
                           method_noargs<kBuild>(),
                           method_noargs<kGetSystem>(),
                           method<kRelax>(),
                       },
                       &kNew, constructor<kNew>());
}

}  // namespace hlcy::py
