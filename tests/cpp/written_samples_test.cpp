// Files written by our MOL and MOL2 writers for real clients to read: tests/python checks that
// RDKit and Open Babel load them with the atoms, bonds and coordinates of the JSON beside them. This test
// keeps the committed files equal to what the writers produce now; with HLCY_REGENERATE_WRITTEN
// set it rewrites them instead.
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/model/system.hpp"
#include "parsers/mol.hpp"
#include "parsers/mol2.hpp"
#include "platform/io/textfile.hpp"
#include "platform/text/format.hpp"

namespace hlcy {
namespace {

const std::string kPeer = std::string(HLCY_TEST_DATA) + "/peer/";
const std::string kWritten = std::string(HLCY_TEST_DATA) + "/written/";

MoleculeTemplate acetic_acid() {
  return expect_ok(mol::parse_mol(expect_ok(read_text_file(kPeer + "acetic_acid_rdkit.mol"))));
}

// Benzene with its ring bonds aromatic (order 1.5) and Tripos types C.ar and H.
MoleculeTemplate benzene() {
  auto data = expect_ok(mol2::parse_mol2_internal(expect_ok(read_text_file(kPeer + "benzene_obabel.mol2"))));
  return {data.atoms, data.bonds};
}

// The expected atoms and bonds for the Python check; positions printed in shortest round-trip form.
std::string describe(const std::vector<Atom>& atoms, const std::vector<BondTriple>& bonds, const Mat3* cell) {
  std::string out = "{\n  \"elements\": [";
  for (std::size_t k = 0; k < atoms.size(); ++k) out += fmt::format("{}\"{}\"", k ? ", " : "", atoms[k].element);
  out += "],\n  \"positions\": [";
  for (std::size_t k = 0; k < atoms.size(); ++k) {
    const Vec3& p = atoms[k].position;
    out += fmt::format("{}[{}, {}, {}]", k ? ", " : "", format_shortest(p[0]), format_shortest(p[1]), format_shortest(p[2]));
  }
  out += "],\n  \"bonds\": [";
  for (std::size_t k = 0; k < bonds.size(); ++k)
    out += fmt::format("{}[{}, {}, {}]", k ? ", " : "", bonds[k].a, bonds[k].b, format_shortest(bonds[k].order));
  out += "]";
  if (cell != nullptr) {
    out += ",\n  \"cell\": [";
    for (std::size_t r = 0; r < 3; ++r)
      out += fmt::format("{}[{}, {}, {}]", r ? ", " : "", format_shortest((*cell)[r][0]), format_shortest((*cell)[r][1]),
                         format_shortest((*cell)[r][2]));
    out += "]";
  }
  return out + "\n}\n";
}

System mixed_system() {
  System s = System::new_system(Mat3{{{18.0, 0.0, 0.0}, {-4.0, 16.5, 0.0}, {3.0, 2.0, 15.0}}});
  auto add = [&](const MoleculeTemplate& t, const char* res, std::uint32_t res_id, Vec3 shift) {
    std::size_t base = s.atoms.size();
    for (const Atom& a : t.atoms) {
      Atom c = a;
      c.id = s.atoms.size();
      c.res_name = res;
      c.res_id = res_id;
      c.position = a.position + shift;
      c.charge = a.element == "H" ? 0.1 : -0.1;
      s.atoms.push_back(c);
    }
    for (const BondTriple& b : t.bonds) s.bonds.push_back({b.a + base, b.b + base, b.order});
  };
  add(benzene(), "bnz", 1, {4.0, 4.0, 4.0});
  add(acetic_acid(), "aca", 2, {10.0, 9.0, 8.0});
  MoleculeTemplate water;
  for (auto [el, p] : {std::pair{"O", Vec3{0, 0, 0}}, std::pair{"H", Vec3{0.9572, 0, 0}},
                       std::pair{"H", Vec3{-0.2400, 0.9266, 0}}}) {
    Atom a;
    a.element = el;
    a.atom_type = el;  // SMILES templates carry the element as their type
    a.position = p;
    water.atoms.push_back(a);
  }
  water.bonds = {{0, 1, 1.0}, {0, 2, 1.0}};
  add(water, "", 0, {2.0, 12.0, 11.0});
  return s;
}

void check_or_write(const std::string& name, const std::string& text) {
  const std::string path = kWritten + name;
  if (std::getenv("HLCY_REGENERATE_WRITTEN") != nullptr) {
    ASSERT_TRUE(write_text_file(path, text));
    return;
  }
  auto committed = read_text_file(path);
  ASSERT_TRUE(committed) << path << ": " << committed.error().message;
  EXPECT_EQ(*committed, text) << path << " is stale; rerun with HLCY_REGENERATE_WRITTEN=1";
}

TEST(WrittenSamples, AceticAcidMol) {
  MoleculeTemplate t = acetic_acid();
  check_or_write("acetic_acid.mol", expect_ok(mol::write_mol(t, "acetic acid")));
  check_or_write("acetic_acid.mol.json", describe(t.atoms, t.bonds, nullptr));
}

TEST(WrittenSamples, AromaticBenzeneMol) {
  MoleculeTemplate t = benzene();
  check_or_write("benzene_aromatic.mol", expect_ok(mol::write_mol(t, "benzene")));
  check_or_write("benzene_aromatic.mol.json", describe(t.atoms, t.bonds, nullptr));
}

TEST(WrittenSamples, SystemMol2WithCell) {
  System s = mixed_system();
  check_or_write("system.mol2", mol2::write_mol2_full(s, true));
  check_or_write("system.mol2.json", describe(s.atoms, s.bonds, &s.cell));
}

}  // namespace
}  // namespace hlcy
