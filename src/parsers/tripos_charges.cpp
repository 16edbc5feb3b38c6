#include "parsers/tripos_charges.hpp"

#include <algorithm>  // std::find
#include <array>
#include <cmath>  // std::fabs, std::round
#include <cstdlib>  // std::abs
#include <string_view>

namespace hlcy::mol2 {
namespace {

// RDKit's valence lists and outer-electron counts (its periodic table) for the elements whose
// first allowed valence is fixed; the metals it lets take any valence get no charge from it.
struct ValenceRow {
  std::uint32_t z;
  int outer_electrons;
  std::array<int, 4> valences;  // in RDKit's order; unused entries -1
};

constexpr std::array<ValenceRow, 43> kValences{{
    {1, 1, {1, -1, -1, -1}},   {2, 2, {0, -1, -1, -1}},   {3, 1, {1, -1, -1, -1}},  {4, 2, {2, -1, -1, -1}},
    {5, 3, {3, -1, -1, -1}},   {6, 4, {4, -1, -1, -1}},   {7, 5, {3, -1, -1, -1}},  {8, 6, {2, -1, -1, -1}},
    {9, 7, {1, -1, -1, -1}},   {10, 8, {0, -1, -1, -1}},  {11, 1, {1, -1, -1, -1}}, {12, 2, {2, -1, -1, -1}},
    {13, 3, {3, -1, -1, -1}},  {14, 4, {4, -1, -1, -1}},  {15, 5, {3, 5, -1, -1}},  {16, 6, {2, 4, 6, -1}},
    {17, 7, {1, -1, -1, -1}},  {18, 8, {0, -1, -1, -1}},  {19, 1, {1, -1, -1, -1}}, {20, 2, {2, -1, -1, -1}},
    {31, 3, {3, -1, -1, -1}},  {32, 4, {4, -1, -1, -1}},  {33, 5, {3, 5, -1, -1}},  {34, 6, {2, 4, 6, -1}},
    {35, 7, {1, -1, -1, -1}},  {36, 8, {0, -1, -1, -1}},  {37, 1, {1, -1, -1, -1}}, {38, 2, {2, -1, -1, -1}},
    {49, 3, {3, -1, -1, -1}},  {50, 4, {2, 4, -1, -1}},   {51, 5, {3, 5, -1, -1}},  {52, 6, {2, 4, 6, -1}},
    {53, 7, {1, 3, 5, -1}},    {54, 8, {0, 2, 4, 6}},     {55, 1, {1, -1, -1, -1}}, {56, 2, {2, -1, -1, -1}},
    {82, 4, {2, 4, -1, -1}},   {83, 5, {3, 5, -1, -1}},   {84, 6, {2, 4, 6, -1}},   {85, 7, {1, 3, 5, -1}},
    {86, 8, {0, -1, -1, -1}},  {87, 1, {1, -1, -1, -1}},  {88, 2, {2, -1, -1, -1}},
}};

const ValenceRow* valence_row(std::uint32_t z) {
  for (const ValenceRow& r : kValences)
    if (r.z == z) return &r;
  return nullptr;
}

// A Tripos type of the dotted kind ("C.3", "N.am"); element-named types ("Cl", "Na") do not tell
// whether a record follows the Tripos typing rules.
bool is_tripos_dotted(std::string_view type) {
  const std::size_t dot = type.find('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < type.size();
}

bool is_aromatic_order(double order) { return std::fabs(order - 1.5) < 0.1; }

struct Neighbour {
  std::size_t atom;  // index into the record's atoms
  std::size_t bond;  // index into the bond list
};

// The record's atoms as a graph, indices relative to its first atom.
struct Graph {
  std::vector<std::vector<Neighbour>> adjacent;
  std::vector<bool> aromatic;  // has an aromatic bond
};

Graph graph_of(const std::vector<BondTriple>& bonds, const TriposRecord& r) {
  Graph g;
  const std::size_t n = r.end_atom - r.first_atom;
  g.adjacent.resize(n);
  g.aromatic.assign(n, false);
  for (std::size_t k : r.bonds) {
    const BondTriple& b = bonds[k];
    const std::size_t a = b.a - r.first_atom, c = b.b - r.first_atom;
    g.adjacent[a].push_back({c, k});
    g.adjacent[c].push_back({a, k});
    if (is_aromatic_order(b.order)) g.aromatic[a] = g.aromatic[c] = true;
  }
  return g;
}

// Whether a closed path of exactly `length` bonds runs through `start`.
bool in_ring_of_size(const Graph& g, std::size_t start, std::size_t length) {
  std::vector<std::size_t> path{start};
  // Depth-first over simple paths of up to `length` atoms; rings of drugs are small, so the
  // search stays short.
  auto walk = [&](auto&& self, std::size_t at) -> bool {
    for (const Neighbour& nb : g.adjacent[at]) {
      if (path.size() == length) {
        if (nb.atom == start) return true;
        continue;
      }
      if (std::find(path.begin(), path.end(), nb.atom) != path.end()) continue;
      path.push_back(nb.atom);
      if (self(self, nb.atom)) return true;
      path.pop_back();
    }
    return false;
  };
  return length >= 3 && walk(walk, start);
}

// Whether `atom` lies on any ring: some bond of it is not needed to reach its neighbour.
bool in_any_ring(const Graph& g, std::size_t atom) {
  for (const Neighbour& first : g.adjacent[atom]) {
    std::vector<bool> seen(g.adjacent.size(), false);
    std::vector<std::size_t> stack{first.atom};
    seen[first.atom] = seen[atom] = true;
    while (!stack.empty()) {
      std::size_t at = stack.back();
      stack.pop_back();
      for (const Neighbour& nb : g.adjacent[at]) {
        if (nb.bond == first.bond) continue;
        if (nb.atom == atom) return true;
        if (!seen[nb.atom]) {
          seen[nb.atom] = true;
          stack.push_back(nb.atom);
        }
      }
    }
  }
  return false;
}

class Record {
 public:
  Record(std::vector<Atom>& atoms, std::vector<BondTriple>& bonds, const TriposRecord& r)
      : atoms_(atoms), bonds_(bonds), r_(r), g_(graph_of(bonds, r)), charge_(r.end_atom - r.first_atom, 0),
        listed_(r.listed) {
    for (std::size_t i = 0; i < charge_.size(); ++i)
      if (listed_[i]) charge_[i] = *listed_[i];
  }

  void derive() {
    std::vector<bool> fixed(charge_.size(), false);
    for (std::size_t i = 0; i < charge_.size(); ++i) {
      const std::string_view type = atom(i).atom_type;
      if (type == "N.4") {
        if (!listed_[i]) charge_[i] = 1;
      } else if (type == "O.co2") {
        settle_carboxylate_oxygen(i, fixed);
      } else if (type == "C.cat") {
        settle_cationic_carbon(i, fixed);
      }
    }
    // The settled groups' bonds are no longer aromatic.
    for (std::size_t i = 0; i < charge_.size(); ++i) {
      g_.aromatic[i] = false;
      for (const Neighbour& nb : g_.adjacent[i]) g_.aromatic[i] = g_.aromatic[i] || is_aromatic_order(bond(nb).order);
    }
    if (reads_valences()) {
      for (std::size_t i = 0; i < charge_.size(); ++i)
        if (charge_[i] == 0 && !listed_[i]) guess_from_valence(i);
    }
    for (std::size_t i = 0; i < charge_.size(); ++i) atom(i).formal_charge = static_cast<float>(charge_[i]);
  }

 private:
  Atom& atom(std::size_t i) { return atoms_[r_.first_atom + i]; }
  std::uint32_t z(std::size_t i) { return atom(i).atomic_number(); }
  BondTriple& bond(const Neighbour& nb) { return bonds_[nb.bond]; }

  // Valences tell charges in a record typed by the Tripos rules, which write every hydrogen; a
  // record typed by elements only (as this module writes untyped atoms) is taken as written.
  bool reads_valences() {
    for (std::size_t i = 0; i < charge_.size(); ++i)
      if (is_tripos_dotted(atom(i).atom_type)) return true;
    return false;
  }

  // The O.co2 oxygens of one carboxylate or phosphate share a charge the file spreads over
  // aromatic bonds: one oxygen takes a single bond and -1 (the one the file charges, else the
  // first), the others a double bond.
  void settle_carboxylate_oxygen(std::size_t i, std::vector<bool>& fixed) {
    if (g_.adjacent[i].size() != 1) return;
    const Neighbour& centre = g_.adjacent[i][0];
    const std::string_view centre_type = atom(centre.atom).atom_type;
    if (centre_type != "C.2" && centre_type != "P.3" && centre_type != "S.O2" && centre_type != "S.o2") return;
    bool group_listed = false;
    for (const Neighbour& nb : g_.adjacent[centre.atom])
      if (atom(nb.atom).atom_type == "O.co2" && listed_[nb.atom]) group_listed = true;
    bool charged;
    if (group_listed) {
      charged = listed_[i] && *listed_[i] < 0;
    } else {
      charged = !fixed[centre.atom];
      if (charged) charge_[i] = -1;
    }
    bond(centre).order = charged ? 1.0 : 2.0;
    fixed[i] = fixed[centre.atom] = true;
  }

  std::size_t hydrogens_on(std::size_t i) {
    std::size_t n = 0;
    for (const Neighbour& nb : g_.adjacent[i]) n += z(nb.atom) == 1;
    return n;
  }

  bool has_oxide(std::size_t i) {
    for (const Neighbour& nb : g_.adjacent[i])
      if (z(nb.atom) == 8 && g_.adjacent[nb.atom].size() == 1) return true;
    return false;
  }

  // A C.cat carries the charge of its amidinium or guanidinium group, which the file spreads over
  // the C-N bonds: one nitrogen gets the double bond and +1, the others single bonds.
  void settle_cationic_carbon(std::size_t i, std::vector<bool>& fixed) {
    fixed[i] = true;
    std::vector<Neighbour> nitrogens;
    for (const Neighbour& nb : g_.adjacent[i])
      if (z(nb.atom) == 7) nitrogens.push_back(nb);
    if (nitrogens.size() < 2 || nitrogens.size() > 3) return;
    std::optional<Neighbour> chosen;
    for (const Neighbour& nb : nitrogens)
      if (charge_[nb.atom] > 0) chosen = nb;  // the file names the charged nitrogen
    if (nitrogens.size() == 2) {
      for (const Neighbour& nb : nitrogens) {
        bond(nb).order = 1.0;
        fixed[nb.atom] = true;
      }
      if (!chosen) {
        // An N-oxide first, then the nitrogen with more hydrogens, then one in a ring.
        const Neighbour &n1 = nitrogens[0], &n2 = nitrogens[1];
        if (has_oxide(n1.atom) || has_oxide(n2.atom)) {
          chosen = has_oxide(n2.atom) ? n2 : n1;
        } else if (hydrogens_on(n1.atom) != hydrogens_on(n2.atom)) {
          chosen = hydrogens_on(n1.atom) > hydrogens_on(n2.atom) ? n1 : n2;
        } else {
          chosen = in_any_ring(g_, n1.atom) && !in_any_ring(g_, n2.atom) ? n1 : n2;
        }
      }
    } else {
      std::optional<Neighbour> best;
      std::size_t lowest = 100;
      for (const Neighbour& nb : g_.adjacent[i]) {
        bond(nb).order = 1.0;
        if (fixed[nb.atom]) continue;
        // The nitrogen with the fewest heavy neighbours takes the charge; a neighbour that is
        // itself a C.cat counts twice, so that a nitrogen between two groups stays neutral.
        std::size_t heavy = 0;
        for (const Neighbour& nn : g_.adjacent[nb.atom])
          if (z(nn.atom) > 1) heavy += atom(nn.atom).atom_type == "C.cat" ? 2 : 1;
        if (heavy < lowest) {
          best = nb;
          lowest = heavy;
        }
        fixed[nb.atom] = true;
      }
      if (!chosen) chosen = best;
      if (!chosen) return;
    }
    bond(*chosen).order = 2.0;
    if (!listed_[chosen->atom]) charge_[chosen->atom] = 1;
  }

  // The charge that makes an atom's bond orders an allowed valence; carbon, and the metals that
  // take any valence, get none.
  void guess_from_valence(std::size_t i) {
    const std::uint32_t zi = z(i);
    if (zi == 6 || zi == 0) return;
    const ValenceRow* row = valence_row(zi);
    if (row == nullptr) return;
    double sum = 0.0;
    std::size_t aromatic_bonds = 0;
    for (const Neighbour& nb : g_.adjacent[i]) {
      const double order = bond(nb).order;
      sum += order;
      if (is_aromatic_order(order)) ++aromatic_bonds;
    }
    const std::string_view type = atom(i).atom_type;
    // An aromatic five-ring atom not typed aromatic (a pyrrole-type N.pl3) carries no charge.
    if (type.find("ar") == std::string_view::npos && g_.aromatic[i] && in_ring_of_size(g_, i, 5)) return;
    // Three aromatic bonds on an N.ar: a bridgehead whose charge the bonds cannot tell.
    if (aromatic_bonds == 3 && type == "N.ar") return;
    const int valence = static_cast<int>(std::round(sum + 0.1));
    int charge;
    if (row->outer_electrons >= 4) {
      charge = valence - row->valences[0];
      // Prefer the nearest allowed valence at or below the bonds' (a sulfone is no S+2).
      if (charge > 0) {
        for (int v : row->valences) {
          if (v < 0) break;
          charge = valence - v;
          if (v <= valence && std::abs(charge) < 2) break;
        }
      }
    } else {
      charge = row->valences[0] - valence;
    }
    if (charge == 0) return;
    if (g_.aromatic[i] && std::abs(charge) > 1) charge = charge > 0 ? 1 : -1;
    charge_[i] = charge;
    // A nitro group written with two N=O bonds: one becomes N+-O-.
    if (charge == 2 && valence == 5 && zi == 7) {
      std::optional<Neighbour> last;
      std::size_t double_oxygens = 0;
      for (const Neighbour& nb : g_.adjacent[i]) {
        if (z(nb.atom) == 8 && std::fabs(bond(nb).order - 2.0) < 0.1) {
          ++double_oxygens;
          last = nb;
        }
      }
      if (double_oxygens == 2) {
        bond(*last).order = 1.0;
        charge_[i] = 1;
        charge_[last->atom] = -1;
      }
    }
  }

  std::vector<Atom>& atoms_;
  std::vector<BondTriple>& bonds_;
  const TriposRecord& r_;
  Graph g_;
  std::vector<int> charge_;
  const std::vector<std::optional<int>>& listed_;
};

}  // namespace

void derive_tripos_charges(std::vector<Atom>& atoms, std::vector<BondTriple>& bonds, const TriposRecord& record) {
  // A record typed by elements alone, without charge entries, has nothing to derive: its atoms
  // stay neutral and no graph is built.
  bool work = false;
  for (const std::optional<int>& q : record.listed) work = work || q.has_value();
  for (std::size_t i = record.first_atom; i < record.end_atom && !work; ++i)
    work = is_tripos_dotted(atoms[i].atom_type);
  if (work) Record(atoms, bonds, record).derive();
}

}  // namespace hlcy::mol2
