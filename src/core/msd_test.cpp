#include "core/msd.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpp/support.hpp"

#include "platform/vec3.hpp"

namespace hlcy::msd {
namespace {

using Indices = std::vector<std::size_t>;

using test::Lcg;
using test::zeros;

Array3 cubic_cells(std::size_t frames, double edge) {
  Array3 cells = zeros(frames, 3, 3);
  for (std::size_t f = 0; f < frames; ++f)
    for (int a = 0; a < 3; ++a) cells(f, a, a) = edge;
  return cells;
}

double wrap(double x, double edge) { return x - std::floor(x / edge) * edge; }

// The straightforward algorithm, loop for loop: unwrap against the previous frame, then for each
// lag sum over origins (outer) and atoms (inner). The code under test batches lags and vectorises
// over axes but must keep this order, so the results agree bit for bit.
MsdResult reference(const Array3& pos, const Array3& cells, const Indices& idx, std::size_t max_lag, double dt) {
  std::size_t frames = pos.dim0, n = idx.size();
  std::vector<std::vector<double>> u(frames, std::vector<double>(3 * n));
  for (std::size_t k = 0; k < n; ++k)
    for (int a = 0; a < 3; ++a) u[0][3 * k + a] = pos(0, idx[k], a);
  for (std::size_t f = 1; f < frames; ++f)
    for (std::size_t k = 0; k < n; ++k)
      for (int a = 0; a < 3; ++a) {
        double x = pos(f, idx[k], a), l = cells(f - 1, a, a);
        if (l > 0) {
          double q = (x - u[f - 1][3 * k + a]) / l;
          double m = std::round(q);
          if (std::fabs(q - std::trunc(q)) == 0.5) m = std::trunc(q);  // halves toward zero
          x -= m * l;
        }
        u[f][3 * k + a] = x;
      }
  std::size_t lags = (max_lag == 0 || max_lag > frames - 1) ? frames - 1 : max_lag;
  MsdResult r;
  for (std::size_t tau = 0; tau <= lags; ++tau) {
    double sx = 0, sy = 0, sz = 0;
    if (tau > 0)
      for (std::size_t t = 0; t + tau < frames; ++t)
        for (std::size_t k = 0; k < n; ++k) {
          double dx = u[t + tau][3 * k] - u[t][3 * k], dy = u[t + tau][3 * k + 1] - u[t][3 * k + 1],
                 dz = u[t + tau][3 * k + 2] - u[t][3 * k + 2];
          sx += dx * dx;
          sy += dy * dy;
          sz += dz * dz;
        }
    double c = static_cast<double>(n) * static_cast<double>(frames - tau);
    double inv = 1.0 / c;
    bool use = tau > 0 && c > 0;
    r.time.push_back(static_cast<double>(tau) * dt);
    r.msd_x.push_back(use ? sx * inv : 0.0);
    r.msd_y.push_back(use ? sy * inv : 0.0);
    r.msd_z.push_back(use ? sz * inv : 0.0);
    r.msd.push_back((r.msd_x.back() + r.msd_y.back()) + r.msd_z.back());
  }
  return r;
}

void expect_same(const MsdResult& a, const MsdResult& b) {
  EXPECT_EQ(a.time, b.time);
  EXPECT_EQ(a.msd, b.msd);
  EXPECT_EQ(a.msd_x, b.msd_x);
  EXPECT_EQ(a.msd_y, b.msd_y);
  EXPECT_EQ(a.msd_z, b.msd_z);
}

// A random walk wrapped into a cube: the test of unwrapping and of the summation order.
struct Walk {
  Array3 pos, cells;
};
Walk random_walk(std::size_t frames, std::size_t atoms, double edge, double step, std::uint64_t seed) {
  Walk w{zeros(frames, atoms, 3), cubic_cells(frames, edge)};
  Lcg rng{seed};
  std::vector<double> x(atoms * 3);
  for (double& v : x) v = rng.uniform() * edge;
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t i = 0; i < atoms; ++i)
      for (int a = 0; a < 3; ++a) {
        if (f > 0) x[i * 3 + a] += (2 * rng.uniform() - 1) * step;
        w.pos(f, i, a) = wrap(x[i * 3 + a], edge);
      }
  return w;
}

TEST(Msd, SteadyMotionGivesVelocityTimesLagSquared) {
  // Every atom moves by v = (0.3, −0.2, 0.1) box lengths per frame, wrapped into a 10 Å box, so
  // it crosses the boundaries many times; the unwrapped path keeps growing and MSD = (v·τ)².
  const double edge = 10.0;
  const std::size_t frames = 40, atoms = 5;
  const double v[3] = {0.3 * edge, -0.2 * edge, 0.1 * edge};
  Array3 pos = zeros(frames, atoms, 3);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t i = 0; i < atoms; ++i)
      for (int a = 0; a < 3; ++a) pos(f, i, a) = wrap(1.0 + static_cast<double>(i) + v[a] * static_cast<double>(f), edge);
  Indices all{0, 1, 2, 3, 4};
  auto r = compute_msd_core(pos, cubic_cells(frames, edge), all, 0, 2.0);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->msd.size(), frames);
  for (std::size_t tau = 0; tau < frames; ++tau) {
    double t = static_cast<double>(tau);
    EXPECT_NEAR(r->msd_x[tau], v[0] * v[0] * t * t, 1e-9 * (1 + t * t)) << tau;
    EXPECT_NEAR(r->msd_y[tau], v[1] * v[1] * t * t, 1e-9 * (1 + t * t)) << tau;
    EXPECT_NEAR(r->msd_z[tau], v[2] * v[2] * t * t, 1e-9 * (1 + t * t)) << tau;
    EXPECT_NEAR(r->msd[tau], (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) * t * t, 1e-8 * (1 + t * t)) << tau;
    EXPECT_EQ(r->time[tau], 2.0 * t);
  }
}

