// Periodic geometry against references computed here by the plainest arithmetic: the RDF of the
// real-program trajectories against a brute-force count over every image, the geometry queries,
// wrap and unwrap of a system, and the UFF engine's cell and grid against the fractional rounding
// and an all-pairs scan. Each check states its tolerance, so an honest change of summation order
// passes and a wrong image or a lost pair fails. The RDF cut-offs stay below half the cell's
// narrowest width, where its image is the shortest one; the queries and the grid take the
// fractional rounding in any cell, by design.
#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/analyze.hpp"
#include "core/model/system.hpp"
#include "core/model/system_geometry.hpp"
#include "core/rdf.hpp"
#include "core/selection.hpp"
#include "tests/cpp/support.hpp"
#include "zephrin/src/cell.hpp"
#include "zephrin/src/spatial.hpp"

namespace hlcy {
namespace {

std::vector<Vec3> points_in(const Mat3& cell, std::size_t n, std::uint64_t seed, double spill) {
  // A fixed pseudo-random stream, so the positions are the same on every machine.
  test::Lcg g{seed};
  // Each fractional coordinate is g.uniform() stretched to span −spill to 1 + spill. With spill
  // 0.3, for example, a draw of 0.5 stays at 0.5 and a draw near 0 lands near −0.3, so some points
  // lie outside the cell and rounding and wrapping get exercised.
  std::vector<Vec3> p(n);
  for (Vec3& v : p) {
    Vec3 f{g.uniform() * (1 + 2 * spill) - spill, g.uniform() * (1 + 2 * spill) - spill,
           g.uniform() * (1 + 2 * spill) - spill};
    // The fractions form a row vector times the cell, so the cell's rows are the lattice vectors,
    // which is the same convention frac_of inverts.
    v = mul(f, cell);
  }
  return p;
}

struct NamedCell {
  const char* name;
  Mat3 cell;
};

// The cells run from a cube to a strongly tilted one. All four are lower triangular, so each
// determinant is the product of its diagonal: 8000, 13671, 7980 and 300.
const NamedCell kCells[] = {
    {"cube", {{{20.0, 0.0, 0.0}, {0.0, 20.0, 0.0}, {0.0, 0.0, 20.0}}}},
    {"ortho", {{{18.0, 0.0, 0.0}, {0.0, 24.5, 0.0}, {0.0, 0.0, 31.0}}}},
    {"prism", {{{20.0, 0.0, 0.0}, {4.0, 19.0, 0.0}, {-3.0, 5.0, 21.0}}}},
    {"skewed", {{{10.0, 0.0, 0.0}, {9.0, 6.0, 0.0}, {8.5, 4.0, 5.0}}}},
};

// The inverse by cofactors, independent of the library's.
Mat3 inverse_of(const Mat3& m) {
  // The determinant is expanded along the first row.
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // r[i][j] is the cofactor of m[j][i] over det, which is the adjugate divided by det. The
      // cyclic row and column indices carry the cofactor's sign, so no separate (−1)^(i+j) factor
      // is needed.
      const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
      r[i][j] = (m[i1][j1] * m[i2][j2] - m[i1][j2] * m[i2][j1]) / det;
    }
  return r;
}

Vec3 frac_of(const Vec3& p, const Mat3& inv) {
  // p is treated as a row vector multiplied by inv, so component k is p dotted with column k of
  // inv.
  return {p[0] * inv[0][0] + p[1] * inv[1][0] + p[2] * inv[2][0], p[0] * inv[0][1] + p[1] * inv[1][1] + p[2] * inv[2][1],
          p[0] * inv[0][2] + p[1] * inv[1][2] + p[2] * inv[2][2]};
}

// d reduced by the fractional rounding (halves away from zero).
Vec3 rounded(const Vec3& d, const Mat3& cell, const Mat3& inv) {
  Vec3 f = frac_of(d, inv), out = d;
  // std::round takes halves away from zero. For example, in the 20 Å cube d = (12, 0, 0) has f =
  // 0.6, which rounds to 1, giving (−8, 0, 0); f = −0.5 adds a whole cell.
  for (int k = 0; k < 3; ++k) out -= cell[k] * std::round(f[k]);
  return out;
}

// The shortest of the images within two cells of d.
Vec3 shortest(const Vec3& d, const Mat3& cell) {
  // This scans all 125 images with shifts from −2 to 2 on each axis. It replaces best only on a
  // strictly shorter image, so on a tie the earlier candidate is kept.
  Vec3 best = d;
  for (int x = -2; x <= 2; ++x)
    for (int y = -2; y <= 2; ++y)
      for (int z = -2; z <= 2; ++z) {
        Vec3 v = d + cell[0] * double(x) + cell[1] * double(y) + cell[2] * double(z);
        if (norm2(v) < norm2(best)) best = v;
      }
  return best;
}

void expect_vec_near(const Vec3& got, const Vec3& want, double tol, const std::string& what) {
  // The tolerance is relative to the expected component, with an absolute floor of tol for
  // components near zero.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], tol * (1.0 + std::abs(want[k]))) << what << " [" << k << "]";
}

double angle_deg(const Vec3& u, const Vec3& v) {
  // The clamp keeps a cosine that rounding pushed just past ±1 from making acos return NaN.
  return std::acos(std::clamp(dot(u, v) / std::sqrt(norm2(u) * norm2(v)), -1.0, 1.0)) * 180.0 / std::numbers::pi;
}

std::string traj(const std::string& name) { return std::string(HLCY_TEST_DATA) + "/traj/" + name; }

// g(r) by counting every ordered pair at its shortest image, normalised as the RDF does.
std::vector<double> brute_rdf(const TrajData& d, const std::vector<std::size_t>& a, const std::vector<std::size_t>& b,
                              double r_max, std::size_t bins) {
  std::vector<double> count(bins, 0.0);
  const double dr = r_max / static_cast<double>(bins);
  double volume = 0.0;
  for (std::size_t f = 0; f < d.n_frames(); ++f) {
    const Mat3 cell = mat3_at(d.cells, f);
    // The volumes are summed so that the density below uses the mean cell volume over all frames.
    volume += std::fabs(determinant(cell));
    for (std::size_t i : a)
      for (std::size_t j : b) {
        // Skipping i == j keeps an atom in both groups from counting itself at r = 0.
        if (i == j) continue;
        const double r = std::sqrt(norm2(shortest(vec3_at(d.positions, f, j) - vec3_at(d.positions, f, i), cell)));
        // The min keeps an r just below r_max from landing one past the last bin when r / dr
        // rounds up to bins.
        if (r < r_max) count[std::min(bins - 1, static_cast<std::size_t>(r / dr))] += 1.0;
      }
  }
  const double frames = static_cast<double>(d.n_frames());
  const double rho_b = static_cast<double>(b.size()) / (volume / frames);
  std::vector<double> g(bins);
  for (std::size_t k = 0; k < bins; ++k) {
    const double lo = double(k) * dr, hi = double(k + 1) * dr;
    // This is the ideal-gas count in the shell from lo to hi, times |a| and the number of frames.
    // For example, with r_max 2.5 and 50 bins, dr is 0.05 and bin 0 expects
    // 4π/3·0.05³·rho_b·|a|·frames pairs.
    const double expected = (hi * hi * hi - lo * lo * lo) * 4.0 / 3.0 * std::numbers::pi * rho_b *
                            static_cast<double>(a.size()) * frames;
    g[k] = count[k] / expected;
  }
  return g;
}

TEST(PeriodicReference, RdfOfRealTrajectoriesMatchesABruteForceCount) {
  struct RdfRun {
    const char* file;
    const char* query;
    double r_max;
    std::size_t bins;
  };
  const RdfRun runs[] = {
      {"lj_atom.dump", "type 1 with type 1", 2.5, 50},
      {"lj_atom.dump", "type 1", 4.0, 80},
      {"lj_atom.dump", "type 2 with type 2", 7.0, 70},
      {"lj_tilted.dump", "type 1 with type 1", 2.5, 50},
      {"lj_tilted.dump", "type 1", 3.0, 60},
      {"water_traj.gro", "element O", 7.5, 75},
      {"water_traj.gro", "element O with element O", 6.0, 120},
  };
  for (const RdfRun& run : runs) {
    const std::string what = std::string(run.file) + " [" + run.query + "]";
    auto d = analyze::load_trajectory(traj(run.file));
    ASSERT_TRUE(d.has_value()) << what;
    SelectionEngine engine(d->atoms);
    auto groups = engine.select_pair(run.query);
    ASSERT_TRUE(groups.has_value()) << what;
    auto res = rdf::compute_rdf_core(d->positions, d->cells, groups->group_a, groups->group_b, run.r_max, run.bins);
    ASSERT_TRUE(res.has_value()) << what;
    // The selection groups are copied into plain index vectors because brute_rdf takes
    // std::vector<std::size_t>.
    const std::vector<std::size_t> ga(groups->group_a.begin(), groups->group_a.end());
    const std::vector<std::size_t> gb(groups->group_b.begin(), groups->group_b.end());
    const auto want = brute_rdf(*d, ga, gb, run.r_max, run.bins);
    ASSERT_EQ(res->g_r.size(), want.size()) << what;
    double total = 0.0;
    for (std::size_t k = 0; k < want.size(); ++k) {
      // The counts are whole numbers: only the normalisation rounds.
      EXPECT_NEAR(res->g_r[k], want[k], 1e-12 * (1.0 + want[k])) << what << " bin " << k;
      total += want[k];
    }
    // A positive total shows the run actually found pairs, rather than matching only empty bins.
    EXPECT_GT(total, 0.0) << what;
  }
}

// Every third atom is O and the rest are H. Bonds join 0–1, 3–4, 6–7 and so on, disjoint pairs
// that each start at a multiple of three; with 300 atoms the last bond is 297–298.
System system_in(const Mat3& cell, const std::vector<Vec3>& pos) {
  System s = System::new_system(cell);
  for (std::size_t i = 0; i < pos.size(); ++i) {
    Atom a;
    a.id = i;
    a.element = i % 3 == 0 ? "O" : "H";
    a.position = pos[i];
    s.atoms.push_back(a);
  }
  for (std::size_t i = 0; i + 1 < pos.size(); i += 3) s.bonds.push_back({i, i + 1, 1.0});
  return s;
}

TEST(PeriodicReference, GeometryQueriesTakeTheRoundedImage) {
  // The seed advances once per cell, so each cell gets its own points. The later tests also start
  // at 7, so they reuse the same point sets.
  std::uint64_t seed = 7;
  for (const NamedCell& c : kCells) {
    const std::vector<Vec3> pos = points_in(c.cell, 300, seed++, 0.3);
    const System s = system_in(c.cell, pos);
    const Mat3 inv = inverse_of(c.cell);
    // sep(i, j) is pos_j − pos_i, either raw or reduced by the reference rounding when mic is set.
    auto sep = [&](std::size_t i, std::size_t j, bool mic) {
      Vec3 d = pos[j] - pos[i];
      return mic ? rounded(d, c.cell, inv) : d;
    };
    for (bool mic : {false, true}) {
      const std::string what = std::string(c.name) + (mic ? " mic" : "");
      // The distances form an n × n row-major matrix. Only every third row is compared, which is
      // 100 rows of 300.
      const auto dist = s.get_all_distances(mic);
      ASSERT_EQ(dist.size(), pos.size() * pos.size());
      for (std::size_t i = 0; i < pos.size(); i += 3)
        for (std::size_t j = 0; j < pos.size(); ++j) {
          const double want = std::sqrt(norm2(sep(i, j, mic)));
          ASSERT_NEAR(dist[i * pos.size() + j], want, 1e-9 * (1.0 + want)) << what << " " << i << "-" << j;
        }
      std::vector<IndexTriple> tri;
      std::vector<IndexQuadruple> quad;
      // This gives 60 triples and 60 quadruples of consecutive atoms, starting at 0, 5, …, 295.
      for (std::size_t i = 0; i + 3 < pos.size(); i += 5) {
        tri.push_back({i, i + 1, i + 2});
        quad.push_back({i, i + 1, i + 2, i + 3});
      }
      const auto angles = s.get_angles(tri, mic);
      const auto dihedrals = s.get_dihedrals(quad, mic);
      ASSERT_EQ(angles.size(), tri.size());
      ASSERT_EQ(dihedrals.size(), quad.size());
      for (std::size_t t = 0; t < tri.size(); ++t) {
        const auto [i, j, k] = tri[t];
        // The angle sits at vertex j. Each arm is rounded on its own rather than after unwrapping
        // the atoms, which is the behaviour the query must reproduce.
        EXPECT_NEAR(angles[t], angle_deg(sep(j, i, mic), sep(j, k, mic)), 1e-7) << what << " angle " << t;
      }
      for (std::size_t q = 0; q < quad.size(); ++q) {
        const auto [i, j, k, l] = quad[q];
        const Vec3 b1 = sep(i, j, mic), b2 = sep(j, k, mic), b3 = sep(k, l, mic);
        const Vec3 n1 = cross(b1, b2), n2 = cross(b2, b3);
        // IUPAC's angle is atan2(b̂2 · (n1 × n2), n1 · n2); the query reports its opposite.
        const double iupac = std::atan2(dot(b2, cross(n1, n2)) / std::sqrt(norm2(b2)), dot(n1, n2)) * 180.0 /
                             std::numbers::pi;
        // The query should equal −iupac, so their sum should be a multiple of 360. Folding the sum
        // to its distance from 0 or 360 lets values such as 180 and −180 agree.
        double diff = std::fmod(std::abs(dihedrals[q] + iupac), 360.0);
        diff = std::min(diff, 360.0 - diff);
        EXPECT_LT(diff, 1e-7) << what << " dihedral " << q << ": " << dihedrals[q] << " vs " << -iupac;
      }
    }
  }
}

// Every pair i < j whose rounded image is within the cutoff, with that image pos_i − pos_j, by
// scanning all pairs; pairs within a relative 1e-9 of the cutoff are left out of the comparison
// (`borderline`), where either answer is right.
struct PairSet {
  // The keys are (i, j) with i < j, and each value is the rounded image pos_i − pos_j.
  std::map<std::pair<std::size_t, std::size_t>, Vec3> inside;
  std::map<std::pair<std::size_t, std::size_t>, bool> borderline;
};
PairSet all_pairs(const std::vector<Vec3>& pos, const Mat3* cell, double cutoff) {
  PairSet out;
  // The inverse is built only for a periodic cell; the zero matrix is never used when cell is
  // null.
  const Mat3 inv = cell ? inverse_of(*cell) : Mat3{};
  const double rc2 = cutoff * cutoff;
  for (std::size_t i = 0; i < pos.size(); ++i)
    for (std::size_t j = i + 1; j < pos.size(); ++j) {
      Vec3 d = pos[i] - pos[j];
      if (cell) d = rounded(d, *cell, inv);
      const double r2 = norm2(d);
      // The band is relative to r², so at cutoff 3 (rc² = 9) pairs with r² within 9e−9 of 9 are
      // treated as borderline.
      if (std::abs(r2 - rc2) <= 1e-9 * rc2) out.borderline[{i, j}] = true;
      else if (r2 < rc2) out.inside[{i, j}] = d;
    }
  return out;
}

TEST(PeriodicReference, NeighbourListsMatchAnAllPairsScan) {
  std::uint64_t seed = 7;
  for (const NamedCell& c : kCells) {
    const std::vector<Vec3> pos = points_in(c.cell, 300, seed++, 0.3);
    const System s = system_in(c.cell, pos);
    for (double cutoff : {3.0, 7.5}) {
      const PairSet want = all_pairs(pos, &c.cell, cutoff);
      for (bool grid : {false, true}) {
        const std::string what = std::string(c.name) + (grid ? " grid " : " all pairs ") + std::to_string(cutoff);
        // Both the brute-force and the grid neighbour lists must give the same pairs and distances
        // as the one reference.
        const auto got = grid ? neighbor_list_cells(s, cutoff) : neighbor_list_all_pairs(s, cutoff);
        std::size_t matched = 0;
        for (const NeighborPair& p : got) {
          // Borderline pairs are neither checked nor counted, so matched can equal
          // want.inside.size() only when every non-borderline pair came back.
          if (want.borderline.count({p.i, p.j})) continue;
          auto it = want.inside.find({p.i, p.j});
          ASSERT_NE(it, want.inside.end()) << what << ": extra pair " << p.i << "-" << p.j;
          const double r = std::sqrt(norm2(it->second));
          EXPECT_NEAR(p.distance, r, 1e-12 * (1.0 + r)) << what;
          ++matched;
        }
        EXPECT_EQ(matched, want.inside.size()) << what << ": pairs missed";
        // The list must be sorted by i and then j.
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const NeighborPair& x, const NeighborPair& y) {
          return std::pair{x.i, x.j} < std::pair{y.i, y.j};
        })) << what;
      }
    }
  }
}

