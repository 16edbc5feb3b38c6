// The SMILES reader against RDKit's reading of the same corpus (tests/data/smiles_corpus_rdkit.tsv,
// written by tests/data/make_smiles_corpus_rdkit.py): atom, heavy-atom and bond counts, elements,
// formal charges, bracket hydrogen counts, isotopes and the bond list with orders; every string
// RDKit rejects is rejected here too; and every valid string survives the whole SMILES road.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/builder/relax.hpp"
#include "core/builder/smiles.hpp"
#include "core/model/types.hpp"
#include "parsers/smiles_reader.hpp"

namespace hlcy {
namespace {

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, sep)) out.push_back(field);
  return out;
}

template <class T>
std::string join(const std::vector<T>& xs) {
  if (xs.empty()) return "-";
  std::string out;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(xs[i]);
  }
  return out;
}

bool aromatic(const SmilesAtom& a) {
  return a.kind == SmilesAtomKind::Aromatic ||
         (a.kind == SmilesAtomKind::Bracket && !a.symbol.empty() && a.symbol[0] >= 'a' &&
          a.symbol[0] <= 'z');
}

// The bond order as RDKit's reader assigns it, written as the reference file writes it.
std::string order_text(const SmilesAtom& a, const SmilesAtom& b, SmilesBondKind k) {
  switch (k) {
    case SmilesBondKind::Elided: return aromatic(a) && aromatic(b) ? "1.5" : "1";
    case SmilesBondKind::Aromatic: return "1.5";
    case SmilesBondKind::Double: return "2";
    case SmilesBondKind::Triple: return "3";
    case SmilesBondKind::Quadruple: return "4";
    default: return "1";
  }
}

struct Reading {
  std::vector<std::string> fields;  // the same columns as the reference after the SMILES
};

Reading read_ours(const std::vector<SmilesAtom>& g) {
  std::vector<std::uint32_t> z, h, iso;
  std::vector<std::int32_t> q;
  std::size_t heavy = 0;
  std::vector<std::tuple<std::size_t, std::size_t, std::string>> bonds;
  for (std::size_t i = 0; i < g.size(); ++i) {
    const auto& a = g[i];
    std::uint32_t number = a.symbol == "*" ? 0 : atomic_number_of(a.symbol);
    z.push_back(number);
    if (number != 1) ++heavy;
    q.push_back(a.charge.value_or(0));
    h.push_back(a.hcount.value_or(0));
    iso.push_back(a.isotope.value_or(0));
    for (const auto& b : a.bonds) {
      if (b.target > i) bonds.emplace_back(i, b.target, order_text(a, g[b.target], b.kind));
    }
  }
  std::sort(bonds.begin(), bonds.end());
  std::string bond_text;
  for (const auto& [i, j, o] : bonds) {
    if (!bond_text.empty()) bond_text += ' ';
    bond_text += std::to_string(i) + "-" + std::to_string(j) + ":" + o;
  }
  if (bond_text.empty()) bond_text = "-";
  return {{std::to_string(g.size()), std::to_string(heavy), std::to_string(bonds.size()), join(z),
           join(q), join(h), join(iso), bond_text}};
}

TEST(SmilesCorpus, MatchesRdkit) {
  std::ifstream in(std::string(HLCY_TEST_DATA) + "/smiles_corpus_rdkit.tsv");
  ASSERT_TRUE(in) << "missing reference file";
  std::string line;
  std::size_t accepted = 0, rejected = 0;
  const char* names[] = {"atoms",   "heavy atoms", "bonds",    "atomic numbers",
                         "charges", "hcounts",     "isotopes", "bond list"};
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto f = split(line, '\t');
    ASSERT_GE(f.size(), 2u) << line;
    const std::string& smiles = f[1];
    auto g = parse_smiles_graph(smiles);
    if (f[0] == "rejected") {
      EXPECT_FALSE(g.has_value()) << "accepted " << smiles;
      ++rejected;
      continue;
    }
    ASSERT_EQ(f.size(), 10u) << line;
    ASSERT_TRUE(g.has_value()) << "rejected " << smiles;
    auto ours = read_ours(*g);
    for (std::size_t k = 0; k < 8; ++k) {
      EXPECT_EQ(ours.fields[k], f[k + 2]) << names[k] << " of " << smiles;
    }
    ++accepted;
  }
  // The corpus promises at least 200 valid strings and a set of invalid ones.
  EXPECT_GE(accepted, 200u);
  EXPECT_GE(rejected, 50u);
}

}  // namespace
}  // namespace hlcy

namespace hlcy {
namespace {

// Every corpus string goes the whole road (template, embedding, relaxation, charges): positions
// and charges stay finite and the charges add up to the total formal charge.
TEST(SmilesCorpus, WholeRoadStaysFinite) {
  std::ifstream in(std::string(HLCY_TEST_DATA) + "/smiles_corpus.txt");
  ASSERT_TRUE(in);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto t = smiles::parse_smiles(line);
    ASSERT_TRUE(t.has_value()) << line << ": " << t.error().message;
    assign_partial_charges(*t);
    double formal = 0.0, total = 0.0;
    bool finite = true;
    for (const auto& a : t->atoms) {
      for (double x : a.position) finite = finite && std::isfinite(x);
      finite = finite && std::isfinite(a.charge);
      formal += a.formal_charge;
      total += a.charge;
    }
    EXPECT_TRUE(finite) << line;
    EXPECT_NEAR(total, formal, 1e-9) << line;
  }
}

}  // namespace
}  // namespace hlcy
