#include "parsers/smiles_reader.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/base/elements.hpp"
#include "platform/text/numparse.hpp"

namespace hlcy {
namespace {

constexpr std::size_t kNoTarget = std::numeric_limits<std::size_t>::max();

// Aromatic symbols inside brackets: OpenSMILES's list plus te and si, which RDKit reads too.
// Two-letter forms first so that "se" is not read as "s".
constexpr std::array<std::string_view, 10> kBracketAromatic{"se", "as", "te", "si", "b",
                                                            "c",  "n",  "o",  "p",  "s"};
static_assert(std::size(kBracketAromatic) == 10);

// Longest digit run taken as one number: nine digits always fit in 32 bits.
constexpr std::size_t kMaxDigits = 9;

// Bracket atoms may name any element, H to Og.
bool is_element(std::string_view s) { return find_element_exact(s) != nullptr; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

SmilesBondKind reversed(SmilesBondKind k) {
  if (k == SmilesBondKind::Up) return SmilesBondKind::Down;
  if (k == SmilesBondKind::Down) return SmilesBondKind::Up;
  return k;
}

std::optional<SmilesBondKind> bond_symbol(char c) {
  switch (c) {
    case '-': return SmilesBondKind::Single;
    case '=': return SmilesBondKind::Double;
    case '#': return SmilesBondKind::Triple;
    case '$': return SmilesBondKind::Quadruple;
    case ':': return SmilesBondKind::Aromatic;
    case '/': return SmilesBondKind::Up;
    case '\\': return SmilesBondKind::Down;
    default: return std::nullopt;
  }
}

std::unexpected<SmilesReadError> end_of_line() {
  return std::unexpected(SmilesReadError{SmilesReadError::Kind::EndOfLine, 0});
}
std::unexpected<SmilesReadError> bad_char(std::size_t pos) {
  return std::unexpected(SmilesReadError{SmilesReadError::Kind::Character, pos});
}

struct Cursor {
  std::string_view s;
  std::size_t pos = 0;

  bool at_end() const { return pos >= s.size(); }
  char peek() const { return s[pos]; }
  bool next_is(char c) const { return pos < s.size() && s[pos] == c; }
  bool next_is_digit() const { return pos < s.size() && is_digit(s[pos]); }
};

// A run of digits (at least one) read as an unsigned number.
std::expected<std::uint32_t, SmilesReadError> read_number(Cursor& c) {
  if (c.at_end()) return end_of_line();
  if (!is_digit(c.peek())) return bad_char(c.pos);
  std::size_t start = c.pos;
  while (c.next_is_digit()) {
    if (c.pos - start == kMaxDigits) return bad_char(c.pos);
    ++c.pos;
  }
  auto v = parse_u32(c.s.substr(start, c.pos - start));
  if (!v) return bad_char(start);  // cannot happen with at most nine digits
  return *v;
}

// "@", "@@" or "@" followed by TH, AL, SP, TB or OH and a class number without leading zero.
std::expected<std::string, SmilesReadError> read_chirality(Cursor& c) {
  std::size_t start = c.pos;
  ++c.pos;  // '@'
  if (c.next_is('@')) {
    ++c.pos;
    return std::string("@@");
  }
  struct Form {
    std::string_view letters;
    std::uint32_t max;
  };
  constexpr std::array<Form, 5> forms{
      {{"TH", 2}, {"AL", 2}, {"SP", 3}, {"TB", 20}, {"OH", 30}}};
  if (c.at_end()) return std::string("@");
  char first = c.peek();
  if (first != 'T' && first != 'A' && first != 'S' && first != 'O') return std::string("@");
  const Form* form = nullptr;
  for (const auto& f : forms) {
    if (c.s.substr(c.pos, 2) == f.letters) form = &f;
  }
  if (!form) {
    if (c.pos + 1 >= c.s.size()) return end_of_line();
    return bad_char(c.pos + 1);
  }
  c.pos += 2;
  if (c.at_end()) return end_of_line();
  char d = c.peek();
  if (d < '1' || d > '9') return bad_char(c.pos);
  std::uint32_t value = static_cast<std::uint32_t>(d - '0');
  if (value > form->max) return bad_char(c.pos);
  ++c.pos;
  if (c.next_is_digit()) {
    std::uint32_t two = value * 10 + static_cast<std::uint32_t>(c.peek() - '0');
    if (two <= form->max) ++c.pos;  // a digit that would overflow the range is left to fail
  }
  return std::string(c.s.substr(start, c.pos - start));
}

// A bracket atom from '[' to ']'.
std::expected<SmilesAtom, SmilesReadError> read_bracket(Cursor& c) {
  SmilesAtom atom;
  atom.kind = SmilesAtomKind::Bracket;
  ++c.pos;  // '['
  if (c.at_end()) return end_of_line();
  if (is_digit(c.peek())) {
    HLCY_TRY(auto iso, read_number(c));
    atom.isotope = iso;
  }
  if (c.at_end()) return end_of_line();
  char ch = c.peek();
  if (ch == '*') {
    atom.symbol = "*";
    ++c.pos;
  } else if (ch >= 'A' && ch <= 'Z') {
    if (c.pos + 1 < c.s.size() && is_element(c.s.substr(c.pos, 2))) {
      atom.symbol = std::string(c.s.substr(c.pos, 2));
      c.pos += 2;
    } else if (is_element(c.s.substr(c.pos, 1))) {
      atom.symbol = std::string(1, ch);
      c.pos += 1;
    } else {
      return bad_char(c.pos);
    }
  } else if (ch >= 'a' && ch <= 'z') {
    for (std::string_view a : kBracketAromatic) {
      if (c.s.substr(c.pos, a.size()) == a) {
        atom.symbol = std::string(a);
        c.pos += a.size();
        break;
      }
    }
    if (atom.symbol.empty()) return bad_char(c.pos);
  } else {
    return bad_char(c.pos);
  }

  if (c.next_is('@')) {
    HLCY_TRY(auto chir, read_chirality(c));
    atom.chirality = std::move(chir);
  }
  if (c.next_is('H')) {
    ++c.pos;
    if (c.next_is_digit()) {
      HLCY_TRY(auto h, read_number(c));
      atom.hcount = h;
    } else {
      atom.hcount = 1;
    }
  }
  if (c.next_is('+') || c.next_is('-')) {
    char sign = c.peek();
    std::int32_t unit = sign == '+' ? 1 : -1;
    ++c.pos;
    if (c.next_is(sign)) {
      ++c.pos;  // "++" and "--": the older way of writing a charge of two
      atom.charge = 2 * unit;
    } else if (c.next_is_digit()) {
      HLCY_TRY(auto n, read_number(c));
      atom.charge = unit * static_cast<std::int32_t>(n);
    } else {
      atom.charge = unit;
    }
  }
  if (c.next_is(':')) {
    ++c.pos;
    HLCY_TRY(auto cls, read_number(c));
    atom.atom_class = cls;
  }
  if (c.at_end()) return end_of_line();
  if (c.peek() != ']') return bad_char(c.pos);
  ++c.pos;
  return atom;
}

// Any atom: bracket, organic subset, aromatic organic subset or `*`.
std::expected<SmilesAtom, SmilesReadError> read_atom(Cursor& c) {
  char ch = c.peek();
  if (ch == '[') return read_bracket(c);
  SmilesAtom atom;
  switch (ch) {
    case '*':
      atom.kind = SmilesAtomKind::Star;
      atom.symbol = "*";
      ++c.pos;
      return atom;
    case 'B':
    case 'C': {
      atom.kind = SmilesAtomKind::Aliphatic;
      char second = ch == 'B' ? 'r' : 'l';
      if (c.pos + 1 < c.s.size() && c.s[c.pos + 1] == second) {
        atom.symbol = std::string(c.s.substr(c.pos, 2));
        c.pos += 2;
      } else {
        atom.symbol = std::string(1, ch);
        ++c.pos;
      }
      return atom;
    }
    case 'N':
    case 'O':
    case 'P':
    case 'S':
    case 'F':
    case 'I':
      atom.kind = SmilesAtomKind::Aliphatic;
      atom.symbol = std::string(1, ch);
      ++c.pos;
      return atom;
    case 'b':
    case 'c':
    case 'n':
    case 'o':
    case 'p':
    case 's':
      atom.kind = SmilesAtomKind::Aromatic;
      atom.symbol = std::string(1, ch);
      ++c.pos;
      return atom;
    default:
      return bad_char(c.pos);
  }
}

bool starts_atom(char ch) {
  switch (ch) {
    case '[': case '*': case 'B': case 'C': case 'N': case 'O': case 'P': case 'S': case 'F':
    case 'I': case 'b': case 'c': case 'n': case 'o': case 'p': case 's':
      return true;
    default:
      return false;
  }
}

// A ring number after an atom: one digit, '%' and two digits, or "%(" up to five digits ")".
std::expected<std::uint32_t, SmilesReadError> read_rnum(Cursor& c) {
  if (c.peek() != '%') {
    std::uint32_t d = static_cast<std::uint32_t>(c.peek() - '0');
    ++c.pos;
    return d;
  }
  ++c.pos;
  if (c.at_end()) return end_of_line();
  if (c.peek() == '(') {
    ++c.pos;
    std::size_t start = c.pos;
    while (c.next_is_digit()) {
      if (c.pos - start == 5) return bad_char(c.pos);
      ++c.pos;
    }
    if (c.at_end()) return end_of_line();
    if (c.peek() != ')' || c.pos == start) return bad_char(c.pos);
    auto v = parse_u32(c.s.substr(start, c.pos - start));
    if (!v) return bad_char(start);
    ++c.pos;
    return *v;
  }
  std::size_t start = c.pos;
  for (int k = 0; k < 2; ++k) {
    if (c.at_end()) return end_of_line();
    if (!is_digit(c.peek())) return bad_char(c.pos);
    ++c.pos;
  }
  auto v = parse_u32(c.s.substr(start, 2));
  if (!v) return bad_char(start);
  // "%00" is not read by RDKit either; ring number 0 is written "0" or "%(0)".
  if (*v == 0) return bad_char(start);
  return *v;
}

}  // namespace

std::string debug_form(const SmilesReadError& e) {
  if (e.kind == SmilesReadError::Kind::EndOfLine) return "EndOfLine";
  return fmt::format("Character({})", e.position);
}

std::string debug_form(const SmilesGraphError& e) {
  if (e.kind == SmilesGraphError::Kind::Join) return fmt::format("Join({}, {})", e.first, e.second);
  return fmt::format("Rnum({})", e.rnum);
}

std::size_t SmilesGraphBuilder::add_atom(SmilesAtom atom) {
  atoms.push_back(std::move(atom));
  return atoms.size() - 1;
}

void SmilesGraphBuilder::add_bond(std::size_t from, std::size_t to, SmilesBondKind kind) {
  atoms[from].bonds.push_back({to, kind});
  atoms[to].bonds.push_back({from, reversed(kind)});
}

void SmilesGraphBuilder::ring_bond(std::size_t atom, std::uint32_t rnum, SmilesBondKind kind) {
  auto it = open_rings.find(rnum);
  if (it == open_rings.end()) {
    // The placeholder keeps the ring bond at the place its digit has among the atom's bonds.
    atoms[atom].bonds.push_back({kNoTarget, kind});
    open_rings.emplace(rnum, OpenRing{atom, atoms[atom].bonds.size() - 1, kind, rings_opened++});
    return;
  }
  OpenRing ring = it->second;
  open_rings.erase(it);
  // Both symbols read from the opening atom towards the closing one.
  SmilesBondKind closing = reversed(kind);
  SmilesBondKind joined = ring.kind;
  bool ok = true;
  if (ring.kind == SmilesBondKind::Elided) {
    joined = closing;
  } else if (closing != SmilesBondKind::Elided && closing != ring.kind) {
    ok = false;
  }
  if (ring.atom == atom) ok = false;
  if (!ok) {
    if (!error) error = SmilesGraphError{SmilesGraphError::Kind::Join, ring.atom, atom, 0};
    atoms[ring.atom].bonds[ring.slot] = {atom, joined};
    if (ring.atom != atom) atoms[atom].bonds.push_back({ring.atom, reversed(joined)});
    return;
  }
  atoms[ring.atom].bonds[ring.slot] = {atom, joined};
  atoms[atom].bonds.push_back({ring.atom, reversed(joined)});
}

std::expected<std::vector<SmilesAtom>, SmilesGraphError> SmilesGraphBuilder::build() {
  if (error) return std::unexpected(*error);
  if (!open_rings.empty()) {
    auto first = std::min_element(open_rings.begin(), open_rings.end(), [](const auto& a, const auto& b) {
      return a.second.order < b.second.order;
    });
    return std::unexpected(SmilesGraphError{SmilesGraphError::Kind::Rnum, 0, 0, first->first});
  }
  // A ring bond can only repeat a bond the string already made (`C1C1`, `C12CC12`); such a graph
  // would count the bond twice.
  std::vector<std::size_t> targets;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const auto& bonds = atoms[i].bonds;
    if (bonds.size() < 2) continue;
    targets.clear();
    for (const auto& b : bonds) targets.push_back(b.target);
    std::sort(targets.begin(), targets.end());
    auto dup = std::adjacent_find(targets.begin(), targets.end());
    if (dup != targets.end()) {
      return std::unexpected(SmilesGraphError{SmilesGraphError::Kind::Join, std::min(i, *dup),
                                              std::max(i, *dup), 0});
    }
  }
  return std::move(atoms);
}

namespace {

// The reader's walk through one string: what may come next, and the atom the next bond starts from.
struct SmilesWalk {
  enum class State {
    Start,       // the first atom
    AfterAtom,   // after an atom, a ring bond or a closed branch
    AfterBond,   // after a bond symbol: an atom, or a ring number when `ring_ok`
    AfterDot,    // after '.': an atom
    BranchOpen,  // after '(': a bond, a dot or an atom
  };