TEST(PeriodicReference, WrapUnwrapAndTheInverse) {
  std::uint64_t seed = 7;
  for (const NamedCell& c : kCells) {
    const std::vector<Vec3> pos = points_in(c.cell, 300, seed++, 0.3);
    const System s = system_in(c.cell, pos);
    const Mat3 inv = inverse_of(c.cell);
    const std::string what = c.name;
    // The stored inverse is the inverse.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        double e = 0.0;
        // e is element (i, j) of cell × inv_cell, which must be the identity to 1e−14.
        for (int k = 0; k < 3; ++k) e += c.cell[i][k] * s.inv_cell[k][j];
        EXPECT_NEAR(e, i == j ? 1.0 : 0.0, 1e-14) << what;
        EXPECT_NEAR(s.inv_cell[i][j], inv[i][j], 1e-14) << what;
      }
    // Wrapped: in the cell, moved by whole lattice vectors.
    System w = s;
    // After wrapping, each atom must lie in the cell, with its fractions in [0, 1) up to 1e−12,
    // and must have moved by whole lattice vectors only.
    w.wrap();
    for (std::size_t i = 0; i < pos.size(); ++i) {
      const Vec3 f = frac_of(w.atoms[i].position, inv);
      const Vec3 moved = frac_of(w.atoms[i].position - pos[i], inv);
      for (int k = 0; k < 3; ++k) {
        EXPECT_GE(f[k], -1e-12) << what << " atom " << i;
        EXPECT_LT(f[k], 1.0 + 1e-12) << what << " atom " << i;
        EXPECT_NEAR(moved[k], std::round(moved[k]), 1e-9) << what << " atom " << i;
      }
    }
    // Unwrapped: each bond is its rounded image, each atom moved by whole lattice vectors.
    System u = s;
    // Because the bonds share no atoms, each one can reach its rounded image independently of the
    // others.
    u.unwrap();
    for (const auto& b : s.bonds) {
      const Vec3 got = u.atoms[b.b].position - u.atoms[b.a].position;
      // Each unwrapped bond vector must equal the rounded image of the original one.
      expect_vec_near(got, rounded(pos[b.b] - pos[b.a], c.cell, inv), 1e-12, what + " bond");
    }
    for (std::size_t i = 0; i < pos.size(); ++i) {
      const Vec3 moved = frac_of(u.atoms[i].position - pos[i], inv);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(moved[k], std::round(moved[k]), 1e-9) << what << " atom " << i;
    }
  }
}

