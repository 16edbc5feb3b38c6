#include "parsers/mol.hpp"

#include <algorithm>  // std::min
#include <cmath>  // std::round, std::fabs, std::isfinite
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/text/format.hpp"
#include "platform/text/numparse.hpp"
#include "platform/text/text.hpp"

namespace hlcy::mol {
namespace {

constexpr std::string_view kCountsEof = "Unexpected EOF in MOL counts line";
constexpr std::string_view kV3000 = "V3000 is not supported yet, please use V2000";

// Bytes [from, to) of the line, 0-based, clipped to its length.
std::string_view columns(std::string_view line, std::size_t from, std::size_t to) {
  if (from >= line.size()) return {};
  return line.substr(from, std::min(to, line.size()) - from);
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The fixed columns are byte positions; a multi-byte character cut by one would be read as two
// broken halves, so such a line is refused.
bool cuts_a_character(std::string_view line, std::initializer_list<std::size_t> boundaries) {
  for (std::size_t b : boundaries)
    if (b < line.size() && is_continuation(static_cast<unsigned char>(line[b]))) return true;
  return false;
}

Result<void> check_columns(std::string_view line, std::size_t line_number,
                           std::initializer_list<std::size_t> boundaries) {
  if (cuts_a_character(line, boundaries)) {
    return fail("A multi-byte character straddles the fixed columns of MOL line {}: '{}'", line_number, line);
  }
  return {};
}

// Bond atom numbers that do not read count as 0.
std::size_t lenient_count(std::string_view field) {
  auto v = parse_usize(trim(field));
  return v ? *v : 0;
}

// The atom block's charge field: 1, 2, 3 are +3, +2, +1 and 5, 6, 7 are -1, -2, -3; 4 marks a
// doublet radical, no charge. Anything else (blank, unreadable, out of range) is no charge.
int charge_of_code(std::string_view field) {
  auto code = parse_i64(trim(field));
  if (!code || *code < 1 || *code > 7 || *code == 4) return 0;
  return static_cast<int>(4 - *code);
}

// The code for a charge the field can hold (-3 to +3), else 0: the M  CHG lines carry the rest.
int code_of_charge(int charge) { return charge >= -3 && charge <= 3 && charge != 0 ? 4 - charge : 0; }

// "M  CHG" lines: a count of 1 to 8, then that many atom number and charge pairs.
constexpr std::string_view kChargeTag = "M  CHG";
constexpr std::size_t kChargesPerLine = 8;
// Charge lines hold charges from -15 to +15.
constexpr int kMaxFormalCharge = 15;
// The counts and the atom numbers have three columns each.
constexpr std::size_t kMaxAtoms = 999;

// Reads the charge lines of the properties block (up to "M  END") into `charges`, indexed by the
// atom block's line positions. Returns whether any charge line was seen.
Result<bool> read_charge_lines(const std::vector<TextLine>& lines, std::size_t first, std::vector<int>& charges) {
  bool seen = false;
  for (std::size_t i = first; i < lines.size(); ++i) {
    std::string_view line = lines[i].text;
    if (line.starts_with("M  END")) break;
    if (!line.starts_with(kChargeTag)) continue;
    seen = true;
    auto tok = split_whitespace(line.substr(kChargeTag.size()));
    std::size_t count = tok.empty() ? 0 : lenient_count(tok[0]);
    if (count < 1 || count > kChargesPerLine || tok.size() < 1 + 2 * count) {
      return fail("Invalid MOL charge line {}: '{}'", i + 1, line);
    }
    for (std::size_t k = 0; k < count; ++k) {
      auto atom = parse_usize(tok[1 + 2 * k]);
      auto charge = parse_i64(tok[2 + 2 * k]);
      if (!atom || !charge || *charge < -kMaxFormalCharge || *charge > kMaxFormalCharge) {
        return fail("Invalid MOL charge line {}: '{}'", i + 1, line);
      }
      if (*atom == 0 || *atom > charges.size()) {
        return fail("MOL charge line {} names atom {}, but the record has {} atoms", i + 1, *atom, charges.size());
      }
      charges[*atom - 1] = static_cast<int>(*charge);
    }
  }
  return seen;
}

// The formal charge as the whole number the file holds; non-finite values carry none.
int whole_charge(float formal_charge) {
  if (!std::isfinite(formal_charge)) return 0;
  double r = std::round(static_cast<double>(formal_charge));
  if (r > kMaxFormalCharge + 1.0) return kMaxFormalCharge + 1;
  if (r < -kMaxFormalCharge - 1.0) return -kMaxFormalCharge - 1;
  return static_cast<int>(r);
}

std::string bond_type_text(double order) {
  if (std::fabs(order - 1.5) < 0.1) return "4";
  double r = std::round(order);
  if (!(r > 0.0)) return "0";  // negative and NaN
  if (r >= 18446744073709551616.0) return std::to_string(std::numeric_limits<std::uint64_t>::max());
  return std::to_string(static_cast<std::uint64_t>(r));
}

}  // namespace

Result<MoleculeTemplate> parse_mol(std::string_view text) {
  std::size_t end = text.find("$$$$");
  std::string_view record = end == std::string_view::npos ? text : text.substr(0, end);
  std::vector<TextLine> lines = split_lines(record);

  std::string name = lines.empty() ? std::string() : std::string(trim(lines[0].text));
  // Lines 2 and 3 must be whole lines and line 4 must exist.
  if (lines.size() < 4 || !lines[1].has_newline || !lines[2].has_newline) return fail(std::string(kCountsEof));

  std::string_view counts = lines[3].text;
  if (counts.size() < 6) {
    if (counts == "V3000") return fail(std::string(kV3000));
    return fail("Invalid MOL counts line: '{}'", counts);
  }
  if (counts.find("V3000") != std::string_view::npos) return fail(std::string(kV3000));
  HLCY_CHECK(check_columns(counts, 4, {3, 6}));
  // Counts that are not numbers mark a text that is no molfile (a LAMMPS molecule template, a
  // note): refused, not read as an empty molecule.
  auto n_atoms_read = parse_usize(trim(columns(counts, 0, 3)));
  auto n_bonds_read = parse_usize(trim(columns(counts, 3, 6)));
  if (!n_atoms_read || !n_bonds_read) return fail("Invalid MOL counts line: '{}'", counts);
  const std::size_t n_atoms = *n_atoms_read;
  const std::size_t n_bonds = *n_bonds_read;

  MoleculeTemplate tmpl;
  // Charges by atom-block line; the atom-block field counts only when no "M  CHG" line is given.
  std::vector<int> block_charges(n_atoms, 0);
  std::size_t next = 4;
  for (std::size_t k = 0; k < n_atoms; ++k, ++next) {
    if (next >= lines.size()) return fail("Unexpected EOF in atoms block");
    std::string_view line = lines[next].text;
    if (line.size() < 34) continue;
    HLCY_CHECK(check_columns(line, next + 1, {10, 20, 30, 31, 34}));
    block_charges[k] = charge_of_code(columns(line, 36, 39));
    Atom atom;
    for (std::size_t axis = 0; axis < 3; ++axis) {
      HLCY_TRY(auto v, parse_f64(trim(columns(line, axis * 10, axis * 10 + 10))));
      atom.position[axis] = v;
    }
    atom.id = k;
    atom.element = std::string(trim(columns(line, 31, 34)));
    atom.res_name = name;
    tmpl.atoms.push_back(std::move(atom));
  }

  for (std::size_t k = 0; k < n_bonds; ++k, ++next) {
    if (next >= lines.size()) return fail("Unexpected EOF in bonds block");
    std::string_view line = lines[next].text;
    if (line.size() < 6) continue;
    HLCY_CHECK(check_columns(line, next + 1, {3, 6, 9}));
    std::size_t first = lenient_count(columns(line, 0, 3));
    std::size_t second = lenient_count(columns(line, 3, 6));
    double order = 1.0;
    if (line.size() >= 9) {
      if (auto v = parse_f64(trim(columns(line, 6, 9)))) order = *v == 4.0 ? 1.5 : *v;
    }
    if (first == 0 || second == 0) continue;
    if (first > tmpl.atoms.size() || second > tmpl.atoms.size()) {
      return fail("MOL bond {} joins atoms {} and {}, but the record has {} atoms", k + 1, first, second,
                  tmpl.atoms.size());
    }
    tmpl.bonds.push_back({first - 1, second - 1, order});
  }

  std::vector<int> listed(n_atoms, 0);
  HLCY_TRY(bool has_lines, read_charge_lines(lines, next, listed));
  const std::vector<int>& charges = has_lines ? listed : block_charges;
  for (Atom& a : tmpl.atoms) a.formal_charge = static_cast<float>(charges[a.id]);
  return tmpl;
}

Result<std::string> write_mol(const MoleculeTemplate& tmpl, std::string_view name) {
  if (tmpl.atoms.size() > kMaxAtoms || tmpl.bonds.size() > kMaxAtoms) {
    return fail("MOL V2000 holds at most 999 atoms and 999 bonds; this molecule has {} atoms and {} bonds (MOL2 has "
                "no such limit)",
                tmpl.atoms.size(), tmpl.bonds.size());
  }
  std::vector<std::pair<std::size_t, int>> charged;  // atom number, charge
  for (std::size_t k = 0; k < tmpl.atoms.size(); ++k) {
    int q = whole_charge(tmpl.atoms[k].formal_charge);
    if (q < -kMaxFormalCharge || q > kMaxFormalCharge) {
      return fail("MOL V2000 formal charges range from -15 to +15; atom {} has {}", k + 1,
                  tmpl.atoms[k].formal_charge);
    }
    if (q != 0) charged.emplace_back(k + 1, q);
  }

  std::string out;
  out.reserve(128 + 70 * tmpl.atoms.size() + 22 * tmpl.bonds.size() + 40 * (charged.size() / kChargesPerLine + 1));
  // A line break in the name would end the name line early and shift every line after it.
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\r' && i + 1 < name.size() && name[i + 1] == '\n') continue;  // "\r\n" is one break
    out += name[i] == '\n' || name[i] == '\r' ? '_' : name[i];
  }
  out += "\n  HLCY-v0.9.1\n\n";
  out += pad_left(std::to_string(tmpl.atoms.size()), 3);
  out += pad_left(std::to_string(tmpl.bonds.size()), 3);
  out += "  0  0  0  0  0  0  0  0999 V2000\n";
  for (const Atom& a : tmpl.atoms) {
    for (double x : a.position) out += pad_left(format_fixed(x, 4), 10);
    out += ' ';
    out += pad_right(a.element, 3);
    // Both places peers read a charge from: the atom-block field here, the "M  CHG" lines below.
    out += " 0";
    out += pad_left(std::to_string(code_of_charge(whole_charge(a.formal_charge))), 3);
    out += "  0  0  0  0  0  0  0  0  0  0\n";
  }
  for (const BondTriple& b : tmpl.bonds) {
    out += pad_left(std::to_string(b.a + 1), 3);
    out += pad_left(std::to_string(b.b + 1), 3);
    out += pad_left(bond_type_text(b.order), 3);
    out += "  0  0  0  0\n";
  }
  for (std::size_t from = 0; from < charged.size(); from += kChargesPerLine) {
    std::size_t n = std::min(kChargesPerLine, charged.size() - from);
    out += kChargeTag;
    out += pad_left(std::to_string(n), 3);
    for (std::size_t k = from; k < from + n; ++k) {
      out += pad_left(std::to_string(charged[k].first), 4);
      out += pad_left(std::to_string(charged[k].second), 4);
    }
    out += '\n';
  }
  out += "M  END\n";
  return out;
}

}  // namespace hlcy::mol