TEST(Msd, MatchesTheStraightforwardLoopBitForBit) {
  // Lag counts around the batch size, one atom and many, repeats and an unsorted selection.
  struct Case {
    std::size_t frames, atoms;
    Indices idx;
    std::size_t max_lag;
  };
  const Case cases[] = {
      {1, 3, {0, 1, 2}, 0},   {2, 3, {2}, 0},          {17, 4, {0, 1, 2, 3}, 0}, {18, 4, {3, 1}, 0},
      {33, 7, {6, 0, 6, 2}, 0}, {50, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 5}, {20, 3, {1}, 19}, {20, 3, {1}, 400},
      {64, 2, {0, 1}, 31},
  };
  for (const Case& c : cases) {
    Walk w = random_walk(c.frames, c.atoms, 8.0, 2.5, c.frames * 31 + c.atoms);
    auto r = compute_msd_core(w.pos, w.cells, c.idx, c.max_lag, 0.5);
    ASSERT_TRUE(r) << r.error().message;
    SCOPED_TRACE(testing::Message() << c.frames << " frames, max_lag " << c.max_lag);
    expect_same(*r, reference(w.pos, w.cells, c.idx, c.max_lag, 0.5));
  }
}

TEST(Msd, ThreadCountDoesNotChangeTheResult) {
  Walk w = random_walk(150, 60, 12.0, 1.0, 5);
  Indices idx(60);
  for (std::size_t i = 0; i < 60; ++i) idx[i] = i;
  auto one = build_pool(1), five = build_pool(5);
  ASSERT_TRUE(one && five);
  auto r1 = compute_msd_core(*one, w.pos, w.cells, idx, 0, 1.0);
  auto r5 = compute_msd_core(*five, w.pos, w.cells, idx, 0, 1.0);
  auto rg = compute_msd_core(w.pos, w.cells, idx, 0, 1.0);
  ASSERT_TRUE(r1 && r5 && rg);
  expect_same(*r1, *r5);
  expect_same(*r1, *rg);
}

