#include "parsers/mol2.hpp"

#include <cmath>  // std::acos, std::cos, std::sin, std::sqrt, std::fabs

#include "platform/format.hpp"
#include "platform/numparse.hpp"
#include "platform/text.hpp"
#include "platform/unicode_upper.hpp"

namespace hlcy::mol2 {
namespace {

constexpr double kDegPerRad = 57.29577951308232;
constexpr double kRadPerDeg = 0.017453292519943295;

enum class Section { None, Molecule, Atom, Bond, Crysin };

Section section_of(std::string_view name) {
  if (name == "MOLECULE") return Section::Molecule;
  if (name == "ATOM") return Section::Atom;
  if (name == "BOND") return Section::Bond;
  if (name == "CRYSIN") return Section::Crysin;
  return Section::None;
}

// Case matters: "AR" is no aromatic bond.
double order_of(std::string_view type) {
  if (type == "ar" || type == "am") return 1.5;
  if (type == "2") return 2.0;
  if (type == "3") return 3.0;
  return 1.0;
}

const char* bond_type_text(double order) {
  if (std::fabs(order - 1.5) < 0.1) return "ar";
  if (std::fabs(order - 2.0) < 0.1) return "2";
  if (std::fabs(order - 3.0) < 0.1) return "3";
  return "1";
}

// A name as one token of an ATOM line: white space inside it would split it and move the charge
// out of its column, and an empty name would leave its column out.
std::string name_token(std::string_view name) {
  if (name.empty()) return "_";
  return replace_whitespace(name, '_');
}

// The lower-triangular cell of lengths a, b, c (Å) and angles alpha, beta, gamma (degrees).
Mat3 cell_from_parameters(double a, double b, double c, double alpha, double beta, double gamma) {
  double ca = std::cos(alpha * kRadPerDeg), cb = std::cos(beta * kRadPerDeg);
  double cg = std::cos(gamma * kRadPerDeg), sg = std::sin(gamma * kRadPerDeg);
  double cx = c * cb;
  double cy = c * (ca - cb * cg) / sg;
  double cz = std::sqrt(c * c - cx * cx - cy * cy);
  return {{{a, 0.0, 0.0}, {b * cg, b * sg, 0.0}, {cx, cy, cz}}};
}

// `first_atom`: the atoms of the MOLECULE records before this line's; each record numbers its own
// atoms from 1.
Result<void> read_atom(const std::vector<std::string_view>& tok, const std::string& name, std::size_t first_atom,
                       Mol2Data& data) {
  HLCY_TRY(auto number, parse_usize(tok[0]));
  // Atoms are numbered from 1; 0 would make an index that wraps around.
  if (number == 0) return fail("Invalid MOL2 atom number 0: atoms are numbered from 1");
  Atom atom;
  atom.id = first_atom + number - 1;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    HLCY_TRY(auto v, parse_f64(tok[2 + axis]));
    atom.position[axis] = v;
  }
  std::string_view type = tok[5];
  atom.element = std::string(type.substr(0, type.find('.')));
  atom.atom_type = std::string(type);
  atom.res_name = name;
  if (tok.size() >= 9) {
    if (auto q = parse_f64(tok[8])) atom.charge = *q;
  }
  data.atoms.push_back(std::move(atom));
  return {};
}

struct BondLine {
  std::string_view label;  // the bond-number token, for messages
  std::size_t first;
  std::size_t second;
  std::size_t record;      // index of its MOLECULE record
};

Result<void> read_bond(const std::vector<std::string_view>& tok, std::size_t record, Mol2Data& data,
                       std::vector<BondLine>& lines) {
  HLCY_TRY(auto first, parse_usize(tok[1]));
  HLCY_TRY(auto second, parse_usize(tok[2]));
  lines.push_back({tok[0], first, second, record});
  // Stored minus 1 once the range check at the end has passed; the numbers wait here until then.
  data.bonds.push_back({first, second, order_of(tok[3])});
  return {};
}

Result<Mat3> read_cell(const std::vector<std::string_view>& tok) {
  double v[6];
  for (std::size_t k = 0; k < 6; ++k) {
    HLCY_TRY(auto x, parse_f64(tok[k]));
    v[k] = x;
  }
  return cell_from_parameters(v[0], v[1], v[2], v[3], v[4], v[5]);
}

}  // namespace

