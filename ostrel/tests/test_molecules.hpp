// Small atom and bond records for the embedding tests, and builders for the molecules they embed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "ostrel/src/traits.hpp"

namespace ostrel::testing {

struct TestAtom {
  std::uint32_t z = 6;
  Vec3 pos{0.0, 0.0, 0.0};
  std::uint32_t atomic_number() const { return z; }
  const Vec3& get_position() const { return pos; }
  void set_position(const Vec3& p) { pos = p; }
};

struct TestBond {
  std::size_t a = 0;
  std::size_t b = 0;
  float order = 1.0f;
  std::pair<std::size_t, std::size_t> atoms() const { return {a, b}; }
  float get_order() const { return order; }
};

static_assert(AtomLike<TestAtom>);
static_assert(BondLike<TestBond>);

struct TestMolecule {
  std::vector<TestAtom> atoms;
  std::vector<TestBond> bonds;

  std::size_t add(std::uint32_t z, Vec3 p) {
    atoms.push_back({z, p});
    return atoms.size() - 1;
  }
  void bond(std::size_t a, std::size_t b, float order = 1.0f) { bonds.push_back({a, b, order}); }
};

// A fixed, well-spread sequence in [0, 1) (a Weyl sequence), so the tests need no random numbers.
inline double weyl(std::size_t k, double alpha) {
  double x = static_cast<double>(k) * alpha;
  return x - static_cast<double>(static_cast<long long>(x));
}

// Heavy atoms along x at 1.5 Å spacing with small sideways offsets, hydrogens next to their
// parent: the kind of start the SMILES templates hand over.
struct ChainBuilder {
  TestMolecule m;
  std::size_t k = 0;
  Vec3 heavy_pos(std::size_t i) {
    ++k;
    return {1.5 * static_cast<double>(i), 0.6 * weyl(k, 0.618034) - 0.3, 0.6 * weyl(k, 0.414214) - 0.3};
  }
  // Adds `count` hydrogens bonded to `parent`, near it.
  void hydrogens(std::size_t parent, std::size_t count) {
    static const Vec3 offsets[4] = {{0.0, 1.1, 0.0}, {0.0, -1.1, 0.0}, {0.0, 0.0, 1.1}, {0.0, 0.0, -1.1}};
    for (std::size_t h = 0; h < count; ++h) {
      ++k;
      Vec3 p = m.atoms[parent].pos + offsets[h % 4] +
               Vec3{0.2 * weyl(k, 0.7548777) - 0.1, 0.2 * weyl(k, 0.5698403) - 0.1, 0.2 * weyl(k, 0.3247180) - 0.1};
      m.bond(parent, m.add(1, p));
    }
  }
};

// CnH(2n+2): a saturated chain of n carbons with all hydrogens.
inline TestMolecule alkane(std::size_t n) {
  ChainBuilder cb;
  for (std::size_t i = 0; i < n; ++i) {
    cb.m.add(6, cb.heavy_pos(i));
    if (i > 0) cb.m.bond(i - 1, i);
  }
  for (std::size_t i = 0; i < n; ++i) cb.hydrogens(i, (n == 1 ? 4 : (i == 0 || i + 1 == n) ? 3 : 2));
  return cb.m;
}

}  // namespace ostrel::testing