TEST(Msd, LagCounts) {
  Walk w = random_walk(20, 2, 10.0, 0.5, 1);
  Indices idx{0, 1};
  struct Case {
    std::size_t max_lag, lags;
  };
  for (Case c : {Case{0, 20}, Case{5, 6}, Case{19, 20}, Case{20, 20}, Case{1000, 20}, Case{1, 2}}) {
    auto r = compute_msd_core(w.pos, w.cells, idx, c.max_lag, 1.0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->time.size(), c.lags) << c.max_lag;
    EXPECT_EQ(r->msd.size(), c.lags);
    EXPECT_EQ(r->msd_x.size(), c.lags);
  }
}

TEST(Msd, OneFrameAndEmptySelection) {
  Walk one = random_walk(1, 3, 10.0, 0.5, 2);
  Indices idx{0, 1, 2};
  auto r = compute_msd_core(one.pos, zeros(0, 3, 3), idx, 0, 1.0);  // one frame needs no cell
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->time, std::vector<double>{0.0});
  EXPECT_EQ(r->msd, std::vector<double>{0.0});

  Walk w = random_walk(6, 3, 10.0, 0.5, 3);
  auto e = compute_msd_core(w.pos, w.cells, Indices{}, 0, 2.5);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->time, (std::vector<double>{0, 2.5, 5, 7.5, 10, 12.5}));
  EXPECT_EQ(e->msd, std::vector<double>(6, 0.0));
}

TEST(Msd, HalfABoxIsNotShifted) {
  // From 1.0 to 6.0 in a 10 Å box is exactly half a box: the coordinate stays as read. From
  // 1.0 to 6.5 it is more than half: it is brought down to −3.5.
  for (auto [to, unwrapped] : {std::pair{6.0, 6.0}, std::pair{6.5, -3.5}, std::pair{-4.0, -4.0}}) {
    Array3 pos = zeros(2, 1, 3);
    pos(0, 0, 0) = 1.0;
    pos(1, 0, 0) = to;
    auto r = compute_msd_core(pos, cubic_cells(2, 10.0), Indices{0}, 0, 1.0);
    ASSERT_TRUE(r);
    double d = unwrapped - 1.0;
    EXPECT_EQ(r->msd_x[1], d * d) << to;
  }
}

TEST(Msd, RepeatedIndexCountsTwice) {
  Array3 pos = zeros(2, 2, 3);
  pos(1, 0, 0) = 1.0;  // atom 0 moves by 1, atom 1 stays
  Array3 cells = cubic_cells(2, 10.0);
  auto once = compute_msd_core(pos, cells, Indices{0, 1}, 0, 1.0);
  auto twice = compute_msd_core(pos, cells, Indices{0, 0, 1}, 0, 1.0);
  ASSERT_TRUE(once && twice);
  EXPECT_DOUBLE_EQ(once->msd[1], 0.5);
  EXPECT_DOUBLE_EQ(twice->msd[1], 2.0 / 3.0);
}

TEST(Msd, ZeroOrNegativeBoxLengths) {
  // A zero box length leaves the axis unwrapped; a negative one unwraps by its size.
  Array3 pos = zeros(2, 1, 3);
  pos(0, 0, 0) = 1.0;
  pos(1, 0, 0) = 9.0;
  Array3 zero = zeros(2, 3, 3);
  auto r0 = compute_msd_core(pos, zero, Indices{0}, 0, 1.0);
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->msd_x[1], 64.0);
  Array3 neg = cubic_cells(2, -10.0);
  auto rn = compute_msd_core(pos, neg, Indices{0}, 0, 1.0);
  ASSERT_TRUE(rn);
  EXPECT_EQ(rn->msd_x[1], 4.0);  // 9 is brought down to −1
}

