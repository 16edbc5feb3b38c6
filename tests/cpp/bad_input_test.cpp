// Bad input, reader by reader: NUL and non-UTF-8 bytes, huge and negative counts, NaN and inf
// numbers, bonds to atom 0 or past the last atom, extremely long lines, cut-off text, deeply
// nested or very long SMILES, YAML aliases and 10^9-long index ranges. Each either reads as its
// reader documents or fails with a clear message, and every case ends quickly in little memory
// (the largest input here is a few megabytes; run under the ASan build for out-of-bounds reads).
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/builder/config.hpp"
#include "core/builder/smiles.hpp"
#include "core/selection.hpp"
#include "parsers/gromacs.hpp"
#include "parsers/lammps.hpp"
#include "parsers/mol.hpp"
#include "parsers/mol2.hpp"
#include "parsers/smiles_reader.hpp"

namespace hlcy {
namespace {

// Select and SelectPair share one selection engine but call select and select_pair.
enum class Reader { Mol, Mol2, Lammps, Gro, Smiles, Recipe, Select, SelectPair };

// A case: the reader, a label that becomes the gtest case name, the raw input bytes (embedded NULs
// included, hence std::string) and the expected summary.
struct BadInput {
  Reader reader;
  const char* label;
  std::string text;
  std::string outcome;  // "error: <message>" or what was read, as `summary` puts it
};

// Concatenates n copies with a single reservation: repeat("(C", 3) is "(C(C(C", and the 100
// 000-fold inputs cost one allocation.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t k = 0; k < n; ++k) out += s;
  return out;
}

// The three header lines that come before a MOL counts line: name, program and an empty comment.
const std::string kMolHead = "name\n  x\n\n";
// Puts the atom and bond counts in front of a fixed V2000 tail, so counts("  1  0") yields the
// usual twelve-field counts line.
std::string counts(const std::string& c) { return c + "  0  0  0  0  0  0  0  0999 V2000\n"; }
// Callers pass x already padded to ten characters, as in "    0.0000", so that the y, z and
// element columns line up.
std::string mol_atom(const std::string& x, const std::string& el) {
  return x + "    0.0000    0.0000 " + el + "   0  0  0  0  0  0  0  0  0  0  0  0\n";
}
// A one-timestep dump in a 0–10 box; n is written as given into the NUMBER OF ATOMS line, so
// counts that make no sense can be tried.
std::string dump(const std::string& n, const std::string& atoms) {
  return "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n" + n +
         "\nITEM: BOX BOUNDS pp pp pp\n0 10\n0 10\n0 10\nITEM: ATOMS id type x y z\n" + atoms;
}
// One GRO atom line with x 0.100; GRO summaries print it as x 1, so the reader scales GRO
// coordinates by 10.
const std::string kGroAtom = "    1SOL     OW    1   0.100   0.200   0.300";

// Ten levels of ten aliases each: 10^10 nodes if aliases were expanded.
std::string billion_laughs() {
  // l0 holds ten plain scalars, and each later level lists ten aliases of the level before; the
  // recipe keys follow so parsing has to reach them.
  std::string s = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    s += fmt::format("l{}: &l{} [", i, i);
    // The separator goes before every alias except the first, giving [*l0, *l0, ...].
    for (int k = 0; k < 10; ++k) s += fmt::format("{}*l{}", k ? ", " : "", i - 1);
    s += "]\n";
  }
  return s + "system: {density: 1}\ncomponents: []\n";
}

// A NaN of either sign prints as nan, so the expected strings do not depend on its sign bit.
std::string num(double v) { return std::isnan(v) ? "nan" : fmt::format("{}", v); }

