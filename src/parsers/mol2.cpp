#include "parsers/mol2.hpp"

#include <algorithm>  // std::find
#include <array>
#include <cmath>  // std::acos, std::cos, std::sin, std::sqrt, std::fabs
#include <optional>
#include <unordered_map>

#include "parsers/tripos_charges.hpp"
#include "platform/base/elements.hpp"

#include "platform/text/format.hpp"
#include "platform/text/numparse.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode_upper.hpp"

namespace hlcy::mol2 {
namespace {

constexpr double kDegPerRad = 57.29577951308232;
constexpr double kRadPerDeg = 0.017453292519943295;

enum class Section { None, Molecule, Atom, Bond, Crysin, AtomAttributes };

Section section_of(std::string_view name) {
  if (name == "MOLECULE") return Section::Molecule;
  if (name == "ATOM") return Section::Atom;
  if (name == "BOND") return Section::Bond;
  if (name == "CRYSIN") return Section::Crysin;
  if (name == "UNITY_ATOM_ATTR") return Section::AtomAttributes;
  return Section::None;
}

// Case matters: "AR" is no aromatic bond. An amide bond ("am") is a single bond.
double order_of(std::string_view type) {
  if (type == "ar") return 1.5;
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

// The SYBYL atom types of the Tripos MOL2 format description, case-sensitive: the element is the
// text before the dot.
constexpr std::array<std::string_view, 53> kTriposTypes{
    "C.3",   "C.2",   "C.1",   "C.ar", "C.cat", "N.3",  "N.2",   "N.1",   "N.ar",  "N.am", "N.pl3",
    "N.4",   "O.3",   "O.2",   "O.co2", "O.spc", "O.t3p", "S.3",  "S.2",   "S.O",   "S.O2", "P.3",
    "F",     "H",     "H.spc", "H.t3p", "LP",    "Du",   "Du.C",  "Any",   "Hal",   "Het",  "Hev",
    "Li",    "Na",    "Mg",    "Al",   "Si",    "K",    "Ca",    "Cr.th", "Cr.oh", "Mn",   "Fe",
    "Co.oh", "Cu",    "Cl",    "Br",   "I",     "Zn",   "Se",    "Mo",    "Sn",
};

bool is_tripos_type(std::string_view type) {
  return std::find(kTriposTypes.begin(), kTriposTypes.end(), type) != kTriposTypes.end();
}

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_letter(char c) { return is_upper(c) || is_lower(c); }

// An ion's force-field type ("Na+", "Cl-", "Zn2+") names its element before the charge.
std::optional<std::string> ion_element(std::string_view type) {
  if (type.empty() || (type.back() != '+' && type.back() != '-')) return std::nullopt;
  std::size_t n = 0;
  while (n < type.size() && is_letter(type[n])) ++n;
  if (n == 0 || n > 2) return std::nullopt;
  std::string symbol(1, ascii_upper(type[0]));
  if (n == 2) symbol += ascii_lower(type[1]);
  if (find_element_exact(symbol) == nullptr) return std::nullopt;
  return symbol;
}

// The element of an atom whose type is a force-field type (GAFF "c3", AMBER "CT"): the leading
// letters of its name. Two letters count when written as an element is ("Cl1", "Br", "Na"); in
// capitals only the halogens do ("CL1", "BR"), since "CA", "HG" or "ND1" name carbon, hydrogen
// and nitrogen atoms in force-field files.
std::optional<std::string> element_from_name(std::string_view name) {
  std::size_t n = 0;
  while (n < name.size() && is_letter(name[n])) ++n;
  if (n == 0) return std::nullopt;
  if (n >= 2) {
    if (is_upper(name[0]) && is_lower(name[1])) {
      std::string two{name[0], name[1]};
      if (find_element_exact(two) != nullptr) return two;
    }
    std::string caps{ascii_upper(name[0]), ascii_upper(name[1])};
    if (caps == "CL") return "Cl";
    if (caps == "BR") return "Br";
  }
  std::string one(1, ascii_upper(name[0]));
  if (find_element_exact(one) != nullptr) return one;
  return std::nullopt;
}

// A Tripos type gives the element before its dot, and so does a type spelt as an element symbol
// (Open Babel types the elements the Tripos list lacks that way: "B", "Pt"); any other type is a
// force-field type, and the atom's name tells the element.
Result<std::string> element_of(std::string_view type, std::string_view name, std::size_t line_number) {
  if (is_tripos_type(type) || find_element_exact(type) != nullptr) return std::string(type.substr(0, type.find('.')));
  if (auto ion = ion_element(type)) return *ion;
  if (auto from_name = element_from_name(name)) return *from_name;
  // A type that repeats the name is an element as this writer writes an untyped atom ("R").
  if (type == name) return std::string(type);
  return fail("MOL2 line {}: the atom type '{}' is no Tripos type and the atom name '{}' names no element", line_number,
              type, name);
}

// One MOLECULE record while it is read.
struct RecordState {
  std::string name;
  std::size_t first_atom = 0;
  std::size_t lines_seen = 0;                  // data lines of its MOLECULE section
  std::optional<std::size_t> declared_atoms;   // from its counts line
  // Atom number -> index into the atom list. Records numbered 1, 2, 3, ... (nearly all) need no
  // map: the number tells the index; the map is filled from the first number out of that order.
  std::size_t held = 0;
  std::unordered_map<std::size_t, std::size_t> index_of;

  bool add(std::size_t number, std::size_t index) {
    if (index_of.empty() && number == held + 1) {
      ++held;
      return true;
    }
    if (index_of.empty()) {
      for (std::size_t k = 1; k <= held; ++k) index_of.emplace(k, first_atom + k - 1);
    }
    ++held;
    return index_of.emplace(number, index).second;
  }

  std::optional<std::size_t> find(std::size_t number) const {
    if (index_of.empty()) {
      if (number >= 1 && number <= held) return first_atom + number - 1;
      return std::nullopt;
    }
    auto it = index_of.find(number);
    if (it == index_of.end()) return std::nullopt;
    return it->second;
  }
  struct Attribute {
    std::size_t atom_number;
    int charge;
    std::size_t line_number;
  };
  std::vector<Attribute> charges;  // UNITY_ATOM_ATTR charge entries
};

Result<void> read_atom(const std::vector<std::string_view>& tok, std::size_t line_number, RecordState& record,
                       const std::string& name, Mol2Data& data) {
  HLCY_TRY(auto number, parse_usize(tok[0]));
  // Atoms are numbered from 1.
  if (number == 0) return fail("Invalid MOL2 atom number 0: atoms are numbered from 1");
  Atom atom;
  atom.id = data.atoms.size();
  for (std::size_t axis = 0; axis < 3; ++axis) {
    HLCY_TRY(auto v, parse_f64(tok[2 + axis]));
    atom.position[axis] = v;
  }
  std::string_view type = tok[5];
  HLCY_TRY(atom.element, element_of(type, tok[1], line_number));
  atom.atom_type = std::string(type);
  atom.res_name = name;
  if (tok.size() >= 9) {
    if (auto q = parse_f64(tok[8])) atom.charge = *q;
  }
  if (!record.add(number, atom.id)) {
    return fail("MOL2 line {}: atom number {} is used twice in its record", line_number, number);
  }
  data.atoms.push_back(std::move(atom));
  return {};
}

struct BondLine {
  std::string_view label;  // the bond-number token, for messages
  std::size_t first;       // atom numbers as written
  std::size_t second;
  std::size_t record;      // index of its MOLECULE record
};

Result<void> read_bond(const std::vector<std::string_view>& tok, std::size_t record, Mol2Data& data,
                       std::vector<BondLine>& lines) {
  HLCY_TRY(auto first, parse_usize(tok[1]));
  HLCY_TRY(auto second, parse_usize(tok[2]));
  lines.push_back({tok[0], first, second, record});
  // The atom numbers become indices once all the record's atoms are known.
  data.bonds.push_back({first, second, order_of(tok[3])});
  return {};
}

// UNITY_ATOM_ATTR: a line "atom-number attribute-count", then that many "name value" lines.
struct AttributeReader {
  std::size_t atom_number = 0;
  std::size_t pending = 0;

  Result<void> read(std::string_view line, std::size_t line_number, RecordState& record) {
    auto tok = split_whitespace(line);
    const auto invalid = [&] { return fail("Invalid MOL2 atom attribute line {}: '{}'", line_number, line); };
    if (pending == 0) {
      if (tok.size() < 2) return invalid();
      auto number = parse_usize(tok[0]);
      auto count = parse_usize(tok[1]);
      if (!number || !count) return invalid();
      atom_number = *number;
      pending = *count;
      return {};
    }
    --pending;
    if (tok[0] != "charge") return {};  // other attributes are not read
    if (tok.size() < 2) return invalid();
    auto charge = parse_i32(tok[1]);
    if (!charge) return invalid();
    record.charges.push_back({atom_number, *charge, line_number});
    return {};
  }
};

Result<Mat3> read_cell(const std::vector<std::string_view>& tok) {
  double v[6];
  for (std::size_t k = 0; k < 6; ++k) {
    HLCY_TRY(auto x, parse_f64(tok[k]));
    v[k] = x;
  }
  return cell_from_parameters(v[0], v[1], v[2], v[3], v[4], v[5]);
}

// After every line is read: each record against its counts line, the bond ends and the attribute
// lines turned from the record's atom numbers into indices, and the charges Tripos types imply.
Result<void> resolve_records(const std::vector<RecordState>& records, const std::vector<BondLine>& bond_lines,
                             Mol2Data& data) {
  // A record that holds fewer atoms than its counts line declares is cut short: refused, since
  // the molecule it names is not there.
  for (std::size_t k = 0; k < records.size(); ++k) {
    const RecordState& r = records[k];
    const std::size_t held = r.held;
    if (r.declared_atoms && held < *r.declared_atoms) {
      return fail("MOL2 record {} ('{}') declares {} atoms, but its ATOM section holds {}", k + 1, r.name,
                  *r.declared_atoms, held);
    }
  }
  // Bond ends are atom numbers of their own record, which numbers its atoms as it likes.
  std::vector<mol2::TriposRecord> charge_records(records.size());
  for (std::size_t k = 0; k < records.size(); ++k) {
    charge_records[k].first_atom = records[k].first_atom;
    charge_records[k].end_atom = k + 1 < records.size() ? records[k + 1].first_atom : data.atoms.size();
    charge_records[k].listed.assign(charge_records[k].end_atom - charge_records[k].first_atom, std::nullopt);
  }
  for (std::size_t k = 0; k < bond_lines.size(); ++k) {
    const BondLine& b = bond_lines[k];
    const RecordState& r = records[b.record];
    std::size_t ends[2];
    for (std::size_t e = 0; e < 2; ++e) {
      const std::size_t number = e == 0 ? b.first : b.second;
      auto index = r.find(number);
      if (!index) {
        return fail("MOL2 bond {} refers to atom {}, which its record does not hold", b.label, number);
      }
      ends[e] = *index;
    }
    data.bonds[k].a = ends[0];
    data.bonds[k].b = ends[1];
    charge_records[b.record].bonds.push_back(k);
  }
  for (std::size_t k = 0; k < records.size(); ++k) {
    for (const RecordState::Attribute& c : records[k].charges) {
      auto index = records[k].find(c.atom_number);
      if (!index) {
        return fail("MOL2 atom attribute line {} names atom {}, which its record does not hold", c.line_number,
                    c.atom_number);
      }
      charge_records[k].listed[*index - charge_records[k].first_atom] = c.charge;
    }
    derive_tripos_charges(data.atoms, data.bonds, charge_records[k]);
  }
  return {};
}

}  // namespace

Result<Mol2Data> parse_mol2_internal(std::string_view text) {
  Mol2Data data;
  std::vector<BondLine> bond_lines;
  // Lines before the first MOLECULE section count as part of the first record.
  std::vector<RecordState> records(1);
  bool in_molecule = false;
  Section section = Section::None;
  AttributeReader attributes;
  const std::vector<TextLine> lines = split_lines(text);
  for (std::size_t li = 0; li < lines.size(); ++li) {
    std::string_view line = trim(lines[li].text);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 9 && line.starts_with("@<TRIPOS>")) {
      section = section_of(line.substr(9));
      if (section == Section::Molecule) {
        if (in_molecule) {
          records.emplace_back();
          records.back().first_atom = data.atoms.size();
        }
        in_molecule = true;
      }
      attributes = {};
      continue;
    }
    RecordState& record = records.back();
    switch (section) {
      case Section::None:
        break;
      case Section::Molecule:
        if (data.name.empty()) data.name = std::string(line);
        if (record.lines_seen == 0) record.name = std::string(line);
        if (record.lines_seen == 1) {
          auto tok = split_whitespace(line);
          if (auto n = parse_usize(tok[0])) record.declared_atoms = *n;
        }
        ++record.lines_seen;
        break;
      case Section::Atom: {
        auto tok = split_whitespace(line);
        if (tok.size() < 6) break;
        HLCY_CHECK(read_atom(tok, li + 1, record, data.name, data));
        break;
      }
      case Section::Bond: {
        auto tok = split_whitespace(line);
        if (tok.size() < 4) break;
        HLCY_CHECK(read_bond(tok, records.size() - 1, data, bond_lines));
        break;
      }
      case Section::Crysin: {
        auto tok = split_whitespace(line);
        if (tok.size() < 6) break;
        HLCY_TRY(auto cell, read_cell(tok));
        data.cell = cell;
        break;
      }
      case Section::AtomAttributes:
        HLCY_CHECK(attributes.read(line, li + 1, record));
        break;
    }
  }
  HLCY_CHECK(resolve_records(records, bond_lines, data));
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

namespace {

std::string element_type(const std::string& element) {
  const ElementInfo* e = find_element(element);
  return e != nullptr ? std::string(e->symbol) : element;
}

// The formal charge as the whole number a charge entry holds; non-finite values carry none.
int whole_charge(float formal_charge) {
  if (!std::isfinite(formal_charge)) return 0;
  const double r = std::round(static_cast<double>(formal_charge));
  if (r > 1e9) return 1000000000;
  if (r < -1e9) return -1000000000;
  return static_cast<int>(r);
}

// The Tripos type that carries an atom's charge, where one fits: N.4 for an ammonium nitrogen
// (four single bonds), O.co2 for the charged oxygen of a carboxylate or phosphate whose centre is
// typed C.2 or P.3; nullptr else.
const char* charged_type(const System& system, const std::vector<std::vector<std::size_t>>& bonds_of, std::size_t i,
                         int charge) {
  const Atom& a = system.atoms[i];
  const auto& mine = bonds_of[i];
  auto single = [&](std::size_t k) { return std::string_view(bond_type_text(system.bonds[k].order)) == "1"; };
  auto other = [&](std::size_t k, std::size_t from) {
    return system.bonds[k].a == from ? system.bonds[k].b : system.bonds[k].a;
  };
  if (charge == 1 && a.atomic_number() == 7 && mine.size() == 4) {
    for (std::size_t k : mine)
      if (!single(k)) return nullptr;
    return "N.4";
  }
  if (charge == -1 && a.atomic_number() == 8 && mine.size() == 1 && single(mine[0])) {
    // RDKit reads O.co2 only on a centre typed C.2 or P.3, so the centre must carry that type.
    const std::size_t centre = other(mine[0], i);
    const std::string_view centre_type = system.atoms[centre].atom_type;
    if (centre_type != "C.2" && centre_type != "P.3") return nullptr;
    for (std::size_t k : bonds_of[centre]) {
      const std::size_t o = other(k, centre);
      if (o != i && system.atoms[o].atomic_number() == 8 && bonds_of[o].size() == 1) return "O.co2";
    }
  }
  return nullptr;
}

// One line of the ATOM section for atom i, whose whole formal charge is `charge`.
void append_atom_line(std::string& out, const System& system, const std::vector<std::vector<std::size_t>>& bonds_of,
                      std::size_t i, int charge) {
  const Atom& a = system.atoms[i];
  // Atoms are numbered by their place in the list, as the bond lines name them.
  out += pad_left(std::to_string(i + 1), 7);
  out += ' ';
  out += pad_right(name_token(a.element), 8);
  for (double x : a.position) {
    out += ' ';
    out += pad_left(format_fixed(x, 6), 10);
  }
  out += ' ';
  // An untyped atom's type is its element as the table spells it: "NA" or "CL" in capitals would
  // read back as force-field types (AMBER's aromatic nitrogen is "NA").
  std::string type = a.atom_type == "XX" ? element_type(a.element) : a.atom_type;
  // An untyped charged atom gets the Tripos type that carries its charge (a type spelt as an
  // element symbol is no type); a typed one keeps the type its file or force field gave it.
  if (charge != 0 && (a.atom_type == "XX" || find_element_exact(a.atom_type) != nullptr)) {
    if (const char* t = charged_type(system, bonds_of, i, charge)) type = t;
  }
  out += pad_right(name_token(type), 8);
  out += ' ';
  out += pad_left(std::to_string(a.res_id == 0 ? 1u : a.res_id), 5);
  out += ' ';
  out += pad_right(a.res_name.empty() ? std::string("RES") : name_token(unicode_upper(a.res_name)), 8);
  out += ' ';
  out += pad_left(format_fixed(a.charge, 6), 10);
  out += '\n';
}

// The CRYSIN section: the cell's lengths and angles, space group 1, setting 1.
void append_crysin(std::string& out, const Mat3& cell) {
  const Vec3 &a = cell[0], &b = cell[1], &c = cell[2];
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

}  // namespace

std::string write_mol2_full(const System& system, bool include_cell) {
  const std::size_t n = system.atoms.size();
  std::vector<int> charges(n, 0);
  bool any_charged = false;
  for (std::size_t i = 0; i < n; ++i) {
    charges[i] = whole_charge(system.atoms[i].formal_charge);
    any_charged = any_charged || charges[i] != 0;
  }
  std::vector<std::vector<std::size_t>> bonds_of;
  if (any_charged) {
    bonds_of.resize(n);
    for (std::size_t k = 0; k < system.bonds.size(); ++k) {
      const BondTriple& b = system.bonds[k];
      if (b.a >= n || b.b >= n) continue;
      bonds_of[b.a].push_back(k);
      if (b.b != b.a) bonds_of[b.b].push_back(k);
    }
  }

  std::string out;
  out.reserve(256 + 90 * n + 30 * system.bonds.size());
  out += "@<TRIPOS>MOLECULE\nHLCY_System\n";
  out += pad_left(std::to_string(n), 5) + ' ';
  out += pad_left(std::to_string(system.bonds.size()), 5) + ' ';
  out += "    1     0     0\nSMALL\nUSER_CHARGES\n\n@<TRIPOS>ATOM\n";
  for (std::size_t i = 0; i < n; ++i) append_atom_line(out, system, bonds_of, i, charges[i]);
  // Formal charges as Open Babel writes them, which RDKit and Open Babel read back.
  if (any_charged) {
    out += "@<TRIPOS>UNITY_ATOM_ATTR\n";
    for (std::size_t i = 0; i < n; ++i) {
      if (charges[i] == 0) continue;
      out += std::to_string(i + 1) + " 1\ncharge " + std::to_string(charges[i]) + '\n';
    }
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
  if (include_cell) append_crysin(out, system.cell);
  return out;
}

}  // namespace hlcy::mol2
