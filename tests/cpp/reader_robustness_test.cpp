// Damaged input never crashes, hangs or reads out of bounds: real files, cut short or with bytes
// changed, dropped or repeated at random, go through every reader, which either reads them as a
// result whose indices stay in range or returns an error with a message. (Run under the ASan/UBSan
// build to catch out-of-bounds reads.)
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/builder/config.hpp"
#include "parsers/gromacs.hpp"
#include "parsers/lammps.hpp"
#include "parsers/mol.hpp"
#include "parsers/mol2.hpp"
#include "platform/io/textfile.hpp"

namespace hlcy {
namespace {

enum class Reader { Mol, Mol2, Recipe, Lammps, Gro };

enum class Damage {
  Edits,        // one to six bytes changed, runs of bytes dropped or repeated
  CutAndFlips,  // cut at a random length, then up to seven bytes replaced by ones the parsers look at
};

struct RobustnessCase {
  const char* name;
  Reader reader;
  const char* fixture;  // under tests/data; nullptr: `text` alone is the input
  std::string text;     // appended to the fixture's content
  Damage damage;
  int rounds;
  unsigned seed;
  bool both_outcomes;  // some damaged inputs must read and some fail, as a check on the damage
};

std::string damaged(const std::string& text, Damage damage, std::mt19937_64& rng) {
  std::string s = text;
  if (damage == Damage::CutAndFlips) {
    static const std::string kBytes = std::string("\n\r \t-+.e0123456789xITEM:\xC3\xA9\xFF", 26) + std::string(1, '\0');
    s.resize(rng() % (text.size() + 1));
    const int flips = static_cast<int>(rng() % 8);
    for (int k = 0; k < flips && !s.empty(); ++k) s[rng() % s.size()] = kBytes[rng() % kBytes.size()];
    return s;
  }
  std::uniform_int_distribution<int> edits(1, 6), kind(0, 3), byte(0, 255);
  for (int e = edits(rng); e > 0 && !s.empty(); --e) {
    std::uniform_int_distribution<std::size_t> at(0, s.size() - 1);
    std::size_t p = at(rng);
    switch (kind(rng)) {
      case 0: s[p] = static_cast<char>(byte(rng)); break;
      case 1: s.erase(p, std::min<std::size_t>(s.size() - p, 1 + p % 7)); break;
      case 2: s.insert(p, s.substr(p, 1 + p % 11)); break;
      default: s[p] = "\n \t0-+.e$@#"[p % 11]; break;
    }
  }
  return s;
}

template <class Bonds>
void expect_valid_bonds(const Bonds& bonds, std::size_t n_atoms) {
  for (const BondTriple& b : bonds) {
    ASSERT_LT(b.a, n_atoms);
    ASSERT_LT(b.b, n_atoms);
  }
}

void expect_consistent(const TrajData& d, bool every_atom_described) {
  EXPECT_EQ(d.positions.values.size(), d.n_frames() * d.n_atoms() * 3);
  EXPECT_EQ(d.cells.values.size(), d.n_frames() * 9);
  if (every_atom_described) EXPECT_EQ(d.atoms.size(), d.n_atoms());
  else EXPECT_LE(d.atoms.size(), d.n_atoms());
}

// The reader's verdict: the error's message, or "" for a result, checked on the way.
template <class T, class Check>
std::string verdict(const Result<T>& r, Check check) {
  if (!r) {
    EXPECT_FALSE(r.error().message.empty());
    return r.error().message.empty() ? "(empty message)" : r.error().message;
  }
  check(*r);
  return "";
}

std::string read_with(Reader reader, const std::string& in) {
  switch (reader) {
    case Reader::Mol:
      return verdict(mol::parse_mol(in), [](const auto& m) { expect_valid_bonds(m.bonds, m.atoms.size()); });
    case Reader::Mol2:
      return verdict(mol2::parse_mol2_as_system(in), [](const auto& m) { expect_valid_bonds(m.bonds, m.atoms.size()); });
    case Reader::Recipe:
      return verdict(parse_recipe_yaml(in), [](const auto&) {});
    case Reader::Lammps:
      return verdict(lammps::load_dump_text(in), [](const TrajData& d) { expect_consistent(d, true); });
    case Reader::Gro: {
      auto t = gromacs::GromacsTrajectory::open_text(in);
      if (!t) return verdict(t, [](const auto&) {});
      return verdict(gromacs::load_gro(*t), [](const TrajData& d) { expect_consistent(d, false); });
    }
  }
  return "unknown reader";
}

class ReaderRobustness : public ::testing::TestWithParam<RobustnessCase> {};

TEST_P(ReaderRobustness, DamagedInputEndsInAResultOrAnError) {
  const RobustnessCase& c = GetParam();
  std::string text = c.fixture ? expect_ok(read_text_file(std::string(HLCY_TEST_DATA) + "/" + c.fixture)) : "";
  text += c.text;
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(read_with(c.reader, text), "") << "the undamaged input must read";
  std::mt19937_64 rng(c.seed);
  std::size_t ok = 0, failed = 0;
  for (int round = 0; round < c.rounds; ++round) {
    if (read_with(c.reader, damaged(text, c.damage, rng)).empty()) ++ok;
    else ++failed;
  }
  if (c.both_outcomes) {
    EXPECT_GT(ok, 0u);
    EXPECT_GT(failed, 0u);
  }
}

const std::string kRecipe =
    "system:\n  density: 0.9\n  cell_shape: [30, 30, 40]\ncomponents:\n  - name: PE\n    role: polymer\n"
    "    input: {smiles: \"*CC*\", file: pe.mol2}\n    polymer_params:\n      degree: 10\n      n_chains: 4\n"
    "      head_index: 1\n      tacticity: atactic\n  - &w {name: water, role: molecule, input: {smiles: O}, count: 5}\n"
    "  - *w\n";
const std::string kCrysin = "@<TRIPOS>CRYSIN\n   10.0000    11.0000    12.0000    90.0000    80.0000   100.0000 1 1\n";

using R = Reader;
using D = Damage;

INSTANTIATE_TEST_SUITE_P(
    Readers, ReaderRobustness,
    ::testing::Values(
        RobustnessCase{"MolAceticAcid", R::Mol, "peer/acetic_acid_rdkit.mol", "", D::Edits, 3000, 17, true},
        RobustnessCase{"SdfTwoRecords", R::Mol, "peer/two_records_obabel.sdf", "", D::Edits, 3000, 18, true},
        RobustnessCase{"MolBenzene", R::Mol, "peer/benzene_rdkit.mol", "", D::Edits, 3000, 19, true},
        RobustnessCase{"Mol2Benzene", R::Mol2, "peer/benzene_obabel.mol2", kCrysin, D::Edits, 3000, 23, true},
        RobustnessCase{"Mol2Methylammonium", R::Mol2, "peer/methylammonium_obabel.mol2", kCrysin, D::Edits, 3000, 24, true},
        RobustnessCase{"Recipe", R::Recipe, nullptr, kRecipe, D::Edits, 3000, 29, true},
        // two frames of 500 atoms, tilted box; cut inside a frame, a dump is an error
        RobustnessCase{"DumpTiltedEdits", R::Lammps, "traj/lj_tilted.dump", "", D::Edits, 300, 12345, true},
        RobustnessCase{"DumpTiltedCut", R::Lammps, "traj/lj_tilted.dump", "", D::CutAndFlips, 300, 12346, false},
        RobustnessCase{"GroWaterEdits", R::Gro, "traj/water_traj.gro", "", D::Edits, 300, 54320, true},
        RobustnessCase{"GroWaterCut", R::Gro, "traj/water_traj.gro", "", D::CutAndFlips, 300, 54321, true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace hlcy
