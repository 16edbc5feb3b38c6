#include "zephrin/src/params.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "platform/base/elements.hpp"
#include "zephrin/src/params_table.hpp"

namespace zephrin::params {
namespace {

// The engine knows the elements H to Lr, by their IUPAC symbols.
constexpr std::span<const hlcy::ElementInfo> kElements = hlcy::weighed_elements();

constexpr std::uint16_t kNoRow = 0xffff;

// A row label up to its first "_" or digit; the set spells lawrencium "Lw".
constexpr std::string_view element_part(std::string_view label) {
  std::size_t n = 0;
  while (n < label.size() && label[n] != '_' && !(label[n] >= '0' && label[n] <= '9')) ++n;
  std::string_view e = label.substr(0, n);
  return e == "Lw" ? std::string_view("Lr") : e;
}

// Row indices sorted by label, for the exact match.
constexpr auto kSortedRows = [] {
  std::array<std::uint16_t, kParamTable.size()> idx{};
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<std::uint16_t>(i);
  std::sort(idx.begin(), idx.end(),
            [](std::uint16_t a, std::uint16_t b) { return kParamTable[a].label < kParamTable[b].label; });
  return idx;
}();

// For atomic number z (index z − 1), the first row of that element.
constexpr auto kFirstRowOfElement = [] {
  std::array<std::uint16_t, kElements.size()> first{};
  for (std::size_t z = 0; z < kElements.size(); ++z) {
    first[z] = kNoRow;
    for (std::size_t r = 0; r < kParamTable.size(); ++r) {
      if (element_part(kParamTable[r].label) == kElements[z].symbol) {
        first[z] = static_cast<std::uint16_t>(r);
        break;
      }
    }
  }
  return first;
}();

// Every element of the table has a row.
static_assert(std::ranges::none_of(kFirstRowOfElement, [](std::uint16_t r) { return r == kNoRow; }));

}  // namespace

std::optional<std::size_t> find_row(std::string_view label) {
  auto it = std::lower_bound(kSortedRows.begin(), kSortedRows.end(), label,
                             [](std::uint16_t r, std::string_view l) { return kParamTable[r].label < l; });
  if (it != kSortedRows.end() && kParamTable[*it].label == label) return *it;
  if (label.size() >= 2 && label.back() == '_') {
    std::string_view symbol = label.substr(0, label.size() - 1);
    for (std::size_t z = 0; z < kElements.size(); ++z) {
      if (kElements[z].symbol == symbol) return kFirstRowOfElement[z];
    }
  }
  return std::nullopt;
}

std::optional<UffParams> get_uff_params(std::string_view label) {
  auto row = find_row(label);
  if (!row) return std::nullopt;
  return kParamTable[*row].values;
}

std::string_view row_label(std::size_t row) { return kParamTable.at(row).label; }
const UffParams& row_params(std::size_t row) { return kParamTable.at(row).values; }
std::size_t row_count() { return kParamTable.size(); }

std::string_view element_symbol(std::size_t atomic_number) {
  return hlcy::element_symbol(atomic_number, kElements.size()).value_or("X");
}

}  // namespace zephrin::params