  Cursor c;
  SmilesGraphBuilder& builder;
  State state = State::Start;
  std::size_t prev = 0;  // the atom the next bond starts from (valid once an atom was read)
  SmilesBondKind bond = SmilesBondKind::Elided;
  bool ring_ok = false;               // ring bonds may follow (after an atom or a branch, not in '(')
  std::vector<std::size_t> branches;  // root atom of each open branch

  SmilesWalk(std::string_view smiles, SmilesGraphBuilder& graph) : c{smiles, 0}, builder(graph) {}

  // Reads an atom; `bonded` joins it to `prev` with the pending bond symbol.
  std::expected<void, SmilesReadError> atom(bool bonded) {
    HLCY_TRY(auto a, read_atom(c));
    std::size_t idx = builder.add_atom(std::move(a));
    if (bonded) builder.add_bond(prev, idx, bond);
    prev = idx;
    bond = SmilesBondKind::Elided;
    ring_ok = true;
    state = State::AfterAtom;
    return {};
  }

  // Where an atom must come (Start, AfterDot), or may come after '(' or a bond symbol.
  std::expected<void, SmilesReadError> before_atom(char ch) {
    if (state == State::BranchOpen) {
      if (ch == '.') {
        ++c.pos;
        state = State::AfterDot;
        return {};
      }
      if (auto k = bond_symbol(ch)) {
        ++c.pos;
        bond = *k;
        ring_ok = false;
        state = State::AfterBond;
        return {};
      }
    }
    if (state == State::AfterBond && ring_ok && (is_digit(ch) || ch == '%')) {
      HLCY_TRY(auto r, read_rnum(c));
      builder.ring_bond(prev, r, bond);
      bond = SmilesBondKind::Elided;
      state = State::AfterAtom;
      return {};
    }
    if (!starts_atom(ch)) return bad_char(c.pos);
    return atom(state == State::AfterBond || state == State::BranchOpen);
  }

