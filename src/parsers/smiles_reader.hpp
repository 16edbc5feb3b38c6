// OpenSMILES reader: reads a SMILES string into an atom and bond graph in two phases, reading
// (syntax errors `EndOfLine` and `Character(n)`) and finishing the graph (ring-closure errors
// `Join(i, j)` and `Rnum(n)`).
//
// Accepted: the whole OpenSMILES grammar (organic and aromatic subsets, `*`, bracket atoms with
// isotope, symbol, every chirality form, hydrogen count, charge and class; bonds - = # $ : / \;
// branches; ring bonds 0-9, %nn and %(n) with up to five digits; dots), plus three dialect forms
// that RDKit also reads: ring bonds after a branch (`C(C)1CC1`, bonded to the branch's root atom),
// numbers of any length up to nine digits for isotope, hydrogen count, charge and class, and the
// bracket aromatic symbols `te` and `si`. The string must be the SMILES and nothing else: white
// space or a trailing name is a `Character` error. `%00` is rejected (write `0` or `%(0)`).
//
// Rejected while finishing: a ring closure whose two bond symbols contradict each other, one that
// bonds an atom to itself, one that duplicates an existing bond (all `Join(i, j)`), and a ring number
// left open (`Rnum(n)`, the first one opened).
//
// The reader keeps its own stack for branches, so input depth is bounded by memory, not recursion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hlcy {

enum class SmilesAtomKind : std::uint8_t {
  Star,       // `*` without brackets
  Aliphatic,  // organic subset: B C N O P S F Cl Br I
  Aromatic,   // aromatic organic subset: b c n o p s
  Bracket,    // [...]
};

enum class SmilesBondKind : std::uint8_t {
  Elided,  // no symbol written
  Single,
  Double,
  Triple,
  Quadruple,
  Aromatic,
  Up,    // `/`, read from the atom whose list holds the entry towards its neighbour
  Down,  // `\`
};

// One entry of an atom's bond list: the neighbour's position in the graph and the bond kind. A
// directional bond reads `/` from one end and `\` from the other.
struct SmilesBond {
  std::size_t target = 0;
  SmilesBondKind kind = SmilesBondKind::Elided;
};

struct SmilesAtom {
  SmilesAtomKind kind = SmilesAtomKind::Aliphatic;
  // The symbol as written: "C", "Cl", "c", "*"; inside brackets without isotope, chirality, hydrogen
  // count, charge or class ("Na", "se", "C", "*").
  std::string symbol;
  // Bracket atoms only: absent when not written.
  std::optional<std::uint32_t> isotope;
  std::string chirality;  // "", "@", "@@", "@TH1", "@AL2", "@SP3", "@TB12", "@OH25" ...
  std::optional<std::uint32_t> hcount;
  std::optional<std::int32_t> charge;
  std::optional<std::uint32_t> atom_class;
  // Neighbours in the order the string names them: the bond to the preceding atom, then ring bonds
  // in digit order, then branches and the following atom.
  std::vector<SmilesBond> bonds;
};

struct SmilesReadError {
  enum class Kind : std::uint8_t { EndOfLine, Character };
  Kind kind = Kind::EndOfLine;
  std::size_t position = 0;  // Character: 0-based byte offset of the offending character
};

struct SmilesGraphError {
  enum class Kind : std::uint8_t { Join, Rnum };
  Kind kind = Kind::Join;
  std::size_t first = 0;   // Join: the two atoms of the ring bond that cannot be completed
  std::size_t second = 0;
  std::uint32_t rnum = 0;  // Rnum: the ring number left open
};

// "EndOfLine", "Character(7)"; "Join(0, 2)", "Rnum(1)".
std::string debug_form(const SmilesReadError& e);
std::string debug_form(const SmilesGraphError& e);

// Collects atoms and bonds while a string is read; `build` completes the graph.
struct SmilesGraphBuilder {
  // Adds an atom and returns its position in the graph.
  std::size_t add_atom(SmilesAtom atom);
  // Bonds `from` to `to` with `kind` as written after `from`.
  void add_bond(std::size_t from, std::size_t to, SmilesBondKind kind);
  // A ring-bond digit `rnum` written after atom `atom` with `kind` (Elided when no symbol).
  void ring_bond(std::size_t atom, std::uint32_t rnum, SmilesBondKind kind);
  // The finished graph, or the first ring-closure error.
  std::expected<std::vector<SmilesAtom>, SmilesGraphError> build();

  // Working state.
  struct OpenRing {
    std::size_t atom = 0;
    std::size_t slot = 0;  // index of the placeholder entry in the atom's bond list
    SmilesBondKind kind = SmilesBondKind::Elided;
    std::size_t order = 0;  // when it was opened, to report the first open ring
  };
  std::vector<SmilesAtom> atoms;
  std::unordered_map<std::uint32_t, OpenRing> open_rings;  // by ring number
  std::size_t rings_opened = 0;
  std::optional<SmilesGraphError> error;  // the first one met while reading
};

// Reads the whole string into `builder`.
std::expected<void, SmilesReadError> read_smiles(std::string_view smiles,
                                                 SmilesGraphBuilder& builder);

// Reading and finishing in one call, for callers that do not tell the two error kinds apart.
struct SmilesError {
  bool read = true;  // true: `read_error` holds the error, false: `graph_error` does
  SmilesReadError read_error;
  SmilesGraphError graph_error;
};
std::expected<std::vector<SmilesAtom>, SmilesError> parse_smiles_graph(std::string_view smiles);

}  // namespace hlcy
