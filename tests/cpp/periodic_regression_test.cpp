// Periodic geometry before and after it moved into one module: the RDF of the real-program
// trajectories, the geometry queries, wrap and unwrap of a system and the UFF engine's cell and
// grid give the same bits as the code they replaced. tests/data/periodic_reference.txt holds the
// old code's numbers (FNV-1a hashes of the doubles' bit patterns), written by this test with
// HLCY_WRITE_PERIODIC_REFERENCE=<file>. Every case stays where the old arithmetic was already
// the shortest image: RDF cut-offs below half the cell's narrowest width, any cell for the
// queries (their image is the fractional rounding, by design).
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/builder/system_geometry.hpp"
#include "core/cli/analyze.hpp"
#include "core/model/system.hpp"
#include "core/rdf.hpp"
#include "core/selection.hpp"
#include "tests/cpp/support.hpp"
#include "zephrin/src/cell.hpp"
#include "zephrin/src/spatial.hpp"

namespace hlcy {
namespace {

struct Hash {
  std::uint64_t h = 1469598103934665603ull;
  std::size_t n = 0;
  void add(double x) {
    std::uint64_t b = std::bit_cast<std::uint64_t>(x);
    for (int k = 0; k < 8; ++k) {
      h ^= (b >> (8 * k)) & 0xff;
      h *= 1099511628211ull;
    }
    ++n;
  }
  void add(const Vec3& v) {
    for (double x : v) add(x);
  }
  std::string text() const {
    std::ostringstream o;
    o << std::hex << h << std::dec << ' ' << n;
    return o.str();
  }
};

std::vector<Vec3> points_in(const Mat3& cell, std::size_t n, std::uint64_t seed, double spill) {
  // A fixed pseudo-random stream, so the positions are the same on every machine.
  test::Lcg g{seed};
  std::vector<Vec3> p(n);
  for (Vec3& v : p) {
    Vec3 f{g.uniform() * (1 + 2 * spill) - spill, g.uniform() * (1 + 2 * spill) - spill,
           g.uniform() * (1 + 2 * spill) - spill};
    v = mul(f, cell);
  }
  return p;
}

struct NamedCell {
  const char* name;
  Mat3 cell;
};

const NamedCell kCells[] = {
    {"cube", {{{20.0, 0.0, 0.0}, {0.0, 20.0, 0.0}, {0.0, 0.0, 20.0}}}},
    {"ortho", {{{18.0, 0.0, 0.0}, {0.0, 24.5, 0.0}, {0.0, 0.0, 31.0}}}},
    {"prism", {{{20.0, 0.0, 0.0}, {4.0, 19.0, 0.0}, {-3.0, 5.0, 21.0}}}},
    {"skewed", {{{10.0, 0.0, 0.0}, {9.0, 6.0, 0.0}, {8.5, 4.0, 5.0}}}},
};

std::string traj(const std::string& name) { return std::string(HLCY_TEST_DATA) + "/traj/" + name; }

std::map<std::string, std::string> compute_all() {
  std::map<std::string, std::string> out;
  // RDF of the fixtures; groups by type, so the numbers do not depend on the atoms' order.
  struct RdfRun {
    const char* file;
    const char* query;
    double r_max;
    std::size_t bins;
  };
  // The "with" runs were recorded as "type 1 : type 2" and the like: ":" separates nothing, so
  // they always paired the first group with itself, which is what they still compute.
  const RdfRun runs[] = {
      {"lj_atom.dump", "type 1 with type 1", 2.5, 50},
      {"lj_atom.dump", "type 1", 4.0, 80},
      {"lj_atom.dump", "type 2 with type 2", 7.0, 70},  // beyond half the edge: always exact in a box
      {"lj_tilted.dump", "type 1 with type 1", 2.5, 50},
      {"lj_tilted.dump", "type 1", 3.0, 60},
      {"water_traj.gro", "element O", 7.5, 75},
      {"water_traj.gro", "element O with element O", 6.0, 120},
  };
  for (const RdfRun& run : runs) {
    auto d = analyze::load_trajectory(traj(run.file));
    if (!d) continue;
    SelectionEngine engine(d->atoms);
    auto groups = engine.select_pair(run.query);
    if (!groups) continue;
    auto res = rdf::compute_rdf_core(d->positions, d->cells, groups->group_a, groups->group_b, run.r_max, run.bins);
    if (!res) continue;
    Hash h;
    for (double g : res->g_r) h.add(g);
    std::ostringstream key;
    key << "rdf " << run.file << " [" << run.query << "] " << run.r_max;
    out[key.str()] = h.text();
  }
  // Synthetic points in four cells, some outside the cell.
  std::uint64_t seed = 7;
  for (const NamedCell& c : kCells) {
    std::vector<Vec3> pos = points_in(c.cell, 300, seed++, 0.3);
    std::string name = c.name;
    System s = System::new_system(c.cell);
    for (std::size_t i = 0; i < pos.size(); ++i) {
      Atom a;
      a.id = i;
      a.element = i % 3 == 0 ? "O" : "H";
      a.position = pos[i];
      s.atoms.push_back(a);
    }
    for (std::size_t i = 0; i + 1 < pos.size(); i += 3) s.bonds.push_back({i, i + 1, 1.0});
    for (bool mic : {false, true}) {
      Hash h;
      for (double x : s.get_all_distances(mic)) h.add(x);
      out["distances " + name + (mic ? " mic" : "")] = h.text();
      std::vector<IndexTriple> tri;
      std::vector<IndexQuadruple> quad;
      for (std::size_t i = 0; i + 3 < pos.size(); i += 5) {
        tri.push_back({i, i + 1, i + 2});
        quad.push_back({i, i + 1, i + 2, i + 3});
      }
      Hash ha;
      for (double x : s.get_angles(tri, mic)) ha.add(x);
      for (double x : s.get_dihedrals(quad, mic)) ha.add(x);
      out["angles " + name + (mic ? " mic" : "")] = ha.text();
    }
    auto hash_pairs = [](const std::vector<NeighborPair>& pairs) {
      Hash h;
      for (const NeighborPair& p : pairs) {
        h.add(static_cast<double>(p.i));
        h.add(static_cast<double>(p.j));
        h.add(p.distance);
      }
      return h.text();
    };
    for (double cutoff : {3.0, 7.5}) {
      out["neighbors " + name + " " + std::to_string(cutoff)] = hash_pairs(neighbor_list_all_pairs(s, cutoff));
      out["neighbors-grid " + name + " " + std::to_string(cutoff)] = hash_pairs(neighbor_list_cells(s, cutoff));
    }
    {
      System w = s;
      w.wrap();
      Hash h;
      for (const Atom& a : w.atoms) h.add(a.position);
      out["wrap " + name] = h.text();
      System u = s;
      u.unwrap();
      Hash hu;
      for (const Atom& a : u.atoms) hu.add(a.position);
      out["unwrap " + name] = hu.text();
      Hash hi;
      for (const Vec3& r : s.inv_cell) hi.add(r);
      out["inv_cell " + name] = hi.text();
    }
    // The UFF engine's cell and its grid of non-bonded pairs.
    zephrin::UnitCell uc = zephrin::UnitCell::new_triclinic(c.cell);
    Hash hz;
    for (const Vec3& r : uc.inverse) hz.add(r);
    for (std::size_t i = 0; i + 1 < pos.size(); ++i) {
      hz.add(uc.distance_vector(pos[i], pos[i + 1]));
      hz.add(uc.wrap_vector(pos[i]));
    }
    out["unitcell " + name] = hz.text();
    for (double cutoff : {3.0, 6.0}) {
      for (const zephrin::UnitCell& cell : {uc, zephrin::UnitCell::none()}) {
        auto grid = zephrin::spatial::CellList::build(pos, cell, cutoff);
        std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::array<double, 4>>> pairs;
        grid.for_each_pair(0, grid.num_cells(), cutoff * cutoff,
                           [&](std::size_t a, std::size_t b, const Vec3& d, double r2) {
                             pairs.push_back({{a, b}, {d[0], d[1], d[2], r2}});
                           });
        std::sort(pairs.begin(), pairs.end());
        Hash hg;
        for (const auto& [ab, v] : pairs) {
          hg.add(static_cast<double>(ab.first));
          hg.add(static_cast<double>(ab.second));
          for (double x : v) hg.add(x);
        }
        Hash hn;
        for (std::size_t i = 0; i < pos.size(); i += 7)
          for (std::size_t j : grid.neighbors(pos[i])) hn.add(static_cast<double>(j));
        std::string kind = cell.is_periodic() ? " periodic " : " free ";
        out["grid " + name + kind + std::to_string(cutoff)] = hg.text();
        out["grid-neighbors " + name + kind + std::to_string(cutoff)] = hn.text();
      }
    }
  }
  return out;
}

TEST(PeriodicRegression, SameBitsAsBefore) {
  auto now = compute_all();
  if (const char* path = std::getenv("HLCY_WRITE_PERIODIC_REFERENCE")) {
    std::ofstream o(path);
    for (const auto& [k, v] : now) o << k << " = " << v << '\n';
    GTEST_SKIP() << "reference written to " << path;
  }
  std::ifstream in(std::string(HLCY_TEST_DATA) + "/periodic_reference.txt");
  ASSERT_TRUE(in.good());
  std::map<std::string, std::string> before;
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find(" = ");
    if (eq != std::string::npos) before[line.substr(0, eq)] = line.substr(eq + 3);
  }
  ASSERT_EQ(before.size(), now.size());
  for (const auto& [k, v] : before) {
    ASSERT_TRUE(now.count(k)) << k;
    EXPECT_EQ(now[k], v) << k;
  }
}

}  // namespace
}  // namespace hlcy
