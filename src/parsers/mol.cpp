#include "parsers/mol.hpp"

#include <cmath>  // std::round, std::fabs, std::isnan
#include <cstdint>
#include <limits>

#include "platform/format.hpp"
#include "platform/numparse.hpp"
#include "platform/text.hpp"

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

// Counts and bond atom numbers that do not read count as 0.
std::size_t lenient_count(std::string_view field) {
  auto v = parse_usize(trim(field));
  return v ? *v : 0;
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
  if (auto r = check_columns(counts, 4, {3, 6}); !r) return std::unexpected(r.error());
  const std::size_t n_atoms = lenient_count(columns(counts, 0, 3));
  const std::size_t n_bonds = lenient_count(columns(counts, 3, 6));

  MoleculeTemplate tmpl;
  std::size_t next = 4;
  for (std::size_t k = 0; k < n_atoms; ++k, ++next) {
    if (next >= lines.size()) return fail("Unexpected EOF in atoms block");
    std::string_view line = lines[next].text;
    if (line.size() < 34) continue;
    if (auto r = check_columns(line, next + 1, {10, 20, 30, 31, 34}); !r) return std::unexpected(r.error());
    Atom atom;
    for (std::size_t axis = 0; axis < 3; ++axis) {
      auto v = parse_f64(trim(columns(line, axis * 10, axis * 10 + 10)));
      if (!v) return std::unexpected(v.error());
      atom.position[axis] = *v;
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
    if (auto r = check_columns(line, next + 1, {3, 6, 9}); !r) return std::unexpected(r.error());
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
  return tmpl;
}

std::string write_mol(const MoleculeTemplate& tmpl, std::string_view name) {
  std::string out;
  out.reserve(128 + 70 * tmpl.atoms.size() + 22 * tmpl.bonds.size());
  out.append(name);
  out += "\n  HLCY-v0.9.1\n\n";
  out += pad_left(std::to_string(tmpl.atoms.size()), 3);
  out += pad_left(std::to_string(tmpl.bonds.size()), 3);
  out += "  0  0  0  0  0  0  0  0999 V2000\n";
  for (const Atom& a : tmpl.atoms) {
    for (double x : a.position) out += pad_left(format_fixed(x, 4), 10);
    out += ' ';
    out += pad_right(a.element, 3);
    out += " 0  0  0  0  0  0  0  0  0  0  0  0\n";
  }
  for (const BondTriple& b : tmpl.bonds) {
    out += pad_left(std::to_string(b.a + 1), 3);
    out += pad_left(std::to_string(b.b + 1), 3);
    out += pad_left(bond_type_text(b.order), 3);
    out += "  0  0  0  0\n";
  }
  out += "M  END\n";
  return out;
}

}  // namespace hlcy::mol