// Atoms moving steadily through a tilted cell, wrapped into it in lattice coordinates: the
// unwrapping must undo crossings of the tilted faces too (with the box lengths alone it did not,
// and MSD came out far too large), so MSD = (v·τ)² axis by axis.
TEST(Msd, SteadyMotionInATiltedCell) {
  const Mat3 h = {{{10.0, 0.0, 0.0}, {4.0, 10.0, 0.0}, {-3.0, 2.0, 10.0}}};
  const Vec3 vf = {0.3, -0.2, 0.35};  // lattice coordinates per frame
  const Vec3 v = mul(vf, h);          // Å per frame
  const std::size_t frames = 30, atoms = 4;
  Array3 pos = zeros(frames, atoms, 3);
  Array3 cells = zeros(frames, 3, 3);
  for (std::size_t f = 0; f < frames; ++f) {
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) cells(f, r, c) = h[r][c];
    for (std::size_t i = 0; i < atoms; ++i) {
      Vec3 frac;
      for (int a = 0; a < 3; ++a) frac[a] = wrap(0.1 * static_cast<double>(i + 1) + vf[a] * static_cast<double>(f), 1.0);
      Vec3 p = mul(frac, h);
      for (int a = 0; a < 3; ++a) pos(f, i, a) = p[a];
    }
  }
  auto r = compute_msd_core(pos, cells, Indices{0, 1, 2, 3}, 0, 1.0);
  ASSERT_TRUE(r) << r.error().message;
  for (std::size_t tau = 0; tau < frames; ++tau) {
    double t2 = static_cast<double>(tau * tau);
    EXPECT_NEAR(r->msd_x[tau], v[0] * v[0] * t2, 1e-9 * (1 + t2)) << tau;
    EXPECT_NEAR(r->msd_y[tau], v[1] * v[1] * t2, 1e-9 * (1 + t2)) << tau;
    EXPECT_NEAR(r->msd_z[tau], v[2] * v[2] * t2, 1e-9 * (1 + t2)) << tau;
  }
}

TEST(Msd, TiltedCellShiftsByWholeLatticeVectors) {
  // Across the tilted b face: from (1, 1, 1) to (1, 1, 1) + b − (0.2, 0.3, 0) read as the wrapped
  // image; the step is really −(0.2, 0.3, 0), exactly what remains once b is taken off.
  const Mat3 h = {{{10.0, 0.0, 0.0}, {4.0, 10.0, 0.0}, {0.0, 0.0, 10.0}}};
  Array3 pos = zeros(2, 1, 3);
  Array3 cells = zeros(2, 3, 3);
  for (std::size_t f = 0; f < 2; ++f)
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) cells(f, r, c) = h[r][c];
  pos(0, 0, 0) = 1.0, pos(0, 0, 1) = 1.0, pos(0, 0, 2) = 1.0;
  pos(1, 0, 0) = 1.0 + 4.0 - 0.2, pos(1, 0, 1) = 1.0 + 10.0 - 0.3, pos(1, 0, 2) = 1.0;
  auto r = compute_msd_core(pos, cells, Indices{0}, 0, 1.0);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->msd_x[1], 0.2 * 0.2, 1e-12);
  EXPECT_NEAR(r->msd_y[1], 0.3 * 0.3, 1e-12);
  EXPECT_EQ(r->msd_z[1], 0.0);
}

TEST(Msd, TiltedCellWithoutAnInverseKeepsTheBoxLengthRule) {
  // Rows (10,0,0), (5,0,0), (0,0,10) span no volume: x and z unwrap by their lengths, y (length
  // 0) stays as read.
  Array3 pos = zeros(2, 1, 3);
  pos(1, 0, 0) = 9.0, pos(1, 0, 1) = 7.0, pos(1, 0, 2) = -8.0;
  Array3 cells = zeros(2, 3, 3);
  for (std::size_t f = 0; f < 2; ++f) cells(f, 0, 0) = 10.0, cells(f, 1, 0) = 5.0, cells(f, 2, 2) = 10.0;
  auto r = compute_msd_core(pos, cells, Indices{0}, 0, 1.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->msd_x[1], 1.0);   // 9 → −1
  EXPECT_EQ(r->msd_y[1], 49.0);  // as read
  EXPECT_EQ(r->msd_z[1], 4.0);   // −8 → 2
}

