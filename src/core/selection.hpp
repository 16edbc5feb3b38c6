// The Smart Query atom-selection language: the engine holding one trajectory's atoms (AtomTable,
// from core/traj.hpp) and its single and pair queries.
//
// Forms: "type N", "element X", "resname X" / "residue X", "index A to B" (inclusive),
// "index A:B" (end exclusive), "index I J K…", a bare element name, "not Q" and "Q and Q"; a
// pair query splits at " with ", else " - ", else "-". Keywords ignore case; names are compared
// ignoring ASCII case only. Every word must be read: a word past what its form takes, an index-list
// word that is no number, or more words after a first word that is no keyword is an error naming
// the word and its number in the query. A query that reads but matches no atom is no error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/traj.hpp"
#include "platform/base/error.hpp"

namespace hlcy {

// Index ranges longer than this are refused rather than expanded: no trajectory has this many
// atoms, and "index 0 to 18446744073709551615" must not exhaust memory.
inline constexpr std::size_t kMaxIndexRange = 100'000'000;

// Both groups of a pair query.
struct SelectionPair {
  std::vector<std::size_t> group_a;
  std::vector<std::size_t> group_b;
};

struct SelectionEngine {
  AtomTable atoms;  // in atom order; never changed after construction

  explicit SelectionEngine(AtomTable a) : atoms(std::move(a)) {}
  explicit SelectionEngine(const std::vector<AtomInfo>& a) : atoms(a) {}

  // The atom indices a query selects, in the order the query defines; may be empty, may repeat,
  // and an index list may name numbers that are no atom's index (callers check the bounds). An
  // index range is kept as its bounds until the end and refused with the bounds message of
  // check_indices if it reaches past the atoms, so a far range never allocates its length.
  Result<std::vector<std::size_t>> select(std::string_view query) const;

  // Group A and group B of a pair query; without a separator both groups are the same list.
  Result<SelectionPair> select_pair(std::string_view query) const;
};

}  // namespace hlcy
