/*
 * Builds compact atom tables. AtomTableBuilder stores each distinct (element, residue, type)
 * triple once as a kind, found by a byte key that carries each text's length. It records a kind id
 * for every atom, and keeps per-atom indices only after the first atom whose index is not its
 * position. The constructor feeds AtomInfo lists through the builder. renumber_kinds puts the
 * kinds into first-use order, and check_indices bounds-checks selections.
 */
#include "core/traj.hpp"

#include <limits>

namespace hlcy {

AtomTable::AtomTable(const std::vector<AtomInfo>& atoms) {
  AtomTableBuilder b;
  b.reserve(atoms.size());
  for (const AtomInfo& a : atoms) b.add(a.element, a.res_name, a.index, a.type_id);
  *this = b.finish();
}

void AtomTable::truncate(std::size_t n) {
  // An n at or above size() leaves the table as it is.
  if (n >= size()) return;
  kind_of.resize(n);
  // An empty list means each index is its position, so it stays empty.
  if (!indices.empty()) indices.resize(n);
}

std::uint32_t AtomTableBuilder::kind_id(std::string_view element, std::string_view res_name,
                                        std::optional<std::uint32_t> type_id) {
  // Lengths first, so that no pair of texts can run into another's key.
  auto put_size = [&](std::size_t v) { key_.append(reinterpret_cast<const char*>(&v), sizeof v); };
  key_.clear();
  put_size(element.size());
  key_ += element;
  put_size(res_name.size());
  key_ += res_name;
  // The flag byte keeps a missing type apart from type 0, since both then write 0.
  key_ += type_id ? '\1' : '\0';
  const std::uint32_t type = type_id.value_or(0);
  key_.append(reinterpret_cast<const char*>(&type), sizeof type);
  // The lookup uses a view of key_, so a kind already seen costs no allocation.
  if (auto it = ids_.find(std::string_view(key_)); it != ids_.end()) return it->second;
  // Kind ids must fit in uint32.
  if (table_.kinds.size() >= std::numeric_limits<std::uint32_t>::max()) internal_failure("too many atom kinds");
  const auto id = static_cast<std::uint32_t>(table_.kinds.size());
  table_.kinds.push_back(AtomKind{std::string(element), std::string(res_name), type_id});
  ids_.emplace(key_, id);
  return id;
}

void AtomTableBuilder::add(std::string_view element, std::string_view res_name, std::size_t index,
                           std::optional<std::uint32_t> type_id) {
  const std::size_t position = table_.kind_of.size();
  table_.kind_of.push_back(kind_id(element, res_name, type_id));
  std::vector<std::size_t>& indices = table_.indices;
  // While every index equals its position, nothing is stored.
  if (indices.empty() && index == position) return;
  if (indices.empty()) {
    indices.reserve(table_.kind_of.capacity());
    // For ids {0,1,5}, position 2 gets index 5, so 0 and 1 are written out first, then 5.
    for (std::size_t k = 0; k < position; ++k) indices.push_back(k);
  }
  indices.push_back(index);
}

void renumber_kinds(AtomTable& table) {
  constexpr std::uint32_t kUnseen = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> renamed(table.kinds.size(), kUnseen);
  std::uint32_t next = 0;
  bool same = true;
  for (std::uint32_t k : table.kind_of) {
    if (renamed[k] != kUnseen) continue;
    // `same` holds only while kinds first appear as 0, 1, 2, ….
    same = same && k == next;
    renamed[k] = next++;
  }
  // With kinds {X,H,O} and kind_of {2,1,1,2}, O becomes 0 and H becomes 1. X is dropped, and
  // kind_of becomes {0,1,1,0}.
  if (same && next == table.kinds.size()) return;
  std::vector<AtomKind> kinds(next);
  for (std::size_t k = 0; k < renamed.size(); ++k)
    if (renamed[k] != kUnseen) kinds[renamed[k]] = std::move(table.kinds[k]);
  table.kinds = std::move(kinds);
  for (std::uint32_t& k : table.kind_of) k = renamed[k];
}

Result<void> check_indices(std::span<const std::size_t> indices, std::size_t n_atoms) {
  for (std::size_t i : indices) {
    if (i >= n_atoms) return fail("Index {} is out of bounds for system with {} atoms", i, n_atoms);
  }
  return {};
}

}  // namespace hlcy
