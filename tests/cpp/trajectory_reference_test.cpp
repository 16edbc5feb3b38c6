// RDF and MSD of the real-program trajectories (tests/data/traj), loaded by our readers and
// computed by our core, against MDAnalysis's InterRDF and EinsteinMSD on the same files.
//
// The reference values in reference_analysis.txt were written by tests/data/traj/make_references.py
// with MDAnalysis 2.11: InterRDF(g1, g2, nbins, range=(0, r_max), norm="rdf") and
// EinsteinMSD(select, msd_type="xyz", fft=False), the wrapped inputs first unwrapped with
// MDAnalysis's NoJump transformation. MDAnalysis holds positions in single precision, so a pair
// distance within ~1e-6 Å of a bin edge may land in the neighbouring bin: the RDF tolerance is two
// pair counts per bin; the MSD tolerance is relative, 1e-5.
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/analyze.hpp"
#include "core/msd.hpp"
#include "core/rdf.hpp"
#include "core/selection.hpp"

namespace hlcy {
namespace {

std::string traj(const std::string& name) { return std::string(HLCY_TEST_DATA) + "/traj/" + name; }

struct RdfCase {
  std::string file, query;
  double r_max;
  std::size_t bins, n_a, n_b;
  std::vector<double> r, g;
};

struct MsdCase {
  std::string file, query;
  std::size_t max_lag, n;
  double dt;
  std::vector<double> t, m;
};

std::vector<double> numbers_after_key(const std::string& line) {
  std::istringstream in(line);
  std::string key;
  in >> key;
  std::vector<double> v;
  for (double x; in >> x;) v.push_back(x);
  return v;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// MDAnalysis selections of the reference file, in our query language.
std::string our_query(const std::string& mda) {
  if (mda == "name OW") return "element O";
  if (mda == "name HW1 HW2") return "element H";
  return mda;  // "type N" reads the same
}

void read_cases(std::vector<RdfCase>& rdfs, std::vector<MsdCase>& msds) {
  std::ifstream in(traj("reference_analysis.txt"));
  ASSERT_TRUE(in.good());
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> parts;
    std::stringstream ss(line);
    for (std::string p; std::getline(ss, p, '|');) parts.push_back(trim(p));
    if (line.starts_with("rdf ")) {
      RdfCase c;
      c.file = parts[0].substr(4);
      c.query = our_query(parts[1]) + " with " + our_query(parts[2]);
      std::istringstream rest(parts[3]);
      rest >> c.r_max >> c.bins >> c.n_a >> c.n_b;
      std::getline(in, line);
      c.r = numbers_after_key(line);
      std::getline(in, line);
      c.g = numbers_after_key(line);
      rdfs.push_back(c);
    } else if (line.starts_with("msd ")) {
      MsdCase c;
      c.file = parts[0].substr(4);
      c.query = our_query(parts[1]);
      std::istringstream rest(parts[2]);
      rest >> c.max_lag >> c.dt >> c.n;
      std::getline(in, line);
      c.t = numbers_after_key(line);
      std::getline(in, line);
      c.m = numbers_after_key(line);
      msds.push_back(c);
    }
  }
}

TEST(TrajectoryReference, RdfMatchesMDAnalysisInterRDF) {
  std::vector<RdfCase> rdfs;
  std::vector<MsdCase> msds;
  read_cases(rdfs, msds);
  ASSERT_EQ(rdfs.size(), 4u);
  for (const auto& c : rdfs) {
    SCOPED_TRACE(c.file + ": " + c.query);
    auto d = analyze::load_trajectory(traj(c.file));
    ASSERT_TRUE(d.has_value()) << d.error().message;
    SelectionEngine engine(d->atoms);
    auto groups = engine.select_pair(c.query);
    ASSERT_TRUE(groups.has_value());
    ASSERT_EQ(groups->group_a.size(), c.n_a);
    ASSERT_EQ(groups->group_b.size(), c.n_b);
    auto res = rdf::compute_rdf_core(d->positions, d->cells, groups->group_a, groups->group_b, c.r_max, c.bins);
    ASSERT_TRUE(res.has_value()) << res.error().message;
    ASSERT_EQ(res->g_r.size(), c.g.size());
    // The expected count of one bin, to turn "two pairs" into a g(r) tolerance.
    double volume = 0;
    for (std::size_t f = 0; f < d->n_frames(); ++f) {
      Mat3 h = mat3_at(d->cells, f);
      volume += std::fabs(dot(h[2], cross(h[0], h[1])));
    }
    volume /= static_cast<double>(d->n_frames());
    double dr = c.r_max / static_cast<double>(c.bins);
    double sum_ours = 0, sum_ref = 0;
    for (std::size_t k = 0; k < c.bins; ++k) {
      double lo = k * dr, hi = (k + 1) * dr;
      double expected = (hi * hi * hi - lo * lo * lo) * 4.0 / 3.0 * M_PI * (c.n_b / volume) * c.n_a * d->n_frames();
      EXPECT_NEAR(res->r[k], c.r[k], 1e-12);
      EXPECT_NEAR(res->g_r[k], c.g[k], 2.0 / expected + 1e-9) << "bin " << k;
      sum_ours += res->g_r[k];
      sum_ref += c.g[k];
    }
    EXPECT_GT(sum_ref, 1.0);  // the curves are not empty
    EXPECT_NEAR(sum_ours, sum_ref, 1e-3 * sum_ref);
  }
}

TEST(TrajectoryReference, MsdMatchesMDAnalysisEinsteinMSD) {
  std::vector<RdfCase> rdfs;
  std::vector<MsdCase> msds;
  read_cases(rdfs, msds);
  ASSERT_EQ(msds.size(), 4u);
  for (const auto& c : msds) {
    SCOPED_TRACE(c.file + ": " + c.query);
    auto d = analyze::load_trajectory(traj(c.file));
    ASSERT_TRUE(d.has_value()) << d.error().message;
    SelectionEngine engine(d->atoms);
    auto sel = engine.select(c.query);
    ASSERT_TRUE(sel.has_value());
    ASSERT_EQ(sel->size(), c.n);
    auto res = msd::compute_msd_core(d->positions, d->cells, *sel, c.max_lag, c.dt);
    ASSERT_TRUE(res.has_value()) << res.error().message;
    ASSERT_EQ(res->msd.size(), c.m.size());
    for (std::size_t k = 0; k < c.m.size(); ++k) {
      EXPECT_DOUBLE_EQ(res->time[k], c.t[k]);
      EXPECT_NEAR(res->msd[k], c.m[k], 1e-5 * c.m[k] + 1e-9) << "lag " << k;
    }
    EXPECT_GT(c.m.back(), 0.05);
  }
}

}  // namespace
}  // namespace hlcy
