#include "core/msd.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpp/support.hpp"

#include "platform/geometry/vec3.hpp"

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

// Positions that already are the atoms' paths (unwrapped columns, image flags) are taken as they
// are: a step of 0.7 box lengths per frame, which a frame-to-frame unwrap folds back to −0.3.
TEST(Msd, UnwrappedPathsAreTakenAsGiven) {
  const double edge = 10.0, step = 0.7 * edge;
  const std::size_t frames = 12;
  Array3 pos = zeros(frames, 1, 3);
  for (std::size_t f = 0; f < frames; ++f) pos(f, 0, 0) = step * static_cast<double>(f);
  for (MsdMethod m : {MsdMethod::direct, MsdMethod::fft}) {
    auto as_given = compute_msd_core(global_pool(), pos, cubic_cells(frames, edge), Indices{0}, 0, 1.0, m, Coordinates::unwrapped);
    auto refolded = compute_msd_core(global_pool(), pos, cubic_cells(frames, edge), Indices{0}, 0, 1.0, m, Coordinates::wrapped);
    ASSERT_TRUE(as_given && refolded);
    for (std::size_t tau = 1; tau < frames; ++tau) {
      const double t = static_cast<double>(tau);
      EXPECT_NEAR(as_given->msd[tau], step * step * t * t, 1e-9 * step * step * t * t) << tau;
      EXPECT_NEAR(refolded->msd[tau], 9.0 * t * t, 1e-9 * t * t) << tau;
    }
  }
}

struct TimestepCase {
  const char* name;
  std::vector<std::uint64_t> steps;
  std::string message;  // empty: evenly spaced
};

TEST(Msd, TimestepsMustBeEvenlySpaced) {
  const TimestepCase cases[] = {
      {"None", {}, ""},
      {"Two", {0, 7}, ""},
      {"Even", {100, 200, 300, 400}, ""},
      {"Doubling", {1, 2, 4, 8}, "MSD needs evenly spaced frames, but the timesteps are not: 1 to 2 is a step of 1, 2 to 4 one of 2"},
      {"TwoRunsAppended", {0, 50, 100, 0, 50},
       "MSD needs evenly spaced frames, but the timesteps are not: 0 to 50 is a step of 50, 100 to 0 one of -100"},
      {"Repeated", {0, 10, 20, 20, 30},
       "MSD needs evenly spaced frames, but the timesteps are not: 0 to 10 is a step of 10, 20 to 20 one of 0"},
  };
  for (const auto& c : cases) {
    auto r = check_even_timesteps(c.steps);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
  }
}

TEST(Msd, MatchesTheStraightforwardLoopBitForBit) {
  // The direct sum: lag counts around the batch size, one atom and many, repeats and an unsorted
  // selection.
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
    auto r = compute_msd_core(global_pool(), w.pos, w.cells, c.idx, c.max_lag, 0.5, MsdMethod::direct);
    ASSERT_TRUE(r) << r.error().message;
    SCOPED_TRACE(testing::Message() << c.frames << " frames, max_lag " << c.max_lag);
    expect_same(*r, reference(w.pos, w.cells, c.idx, c.max_lag, 0.5));
  }
}

class MsdByMethod : public testing::TestWithParam<MsdMethod> {};

TEST_P(MsdByMethod, ThreadCountDoesNotChangeTheResult) {
  // 130 atoms: the atoms split into several tasks of the FFT form; 150 lags: several batches of
  // the direct sum.
  Walk w = random_walk(150, 130, 12.0, 1.0, 5);
  Indices idx(130);
  for (std::size_t i = 0; i < 130; ++i) idx[i] = i;
  auto first = compute_msd_core(global_pool(), w.pos, w.cells, idx, 0, 1.0, GetParam());
  ASSERT_TRUE(first);
  for (std::size_t threads : {1, 2, 3, 8}) {
    auto pool = build_pool(threads);
    ASSERT_TRUE(pool);
    auto r = compute_msd_core(*pool, w.pos, w.cells, idx, 0, 1.0, GetParam());
    ASSERT_TRUE(r);
    SCOPED_TRACE(testing::Message() << threads << " threads");
    expect_same(*r, *first);
  }
}

