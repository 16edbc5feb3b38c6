// Time per force evaluation of the UFF engine: a 20-unit alkane chain without a cell, and
// liquid-density periodic boxes of octane (2,500 / 10,000 / 40,000 atoms, cutoff 6 Å), each
// serial, with 4 workers and with one worker per logical CPU (pool creation included).
//
// ZEPHRIN_BENCH_CHAIN=path replaces the built-in chain by a molecule read from a file of
// "n", n lines "Z x y z", "m", m lines "i j order" (compare_rdkit.py writes RDKit's chain so).
// ZEPHRIN_BENCH_CELLS=path,path,... adds relaxations of periodic cells read from files of the same
// form with a line of the 9 cell numbers (rows a, b, c) after "n": BM_CellRelax runs 50 FIRE
// steps (ZEPHRIN_BENCH_STEPS=n: n) from the file's positions, the way a relaxation of a built
// system starts (the pair list built and kept as it goes), at 1, 2, 4 and 8 threads; BM_CellEval
// times one evaluation with a fresh search and with a list kept, BM_CellListBuild one serial build
// of that list.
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
#include "zephrin/src/optimizer.hpp"
#include "zephrin/src/sequential.hpp"
#include "zephrin/src/non_bonded.hpp"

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

System read_molecule(const char* path, bool with_cell = false) {
  std::ifstream in(path);
  std::size_t n = 0, m = 0;
  in >> n;
  Mat3 cell{};
  if (with_cell)
    for (auto& row : cell)
      for (double& x : row) in >> x;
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
  return System::make(std::move(atoms), std::move(bonds), with_cell ? UnitCell::new_triclinic(cell) : UnitCell::none());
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

// Steps per relaxation row: ZEPHRIN_BENCH_STEPS, else 50.
std::size_t relax_steps() {
  static const std::size_t steps = [] {
    const char* v = std::getenv("ZEPHRIN_BENCH_STEPS");
    return v ? std::max<std::size_t>(1, std::strtoul(v, nullptr, 10)) : std::size_t{50};
  }();
  return steps;
}

std::vector<System>& cells() {
  static std::vector<System> all = [] {
    std::vector<System> out;
    if (const char* list = std::getenv("ZEPHRIN_BENCH_CELLS")) {
      std::string paths(list);
      for (std::size_t at = 0; at <= paths.size();) {
        std::size_t comma = std::min(paths.find(',', at), paths.size());
        if (comma > at) out.push_back(read_molecule(paths.substr(at, comma - at).c_str(), true));
        at = comma + 1;
      }
    }
    return out;
  }();
  return all;
}

// How often the pair list is rebuilt over the measured steps (the serial road, same positions).
std::size_t list_builds(const System& proto) {
  System s = proto;
  for (auto& a : s.atoms) a.position = s.cell.wrap_vector(a.position);
  auto topo = zephrin::forcefield::sequential::prepare_serial_topology(s, 6.0);
  zephrin::non_bonded::PairList list;
  zephrin::optimizer::FireState fire;
  fire.velocities.assign(s.atoms.size(), Vec3{0, 0, 0});
  for (std::size_t i = 0; i < relax_steps(); ++i) {
    zephrin::forcefield::sequential::evaluate_serial(s, topo, 6.0, &list);
    zephrin::optimizer::fire_step(fire, s, 0.5);
  }
  return list.builds;
}

void BM_CellRelax(benchmark::State& state) {
  const System& proto = cells().at(static_cast<std::size_t>(state.range(0)));
  zephrin::UffOptimizer o;
  o.max_iterations = relax_steps();
  o.threshold = 0.0;  // never converged: every step runs
  o.num_threads = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    System s = proto;
    state.ResumeTiming();
    o.optimize(s);
    benchmark::DoNotOptimize(s.atoms.data());
  }
  state.counters["atoms"] = static_cast<double>(proto.atoms.size());
  state.counters["threads"] = static_cast<double>(o.num_threads);
  state.counters["steps"] = static_cast<double>(relax_steps());
  state.counters["builds"] = static_cast<double>(list_builds(proto));
}

// One evaluation on a cell whose atoms stay put: with the list built once and kept (the cost of
// a step between rebuilds), or with a fresh grid search (compute_forces_serial's road).
void BM_CellEval(benchmark::State& state) {
  System s = cells().at(static_cast<std::size_t>(state.range(0)));
  for (auto& a : s.atoms) a.position = s.cell.wrap_vector(a.position);
  const bool keep = state.range(1) != 0;
  auto topo = zephrin::forcefield::sequential::prepare_serial_topology(s, 6.0);
  zephrin::non_bonded::PairList list;
  for (auto _ : state) {
    auto e = zephrin::forcefield::sequential::evaluate_serial(s, topo, 6.0, keep ? &list : nullptr);
    benchmark::DoNotOptimize(e);
  }
  state.counters["atoms"] = static_cast<double>(s.atoms.size());
  state.counters["pairs"] = static_cast<double>(list.pair_count());
}

// One serial build of the list a relaxation keeps (what each rebuild costs at 1 thread).
void BM_CellListBuild(benchmark::State& state) {
  System s = cells().at(static_cast<std::size_t>(state.range(0)));
  for (auto& a : s.atoms) a.position = s.cell.wrap_vector(a.position);
  auto topo = zephrin::forcefield::sequential::prepare_serial_topology(s, 6.0);
  zephrin::non_bonded::PairList list;
  for (auto _ : state) {
    zephrin::non_bonded::build(list, s, topo, 6.0, nullptr);
    benchmark::DoNotOptimize(list.chunks.data());
  }
  state.counters["pairs"] = static_cast<double>(list.pair_count());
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
  for (std::size_t k = 0; k < cells().size(); ++k) {
    auto* r = benchmark::RegisterBenchmark("BM_CellRelax", BM_CellRelax);
    r->ArgNames({"cell", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
    for (long threads : {1, 2, 4, 8}) r->Args({static_cast<long>(k), threads});
    auto* e = benchmark::RegisterBenchmark("BM_CellEval", BM_CellEval);
    e->ArgNames({"cell", "list"})->Unit(benchmark::kMillisecond)->Args({static_cast<long>(k), 0})->Args({static_cast<long>(k), 1});
    benchmark::RegisterBenchmark("BM_CellListBuild", BM_CellListBuild)
        ->ArgName("cell")->Unit(benchmark::kMillisecond)->Arg(static_cast<long>(k));
  }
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
