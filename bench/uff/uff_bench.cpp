// Time per force evaluation of the UFF engine: a 20-unit alkane chain without a cell, and
// liquid-density periodic boxes of octane (2,500 / 10,000 / 40,000 atoms, cutoff 6 Å), each
// serial, with 4 workers and with one worker per logical CPU (pool creation included).
//
// ZEPHRIN_BENCH_CHAIN=path replaces the built-in chain by a molecule read from a file of
// "n", n lines "Z x y z", "m", m lines "i j order" (compare_rdkit.py writes RDKit's chain so).
// --dump-forces=path writes the chain's serial forces, one "fx fy fz" line per atom, and exits.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zephrin/src/forcefield.hpp"

namespace {

using zephrin::Mat3;
using zephrin::UnitCell;
using zephrin::Vec3;
using zephrin::atom::Atom;
using zephrin::atom::Bond;
using zephrin::forcefield::System;
using hlcy::operator+;
using hlcy::operator+=;

// An all-trans alkane C_nH_{2n+2} along x starting at `at`.
void add_alkane(std::vector<Atom>& atoms, std::vector<Bond>& bonds, std::size_t carbons, const Vec3& at) {
  const std::size_t base = atoms.size();
  for (std::size_t i = 0; i < carbons; ++i)
    atoms.push_back(Atom::make(6, at + Vec3{1.258 * static_cast<double>(i), (i % 2) * 0.889, 0.0}));
  for (std::size_t i = 0; i + 1 < carbons; ++i) bonds.push_back({base + i, base + i + 1, 1.0f});
  for (std::size_t i = 0; i < carbons; ++i) {
    double side = (i % 2) ? 0.63 : -0.63;
    Vec3 c = atoms[base + i].position;
    for (double z : {0.89, -0.89}) {
      bonds.push_back({base + i, atoms.size(), 1.0f});
      atoms.push_back(Atom::make(1, c + Vec3{0.0, side, z}));
    }
    if (i == 0 || i + 1 == carbons) {
      bonds.push_back({base + i, atoms.size(), 1.0f});
      atoms.push_back(Atom::make(1, c + Vec3{i == 0 ? -1.03 : 1.03, side > 0 ? 0.36 : -0.36, 0.0}));
    }
  }
}

System read_molecule(const char* path) {
  std::ifstream in(path);
  std::size_t n = 0, m = 0;
  in >> n;
  std::vector<Atom> atoms;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t z;
    Vec3 p;
    in >> z >> p[0] >> p[1] >> p[2];
    atoms.push_back(Atom::make(z, p));
  }
  in >> m;
  std::vector<Bond> bonds;
  for (std::size_t k = 0; k < m; ++k) {
    Bond b;
    in >> b.i >> b.j >> b.order;
    bonds.push_back(b);
  }
  if (!in) {
    std::cerr << "cannot read molecule from " << path << "\n";
    std::exit(2);
  }
  return System::make(std::move(atoms), std::move(bonds), UnitCell::none());
}

const System& chain() {
  static const System s = [] {
    if (const char* path = std::getenv("ZEPHRIN_BENCH_CHAIN")) return read_molecule(path);
    std::vector<Atom> atoms;
    std::vector<Bond> bonds;
    add_alkane(atoms, bonds, 40, {0, 0, 0});  // 20 ethylene units: C40H82, 122 atoms
    return System::make(std::move(atoms), std::move(bonds), UnitCell::none());
  }();
  return s;
}

// Octane chains side by side along x, 11.5 Å apart end to end and 4.5 Å apart sideways:
// 0.81 g/cm³, 0.11 atoms/Å³, the density of a liquid alkane. Positions jittered by 0.1 Å.
System octane_box(std::size_t nx, std::size_t ny, std::size_t nz) {
  std::vector<Atom> atoms;
  std::vector<Bond> bonds;
  const double ax = 11.5, ay = 4.5, az = 4.5;
  for (std::size_t x = 0; x < nx; ++x)
    for (std::size_t y = 0; y < ny; ++y)
      for (std::size_t z = 0; z < nz; ++z) add_alkane(atoms, bonds, 8, {x * ax + 1.2, y * ay + 0.8, z * az + 2.2});
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-0.1, 0.1);
  for (auto& a : atoms) a.position += Vec3{u(rng), u(rng), u(rng)};
  Mat3 cell{{{nx * ax, 0, 0}, {0, ny * ay, 0}, {0, 0, nz * az}}};
  return System::make(std::move(atoms), std::move(bonds), UnitCell::new_triclinic(cell));
}

const System& box(int which) {
  static const System small = octane_box(2, 7, 7);     // 2,548 atoms
  static const System medium = octane_box(4, 10, 10);  // 10,400 atoms
  static const System large = octane_box(6, 16, 16);   // 39,936 atoms
  return which == 0 ? small : which == 1 ? medium : large;
}

std::size_t logical_cpus() { return std::max(1u, std::thread::hardware_concurrency()); }

void run(benchmark::State& state, const System& proto, std::size_t threads) {
  System s = proto;
  double e = 0;
  for (auto _ : state) {
    e = threads == 1 ? s.compute_forces_serial(6.0).total : s.compute_forces_with_threads(threads, 6.0).total;
    benchmark::DoNotOptimize(e);
  }
  state.counters["atoms"] = static_cast<double>(s.atoms.size());
  state.counters["threads"] = static_cast<double>(threads);
}

void BM_Chain(benchmark::State& state) { run(state, chain(), static_cast<std::size_t>(state.range(0))); }
void BM_Box(benchmark::State& state) {
  run(state, box(static_cast<int>(state.range(0))), static_cast<std::size_t>(state.range(1)));
}

void register_all() {
  const long cpus = static_cast<long>(logical_cpus());
  auto* c = benchmark::RegisterBenchmark("BM_Chain", BM_Chain);
  c->ArgName("threads")->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
  if (cpus != 4 && cpus != 1) c->Arg(cpus);
  auto* b = benchmark::RegisterBenchmark("BM_Box", BM_Box);
  b->ArgNames({"size", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
  for (long size : {0, 1, 2}) {
    b->Args({size, 1})->Args({size, 4});
    if (cpus != 4 && cpus != 1) b->Args({size, cpus});
  }
  c->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dump-forces=", 14) == 0) {
      System s = chain();
      s.compute_forces_serial(6.0);
      std::ofstream out(argv[i] + 14);
      out.precision(17);
      for (const auto& a : s.atoms) out << a.force[0] << " " << a.force[1] << " " << a.force[2] << "\n";
      return out ? 0 : 1;
    }
  }
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