// Reduces a reader's result to one line that can be compared: counts plus the first atom's x where
// there is one, or "error: " followed by the message.
std::string summary(Reader r, const std::string& in) {
  auto err = [](const Error& e) { return "error: " + e.message; };
  switch (r) {
    case Reader::Mol: {
      auto x = mol::parse_mol(in);
      if (!x) return err(x.error());
      std::string s = fmt::format("atoms {}, bonds {}", x->atoms.size(), x->bonds.size());
      if (!x->atoms.empty()) s += ", x " + num(x->atoms[0].position[0]);
      return s;
    }
    case Reader::Mol2: {
      auto x = mol2::parse_mol2_internal(in);
      if (!x) return err(x.error());
      std::string s = fmt::format("atoms {}, bonds {}", x->atoms.size(), x->bonds.size());
      if (!x->atoms.empty()) s += fmt::format(", id {}, x {}", x->atoms[0].id, num(x->atoms[0].position[0]));
      // The cell appears only when the record holds one, e.g. Mol2NanCell gives "atoms 0, bonds 0,
      // cell nan".
      if (x->cell) s += ", cell " + num((*x->cell)[0][0]);
      return s;
    }
    case Reader::Lammps: {
      auto x = lammps::load_dump_text(in);
      if (!x) return err(x.error());
      std::string s = fmt::format("frames {}", x->n_frames());
      // x is the first value of the flat positions array, which is the first atom's x in the first
      // frame.
      if (x->n_atoms() > 0) s += fmt::format(", atoms {}, x {}", x->n_atoms(), num(x->positions.values.at(0)));
      return s;
    }
    case Reader::Gro: {
      // GRO is read in two steps, opening the text and then loading frames, and either step's
      // error ends the summary.
      auto t = gromacs::GromacsTrajectory::open_text(in);
      if (!t) return err(t.error());
      auto d = gromacs::load_gro(*t);
      if (!d) return err(d.error());
      return fmt::format("atoms {}, frames {}, x {}", d->n_atoms(), d->n_frames(), num(d->positions.values.at(0)));
    }
    case Reader::Smiles: {
      // The reader's own verdict, then the template's.
      auto g = parse_smiles_graph(in);
      // A failing graph prints the stage that failed through debug_form, e.g. Character(2) for the
      // NUL at offset 2 of "CC\0C", or EndOfLine for unclosed branches.
      std::string s = g ? fmt::format("graph {}", g->size())
                        : "graph " + (g.error().read ? debug_form(g.error().read_error) : debug_form(g.error().graph_error));
      auto t = smiles::smiles_start_template(in);
      // The expected template counts equal carbons plus hydrogens: an acyclic chain of n carbons
      // gives n + 2n + 2, so 200000 gives 600002, and each ring takes two away, so 60000 carbons
      // in 20000 rings give 140002.
      return s + (t ? fmt::format(", template {}", t->atoms.size()) : ", template error");
    }
    case Reader::Recipe: {
      auto x = parse_recipe_yaml(in);
      if (!x) return err(x.error());
      return fmt::format("components {}", x->components.size());
    }
    case Reader::Select:
    case Reader::SelectPair: {
      // A fixed two-atom engine; QueryLongList expects 100000 selected from index 7 given 100000
      // times, so each listed index is counted, repeats included.
      SelectionEngine e({{"C", "MOL", 0, 1}, {"O", "WAT", 1, 2}});
      if (r == Reader::Select) {
        auto x = e.select(in);
        return x ? fmt::format("{} selected", x->size()) : err(x.error());
      }
      auto x = e.select_pair(in);
      return x ? fmt::format("{} and {} selected", x->group_a.size(), x->group_b.size()) : err(x.error());
    }
  }
  // Reached only for a value outside Reader; it gives the function a return on every path.
  return "";
}

class BadInputs : public ::testing::TestWithParam<BadInput> {};

// One test per case, named by its label through the generator lambda passed as the last argument
// of the instantiation.
TEST_P(BadInputs, ReadAsDocumentedOrFailClearly) { EXPECT_EQ(summary(GetParam().reader, GetParam().text), GetParam().outcome); }

using R = Reader;
// "index 0 to 999999999" and "index 0:1000000000" both span 10^9 indices, so "to" includes its end
// and the colon form excludes it; both are over the 10^8 limit.
const std::string kTooLongRange = "error: Index range of 1000000000 indices is too long (at most 100000000)";