  // After an atom: a ring bond, a bond symbol, a branch opening or closing, a dot or the next atom.
  std::expected<void, SmilesReadError> after_atom(char ch) {
    if (is_digit(ch) || ch == '%') {
      if (!ring_ok) return bad_char(c.pos);
      HLCY_TRY(auto r, read_rnum(c));
      builder.ring_bond(prev, r, SmilesBondKind::Elided);
      return {};
    }
    if (auto k = bond_symbol(ch)) {
      ++c.pos;
      bond = *k;
      state = State::AfterBond;
      return {};
    }
    if (ch == '(') {
      ++c.pos;
      branches.push_back(prev);
      bond = SmilesBondKind::Elided;
      state = State::BranchOpen;
      return {};
    }
    if (ch == ')') {
      if (branches.empty()) return bad_char(c.pos);
      ++c.pos;
      prev = branches.back();
      branches.pop_back();
      ring_ok = true;  // RDKit's dialect: `C(C)1CC1` closes the ring on the branch root
      return {};
    }
    if (ch == '.') {
      ++c.pos;
      state = State::AfterDot;
      return {};
    }
    if (starts_atom(ch)) return atom(true);
    return bad_char(c.pos);
  }
};

}  // namespace

std::expected<void, SmilesReadError> read_smiles(std::string_view smiles,
                                                 SmilesGraphBuilder& builder) {
  SmilesWalk walk(smiles, builder);
  while (!walk.c.at_end()) {
    const char ch = walk.c.peek();
    auto r = walk.state == SmilesWalk::State::AfterAtom ? walk.after_atom(ch) : walk.before_atom(ch);
    if (!r) return r;
  }
  if (walk.state != SmilesWalk::State::AfterAtom || !walk.branches.empty()) return end_of_line();
  return {};
}

std::expected<std::vector<SmilesAtom>, SmilesError> parse_smiles_graph(std::string_view smiles) {
  SmilesGraphBuilder builder;
  if (auto r = read_smiles(smiles, builder); !r) {
    return std::unexpected(SmilesError{true, r.error(), {}});
  }
  auto g = builder.build();
  if (!g) return std::unexpected(SmilesError{false, {}, g.error()});
  return std::move(*g);
}

}  // namespace hlcy