TEST_P(MsdByMethod, SteadyMotionAndSmallCases) {
  // The edge cases of the direct sum hold for the FFT form too: steady motion gives (v·τ)², one
  // frame gives one zero lag, an empty selection zeros, a repeated atom counts twice.
  const MsdMethod m = GetParam();
  const double edge = 10.0, v[3] = {3.0, -2.0, 1.0};
  Array3 pos = zeros(40, 3, 3);
  for (std::size_t f = 0; f < 40; ++f)
    for (std::size_t i = 0; i < 3; ++i)
      for (int a = 0; a < 3; ++a) pos(f, i, a) = wrap(1.0 + static_cast<double>(i) + v[a] * static_cast<double>(f), edge);
  auto r = compute_msd_core(global_pool(), pos, cubic_cells(40, edge), Indices{0, 1, 2}, 0, 2.0, m);
  ASSERT_TRUE(r);
  for (std::size_t tau = 0; tau < 40; ++tau) {
    double t = static_cast<double>(tau);
    EXPECT_NEAR(r->msd[tau], (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) * t * t, 1e-9 * (1 + t * t)) << tau;
  }
  EXPECT_EQ(r->msd[0], 0.0);

  Walk one = random_walk(1, 3, 10.0, 0.5, 2);
  auto r1 = compute_msd_core(global_pool(), one.pos, zeros(0, 3, 3), Indices{0, 1}, 0, 1.0, m);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->msd, std::vector<double>{0.0});

  Walk w = random_walk(6, 3, 10.0, 0.5, 3);
  auto e = compute_msd_core(global_pool(), w.pos, w.cells, Indices{}, 0, 2.5, m);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->time, (std::vector<double>{0, 2.5, 5, 7.5, 10, 12.5}));
  EXPECT_EQ(e->msd, std::vector<double>(6, 0.0));

  Array3 two = zeros(2, 2, 3);
  two(1, 0, 0) = 1.0;  // atom 0 moves by 1, atom 1 stays
  auto twice = compute_msd_core(global_pool(), two, cubic_cells(2, 10.0), Indices{0, 0, 1}, 0, 1.0, m);
  ASSERT_TRUE(twice);
  EXPECT_NEAR(twice->msd[1], 2.0 / 3.0, 1e-15);

  for (std::size_t max_lag : {0, 1, 5, 19, 20, 1000}) {
    Walk l = random_walk(20, 2, 10.0, 0.5, 1);
    auto rl = compute_msd_core(global_pool(), l.pos, l.cells, Indices{0, 1}, max_lag, 1.0, m);
    ASSERT_TRUE(rl);
    EXPECT_EQ(rl->msd.size(), max_lag == 0 || max_lag > 19 ? 20u : max_lag + 1) << max_lag;
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, MsdByMethod, testing::Values(MsdMethod::direct, MsdMethod::fft),
                         [](const testing::TestParamInfo<MsdMethod>& p) {
                           return p.param == MsdMethod::direct ? std::string("Direct") : std::string("Fft");
                         });

// The FFT form against the direct sum: a random walk, optionally drifting, shifted by an offset.
// Without the centring the offset cases fail; without the removal of the line, FastDrift does
// (about 1e-7).
struct FftCase {
  std::size_t frames, atoms, max_lag;
  double offset, drift;  // Å; Å per frame along x
  const char* name;
};

class MsdFft : public testing::TestWithParam<FftCase> {};

