"""Python-side costs of the module, each against a peer measured in the same run.

1. Calling overhead: System.get_total_mass() on a 10-atom system against ASE's
   Atoms.get_masses().sum() on the same atoms, per call.
2. compute_rdf on a list of 100 ASE Atoms frames of 10,000 atoms: the share of the call spent
   converting the input (the same call with a query that selects no atom does the conversion and
   the array building, and no pair counting).

Run with the interpreter to measure: python bench/python/bench_python.py [--frames N] [--atoms N]
"""
import argparse
import platform
import time

import numpy as np

import ase
import hlcy


def per_call(fn, min_time=0.5):
    """Best of five timings of a loop long enough to take min_time; seconds per call."""
    n = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        dt = time.perf_counter() - t0
        if dt >= min_time / 5:
            break
        n *= 2
    best = dt / n
    for _ in range(4):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t0) / n)
    return best


def best_of(fn, repeats=3):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=100)
    ap.add_argument("--atoms", type=int, default=10_000)
    args = ap.parse_args()
    print(f"interpreter: {platform.python_implementation()} {platform.python_version()}")

    rng = np.random.default_rng(0)
    small = ase.Atoms("C2H5OArNa", positions=rng.random((10, 3)) * 10.0, cell=[10.0] * 3, pbc=True)
    system = hlcy.from_ase(small)
    assert abs(system.get_total_mass() - small.get_masses().sum()) < 0.05
    t_hlcy = per_call(system.get_total_mass)
    t_ase = per_call(lambda: small.get_masses().sum())
    print(f"get_total_mass, 10 atoms: hlcy {t_hlcy * 1e6:.3f} us/call, ASE get_masses().sum() "
          f"{t_ase * 1e6:.3f} us/call, ASE/hlcy = {t_ase / t_hlcy:.2f}")

    box = (args.atoms / 0.08) ** (1.0 / 3.0)  # a liquid's number density, 0.08 / Å³
    frames = [ase.Atoms(f"Ar{args.atoms}", positions=rng.random((args.atoms, 3)) * box, cell=[box] * 3, pbc=True)
              for _ in range(args.frames)]
    hlcy.compute_rdf(frames[:2], "type 0")  # warm up
    t_full = best_of(lambda: hlcy.compute_rdf(frames, "type 0"))
    t_conv = best_of(lambda: hlcy.compute_rdf(frames, "type 1"))
    t_ase_read = best_of(lambda: [(f.get_positions(), f.get_cell().flatten(), f.get_chemical_symbols()) for f in frames])
    print(f"compute_rdf, {args.frames} frames x {args.atoms} atoms (box {box:.1f} A, r_max 10): "
          f"whole call {t_full:.3f} s, input conversion {t_conv:.3f} s = {100.0 * t_conv / t_full:.1f} % "
          f"(of which ASE's own get_positions/get_cell/get_chemical_symbols {t_ase_read:.3f} s)")


if __name__ == "__main__":
    main()
