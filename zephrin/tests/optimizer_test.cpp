// The FIRE minimiser (step control, windows, stopping) and its log, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/io/out.hpp"
#include "tests/cpp/support.hpp"
#include "zephrin/src/optimizer.hpp"
#include "zephrin/tests/test_util.hpp"

namespace zephrin::optimizer {
namespace {

using atom::Atom;
using forcefield::System;
using hlcy::test::capture_stdout;

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(s);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// A lone hydrogen with no bonds and no cell: nothing interacts, so energy and forces are zero from
// the start.
System one_atom() { return System::make({Atom::make(1, {0.5, 0.5, 0.5})}, {}, UnitCell::none()); }

// An oxygen and two hydrogens away from their rest geometry, with bonds joining atom 0 to atoms 1
// and 2.
System water() {
  return System::make({Atom::make(8, {0, 0, 0}), Atom::make(1, {1.2, 0.1, 0}), Atom::make(1, {-0.2, 0.8, 0.3})},
                      {{0, 1, 1}, {0, 2, 1}}, UnitCell::none());
}

// ---- the log's parts ----

const std::string kRule(80, '-');

TEST(Log, HeaderByteForByte) {
  UffOptimizer o;
  o.max_iterations = 300;
  o.threshold = 0.1;
  o.cutoff = 6.0;
  o.num_threads = 0;
  // Each value is left-aligned in a 10-character field. Zero threads prints as "Auto". The
  // threshold gets four decimals and the cutoff one.
  std::string want =
      "\n"
      "================================ zephrin v1.0.5 ================================\n"
      "Atoms:     8          | Bonds:     7         \n"
      "Cutoff:    6.0        | Threshold: 0.1000     kcal/mol/Å\n"
      "Max Iter:  300        | Threads:   Auto      \n" +
      kRule + "\n" +
      "       | Fmax           | FRMS           | Total E          |           \n"
      "Iter   | (kcal/mol/Å)   | (kcal/mol/Å)   | (kcal/mol)       | Status    \n" +
      kRule + "\n";
  EXPECT_EQ(format_log_header(8, 7, o), want);
  o.num_threads = 12;
  o.cutoff = 12.25;
  o.threshold = 0.00005;
  // 12.25 prints as 12.2 and 0.00005 as 0.0001. The 11-digit iteration limit overflows its
  // 10-character field and pushes the separator right instead of being cut.
  o.max_iterations = 12345678901;
  std::string h = format_log_header(123456, 0, o);
  EXPECT_NE(h.find("Atoms:     123456     | Bonds:     0         \n"), std::string::npos) << h;
  EXPECT_NE(h.find("Cutoff:    12.2       | Threshold: 0.0001     kcal/mol/Å\n"), std::string::npos) << h;
  EXPECT_NE(h.find("Max Iter:  12345678901 | Threads:   12        \n"), std::string::npos) << h;
}

TEST(Log, RowsAlignRightAndPadTheStatus) {
  // The iteration is right-aligned in 6 characters. Fmax and FRMS get 14 and the energy 16, each
  // with four decimals. The status is left-aligned and padded to 10.
  EXPECT_EQ(format_log_row(0, 12577.53264, 5581.47141, 51103.92511, ""),
            "     0 |     12577.5326 |      5581.4714 |       51103.9251 |           \n");
  EXPECT_EQ(format_log_row(93, 0.05443, 0.02333, -11.10749, "FRMS-Conv"),
            "    93 |         0.0544 |         0.0233 |         -11.1075 | FRMS-Conv \n");
  // A 7-digit iteration widens its column, NaN prints as "NaN", infinity as "inf", and −0.0 keeps
  // its sign.
  EXPECT_EQ(format_log_row(1234567, std::nan(""), std::numeric_limits<double>::infinity(), -0.0, "Fmax-Conv"),
            "1234567 |            NaN |            inf |          -0.0000 | Fmax-Conv \n");
}

TEST(Log, SummaryByteForByte) {
  LogSummary s;
  s.reason = "FRMS-Conv";
  // 1.23456789 s prints as "1.235s". Over 10 iterations the average is 123.456789 ms, which prints
  // as "123.457ms". Each time is padded to 10 characters and then followed by a space.
  s.elapsed = std::chrono::nanoseconds(1'234'567'890);
  s.iterations = 10;
  s.final_energy = 11.10749;
  s.final_fmax = 0.0544;
  s.final_frms = 0.02333;
  // Printed with four decimals as 1.1295, followed by the two atom numbers as given.
  s.min_distance = 1.12951;
  s.atom_a = 1;
  s.atom_b = 5;
  std::string want = kRule + "\n" +
                     "=== Optimization Finished ===\n"
                     "Reason: FRMS-Conv           \n"
                     "Total Time: 1.235s     (Avg: 123.457ms / step)\n"
                     "Final Energy: 11.1075         kcal/mol\n"
                     "Final Fmax:   0.0544          kcal/mol/Å\n"
                     "Final FRMS:   0.0233          kcal/mol/Å\n"
                     "Min Distance: 1.1295          Å (Atoms 1 and 5)\n"
                     "                                                 UFF force field, FIRE minimiser\n" +
                     kRule + "\n\n";
  EXPECT_EQ(format_log_summary(s), want);
}

TEST(Log, DurationsPadByCharactersNotBytes) {
  LogSummary s;
  s.reason = "Max-Iter";
  // 483272 ns / 94 steps is 5141 ns after integer division, which prints as "5.141µs".
  s.elapsed = std::chrono::nanoseconds(483'272);
  s.iterations = 94;
  std::string out = format_log_summary(s);
  // "483.272µs" is nine characters (ten bytes): one space of padding.
  EXPECT_NE(out.find("Total Time: 483.272µs  (Avg: 5.141µs / step)\n"), std::string::npos) << out;
  // Below 1 µs the unit stays ns, still with three decimals.
  s.elapsed = std::chrono::nanoseconds(999);
  s.iterations = 1;
  out = format_log_summary(s);
  EXPECT_NE(out.find("Total Time: 999.000ns  (Avg: 999.000ns / step)\n"), std::string::npos) << out;
  s.elapsed = std::chrono::nanoseconds(12'345'678);
  s.iterations = 3;  // 4115226 ns: the remainder is dropped before formatting
  out = format_log_summary(s);
  EXPECT_NE(out.find("Total Time: 12.346ms   (Avg: 4.115ms / step)\n"), std::string::npos) << out;
}

TEST(Log, FewerThanTwoAtomsPrintTheLargestDouble) {
  LogSummary s;
  s.reason = "Fmax-Conv";
  // The largest double has 309 integer digits. At four decimals it overflows the field, so a
  // single space follows it.
  s.min_distance = std::numeric_limits<double>::max();
  std::string out = format_log_summary(s);
  std::string digits = fmt::format("{:.4f}", std::numeric_limits<double>::max());
  EXPECT_EQ(digits.substr(0, 12), "179769313486");
  EXPECT_EQ(digits.substr(digits.size() - 5), ".0000");
  EXPECT_NE(out.find("Min Distance: " + digits + " Å (Atoms 1 and 1)\n"), std::string::npos) << out;
}

// ---- whole runs ----

const std::regex kTimeLine(R"(Total Time: \d+\.\d{3}(s|ms|µs|ns) *\(Avg: \d+\.\d{3}(s|ms|µs|ns) / step\))");

TEST(Run, QuietRunPrintsNothingAndSkipsTheFinalEvaluation) {
  System s = water();
  UffOptimizer o;
  o.verbose = false;
  o.max_iterations = 50;
  // With verbose off, neither the header, the rows nor the summary reach stdout.
  std::string out = capture_stdout([&] { o.optimize(s); });
  EXPECT_EQ(out, "");
}

TEST(Run, AlreadyRelaxedStopsAtIterationZeroWithHistoryOne) {
  System s = one_atom();
  UffOptimizer o;
  o.verbose = true;
  o.history_size = 1;
  o.max_iterations = 100;
  std::string out = capture_stdout([&] { o.optimize(s); });
  auto lines = lines_of(out);
  // 9 header lines, one row, then the 11-line summary.
  ASSERT_EQ(lines.size(), 9u + 1u + 11u) << out;  // header, one row, summary
  // A window of 1 fills at the first evaluation, so the zero forces pass at iteration 0.
  EXPECT_EQ(lines[9], "     0 |         0.0000 |         0.0000 |           0.0000 | Fmax-Conv ");
  EXPECT_EQ(lines[11], "=== Optimization Finished ===");
  EXPECT_EQ(lines[12], "Reason: Fmax-Conv           ");
  EXPECT_TRUE(std::regex_match(lines[13], kTimeLine)) << lines[13];
  EXPECT_EQ(lines[14], "Final Energy: 0.0000          kcal/mol");
  EXPECT_EQ(lines[15], "Final Fmax:   0.0000          kcal/mol/Å");
  EXPECT_NE(lines[17].find(" Å (Atoms 1 and 1)"), std::string::npos);
  EXPECT_EQ(s.atoms[0].position, (Vec3{0.5, 0.5, 0.5}));  // no step taken
}

TEST(Run, HistoryTenTestsFirstAtIterationNine) {
  System s = one_atom();
  UffOptimizer o;
  o.verbose = true;
  o.history_size = 10;
  std::string out = capture_stdout([&] { o.optimize(s); });
  auto lines = lines_of(out);
  // With a window of 10 no test can pass until iteration 9. Only the first row and the stopping
  // row are printed here.
  EXPECT_EQ(lines[9], "     0 |         0.0000 |         0.0000 |           0.0000 |           ");
  EXPECT_EQ(lines[10], "     9 |         0.0000 |         0.0000 |           0.0000 | Fmax-Conv ");
  EXPECT_EQ(lines[11], kRule);
}

TEST(Run, HistoryZeroCanOnlyStallOrRunOut) {
  // The force means divide by a zero length and never pass; the energy change of the second
  // evaluation is 0, which stalls.
  System s = one_atom();
  UffOptimizer o;
  o.verbose = true;
  o.history_size = 0;
  std::string out = capture_stdout([&] { o.optimize(s); });
  auto lines = lines_of(out);
  EXPECT_EQ(lines[9], "     0 |         0.0000 |         0.0000 |           0.0000 |           ");
  // Once the second evaluation supplies an energy change of 0, the stall test passes at iteration
  // 1.
  EXPECT_EQ(lines[10], "     1 |         0.0000 |         0.0000 |           0.0000 | E-Stalled ");
}

TEST(Run, NoIterationsMeansMaxIterAndZeroForces) {
  System s = water();
  UffOptimizer o;
  o.verbose = true;
  o.max_iterations = 0;
  std::string out = capture_stdout([&] { o.optimize(s); });
  auto lines = lines_of(out);
  // No row is printed, only the 9-line header and the 11-line summary.
  ASSERT_EQ(lines.size(), 9u + 11u) << out;
  EXPECT_EQ(lines[11], "Reason: Max-Iter            ");
  // One begun iteration: the average equals the total.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[12], m, std::regex(R"(Total Time: (\S+) +\(Avg: (\S+) / step\))")));
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(lines[14], "Final Fmax:   0.0000          kcal/mol/Å");
  EXPECT_EQ(lines[15], "Final FRMS:   0.0000          kcal/mol/Å");
  // The final evaluation still ran and set the forces.
  EXPECT_GT(hlcy::norm(s.atoms[0].force), 0.0);
}

TEST(Run, IterationLimitPrintsEveryTenthRowOnly) {
  System s = water();
  UffOptimizer o;
  o.verbose = true;
  o.max_iterations = 25;
  o.threshold = 1e-12;
  std::string out = capture_stdout([&] { o.optimize(s); });
  auto lines = lines_of(out);
  // The threshold of 1e-12 is never met. Rows appear at iterations 0, 10 and 20 only, and the last
  // iteration, 24, prints none.
  ASSERT_EQ(lines.size(), 9u + 3u + 11u) << out;
  EXPECT_EQ(lines[9].substr(0, 6), "     0");
  EXPECT_EQ(lines[10].substr(0, 6), "    10");
  EXPECT_EQ(lines[11].substr(0, 6), "    20");
  EXPECT_EQ(lines[14], "Reason: Max-Iter            ");
}

TEST(Run, RelaxesWaterTowardsItsRestGeometry) {
  System s = water();
  double e0 = s.compute_forces_serial(6.0).total;
  UffOptimizer o;
  o.max_iterations = 2000;
  o.threshold = 1e-3;
  std::string out = capture_stdout([&] { o.optimize(s); });
  // The default settings print nothing.
  EXPECT_EQ(out, "");
  double e1 = s.compute_forces_serial(6.0).total;
  EXPECT_LT(e1, e0);
  // O–H rest length: r1(O_3) + r1(H_) minus the electronegativity correction.
  double xo = 8.741, xh = 4.528, ro = 0.658, rh = 0.354;
  double d = std::sqrt(xo) - std::sqrt(xh);
  // d = √8.741 − √4.528 ≈ 2.9565 − 2.1279 = 0.8286. The correction is 0.658 · 0.354 · 0.6866 /
  // 7.3545 ≈ 0.0217, so r0 ≈ 1.012 − 0.0217 ≈ 0.990 Å.
  double r0 = ro + rh - ro * rh * d * d / (xo * ro + xh * rh);
  EXPECT_NEAR(hlcy::norm(s.atoms[1].position - s.atoms[0].position), r0, 0.02);
  EXPECT_NEAR(hlcy::norm(s.atoms[2].position - s.atoms[0].position), r0, 0.02);
}

TEST(Run, PeriodicSystemIsWrappedAtTheStartAndAfterEveryStep) {
  System s = System::make({Atom::make(8, {-0.3, 0.2, 9.9}), Atom::make(1, {0.66, 0.3, 9.9}),
                           Atom::make(1, {-0.5, 1.1, 10.2})},
                          {{0, 1, 1}, {0, 2, 1}}, UnitCell::new_triclinic({{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}}));
  // Zero iterations still wrap: the atoms start at x = −0.3 and −0.5 and z = 10.2, outside the 10
  // Å cube.
  UffOptimizer o;
  o.max_iterations = 0;
  o.optimize(s);
  for (const auto& a : s.atoms)
    for (double x : a.position) {
      EXPECT_GE(x, 0.0);
      EXPECT_LE(x, 10.0);
    }
  o.max_iterations = 200;
  o.optimize(s);
  for (const auto& a : s.atoms)
    for (double x : a.position) {
      EXPECT_GE(x, 0.0);
      EXPECT_LE(x, 10.0);
    }
  // Without a cell nothing is wrapped.
  System free = water();
  for (auto& a : free.atoms) a.position += Vec3{-20, 35, -7};
  o.optimize(free);
  // With no cell, the water moved to around (−20, 35, −7) stays there rather than being folded
  // back.
  EXPECT_LT(free.atoms[0].position[0], -15.0);
  EXPECT_GT(free.atoms[0].position[1], 30.0);
}

TEST(Run, RelaxesAPeriodicBoxOnAPoolOfItsOwn) {
  System s = testing::alkane_box(3, 4, 24.0, true, 9);
  // Shifting each atom along axis i % 3 strains bonds, angles and torsions together.
  for (std::size_t i = 0; i < s.atoms.size(); ++i) s.atoms[i].position[i % 3] += 0.15;  // strain every bond
  System serial = s;
  double e0 = s.compute_forces_serial(6.0).total;
  UffOptimizer o;
  o.max_iterations = 60;
  o.num_threads = 3;
  o.optimize(s);
  EXPECT_LT(s.compute_forces_serial(6.0).total, 0.5 * e0);
  // The serial path walks the same road, up to the rounding of the force sums.
  o.num_threads = 1;
  o.optimize(serial);
  for (std::size_t i = 0; i < s.atoms.size(); ++i)
    for (int k = 0; k < 3; ++k) {
      double d = s.atoms[i].position[k] - serial.atoms[i].position[k];
      // Folds the difference into (−12, 12] along each axis of the 24 Å cube, so an atom wrapped
      // on one run and not the other still compares equal.
      d -= 24.0 * std::round(d / 24.0);  // the same point across a wrap
      EXPECT_NEAR(d, 0.0, 1e-6);
    }
}

TEST(Run, ParallelRelaxationRepeatsBitForBitOnAnyPool) {
  // Guards against force sums that depend on which worker ran which task: 60 steps on 3,672
  // atoms amplify a difference in the last bit of one force into visibly different positions.
  System start = testing::alkane_box(6, 5, 30.0, true, 21);
  for (std::size_t i = 0; i < start.atoms.size(); ++i) start.atoms[i].position[i % 3] += 0.1;
  UffOptimizer o;
  o.max_iterations = 60;
  o.threshold = 1e-9;  // never converges: every iteration runs
  auto relaxed = [&](std::size_t threads) {
    System s = start;
    UffOptimizer settings = o;
    settings.num_threads = threads;
    settings.optimize(s);
    return s;
  };
  // Four threads appear both as the reference and in the loop, so a repeat on the same pool size
  // is checked as well.
  const System reference = relaxed(4);
  for (std::size_t threads : {4, 2, 3, 8}) {
    System s = relaxed(threads);
    for (std::size_t i = 0; i < s.atoms.size(); ++i)
      ASSERT_EQ(s.atoms[i].position, reference.atoms[i].position) << threads << " threads, atom " << i;
  }
}

TEST(Run, SerialRunWithItsTopologyPreparedOnceEqualsFreshEvaluations) {
  // Strained chains, periodic and not: bonds, angles, torsions and every exclusion level are read.
  for (bool periodic : {false, true}) {
    System s = testing::alkane_box(2, 5, 14.0, periodic, 5);
    for (std::size_t i = 0; i < s.atoms.size(); ++i) s.atoms[i].position[(i + 1) % 3] -= 0.12;
    System reference = s;
    UffOptimizer o;
    o.max_iterations = 40;
    o.threshold = 1e-9;  // never converges: every iteration runs
    o.num_threads = 1;
    o.optimize(s);
    // The loop the minimiser runs, each evaluation preparing its topology afresh.
    if (reference.cell.is_periodic())
      for (auto& a : reference.atoms) a.position = reference.cell.wrap_vector(a.position);
    FireState fire;
    // Velocities start at zero, one per atom; dt and alpha keep the FireState defaults.
    fire.velocities.assign(reference.atoms.size(), Vec3{0.0, 0.0, 0.0});
    for (std::size_t i = 0; i < o.max_iterations; ++i) {
      reference.compute_forces_serial(o.cutoff);
      // Evaluate and then step, once per iteration with no convergence test. The exact comparison
      // below needs the prepared topology to give the same floating-point sums.
      fire_step(fire, reference, o.max_step);
    }
    for (std::size_t i = 0; i < s.atoms.size(); ++i)
      for (int k = 0; k < 3; ++k) ASSERT_EQ(s.atoms[i].position[k], reference.atoms[i].position[k]) << i;
  }
}

// ---- the FIRE step ----

System with_forces(std::vector<Vec3> forces, UnitCell cell = UnitCell::none()) {
  std::vector<Atom> atoms;
  for (std::size_t i = 0; i < forces.size(); ++i) atoms.push_back(Atom::make(1, {1.0 + i, 2.0, 3.0}));
  System s = System::make(atoms, {}, cell);
  for (std::size_t i = 0; i < forces.size(); ++i) s.atoms[i].force = forces[i];
  return s;
}

TEST(Fire, FirstStepHalvesTheTimeStep) {
  System s = with_forces({{1, 0, 0}, {0, -2, 0}});
  FireState st;
  fire_step(st, s, 0.5);
  // Zero starting velocity gives zero power, which does not count as positive. dt is halved to
  // 0.01 and alpha is 0.1.
  EXPECT_EQ(st.dt, 0.01);
  EXPECT_EQ(st.alpha, 0.1);
  EXPECT_EQ(st.positive_steps, 0u);
  // The velocity becomes F·dt = 0.01, and the position then moves by v·dt = 1e-4.
  EXPECT_EQ(st.velocities[0], (Vec3{0.01, 0, 0}));
  EXPECT_NEAR(s.atoms[0].position[0], 1.0 + 0.01 * 0.01, 1e-15);
  EXPECT_NEAR(s.atoms[1].position[1], 2.0 - 2 * 0.01 * 0.01, 1e-15);
}

TEST(Fire, TimeStepGrowsAfterFivePositiveSteps) {
  System s = with_forces({{1, 0.5, 0}, {0, -2, 1}});
  FireState st;
  std::vector<double> dts;
  for (int i = 0; i < 40; ++i) {
    fire_step(st, s, 0.5);  // constant forces: the power stays positive from the second step on
    dts.push_back(st.dt);
  }
  // The power is positive from the second step, but dt holds at 0.01 until the count exceeds 5.
  // From step 7 it grows by 1.1 each step (0.011, 0.0121) up to the cap of 0.2.
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(dts[static_cast<std::size_t>(i)], 0.01) << i;
  EXPECT_DOUBLE_EQ(dts[6], 0.011);
  EXPECT_DOUBLE_EQ(dts[7], 0.0121);
  EXPECT_EQ(dts.back(), 0.2);  // capped
  // alpha shrinks by 0.99 on each of the 34 positive steps after the fifth.
  EXPECT_NEAR(st.alpha, 0.1 * std::pow(0.99, 34), 1e-15);
  EXPECT_EQ(st.positive_steps, 39u);
}

TEST(Fire, UphillResetsVelocitiesAndHalvesAgain) {
  System s = with_forces({{1, 0, 0}});
  FireState st;
  st.dt = 0.1;
  st.alpha = 0.05;
  st.positive_steps = 7;
  st.velocities = {{-3, 0, 0}};
  // A velocity of −3 against a force of +1 gives negative power. dt halves from 0.1 to 0.05, alpha
  // resets, the count clears, and the zeroed velocity is then accelerated to F·dt = 0.05.
  fire_step(st, s, 0.5);
  EXPECT_EQ(st.dt, 0.05);
  EXPECT_EQ(st.alpha, 0.1);
  EXPECT_EQ(st.positive_steps, 0u);
  EXPECT_EQ(st.velocities[0], (Vec3{0.05, 0, 0}));
}

TEST(Fire, AtomWithoutForceKeepsItsVelocityUnmixed) {
  System s = with_forces({{1, 0, 0}, {0, 0, 0}});
  FireState st;
  st.velocities = {{1, 0, 0}, {0, 2, 0}};
  fire_step(st, s, 10.0);
  // Mixing would scale this velocity by 1 − α and add a share of a zero force direction. Atoms
  // with zero force keep it as it is, and with zero force there is no acceleration either.
  EXPECT_EQ(st.velocities[1], (Vec3{0, 2, 0}));
  // The other atom's velocity was mixed towards its force, then accelerated.
  EXPECT_NEAR(st.velocities[0][0], 1.0 + 1.0 * 0.02, 1e-15);
}

TEST(Fire, HugeForceMovesExactlyTheCap) {
  System s = with_forces({{3e6, 4e6, 0}});
  FireState st;
  fire_step(st, s, 0.5);
  Vec3 moved = s.atoms[0].position - Vec3{1, 2, 3};
  EXPECT_NEAR(hlcy::norm(moved), 0.5, 1e-12);
  // The force direction is (0.6, 0.8), so the move capped at 0.5 Å is (0.3, 0.4).
  EXPECT_NEAR(moved[0], 0.3, 1e-12);
  EXPECT_NEAR(moved[1], 0.4, 1e-12);
  // The velocity is reset to the capped move divided by dt = 0.01.
  EXPECT_NEAR(st.velocities[0][0], 0.3 / 0.01, 1e-9);
  EXPECT_NEAR(st.velocities[0][1], 0.4 / 0.01, 1e-9);
}

TEST(Fire, StepsWrapOnlyWithACell) {
  UnitCell box = UnitCell::new_triclinic({{{1.2, 0, 0}, {0, 10, 0}, {0, 0, 10}}});
  System s = with_forces({{1e6, 0, 0}}, box);  // starts at x = 1.0, moves 0.5 to 1.5
  FireState st;
  fire_step(st, s, 0.5);
  // 1.0 + 0.5 = 1.5 wraps by the 1.2 Å cell length to 0.3.
  EXPECT_NEAR(s.atoms[0].position[0], 0.3, 1e-12);
  System t = with_forces({{1e6, 0, 0}});
  FireState st2;
  fire_step(st2, t, 0.5);
  EXPECT_NEAR(t.atoms[0].position[0], 1.5, 1e-12);
}

// ---- the windows ----

TEST(Windows, KeepTheNewestValues) {
  ConvergenceWindows w;
  w.size = 10;
  // Pushing 0 to 11 into a window of 10 drops 0 and 1, so the front is 2.
  for (int i = 0; i < 12; ++i) w.push(w.fmax, i);
  EXPECT_EQ(w.fmax.size(), 10u);
  EXPECT_EQ(w.fmax.front(), 2.0);
  w.size = 1;
  w.push(w.frms, 1.0);
  w.push(w.frms, 2.0);
  EXPECT_EQ(w.frms, (std::deque<double>{2.0}));
  w.size = 0;
  // A size of 0 keeps one value, the newest, like a size of 1.
  w.push(w.energy_change, 1.0);
  w.push(w.energy_change, 3.0);
  EXPECT_EQ(w.energy_change, (std::deque<double>{3.0}));
}

TEST(Windows, TestsInOrder) {
  ConvergenceWindows w;
  w.size = 2;
  w.fmax = {0.05};
  w.frms = {0.01};
  // Each window holds one value where two are needed, so no test is made.
  EXPECT_EQ(w.test(0.1), "");  // too few values
  w.fmax = {0.05, 0.05};
  w.frms = {0.01, 0.01};
  EXPECT_EQ(w.test(0.1), "Fmax-Conv");  // both force tests pass: Fmax wins
  w.fmax = {0.15, 0.16};
  // Fmax fails at 0.15 and 0.16, while FRMS still passes at 0.01.
  EXPECT_EQ(w.test(0.1), "FRMS-Conv");
  w.frms = {0.06, 0.06};
  EXPECT_EQ(w.test(0.1), "");
  w.energy_change = {1e-8, 3e-8, 5e-8};  // mean over its own count
  // The mean (1 + 3 + 5)e-8 / 3 = 3e-8 stalls. The next case's mean, 1.55e-7, does not.
  EXPECT_EQ(w.test(0.1), "E-Stalled");
  w.energy_change = {1e-8, 3e-7};
  EXPECT_EQ(w.test(0.1), "");
}

}  // namespace
}  // namespace zephrin::optimizer

namespace zephrin::optimizer {
namespace {

ClosestPair brute_closest(const forcefield::System& s) {
  // Strict < keeps the first pair in (a, b) scan order when distances tie.
  ClosestPair best{std::numeric_limits<double>::max(), 0, 0};
  for (std::size_t a = 0; a < s.atoms.size(); ++a)
    for (std::size_t b = a + 1; b < s.atoms.size(); ++b) {
      // Uses the cell's distance vector, so the periodic case compares the same pair distance as
      // closest_pair should.
      double d = hlcy::norm(s.cell.distance_vector(s.atoms[a].position, s.atoms[b].position));
      if (d < best.distance) best = {d, a, b};
    }
  return best;
}

TEST(ClosestPair, MatchesTheScanOfAllPairs) {
  std::mt19937 rng(5);
  for (bool periodic : {false, true})
    for (double spread : {8.0, 40.0, 400.0}) {
      std::uniform_real_distribution<double> u(-spread, spread);
      std::vector<atom::Atom> atoms;
      for (int i = 0; i < 300; ++i) atoms.push_back(atom::Atom::make(6, {u(rng), u(rng), u(rng)}));
      // Copies at indices 300 and 301 tie at distance 0 with atom 17. Scan order picks (17, 300).
      atoms.push_back(atoms[17]);  // an exact tie at distance 0: the first pair in scan order wins
      atoms.push_back(atoms[17]);
      // A sheared triclinic cell tests the periodic path beyond an orthogonal box.
      UnitCell cell = periodic ? UnitCell::new_triclinic({{{30, 0, 0}, {12, 28, 0}, {-5, 6, 25}}}) : UnitCell::none();
      forcefield::System s = forcefield::System::make(atoms, {}, cell);
      ClosestPair got = closest_pair(s), want = brute_closest(s);
      EXPECT_EQ(got.distance, want.distance);
      EXPECT_EQ(got.a, want.a);
      EXPECT_EQ(got.b, want.b);
      // Without the copies the closest pair may be far apart (sparse): the scan fallback.
      s.atoms.resize(300);
      got = closest_pair(s), want = brute_closest(s);
      EXPECT_EQ(got.distance, want.distance);
      EXPECT_EQ(got.a, want.a);
      EXPECT_EQ(got.b, want.b);
    }
  forcefield::System one = forcefield::System::make({atom::Atom::make(1, {0, 0, 0})}, {}, UnitCell::none());
  // With one atom there is no pair: the distance stays at the largest double and the index at 0.
  EXPECT_EQ(closest_pair(one).distance, std::numeric_limits<double>::max());
  EXPECT_EQ(closest_pair(one).a, 0u);
}

}  // namespace
}  // namespace zephrin::optimizer
