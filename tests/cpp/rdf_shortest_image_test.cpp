// RDF of a LAMMPS triclinic run (tests/data/traj/lj_tilted.dump) with cut-offs beyond half the
// box's narrowest width, against a brute-force shortest image over the rounded image and its 26
// neighbours. Guards against counting pairs at the fractional rounding's image, which in a tilted
// box is not always the nearest one there.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/analyze.hpp"
#include "core/rdf.hpp"
#include "core/selection.hpp"

namespace hlcy {
namespace {

class TiltedDump : public ::testing::TestWithParam<double> {};

TEST_P(TiltedDump, CountsEachPairAtItsShortestImage) {
  const double r_max = GetParam();
  const std::size_t bins = 40;
  auto d = analyze::load_trajectory(std::string(HLCY_TEST_DATA) + "/traj/lj_tilted.dump");
  ASSERT_TRUE(d.has_value()) << d.error().message;
  SelectionEngine engine(d->atoms);
  auto groups = engine.select_pair("type 1 with type 2");
  ASSERT_TRUE(groups.has_value());
  const auto& a = groups->group_a;
  const auto& b = groups->group_b;
  auto res = rdf::compute_rdf_core(d->positions, d->cells, a, b, r_max, bins);
  ASSERT_TRUE(res.has_value()) << res.error().message;

  const double dr = r_max / static_cast<double>(bins);
  std::vector<double> counts(bins, 0.0);
  double volume = 0.0, rounded_differs = 0.0;
  for (std::size_t f = 0; f < d->n_frames(); ++f) {
    Mat3 h = mat3_at(d->cells, f);
    Mat3 hinv = inverse(h);
    volume += std::fabs(determinant(h));
    for (std::size_t i : a)
      for (std::size_t j : b) {
        if (i == j) continue;
        Vec3 s = mul(vec3_at(d->positions, f, j) - vec3_at(d->positions, f, i), hinv);
        for (double& x : s) x -= std::round(x);
        Vec3 d0 = mul(s, h);
        double best = norm2(d0);
        for (int x = -1; x <= 1; ++x)
          for (int y = -1; y <= 1; ++y)
            for (int z = -1; z <= 1; ++z) best = std::min(best, norm2(d0 + h[0] * x + h[1] * y + h[2] * z));
        double dist = std::sqrt(best);
        if (norm(d0) < r_max && best < norm2(d0) * (1 - 1e-12)) rounded_differs += 1;
        if (dist < r_max) counts[static_cast<std::size_t>(dist / dr)] += 1;
      }
  }
  EXPECT_GT(rounded_differs, 0.0);  // the case has pairs where the rounded image is too long
  volume /= static_cast<double>(d->n_frames());
  for (std::size_t k = 0; k < bins; ++k) {
    double lo = k * dr, hi = lo + dr;
    double expected = (hi * hi * hi - lo * lo * lo) * 4.1887902047863905 * (b.size() / volume) * a.size() *
                      static_cast<double>(d->n_frames());
    EXPECT_NEAR(res->g_r[k], counts[k] / expected, 1e-12 * (1 + counts[k] / expected)) << "bin " << k;
  }
}

// Half the narrowest width of the box is about 4.1 Å.
INSTANTIATE_TEST_SUITE_P(Cutoffs, TiltedDump, ::testing::Values(4.6, 5.5, 6.0));

}  // namespace
}  // namespace hlcy
