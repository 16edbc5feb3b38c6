// The analysis input: positions and cells of every frame and the atom descriptions of one
// trajectory, and the bounds check every selection passes before a computation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>  // std::move
#include <vector>

#include "platform/base/error.hpp"
#include "platform/geometry/array3.hpp"
#include "platform/text/text.hpp"  // TextMap

namespace hlcy {

// One atom of a trajectory, as the readers describe it and the selection language reads it; a list
// of them makes an AtomTable, which is how a trajectory keeps them.
struct AtomInfo {
  std::string element;      // element symbol or label
  std::string res_name;     // residue name
  std::size_t index = 0;    // 0-based position in every frame; what a selection returns
  // numeric atom type: 0 for every atom of a GRO file, none for a dump without a type column
  std::optional<std::uint32_t> type_id = 0;
};

// One atom of an AtomTable, the fields of its AtomInfo, its texts pointing into the table.
struct AtomView {
  std::string_view element;
  std::string_view res_name;
  std::size_t index = 0;
  std::optional<std::uint32_t> type_id;
};

// What atoms of the same sort share: element, residue name and type.
struct AtomKind {
  std::string element;
  std::string res_name;
  std::optional<std::uint32_t> type_id;
  friend bool operator==(const AtomKind&, const AtomKind&) = default;
};

// The atom descriptions of a trajectory, 4 bytes an atom: a trajectory of millions of atoms has a
// handful of distinct (element, residue, type) triples, each kept once in `kinds`, so the table
// stays a fraction of the position array it describes.
struct AtomTable {
  std::vector<AtomKind> kinds;         // in the order of their first atom
  std::vector<std::uint32_t> kind_of;  // per atom: its kind in `kinds`
  std::vector<std::size_t> indices;    // per atom; empty while each atom's index is its position

  AtomTable() = default;
  explicit AtomTable(const std::vector<AtomInfo>& atoms);

  std::size_t size() const { return kind_of.size(); }
  bool empty() const { return kind_of.empty(); }
  std::size_t index(std::size_t i) const { return indices.empty() ? i : indices[i]; }
  const AtomKind& kind(std::size_t i) const { return kinds[kind_of[i]]; }
  AtomView operator[](std::size_t i) const {
    const AtomKind& k = kind(i);
    return AtomView{k.element, k.res_name, index(i), k.type_id};
  }
  AtomView at(std::size_t i) const {
    if (i >= size()) internal_failure("atom {} of a table of {}", i, size());
    return (*this)[i];
  }
  // Keeps the first n atoms (n ≤ size()); kinds no atom names any more stay, unused.
  void truncate(std::size_t n);

  struct Iterator {
    const AtomTable* table = nullptr;
    std::size_t i = 0;
    AtomView operator*() const { return (*table)[i]; }
    Iterator& operator++() { ++i; return *this; }
    bool operator==(const Iterator& o) const { return i == o.i; }
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }
};

// Builds an AtomTable atom by atom, each distinct kind stored once. Lookups reuse one key buffer,
// so an atom of a kind already seen costs no allocation.
class AtomTableBuilder {
 public:
  // The kind of (element, res_name, type_id), added to the table when new.
  std::uint32_t kind_id(std::string_view element, std::string_view res_name, std::optional<std::uint32_t> type_id);
  // Appends an atom; `index` is kept only once some atom's index is not its position.
  void add(std::string_view element, std::string_view res_name, std::size_t index, std::optional<std::uint32_t> type_id);
  void reserve(std::size_t n) { table_.kind_of.reserve(n); }
  AtomTable& table() { return table_; }
  AtomTable finish() { return std::move(table_); }

 private:
  AtomTable table_;
  TextMap<std::uint32_t> ids_;
  std::string key_;
};

// Renumbers the kinds in the order of their first atom and drops the ones no atom names, so two
// tables of the same atoms are equal however they were built.
void renumber_kinds(AtomTable& table);

struct TrajData {
  Array3 positions;             // F × N × 3, Å
  Array3 cells;                 // F × 3 × 3, one lattice vector per row, Å
  AtomTable atoms;  // one per atom; the same table serves every frame
  // The positions are the atoms' true paths (unwrapped columns or image flags): the MSD takes
  // them as they are instead of unwrapping them frame to frame.
  bool unwrapped = false;
  std::vector<std::uint64_t> timesteps;  // the step of each frame where the file says; else empty

  std::size_t n_frames() const { return positions.dim0; }
  std::size_t n_atoms() const { return positions.dim1; }
};

// Fails with "Index {} is out of bounds for system with {} atoms" for the first index, in order,
// that is not below n_atoms.
Result<void> check_indices(std::span<const std::size_t> indices, std::size_t n_atoms);

}  // namespace hlcy
