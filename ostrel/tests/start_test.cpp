// The start laid out by graph distances: rings come out closed and open (no atom on another),
// hydrogens beside their parent, fragments apart, and every coordinate finite.
#include "ostrel/src/start.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "ostrel/src/forcefield.hpp"

namespace ostrel {
namespace {

struct Graph0 {
  std::vector<std::uint32_t> z;
  std::vector<Bond> bonds;
  std::size_t add(std::uint32_t atomic_number) {
    z.push_back(atomic_number);
    return z.size() - 1;
  }
  void bond(std::size_t a, std::size_t b, float order = 1.0f) { bonds.push_back({a, b, order}); }
};

// A ring of n carbons, each with two hydrogens.
Graph0 cycloalkane(std::size_t n) {
  Graph0 g;
  for (std::size_t i = 0; i < n; ++i) g.add(6);
  for (std::size_t i = 0; i < n; ++i) g.bond(i, (i + 1) % n);
  for (std::size_t i = 0; i < n; ++i)
    for (int h = 0; h < 2; ++h) g.bond(i, g.add(1));
  return g;
}

double min_distance(const std::vector<Vec3>& p, std::size_t a_end) {
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t a = 0; a < a_end; ++a)
    for (std::size_t b = a + 1; b < a_end; ++b) best = std::min(best, norm(p[a] - p[b]));
  return best;
}

TEST(GraphDistanceStart, RingsComeOutAsOpenLoops) {
  for (std::size_t n : {3u, 6u, 12u, 50u, 100u}) {
    const Graph0 g = cycloalkane(n);
    const std::vector<Vec3> p = graph_distance_start(g.z, g.bonds);
    ASSERT_EQ(p.size(), g.z.size());
    // The ring bonds average the zigzag span of a C–C bond, none far from it.
    double lo = HUGE_VAL, hi = 0.0, sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double r = norm(p[i] - p[(i + 1) % n]);
      lo = std::min(lo, r);
      hi = std::max(hi, r);
      sum += r;
    }
    const double mean = sum / static_cast<double>(n);
    // The noise (up to 0.52 Å on a distance) lengthens a small ring's bonds on average: seen over
    // 1800 layouts, means 1.20-1.46 Å and bonds 0.70-1.94 Å.
    EXPECT_NEAR(mean, 0.816 * 1.52, 0.3) << n;
    EXPECT_LT(hi, 1.8 * mean) << n;
    EXPECT_GT(lo, 0.4 * mean) << n;
    // No two ring atoms start on top of each other: the loop is open, not folded.
    EXPECT_GT(min_distance(p, n), 0.5) << n;
    // Each hydrogen is a C–H bond length from its parent.
    for (const Bond& b : g.bonds) {
      if (g.z[b.b] == 1) {
        EXPECT_NEAR(norm(p[b.a] - p[b.b]), 1.07, 1e-9) << n;
      }
    }
  }
}

// Cubane's eight carbons: a cage whose bonds come out of similar length and whose opposite
// corners lie farther apart than bonded ones (a cube's body diagonal is √3 edges; the start's
// noise alone moves a distance by up to 0.52 Å).
TEST(GraphDistanceStart, CagesKeepTheirShape) {
  Graph0 g;
  for (int i = 0; i < 8; ++i) g.add(6);
  // Corners by three bits; edges join corners differing in one bit.
  for (std::size_t a = 0; a < 8; ++a)
    for (std::size_t bit : {1u, 2u, 4u})
      if ((a & bit) == 0) g.bond(a, a | bit);
  const std::vector<Vec3> p = graph_distance_start(g.z, g.bonds);
  double lo = HUGE_VAL, hi = 0.0;
  for (const Bond& b : g.bonds) {
    lo = std::min(lo, norm(p[b.a] - p[b.b]));
    hi = std::max(hi, norm(p[b.a] - p[b.b]));
  }
  EXPECT_LT(hi, 2.0 * lo);
  for (const Bond& b : g.bonds) {
    EXPECT_GT(norm(p[b.a] - p[7 - b.a]), norm(p[b.a] - p[b.b]));
  }
}

TEST(GraphDistanceStart, FragmentsSitSideBySide) {
  Graph0 g = cycloalkane(6);
  const std::size_t na = g.add(11);  // an ion on its own
  Graph0 ring = cycloalkane(5);
  const std::size_t base = g.z.size();
  for (std::uint32_t z : ring.z) g.add(z);
  for (const Bond& b : ring.bonds) g.bond(b.a + base, b.b + base);
  const std::vector<Vec3> p = graph_distance_start(g.z, g.bonds);
  auto x_range = [&](std::size_t from, std::size_t to) {
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (std::size_t i = from; i < to; ++i) {
      lo = std::min(lo, p[i][0]);
      hi = std::max(hi, p[i][0]);
    }
    return std::pair{lo, hi};
  };
  // Heavy atoms only: the hydrogens come after and may lean out of their fragment's box.
  const auto a = x_range(0, 6), b = x_range(na, na + 1), c = x_range(base, base + 5);
  EXPECT_GE(b.first - a.second, kFragmentGap - 1e-9);
  EXPECT_GE(c.first - b.second, kFragmentGap - 1e-9);
}

TEST(GraphDistanceStart, SmallAndOddInputsStayFinite) {
  const Graph0 cases[] = {
      {},
      {{6}, {}},
      {{1, 1}, {{0, 1, 1.0f}}},                                // H2: both hydrogens laid out
      {{6, 1}, {{0, 1, 1.0f}}},                                // CH
      {{6, 6}, {{0, 1, 1.0f}, {0, 1, 1.0f}, {0, 0, 1.0f}}},    // repeated bond, self bond
      {{6, 6, 6}, {{0, 1, 1.0f}, {1, 7, 1.0f}}},               // a bond to a missing atom
  };
  for (const Graph0& g : cases) {
    const std::vector<Vec3> p = graph_distance_start(g.z, g.bonds);
    ASSERT_EQ(p.size(), g.z.size());
    for (const Vec3& v : p)
      for (double x : v) EXPECT_TRUE(std::isfinite(x));
  }
}

}  // namespace
}  // namespace ostrel
