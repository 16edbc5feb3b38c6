// Damaged input never crashes a reader: real files with random bytes changed, dropped or
// repeated read either as a result whose bonds index real atoms or as an error with a message.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/builder/config.hpp"
#include "parsers/mol.hpp"
#include "parsers/mol2.hpp"
#include "platform/textfile.hpp"

namespace hlcy {
namespace {

// Applies one to six random edits to a copy of the text. Each edit overwrites one byte with any
// value, erases a short run, repeats a short run in place, or overwrites one byte with a
// separator, digit, sign or section-marker character. The loop stops early once the string is
// empty, because picking a position needs at least one byte.
std::string damaged(const std::string& text, std::mt19937& rng) {
  std::string s = text;
  std::uniform_int_distribution<int> edits(1, 6), kind(0, 3), byte(0, 255);
  for (int e = edits(rng); e > 0 && !s.empty(); --e) {
    // The distribution is rebuilt on each edit because erase and insert change s.size(), so every
    // position drawn stays inside the current string.
    std::uniform_int_distribution<std::size_t> at(0, s.size() - 1);
    std::size_t p = at(rng);
    switch (kind(rng)) {
      case 0: s[p] = static_cast<char>(byte(rng)); break;
      // The run of 1 + p % 7 bytes is clamped to what lies after p; for example, p = 20 in a
      // 22-byte string erases at most 2 bytes.
      case 1: s.erase(p, std::min<std::size_t>(s.size() - p, 1 + p % 7)); break;
      // substr stops at the string's end, so near the end fewer than 1 + p % 11 bytes are
      // repeated.
      case 2: s.insert(p, s.substr(p, 1 + p % 11)); break;
      // p % 11 reaches only the eleven visible characters of the literal, never its terminator.
      default: s[p] = "\n \t0-+.e$@#"[p % 11]; break;
    }
  }
  return s;
}

// An ASSERT failure inside this void helper returns only from the helper, so the test still goes
// on to the next damaged input.
template <class Bonds>
void expect_valid_bonds(const Bonds& bonds, std::size_t n_atoms) {
  for (const BondTriple& b : bonds) {
    ASSERT_LT(b.a, n_atoms);
    ASSERT_LT(b.b, n_atoms);
  }
}

TEST(Robustness, MolReader) {
  // The fixed seed makes the damaged inputs repeatable. The one stream is shared by all three
  // files, so each file's inputs depend on the draws made for the files before it.
  std::mt19937 rng(17);
  for (const char* name : {"acetic_acid_rdkit.mol", "two_records_obabel.sdf", "benzene_rdkit.mol"}) {
    std::string text = expect_ok(read_text_file(std::string(HLCY_TEST_DATA) + "/peer/" + name));
    for (int k = 0; k < 3000; ++k) {
      auto r = mol::parse_mol(damaged(text, rng));
      if (r) {
        expect_valid_bonds(r->bonds, r->atoms.size());
      } else {
        EXPECT_FALSE(r.error().message.empty());
      }
    }
  }
}

TEST(Robustness, Mol2Reader) {
  std::mt19937 rng(23);
  for (const char* name : {"benzene_obabel.mol2", "methylammonium_obabel.mol2"}) {
    std::string text = expect_ok(read_text_file(std::string(HLCY_TEST_DATA) + "/peer/" + name));
    // The appended CRYSIN section puts cell data in the input, so the edits can land in it as
    // well.
    text += "@<TRIPOS>CRYSIN\n   10.0000    11.0000    12.0000    90.0000    80.0000   100.0000 1 1\n";
    for (int k = 0; k < 3000; ++k) {
      auto r = mol2::parse_mol2_as_system(damaged(text, rng));
      if (r) {
        expect_valid_bonds(r->bonds, r->atoms.size());
      } else {
        EXPECT_FALSE(r.error().message.empty());
      }
    }
  }
}

TEST(Robustness, RecipeReader) {
  std::mt19937 rng(29);
  const std::string text =
      "system:\n  density: 0.9\n  cell_shape: [30, 30, 40]\ncomponents:\n  - name: PE\n    role: polymer\n"
      "    input: {smiles: \"*CC*\", file: pe.mol2}\n    polymer_params:\n      degree: 10\n      n_chains: 4\n"
      "      head_index: 1\n      tacticity: atactic\n  - &w {name: water, role: molecule, input: {smiles: O}, count: 5}\n"
      "  - *w\n";
  // The undamaged recipe must parse; otherwise a failure on every damaged copy would pass
  // unnoticed. No check is made on a parsed result, only that a failure has a message.
  ASSERT_TRUE(parse_recipe_yaml(text));
  for (int k = 0; k < 3000; ++k) {
    auto r = parse_recipe_yaml(damaged(text, rng));
    if (!r) {
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

}  // namespace
}  // namespace hlcy