// Each expected outcome records what the reader does, errors and accepted input alike:
// MolBondToAtomZero keeps both atoms and drops the bond, MolCutInAnAtomLine keeps one of two
// atoms, and MOL2 atom numbers up to the largest 64-bit value still read as id 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputs,
    ::testing::Values(
        // MOL: unreadable counts are 0, short atom lines are skipped but counted, bonds to atom 0
        // are dropped; numbers read as doubles, NaN and inf included.
        BadInput{R::Mol, "MolNulInName", std::string("na\0me\n  x\n\n", 11) + counts("  1  0") + mol_atom("    0.0000", "C"),
                 "atoms 1, bonds 0, x 0"},
        BadInput{R::Mol, "MolNulInCoordinate", kMolHead + counts("  1  0") + mol_atom(std::string("    0.0\0", 8) + "00", "C"),
                 "error: invalid float literal"},
        BadInput{R::Mol, "MolNulInCounts", kMolHead + std::string("\0  1", 4) + counts("  0").substr(3) + mol_atom("    0.0000", "C"),
                 "error: Invalid MOL counts line: '" + std::string("\0  1", 4) + "  0  0  0  0  0  0  0  0999 V2000'"},
        BadInput{R::Mol, "MolNonUtf8Element", kMolHead + counts("  1  0") + mol_atom("    0.0000", "\xff\xfe"),
                 "atoms 1, bonds 0, x 0"},
        BadInput{R::Mol, "MolLargestCountsWithoutLines", kMolHead + counts("999999"), "error: Unexpected EOF in atoms block"},
        BadInput{R::Mol, "MolNegativeAtomCount", kMolHead + counts(" -1  0") + mol_atom("    0.0000", "C"),
                 "error: Invalid MOL counts line: ' -1  0  0  0  0  0  0  0  0  0999 V2000'"},
        BadInput{R::Mol, "MolNegativeBondCount", kMolHead + counts("  1 -1") + mol_atom("    0.0000", "C"),
                 "error: Invalid MOL counts line: '  1 -1  0  0  0  0  0  0  0  0999 V2000'"},
        BadInput{R::Mol, "MolNanCoordinate", kMolHead + counts("  1  0") + mol_atom("       nan", "C"), "atoms 1, bonds 0, x nan"},
        BadInput{R::Mol, "MolInfCoordinate", kMolHead + counts("  1  0") + mol_atom("      -inf", "C"), "atoms 1, bonds 0, x -inf"},
        BadInput{R::Mol, "MolLongNameLine", std::string(1 << 20, 'n') + "\n  x\n\n" + counts("  1  0") + mol_atom("    0.0000", "C"),
                 "atoms 1, bonds 0, x 0"},
        BadInput{R::Mol, "MolLongAtomLine",
                 kMolHead + counts("  1  0") + mol_atom("    0.0000", "C").substr(0, 40) + std::string(1 << 20, ' ') + "\n",
                 "atoms 1, bonds 0, x 0"},
        BadInput{R::Mol, "MolBondToAtomZero",
                 kMolHead + counts("  2  1") + mol_atom("    0.0000", "C") + mol_atom("    1.0000", "C") + "  0  1  1\n",
                 "atoms 2, bonds 0, x 0"},
        BadInput{R::Mol, "MolBondBeyondTheLastAtom",
                 kMolHead + counts("  2  1") + mol_atom("    0.0000", "C") + mol_atom("    1.0000", "C") + "  1  3  1\n",
                 "error: MOL bond 1 joins atoms 1 and 3, but the record has 2 atoms"},
        BadInput{R::Mol, "MolCutInAnAtomLine", kMolHead + counts("  2  0") + mol_atom("    0.0000", "C") + "    1.00",
                 "atoms 1, bonds 0, x 0"},
        // MOL2
        BadInput{R::Mol2, "Mol2NulInAtomName", std::string("@<TRIPOS>ATOM\n1 C\0 0 0 0 C\n", 26), "atoms 1, bonds 0, id 0, x 0"},
        BadInput{R::Mol2, "Mol2NulAsCoordinate", std::string("@<TRIPOS>ATOM\n1 C \0 0 0 C\n", 26), "error: invalid float literal"},
        BadInput{R::Mol2, "Mol2NonUtf8Name", "@<TRIPOS>MOLECULE\ncaf\xe9\n@<TRIPOS>ATOM\n1 C 0 0 0 C\n", "atoms 1, bonds 0, id 0, x 0"},
        BadInput{R::Mol2, "Mol2AtomNumber1e18", "@<TRIPOS>ATOM\n1000000000000000000 C 0 0 0 C\n",
                 "atoms 1, bonds 0, id 0, x 0"},
        BadInput{R::Mol2, "Mol2LargestAtomNumber", "@<TRIPOS>ATOM\n18446744073709551615 C 0 0 0 C\n",
                 "atoms 1, bonds 0, id 0, x 0"},
        BadInput{R::Mol2, "Mol2NegativeBondAtom", "@<TRIPOS>ATOM\n1 C 0 0 0 C\n@<TRIPOS>BOND\n1 1 -1 1\n",
                 "error: invalid digit found in string"},
        BadInput{R::Mol2, "Mol2BondToAtom1e18", "@<TRIPOS>ATOM\n1 C 0 0 0 C\n@<TRIPOS>BOND\n1 1 1000000000000000000 1\n",
                 "error: MOL2 bond 1 refers to atom 1000000000000000000, which its record does not hold"},
        BadInput{R::Mol2, "Mol2NanCoordinate", "@<TRIPOS>ATOM\n1 C nan 0 0 C\n", "atoms 1, bonds 0, id 0, x nan"},
        BadInput{R::Mol2, "Mol2InfCoordinate", "@<TRIPOS>ATOM\n1 C inf -inf 0 C\n", "atoms 1, bonds 0, id 0, x inf"},
        BadInput{R::Mol2, "Mol2NanCell", "@<TRIPOS>CRYSIN\nnan 10 10 90 90 90\n", "atoms 0, bonds 0, cell nan"},
        BadInput{R::Mol2, "Mol2LongAtomLine", "@<TRIPOS>ATOM\n1 C 0 0 0 C 1 RES 0.5 " + std::string(1 << 20, 'x') + "\n",
                 "atoms 1, bonds 0, id 0, x 0"},
        BadInput{R::Mol2, "Mol2CutInASectionName", "@<TRIPOS>ATOM\n1 C 0 0 0 C\n@<TRI", "atoms 1, bonds 0, id 0, x 0"},
        // LAMMPS dump
        BadInput{R::Lammps, "DumpNulInAtomLine", dump("1", std::string("1 1 0 \0 0\n", 10)), "error: error while parsing a float"},
        BadInput{R::Lammps, "DumpNonUtf8InAtomLine", dump("1", "1 1 0 \xff 0\n"), "error: stream did not contain valid UTF-8"},
        BadInput{R::Lammps, "DumpAtomCount1e18", dump("1000000000000000000", "1 1 0 0 0\n"),
                 "error: Atom line 2 of timestep 0 has 0 columns, the ATOMS header needs 5"},
        BadInput{R::Lammps, "DumpNegativeAtomCount", dump("-5", "1 1 0 0 0\n"), "error: invalid digit found in string"},
        BadInput{R::Lammps, "DumpNanCoordinate", dump("1", "1 1 nan 0 0\n"), "frames 1, atoms 1, x nan"},
        BadInput{R::Lammps, "DumpInfCoordinate", dump("1", "1 1 inf 0 -inf\n"), "frames 1, atoms 1, x inf"},
        BadInput{R::Lammps, "DumpLongAtomLine", dump("1", "1 1 0 0 0 " + std::string(1 << 20, '7') + "\n"), "frames 1, atoms 1, x 0"},
        BadInput{R::Lammps, "DumpCutInAnAtomLine", dump("2", "1 1 0 0 0\n2 1 0 0"),
                 "error: Atom line 2 of timestep 0 has 4 columns, the ATOMS header needs 5"},
        // GRO
        BadInput{R::Gro, "GroNulInCoordinate", std::string("t\n1\n    1SOL     OW    1   0.\0" "00   0.200   0.300\n1 1 1\n", 53),
                 std::string("error: Cannot read the coordinates on GRO line 3: '1SOL     OW    1   0.\0" "00   0.200   0.300'", 92)},
        BadInput{R::Gro, "GroNulInCount", std::string("t\n1\0\n", 5) + kGroAtom + "\n1 1 1\n", "error: invalid digit found in string"},
        BadInput{R::Gro, "GroCount1e18", "t\n1000000000000000000\n" + kGroAtom + "\n1 1 1\n", "error: Malformed GRO line at atom 1"},
        BadInput{R::Gro, "GroNanCoordinate", "t\n1\n    1SOL     OW    1     nan   0.200   0.300\n1 1 1\n",
                 "atoms 1, frames 1, x nan"},
        BadInput{R::Gro, "GroInfBox", "t\n1\n" + kGroAtom + "\ninf 1 1\n", "atoms 1, frames 1, x 1"},
        BadInput{R::Gro, "GroLongTitle", std::string(1 << 20, 't') + "\n1\n" + kGroAtom + "\n1 1 1\n", "atoms 1, frames 1, x 1"},
        BadInput{R::Gro, "GroLongAtomLine", "t\n1\n" + kGroAtom + std::string(1 << 20, ' ') + "\n1 1 1\n", "atoms 1, frames 1, x 1"},
        BadInput{R::Gro, "GroCutInTheBox", "t\n1\n" + kGroAtom + "\n1 1", "error: Cannot read the box on GRO line 4: '1 1'"},
        // SMILES
        BadInput{R::Smiles, "SmilesNul", std::string("CC\0C", 4), "graph Character(2), template error"},
        BadInput{R::Smiles, "SmilesNonUtf8", "CC\xff", "graph Character(2), template error"},
        BadInput{R::Smiles, "SmilesDeepBranches", "C" + repeat("(C", 100000) + repeat(")", 100000), "graph 100001, template 300005"},
        BadInput{R::Smiles, "SmilesUnclosedDeepBranches", "C" + repeat("(C", 100000), "graph EndOfLine, template error"},
        BadInput{R::Smiles, "SmilesLongChain", repeat("C", 200000), "graph 200000, template 600002"},
        BadInput{R::Smiles, "SmilesManyRings", repeat("C1CC1", 20000), "graph 60000, template 140002"},
        BadInput{R::Smiles, "SmilesIsotopeTooLong", "[999999999999C]", "graph Character(10), template error"},
        BadInput{R::Smiles, "SmilesRingNumberTooLong", "C%(999999)CC%(999999)", "graph Character(8), template error"},
        // Recipe text: the mapping checks types only; the builder refuses what cannot be built.
        BadInput{R::Recipe, "RecipeNul",
                 std::string("system: {density: 1}\ncomponents:\n  - {name: w\0, role: molecule, input: {smiles: O}}\n", 80),
                 "error: yaml-cpp: error at line 3, column 15: unknown escape character: ,"},
        BadInput{R::Recipe, "RecipeNonUtf8Text",
                 "system: {density: 1}\ncomponents:\n  - {name: caf\xe9, role: molecule, input: {smiles: O}}\n", "components 1"},
        BadInput{R::Recipe, "RecipeCount1e18",
                 "system: {density: 1}\ncomponents:\n  - {name: w, role: molecule, input: {smiles: O}, count: 1000000000000000000}\n",
                 "components 1"},
        BadInput{R::Recipe, "RecipeNegativeCount",
                 "system: {density: 1}\ncomponents:\n  - {name: w, role: molecule, input: {smiles: O}, count: -1}\n",
                 "error: invalid value for `count`: `-1` is not a non-negative integer (invalid digit found in string) at line 3 "
                 "column 58"},
        BadInput{R::Recipe, "RecipeNanDensity", "system: {density: .nan}\ncomponents:\n  - {name: w, role: molecule, input: {smiles: O}}\n",
                 "components 1"},
        BadInput{R::Recipe, "RecipeBillionLaughs", billion_laughs(), "components 0"},
        BadInput{R::Recipe, "RecipeSelfAlias", "a: &a [*a]\nsystem: {density: 1}\ncomponents: []\n", "components 0"},
        BadInput{R::Recipe, "RecipeDeepFlow", repeat("[", 100000), "error: yaml-cpp: error at line 1, column 1: bad file"},
        BadInput{R::Recipe, "RecipeCutShort", "system: {density: 1}\ncomponents:\n  - {name: w, role: molecule, inp",
                 "error: yaml-cpp: error at line 3, column 1: end of map flow not found"},
        // Smart Query
        BadInput{R::Select, "QueryNul", std::string("element\0C", 9), "0 selected"},
        BadInput{R::Select, "QueryNonUtf8", "element \xff", "error: Query is not valid UTF-8"},
        BadInput{R::Select, "QueryBillionRange", "index 0 to 999999999", kTooLongRange},
        BadInput{R::Select, "QueryBillionColonRange", "index 0:1000000000", kTooLongRange},
        BadInput{R::Select, "QueryBillionRangeInAConjunction", "C and index 0 to 999999999", kTooLongRange},
        BadInput{R::Select, "QueryLongList", "index" + repeat(" 7", 100000), "100000 selected"},
        BadInput{R::Select, "QueryLongConjunction", "C" + repeat(" and C", 20000), "1 selected"},
        BadInput{R::Select, "QueryLongNotChain", repeat("not ", 100000) + "C", "1 selected"},
        BadInput{R::SelectPair, "PairBillionRangeInB", "C with index 0 to 999999999", kTooLongRange}),
    [](const auto& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace hlcy
