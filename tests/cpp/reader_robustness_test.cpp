// Damaged input never crashes, hangs or reads out of bounds: the real fixtures cut short and with
// bytes replaced at random go through both readers, which either read them or return an error.
// (Run under the ASan/UBSan build to catch out-of-bounds reads.)
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "parsers/gromacs.hpp"
#include "parsers/lammps.hpp"

namespace hlcy {
namespace {

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(HLCY_TEST_DATA) + "/traj/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first `keep` bytes with `flips` bytes replaced by bytes that matter to the parsers.
std::string damage(const std::string& text, std::mt19937_64& rng, std::size_t keep, int flips) {
  static const std::string kBytes = std::string("\n\r \t-+.e0123456789xITEM:\xC3\xA9\xFF", 26) + std::string(1, '\0');
  std::string s = text.substr(0, keep);
  for (int k = 0; k < flips && !s.empty(); ++k) s[rng() % s.size()] = kBytes[rng() % kBytes.size()];
  return s;
}

TEST(ReaderRobustness, DamagedDumpsEndInAResultOrAnError) {
  std::string text = read_fixture("lj_tilted.dump");  // two frames of 500 atoms, tilted box
  ASSERT_FALSE(text.empty());
  std::mt19937_64 rng(12345);
  std::size_t ok = 0, failed = 0;
  for (int round = 0; round < 300; ++round) {
    // A dump cut inside a frame is an error: every other round keeps the whole file.
    const std::size_t keep = round % 2 ? rng() % (text.size() + 1) : text.size();
    std::string s = damage(text, rng, keep, static_cast<int>(rng() % 8));
    auto d = lammps::load_dump_text(s);
    if (d) {
      ++ok;
      EXPECT_EQ(d->positions.values.size(), d->n_frames() * d->n_atoms() * 3);
      EXPECT_EQ(d->atoms.size(), d->n_atoms());
      EXPECT_EQ(d->cells.values.size(), d->n_frames() * 9);
    } else {
      ++failed;
      EXPECT_FALSE(d.error().message.empty());
    }
  }
  EXPECT_GT(ok, 0u);
  EXPECT_GT(failed, 0u);
}

TEST(ReaderRobustness, DamagedGroFilesEndInAResultOrAnError) {
  std::string text = read_fixture("water_traj.gro");
  ASSERT_FALSE(text.empty());
  std::mt19937_64 rng(54321);
  std::size_t ok = 0, failed = 0;
  for (int round = 0; round < 300; ++round) {
    std::string s = damage(text, rng, rng() % (text.size() + 1), static_cast<int>(rng() % 8));
    auto t = gromacs::GromacsTrajectory::open_text(s);
    if (!t) {
      ++failed;
      continue;
    }
    auto d = gromacs::load_gro(*t);
    if (!d) {
      ++failed;
      continue;
    }
    ++ok;
    EXPECT_EQ(d->positions.values.size(), d->n_frames() * d->n_atoms() * 3);
    EXPECT_LE(d->atoms.size(), d->n_atoms());
    EXPECT_EQ(d->cells.values.size(), d->n_frames() * 9);
  }
  EXPECT_GT(ok, 0u);
  EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace hlcy