Result<Mol2Data> parse_mol2_internal(std::string_view text) {
  Mol2Data data;
  std::vector<BondLine> bond_lines;
  // Where each MOLECULE record's atoms start; lines before the first MOLECULE section count as
  // part of the first record.
  std::vector<std::size_t> record_start{0};
  bool in_molecule = false;
  Section section = Section::None;
  for (const TextLine& raw : split_lines(text)) {
    std::string_view line = trim(raw.text);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 9 && line.starts_with("@<TRIPOS>")) {
      section = section_of(line.substr(9));
      if (section == Section::Molecule) {
        if (in_molecule) record_start.push_back(data.atoms.size());
        in_molecule = true;
      }
      continue;
    }
    switch (section) {
      case Section::None:
        break;
      case Section::Molecule:
        if (data.name.empty()) data.name = std::string(line);
        break;
      case Section::Atom: {
        auto tok = split_whitespace(line);
        if (tok.size() < 6) break;
        HLCY_CHECK(read_atom(tok, data.name, record_start.back(), data));
        break;
      }
      case Section::Bond: {
        auto tok = split_whitespace(line);
        if (tok.size() < 4) break;
        HLCY_CHECK(read_bond(tok, record_start.size() - 1, data, bond_lines));
        break;
      }
      case Section::Crysin: {
        auto tok = split_whitespace(line);
        if (tok.size() < 6) break;
        HLCY_TRY(auto cell, read_cell(tok));
        data.cell = cell;
        break;
      }
    }
  }
  // Bond atom numbers are positions among their own record's atoms; one outside them would join
  // another molecule's atom, or index no atom.
  for (std::size_t k = 0; k < bond_lines.size(); ++k) {
    const BondLine& b = bond_lines[k];
    const std::size_t first_atom = record_start[b.record];
    const std::size_t end = b.record + 1 < record_start.size() ? record_start[b.record + 1] : data.atoms.size();
    const std::size_t n = end - first_atom;
    for (std::size_t number : {b.first, b.second}) {
      if (number == 0 || number > n) {
        return fail("MOL2 bond {} refers to atom {}, but the atoms are numbered 1 to {}", b.label, number, n);
      }
    }
    data.bonds[k].a += first_atom - 1;
    data.bonds[k].b += first_atom - 1;
  }
  return data;
}

Result<System> parse_mol2_as_system(std::string_view text) {
  HLCY_TRY(auto data, parse_mol2_internal(text));
  Mat3 cell = data.cell.value_or(Mat3{{{20.0, 0.0, 0.0}, {0.0, 20.0, 0.0}, {0.0, 0.0, 20.0}}});
  System system = System::new_system(cell);
  system.atoms = std::move(data.atoms);
  system.bonds = std::move(data.bonds);
  return system;
}

std::string write_mol2_full(const System& system, bool include_cell) {
  std::string out;
  out.reserve(256 + 90 * system.atoms.size() + 30 * system.bonds.size());
  out += "@<TRIPOS>MOLECULE\nHLCY_System\n";
  out += pad_left(std::to_string(system.atoms.size()), 5) + ' ';
  out += pad_left(std::to_string(system.bonds.size()), 5) + ' ';
  out += "    1     0     0\nSMALL\nUSER_CHARGES\n\n@<TRIPOS>ATOM\n";
  for (const Atom& a : system.atoms) {
    out += pad_left(std::to_string(a.id + 1), 7);
    out += ' ';
    out += pad_right(name_token(a.element), 8);
    for (double x : a.position) {
      out += ' ';
      out += pad_left(format_fixed(x, 6), 10);
    }
    out += ' ';
    out += pad_right(name_token(a.atom_type == "XX" ? a.element : a.atom_type), 8);
    out += ' ';
    out += pad_left(std::to_string(a.res_id == 0 ? 1u : a.res_id), 5);
    out += ' ';
    out += pad_right(a.res_name.empty() ? std::string("RES") : name_token(unicode_upper(a.res_name)), 8);
    out += ' ';
    out += pad_left(format_fixed(a.charge, 6), 10);
    out += '\n';
  }
  out += "@<TRIPOS>BOND\n";
  for (std::size_t k = 0; k < system.bonds.size(); ++k) {
    const BondTriple& b = system.bonds[k];
    out += pad_left(std::to_string(k + 1), 6) + ' ';
    out += pad_left(std::to_string(b.a + 1), 6) + ' ';
    out += pad_left(std::to_string(b.b + 1), 6) + ' ';
    out += pad_left(bond_type_text(b.order), 3);
    out += '\n';
  }
  if (include_cell) {
    const Vec3 &a = system.cell[0], &b = system.cell[1], &c = system.cell[2];
    double la = norm(a), lb = norm(b), lc = norm(c);
    double alpha = std::acos(dot(b, c) / (lb * lc)) * kDegPerRad;
    double beta = std::acos(dot(a, c) / (la * lc)) * kDegPerRad;
    double gamma = std::acos(dot(a, b) / (la * lb)) * kDegPerRad;
    out += "@<TRIPOS>CRYSIN\n";
    for (double v : {la, lb, lc, alpha, beta, gamma}) {
      out += pad_left(format_fixed(v, 4), 10);
      out += ' ';
    }
    out += "1 1\n";
  }
  return out;
}

}  // namespace hlcy::mol2
