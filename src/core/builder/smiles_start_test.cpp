// SMILES to template before embedding: element conversion, bond orders, the hydrogen rule, the
// start positions and the order of the random draws.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/builder/smiles.hpp"
#include "platform/base/random.hpp"
#include "platform/text/format.hpp"

namespace hlcy::smiles {
namespace {

// "C H H H H | 0-1:1 0-2:1 ... | q0,q1,..." with formal charges only where not zero ("0:+1").
std::string describe(const MoleculeTemplate& t) {
  std::string out;
  // Every element is followed by a space, so "[Na+]" gives "Na " + "|" + "" + " |" + " 0:1", which
  // is the expected "Na | | 0:1".
  for (const auto& a : t.atoms) out += a.element + " ";
  out += "|";
  for (const auto& b : t.bonds) {
    // Bonds are listed in template order, so the expected strings also pin that order: graph bonds
    // first, then one bond per hydrogen, grouped by parent.
    out += " " + std::to_string(b.a) + "-" + std::to_string(b.b) + ":" + format_shortest(b.order);
  }
  out += " |";
  for (const auto& a : t.atoms) {
    // Only non-zero formal charges are listed. "[Fe+5]" shows none because heavy_atom keeps
    // bracket charges only within ±4.
    if (a.formal_charge != 0.0f) out += " " + std::to_string(a.id) + ":" + format_shortest(a.formal_charge);
  }
  return out;
}

// One input paired with either its expected description (Conversion) or its expected error message
// (Errors).
struct Case {
  const char* smiles;
  const char* expected;
};

TEST(SmilesStart, Conversion) {
  // Worked hydrogen counts: in "C#N" carbon gets 4 − 3 = 1 and nitrogen 3 − 3 = 0. In
  // "OS(=O)(=O)O" sulfur gets lround(2 − 6) = −4, so the loop adds none, while each single-bonded
  // O gets 2 − 1 = 1.
  const Case cases[] = {
      {"C", "C H H H H | 0-1:1 0-2:1 0-3:1 0-4:1 |"},
      {"c1ccccc1",
       "C C C C C C H H H H H H | 0-5:1.5 0-1:1.5 1-2:1.5 2-3:1.5 3-4:1.5 4-5:1.5 0-6:1 1-7:1 2-8:1 "
       "3-9:1 4-10:1 5-11:1 |"},
      {"C1=CC=CC=C1",
       "C C C C C C H H H H H H | 0-5:1 0-1:2 1-2:1 2-3:2 3-4:1 4-5:2 0-6:1 1-7:1 2-8:1 3-9:1 4-10:1 "
       "5-11:1 |"},
      {"*CC*", "R C C R H H H H | 0-1:1 1-2:1 2-3:1 1-4:1 1-5:1 2-6:1 2-7:1 |"},
      {"[*]CC[*]", "R C C R H H H H | 0-1:1 1-2:1 2-3:1 1-4:1 1-5:1 2-6:1 2-7:1 |"},
      {"[NH4+]", "N H H H H | 0-1:1 0-2:1 0-3:1 0-4:1 | 0:1"},
      {"C[N+](C)(C)C",
       "C N C C C H H H H H H H H H H H H | 0-1:1 1-2:1 1-3:1 1-4:1 0-5:1 0-6:1 0-7:1 2-8:1 2-9:1 "
       "2-10:1 3-11:1 3-12:1 3-13:1 4-14:1 4-15:1 4-16:1 | 1:1"},
      {"[O-]C", "O C H H H | 0-1:1 1-2:1 1-3:1 1-4:1 | 0:-1"},
      // A bracket atom without a count or with count 0 is filled up by valence.
      {"[C]", "C H H H H | 0-1:1 0-2:1 0-3:1 0-4:1 |"},
      {"[CH0]", "C H H H H | 0-1:1 0-2:1 0-3:1 0-4:1 |"},
      {"[CH2]", "C H H | 0-1:1 0-2:1 |"},
      {"[Na+]", "Na | | 0:1"},
      {"[Fe+5]", "Fe | |"},
      {"[Fe-5]", "Fe | |"},
      {"[Fe+4]", "Fe | | 0:4"},
      {"[Na+].[Cl-]", "Na Cl | | 0:1 1:-1"},
      {"C$C", "C C H H H H H H | 0-1:1 0-2:1 0-3:1 0-4:1 1-5:1 1-6:1 1-7:1 |"},
      {"F/C=C/F", "F C C F H H | 0-1:1 1-2:2 2-3:1 1-4:1 2-5:1 |"},
      {"[se]1cccc1",
       "Se C C C C H H H H | 0-4:1.5 0-1:1.5 1-2:1.5 2-3:1.5 3-4:1.5 1-5:1 2-6:1 3-7:1 4-8:1 |"},
      {"[nH]1cccc1",
       "N C C C C H H H H H | 0-4:1.5 0-1:1.5 1-2:1.5 2-3:1.5 3-4:1.5 0-5:1 1-6:1 2-7:1 3-8:1 4-9:1 |"},
      // Counts above 4 are dropped and the valence rule decides.
      {"[CH5]", "C H H H H | 0-1:1 0-2:1 0-3:1 0-4:1 |"},
      // An explicit count wins over a negative charge.
      {"[CH3-]", "C H H H | 0-1:1 0-2:1 0-3:1 | 0:-1"},
      {"[NH2-]", "N H H | 0-1:1 0-2:1 | 0:-1"},
      {"[P+](C)(C)(C)C",
       "P C C C C H H H H H H H H H H H H | 0-1:1 0-2:1 0-3:1 0-4:1 1-5:1 1-6:1 1-7:1 2-8:1 2-9:1 "
       "2-10:1 3-11:1 3-12:1 3-13:1 4-14:1 4-15:1 4-16:1 | 0:1"},
      {"O=C=O", "O C O | 0-1:2 1-2:2 |"},
      {"C#N", "C N H | 0-1:3 0-2:1 |"},
      {"ClC(Br)I", "Cl C Br I H | 0-1:1 1-2:1 1-3:1 1-4:1 |"},
      {"OS(=O)(=O)O", "O S O O O H H | 0-1:1 1-2:2 1-3:2 1-4:1 0-5:1 4-6:1 |"},
      // Aromatic oxygen: 2 - 3 rounds to -1, nothing added.
      {"c1ccoc1", "C C C O C H H H H | 0-4:1.5 0-1:1.5 1-2:1.5 2-3:1.5 3-4:1.5 0-5:1 1-6:1 2-7:1 4-8:1 |"},
      {"[H]", "H H | 0-1:1 |"},
      {"[H][H]", "H H | 0-1:1 |"},
      {"[Si](C)(C)(C)C",
       "Si C C C C H H H H H H H H H H H H | 0-1:1 0-2:1 0-3:1 0-4:1 1-5:1 1-6:1 1-7:1 2-8:1 2-9:1 "
       "2-10:1 3-11:1 3-12:1 3-13:1 4-14:1 4-15:1 4-16:1 |"},
  };
  for (const auto& c : cases) {
    auto t = smiles_start_template(c.smiles);
    // ASSERT stops at the first failing input and names it, so later cases are not described
    // against a missing template.
    ASSERT_TRUE(t.has_value()) << c.smiles << ": " << t.error().message;
    EXPECT_EQ(describe(*t), c.expected) << c.smiles;
  }
}

TEST(SmilesStart, Fields) {
  // "CO" gives 2 graph atoms plus 3 + 1 hydrogens, and the loop checks hydrogens as well as graph
  // atoms.
  auto t = smiles_start_template("CO");
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->atoms.size(), 6u);
  for (std::size_t i = 0; i < t->atoms.size(); ++i) {
    const Atom& a = t->atoms[i];
    // A hydrogen's id is the atoms size at the moment it is appended, so ids match indices
    // throughout.
    EXPECT_EQ(a.id, i);
    EXPECT_EQ(a.atom_type, a.element);
    EXPECT_EQ(a.res_name, "MOL");
    EXPECT_EQ(a.res_id, 0u);
    EXPECT_EQ(a.charge, 0.0);
    EXPECT_EQ(a.component_index, 0u);
  }
}

TEST(SmilesStart, Errors) {
  // Parse failures and graph-build failures carry different prefixes. The empty string fails
  // already in the reader.
  const Case cases[] = {
      {"C(", "Failed to parse SMILES 'C(': EndOfLine"},
      {"", "Failed to parse SMILES '': EndOfLine"},
      {"C)", "Failed to parse SMILES 'C)': Character(1)"},
      {"CC O", "Failed to parse SMILES 'CC O': Character(2)"},
      {"[Xx]", "Failed to parse SMILES '[Xx]': Character(1)"},
      {"C1CC", "Failed to build graph: Rnum(1)"},
      {"C=1CC#1", "Failed to build graph: Join(0, 2)"},
      {"C11", "Failed to build graph: Join(0, 0)"},
  };
  for (const auto& c : cases) {
    auto t = smiles_start_template(c.smiles);
    // Checked first so that error() is read only on a failed result.
    ASSERT_FALSE(t.has_value()) << c.smiles;
    EXPECT_EQ(t.error().message, c.expected);
  }
}

// Start positions replayed from the same seed: y then z per graph atom in order, then x, y, z
// jitter per hydrogen in the order the hydrogens are added.
TEST(SmilesStart, DrawOrder) {
  // The replay relies on random_uniform drawing from thread_rng. Seeding the same value twice
  // makes both runs see the same sequence.
  thread_rng().seed(20261215);
  auto t = smiles_start_template("CO");
  ASSERT_TRUE(t.has_value());
  thread_rng().seed(20261215);
  std::vector<Vec3> expected;
  // Each graph atom draws y then z, in string order, before any hydrogen draws.
  for (int i = 0; i < 2; ++i) {
    double y = random_uniform(-0.3, 0.3);
    double z = random_uniform(-0.3, 0.3);
    expected.push_back({1.5 * i, y, z});
  }
  const Vec3 offsets[] = {{0, 1.1, 0}, {0, -1.1, 0}, {0, 0, 1.1}, {0, 0, -1.1}};
  // In "CO", carbon gets 4 − 1 = 3 hydrogens (k = 0, 1, 2) and oxygen 2 − 1 = 1 (k = 0). Carbon's
  // hydrogens are added first because parents are visited in index order.
  const int parents[] = {0, 0, 0, 1};
  const int ks[] = {0, 1, 2, 0};
  for (int h = 0; h < 4; ++h) {
    double jx = random_uniform(-0.1, 0.1);
    double jy = random_uniform(-0.1, 0.1);
    double jz = random_uniform(-0.1, 0.1);
    // The parent's start position is used, since hydrogens are placed before any embedding moves
    // atoms.
    expected.push_back(expected[parents[h]] + offsets[ks[h]] + Vec3{jx, jy, jz});
  }
  ASSERT_EQ(t->atoms.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Exact equality holds only because the sums are formed in the same order as in add_hydrogens:
    // parent, then offset, then jitter.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(t->atoms[i].position[k], expected[i][k]) << i;
  }
}

}  // namespace
}  // namespace hlcy::smiles