TEST_P(MsdFft, AgreesWithTheDirectSumOnEveryLag) {
  const FftCase& c = GetParam();
  Walk w = random_walk(c.frames, c.atoms, 30.0, 0.8, c.frames * 7 + c.atoms);
  for (std::size_t f = 0; f < c.frames; ++f)
    for (std::size_t i = 0; i < c.atoms; ++i) {
      for (int a = 0; a < 3; ++a) w.pos(f, i, a) += c.offset;
      w.pos(f, i, 0) += c.drift * static_cast<double>(f);
    }
  // The wrapped walk is unwrapped against its 30 Å box, the offset and drift carried along.
  const Array3& cells = w.cells;
  Indices idx(c.atoms);
  for (std::size_t i = 0; i < c.atoms; ++i) idx[i] = i;
  idx.push_back(0);  // a repeat
  auto fft = compute_msd_core(global_pool(), w.pos, cells, idx, c.max_lag, 0.5, MsdMethod::fft);
  auto direct = compute_msd_core(global_pool(), w.pos, cells, idx, c.max_lag, 0.5, MsdMethod::direct);
  ASSERT_TRUE(fft && direct);
  ASSERT_EQ(fft->msd.size(), direct->msd.size());
  EXPECT_EQ(fft->time, direct->time);
  EXPECT_EQ(fft->msd[0], 0.0);
  EXPECT_EQ(fft->msd_x[0], 0.0);
  double worst = 0.0;
  for (std::size_t tau = 1; tau < fft->msd.size(); ++tau) {
    for (auto field : {&MsdResult::msd, &MsdResult::msd_x, &MsdResult::msd_y, &MsdResult::msd_z}) {
      double want = ((*direct).*field)[tau], got = ((*fft).*field)[tau];
      ASSERT_GT(want, 0.0);
      worst = std::max(worst, std::fabs(got - want) / want);
    }
  }
  EXPECT_LT(worst, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Walks, MsdFft,
    testing::Values(FftCase{300, 9, 0, 0.0, 0.0, "Short"}, FftCase{300, 9, 0, 1e4, 0.0, "ShortOffset"},
                    FftCase{2000, 4, 0, 1e4, 0.0, "LongOffset"}, FftCase{2000, 4, 0, -1e4, 0.0, "LongNegativeOffset"},
                    FftCase{1537, 3, 211, 1e4, 0.0, "MaxLag"}, FftCase{2, 1, 0, 1e4, 0.0, "TwoFrames"},
                    FftCase{3, 2, 1, 0.0, 0.0, "ThreeFramesOneLag"}, FftCase{1000, 3, 0, 1e4, 0.05, "Drift"},
                    FftCase{20000, 2, 0, 1e4, 0.5, "FastDrift"}, FftCase{20000, 1, 0, 1e4, 0.0, "VeryLong"},
                    FftCase{40, 1100, 0, 0.0, 0.0, "ManyAtoms"}),
    [](const testing::TestParamInfo<FftCase>& p) { return std::string(p.param.name); });

TEST(Msd, AutomaticChoiceFollowsTheCost) {
  // Few frames or a short max_lag: the direct sum; long trajectories: the FFT form.
  struct Case {
    std::size_t atoms, frames, max_lag_used;
    MsdMethod want;
  };
  const Case cases[] = {
      {1000, 20, 19, MsdMethod::direct},    {1000, 100, 99, MsdMethod::direct},
      {1000, 10000, 10, MsdMethod::direct},  {10, 50000, 20, MsdMethod::direct},
      {1000, 2000, 1999, MsdMethod::fft},   {10000, 1000, 999, MsdMethod::fft},
      {1, 10000, 9999, MsdMethod::fft},     {1000, 10000, 2000, MsdMethod::fft},
      {0, 10000, 9999, MsdMethod::direct},  {1000, 1, 0, MsdMethod::direct},
      // Rows of 10,000 atoms leave the cache, so the direct sum costs more per lag: measured
      // 1.03 s against 0.56 s for the FFT form at max_lag 60, 1,000 frames.
      {10000, 1000, 60, MsdMethod::fft},    {10000, 1000, 10, MsdMethod::direct},
      {1000, 10000, 150, MsdMethod::fft},   {1000, 10000, 30, MsdMethod::direct},
  };
  for (const Case& c : cases)
    EXPECT_EQ(msd_method_for(c.atoms, c.frames, c.max_lag_used), c.want)
        << c.atoms << " atoms, " << c.frames << " frames, max lag " << c.max_lag_used;

  // compute_msd_core follows the choice: bit for bit the result of the chosen method.
  for (auto [frames, max_lag] : {std::pair<std::size_t, std::size_t>{40, 0}, {1200, 0}, {1200, 4}}) {
    Walk w = random_walk(frames, 6, 10.0, 0.7, frames);
    Indices idx{0, 1, 2, 3, 4, 5};
    std::size_t used = max_lag == 0 ? frames - 1 : max_lag;
    auto chosen = compute_msd_core(global_pool(), w.pos, w.cells, idx, max_lag, 1.0, msd_method_for(6, frames, used));
    auto automatic = compute_msd_core(w.pos, w.cells, idx, max_lag, 1.0);
    ASSERT_TRUE(chosen && automatic);
    SCOPED_TRACE(testing::Message() << frames << " frames, max_lag " << max_lag);
    expect_same(*automatic, *chosen);
  }
  EXPECT_EQ(msd_method_for(6, 40, 39), MsdMethod::direct);
  EXPECT_EQ(msd_method_for(6, 1200, 1199), MsdMethod::fft);
  EXPECT_EQ(msd_method_for(6, 1200, 4), MsdMethod::direct);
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
  // Both roads: the FFT form unwraps each task's atoms on its own.
  for (MsdMethod m : {MsdMethod::direct, MsdMethod::fft}) {
    auto r = compute_msd_core(global_pool(), pos, cells, Indices{0, 1, 2, 3}, 0, 1.0, m);
    ASSERT_TRUE(r) << r.error().message;
    for (std::size_t tau = 0; tau < frames; ++tau) {
      double t2 = static_cast<double>(tau * tau);
      EXPECT_NEAR(r->msd_x[tau], v[0] * v[0] * t2, 1e-9 * (1 + t2)) << tau;
      EXPECT_NEAR(r->msd_y[tau], v[1] * v[1] * t2, 1e-9 * (1 + t2)) << tau;
      EXPECT_NEAR(r->msd_z[tau], v[2] * v[2] * t2, 1e-9 * (1 + t2)) << tau;
    }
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
