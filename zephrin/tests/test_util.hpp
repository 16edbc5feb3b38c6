// Small molecules, alkane boxes and finite differences shared by the engine's tests.
#pragma once

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "tests/cpp/support.hpp"
#include "zephrin/src/forcefield.hpp"

namespace zephrin::testing {

using atom::Atom;
using atom::Bond;
using forcefield::System;

inline Vec3 rotate(const Vec3& v, const Mat3& r) { return hlcy::mul(v, r); }

// A random rotation from three random angles; uniformity does not matter for these tests.
inline Mat3 random_rotation(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.0, 2.0 * M_PI);
  double a = u(rng), b = u(rng), c = u(rng);
  Mat3 rx{{{1, 0, 0}, {0, std::cos(a), std::sin(a)}, {0, -std::sin(a), std::cos(a)}}};
  Mat3 ry{{{std::cos(b), 0, -std::sin(b)}, {0, 1, 0}, {std::sin(b), 0, std::cos(b)}}};
  Mat3 rz{{{std::cos(c), std::sin(c), 0}, {-std::sin(c), std::cos(c), 0}, {0, 0, 1}}};
  auto mm = [](const Mat3& x, const Mat3& y) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i) r[i] = hlcy::mul(x[i], y);
    return r;
  };
  return mm(mm(rx, ry), rz);
}

// An all-trans alkane C_nH_{2n+2} along x, starting at the origin; appended to atoms and bonds.
inline void add_alkane(std::vector<Atom>& atoms, std::vector<Bond>& bonds, std::size_t carbons, const Vec3& at,
                       const Mat3& rot) {
  const std::size_t base = atoms.size();
  auto put = [&](std::size_t z, const Vec3& local) { atoms.push_back(Atom::make(z, at + rotate(local, rot))); };
  for (std::size_t i = 0; i < carbons; ++i) put(6, {1.258 * static_cast<double>(i), (i % 2) * 0.889, 0.0});
  for (std::size_t i = 0; i + 1 < carbons; ++i) bonds.push_back({base + i, base + i + 1, 1.0f});
  for (std::size_t i = 0; i < carbons; ++i) {
    double side = (i % 2) ? 0.63 : -0.63;
    Vec3 c{1.258 * static_cast<double>(i), (i % 2) * 0.889, 0.0};
    for (double z : {0.89, -0.89}) {
      bonds.push_back({base + i, atoms.size(), 1.0f});
      put(1, c + Vec3{0.0, side, z});
    }
    if (i == 0 || i + 1 == carbons) {
      bonds.push_back({base + i, atoms.size(), 1.0f});
      put(1, c + Vec3{i == 0 ? -1.03 : 1.03, side > 0 ? 0.36 : -0.36, 0.0});
    }
  }
}

// Alkane chains on a lattice with random orientations in a cell (rows lattice vectors); the
// molecules sit at the fractional lattice points, so spacing follows the cell's shape.
inline System alkane_cell(std::size_t per_side, std::size_t carbons, const Mat3& m, bool periodic, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Atom> atoms;
  std::vector<Bond> bonds;
  double step = 1.0 / static_cast<double>(per_side);
  for (std::size_t x = 0; x < per_side; ++x)
    for (std::size_t y = 0; y < per_side; ++y)
      for (std::size_t z = 0; z < per_side; ++z) {
        Vec3 f{(x + 0.5) * step, (y + 0.5) * step, (z + 0.5) * step};
        // The chain's middle, not its first carbon, sits on the lattice point.
        Mat3 rot = random_rotation(rng);
        Vec3 half = rotate(Vec3{0.629 * static_cast<double>(carbons - 1), 0.44, 0.0}, rot);
        add_alkane(atoms, bonds, carbons, hlcy::mul(f, m) - half, rot);
      }
  UnitCell cell = periodic ? UnitCell::new_triclinic(m) : UnitCell::none();
  return System::make(std::move(atoms), std::move(bonds), cell);
}

// The same in a cubic box of side `box` (or without a cell).
inline System alkane_box(std::size_t per_side, std::size_t carbons, double box, bool periodic, unsigned seed) {
  return alkane_cell(per_side, carbons, {{{box, 0, 0}, {0, box, 0}, {0, 0, box}}}, periodic, seed);
}

// Central differences of `energy` over every coordinate of every atom: the expected forces.
inline std::vector<Vec3> numeric_forces(System& s, const std::function<double(System&)>& energy, double h = 1e-5) {
  return hlcy::test::central_difference_forces(
      s.atoms.size(), [&](std::size_t i) -> Vec3& { return s.atoms[i].position; }, [&] { return energy(s); }, h);
}

}  // namespace zephrin::testing
