// The periodic table: the IUPAC symbol and atomic number of every element (H to Og, IUPAC 2016),
// and for H to Lr the mass (g/mol) atoms are weighed with. The one element table of the toolkit:
// the model, the UFF engine's type labels, the SMILES reader and the GRO element guess all read it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace hlcy {

struct ElementInfo {
  std::string_view symbol;  // IUPAC spelling: "He", not "HE"
  std::uint32_t atomic_number;  // row r holds atomic number r + 1
  double mass;              // g/mol; 0 from Rf on, which no weighed record names
};

// Masses: standard atomic weights (IUPAC, abridged), and for elements without a stable isotope the
// mass number of a long-lived isotope.
inline constexpr std::array<ElementInfo, 118> kPeriodicTable{{
    {"H", 1, 1.008},
    {"He", 2, 4.0026},
    {"Li", 3, 6.94},
    {"Be", 4, 9.0122},
    {"B", 5, 10.81},
    {"C", 6, 12.011},
    {"N", 7, 14.007},
    {"O", 8, 15.999},
    {"F", 9, 18.998},
    {"Ne", 10, 20.18},
    {"Na", 11, 22.99},
    {"Mg", 12, 24.305},
    {"Al", 13, 26.982},
    {"Si", 14, 28.085},
    {"P", 15, 30.974},
    {"S", 16, 32.06},
    {"Cl", 17, 35.45},
    {"Ar", 18, 39.948},
    {"K", 19, 39.098},
    {"Ca", 20, 40.078},
    {"Sc", 21, 44.956},
    {"Ti", 22, 47.867},
    {"V", 23, 50.942},
    {"Cr", 24, 51.996},
    {"Mn", 25, 54.938},
    {"Fe", 26, 55.845},
    {"Co", 27, 58.933},
    {"Ni", 28, 58.693},
    {"Cu", 29, 63.546},
    {"Zn", 30, 65.38},
    {"Ga", 31, 69.723},
    {"Ge", 32, 72.63},
    {"As", 33, 74.922},
    {"Se", 34, 78.971},
    {"Br", 35, 79.904},
    {"Kr", 36, 83.798},
    {"Rb", 37, 85.468},
    {"Sr", 38, 87.62},
    {"Y", 39, 88.906},
    {"Zr", 40, 91.224},
    {"Nb", 41, 92.906},
    {"Mo", 42, 95.95},
    {"Tc", 43, 98.0},
    {"Ru", 44, 101.07},
    {"Rh", 45, 102.91},
    {"Pd", 46, 106.42},
    {"Ag", 47, 107.87},
    {"Cd", 48, 112.41},
    {"In", 49, 114.82},
    {"Sn", 50, 118.71},
    {"Sb", 51, 121.76},
    {"Te", 52, 127.6},
    {"I", 53, 126.9},
    {"Xe", 54, 131.29},
    {"Cs", 55, 132.91},
    {"Ba", 56, 137.33},
    {"La", 57, 138.91},
    {"Ce", 58, 140.12},
    {"Pr", 59, 140.91},
    {"Nd", 60, 144.24},
    {"Pm", 61, 145.0},
    {"Sm", 62, 150.36},
    {"Eu", 63, 151.96},
    {"Gd", 64, 157.25},
    {"Tb", 65, 158.93},
    {"Dy", 66, 162.5},
    {"Ho", 67, 164.93},
    {"Er", 68, 167.26},
    {"Tm", 69, 168.93},
    {"Yb", 70, 173.05},
    {"Lu", 71, 174.97},
    {"Hf", 72, 178.49},
    {"Ta", 73, 180.95},
    {"W", 74, 183.84},
    {"Re", 75, 186.21},
    {"Os", 76, 190.23},
    {"Ir", 77, 192.22},
    {"Pt", 78, 195.08},
    {"Au", 79, 196.97},
    {"Hg", 80, 200.59},
    {"Tl", 81, 204.38},
    {"Pb", 82, 207.2},
    {"Bi", 83, 208.98},
    {"Po", 84, 209.0},
    {"At", 85, 210.0},
    {"Rn", 86, 222.0},
    {"Fr", 87, 223.0},
    {"Ra", 88, 226.0},
    {"Ac", 89, 227.0},
    {"Th", 90, 232.04},
    {"Pa", 91, 231.04},
    {"U", 92, 238.03},
    {"Np", 93, 237.0},
    {"Pu", 94, 244.0},
    {"Am", 95, 243.0},
    {"Cm", 96, 247.0},
    {"Bk", 97, 247.0},
    {"Cf", 98, 251.0},
    {"Es", 99, 252.0},
    {"Fm", 100, 257.0},
    {"Md", 101, 258.0},
    {"No", 102, 259.0},
    {"Lr", 103, 262.0},
    {"Rf", 104, 0.0},
    {"Db", 105, 0.0},
    {"Sg", 106, 0.0},
    {"Bh", 107, 0.0},
    {"Hs", 108, 0.0},
    {"Mt", 109, 0.0},
    {"Ds", 110, 0.0},
    {"Rg", 111, 0.0},
    {"Cn", 112, 0.0},
    {"Nh", 113, 0.0},
    {"Fl", 114, 0.0},
    {"Mc", 115, 0.0},
    {"Lv", 116, 0.0},
    {"Ts", 117, 0.0},
    {"Og", 118, 0.0},
}};
static_assert(std::size(kPeriodicTable) == 118);

// H to Lr: the rows that carry masses, and the elements the model and the UFF engine know.
inline constexpr std::size_t kWeighedElements = 103;
static_assert(kPeriodicTable[kWeighedElements - 1].symbol == "Lr");
inline constexpr std::span<const ElementInfo> weighed_elements() {
  return std::span<const ElementInfo>(kPeriodicTable).first(kWeighedElements);
}

// The symbol of atomic number z among the first `rows` elements; nullopt outside 1..rows.
constexpr std::optional<std::string_view> element_symbol(std::size_t z, std::size_t rows = kPeriodicTable.size()) {
  if (z < 1 || z > rows || z > kPeriodicTable.size()) return std::nullopt;
  return kPeriodicTable[z - 1].symbol;
}

// The row whose symbol is exactly `symbol` (case as IUPAC writes it); nullptr when none is.
constexpr const ElementInfo* find_element_exact(std::string_view symbol) {
  for (const ElementInfo& e : kPeriodicTable)
    if (e.symbol == symbol) return &e;
  return nullptr;
}

}  // namespace hlcy