TEST(Msd, RefusesBadArguments) {
  Walk w = random_walk(5, 4, 10.0, 0.5, 4);
  struct Case {
    Array3 pos, cells;
    Indices idx;
    std::string message;
  };
  const Case cases[] = {
      {zeros(0, 4, 3), zeros(0, 3, 3), {}, "Trajectory has no frames"},
      {w.pos, w.cells, {0, 4}, "Index 4 is out of bounds for system with 4 atoms"},
      {w.pos, zeros(3, 3, 3), {0}, "Cells are given for 3 frames, positions for 5"},
  };
  for (const Case& c : cases) {
    auto r = compute_msd_core(c.pos, c.cells, c.idx, 0, 1.0);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  // Cells for F − 1 frames are enough: the last frame's cell is never used.
  EXPECT_TRUE(compute_msd_core(w.pos, zeros(4, 3, 3), Indices{0}, 0, 1.0));
}

TEST(Msd, MatchesMDAnalysisEinsteinMSD) {
  // 6 atoms, 12 frames of a random walk (steps uniform in [−1.5, 1.5) Å per axis) from
  // tests/data/make_analysis_reference.py; MDAnalysis 2.11 EinsteinMSD(select="all",
  // msd_type="xyz", fft=False) on the unwrapped coordinates (held as float32 there, so rounded to
  // float here). This side reads them wrapped into the 10 Å box and unwraps them itself.
  const std::size_t frames = 12, atoms = 6;
  Lcg rng{987654321};
  std::vector<double> x(atoms * 3);
  std::vector<double> unwrapped(frames * atoms * 3);
  for (double& v : x) v = rng.uniform() * 10.0;
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t i = 0; i < atoms; ++i)
      for (int a = 0; a < 3; ++a) {
        if (f > 0) x[i * 3 + a] += rng.uniform() * 3.0 - 1.5;
        unwrapped[(f * atoms + i) * 3 + a] = x[i * 3 + a];
      }
  // The walk is generated frame by frame in the same order as the script (atoms, then axes).
  Array3 pos = zeros(frames, atoms, 3);
  {
    Lcg again{987654321};
    std::vector<double> y(atoms * 3);
    for (std::size_t i = 0; i < atoms; ++i)
      for (int a = 0; a < 3; ++a) y[i * 3 + a] = again.uniform() * 10.0;
    for (std::size_t f = 0; f < frames; ++f)
      for (std::size_t i = 0; i < atoms; ++i)
        for (int a = 0; a < 3; ++a) {
          if (f > 0) y[i * 3 + a] += again.uniform() * 3.0 - 1.5;
          pos(f, i, a) = wrap(static_cast<float>(y[i * 3 + a]), 10.0);
        }
  }
  const std::vector<double> mda = {0.0, 2.314179270885402, 4.852868686761292, 7.238679473863645,
                                   9.311014212236605, 10.10686677981167, 10.320813725993323, 10.93842617616624,
                                   10.822760770647141, 10.53425433288883, 11.724433147506682, 14.790357365542718};
  Indices all{0, 1, 2, 3, 4, 5};
  auto r = compute_msd_core(pos, cubic_cells(frames, 10.0), all, 0, 1.0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->msd.size(), mda.size());
  for (std::size_t tau = 0; tau < frames; ++tau) EXPECT_NEAR(r->msd[tau], mda[tau], 1e-5 * (1 + mda[tau])) << tau;
}

}  // namespace
}  // namespace hlcy::msd