TEST(PeriodicReference, EngineCellAndGridMatchTheRoundingAndAllPairs) {
  std::uint64_t seed = 7;
  for (const NamedCell& c : kCells) {
    const std::vector<Vec3> pos = points_in(c.cell, 300, seed++, 0.3);
    const Mat3 inv = inverse_of(c.cell);
    const std::string name = c.name;
    const zephrin::UnitCell uc = zephrin::UnitCell::new_triclinic(c.cell);
    // The engine's stored inverse is compared row by row with the cofactor inverse.
    for (int i = 0; i < 3; ++i) expect_vec_near(uc.inverse[i], inv[i], 1e-14, name + " inverse");
    for (std::size_t i = 0; i + 1 < pos.size(); ++i) {
      // The expected value is rounded(pos_i − pos_{i+1}), which pins distance_vector's sign as
      // first argument minus second.
      expect_vec_near(uc.distance_vector(pos[i], pos[i + 1]), rounded(pos[i] - pos[i + 1], c.cell, inv), 1e-12,
                      name + " distance_vector");
      // The same bounds and whole-lattice-vector checks that the system's wrap must pass apply
      // here.
      const Vec3 wrapped = uc.wrap_vector(pos[i]);
      const Vec3 f = frac_of(wrapped, inv), moved = frac_of(wrapped - pos[i], inv);
      for (int k = 0; k < 3; ++k) {
        EXPECT_GE(f[k], -1e-12) << name;
        EXPECT_LT(f[k], 1.0 + 1e-12) << name;
        EXPECT_NEAR(moved[k], std::round(moved[k]), 1e-9) << name;
      }
    }
    for (double cutoff : {3.0, 6.0}) {
      // The same points are checked with the periodic cell and with no cell; all_pairs gets a null
      // cell for the free case and then uses raw differences.
      for (const zephrin::UnitCell& cell : {uc, zephrin::UnitCell::none()}) {
        const std::string what = name + (cell.is_periodic() ? " periodic " : " free ") + std::to_string(cutoff);
        const PairSet want = all_pairs(pos, cell.is_periodic() ? &c.cell : nullptr, cutoff);
        auto grid = zephrin::spatial::CellList::build(pos, cell, cutoff);
        std::size_t matched = 0, calls = 0;
        std::map<std::pair<std::size_t, std::size_t>, int> seen;
        // The callback runs over every cell index with the squared cutoff and receives the pair's
        // indices, its image vector d and r².
        grid.for_each_pair(0, grid.num_cells(), cutoff * cutoff, [&](std::size_t a, std::size_t b, const Vec3& d, double r2) {
          ++calls;
          ++seen[{a, b}];
          EXPECT_LT(a, b) << what;
          // The reported r² must agree with |d|² to a relative 1e−12.
          EXPECT_NEAR(r2, norm2(d), 1e-12 * r2) << what;
          if (want.borderline.count({a, b})) return;
          auto it = want.inside.find({a, b});
          if (it == want.inside.end()) {
            ADD_FAILURE() << what << ": extra pair " << a << "-" << b;
            // An extra pair records a failure and returns before the vector check, which would
            // otherwise dereference the map's end.
            return;
          }
          expect_vec_near(d, it->second, 1e-12, what);
          ++matched;
        });
        EXPECT_EQ(matched, want.inside.size()) << what << ": pairs missed";
        // seen holds one entry per distinct pair, so it is smaller than calls exactly when some
        // pair was reported more than once.
        EXPECT_EQ(seen.size(), calls) << what << ": a pair came twice";
        // A positive match count shows that each cutoff and cell actually produced pairs to
        // compare.
        EXPECT_GT(matched, 0u) << what;
      }
    }
  }
}

}  // namespace
}  // namespace hlcy
