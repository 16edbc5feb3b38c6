"""Builder benchmark: a box of water molecules built by hlcy-build from a recipe (no relaxation)
against PACKMOL packing the same molecules in the same box, both timed in the same run.

Reports wall time and peak resident memory of each program, the ratio PACKMOL time / our time,
and the smallest intermolecular heavy-atom (O-O) distance each result has.

Usage: run_bench.py --driver build/cpp/bench/builder/hlcy_build_driver [--n 30000] [--workdir DIR]
Needs numpy and scipy (for the distance check), /usr/bin/time and packmol on PATH.
"""
import argparse
import os
import re
import subprocess
import sys
import time

import numpy as np
from scipy.spatial import cKDTree

HERE = os.path.dirname(os.path.abspath(__file__))

# The same rigid water for both programs: O at the origin, O-H 0.9572 A, H-O-H 104.52 degrees.
WATER = [("O", 0.0, 0.0, 0.0), ("H", 0.9572, 0.0, 0.0), ("H", -0.239988, 0.926627, 0.0)]
WATER_MASS = 15.999 + 2 * 1.008
DENSITY_FACTOR = 0.602214076


def write_inputs(workdir, n, density, tolerance):
    edge = (n * WATER_MASS / (density * DENSITY_FACTOR)) ** 0.3333333333333333
    with open(os.path.join(workdir, "water.mol2"), "w") as f:
        f.write("@<TRIPOS>MOLECULE\nWAT\n3 2 0 0 0\nSMALL\nNO_CHARGES\n\n@<TRIPOS>ATOM\n")
        for i, (el, x, y, z) in enumerate(WATER, 1):
            f.write(f"{i:7d} {el}{i:<7d} {x:10.6f} {y:10.6f} {z:10.6f} {el:<8s} 1 WAT 0.0\n")
        f.write("@<TRIPOS>BOND\n     1     1     2    1\n     2     1     3    1\n")
    with open(os.path.join(workdir, "recipe.yaml"), "w") as f:
        f.write(f"system:\n  density: {density}\ncomponents:\n"
                f"  - name: WAT\n    role: molecule\n    input: {{file: water.mol2}}\n    count: {n}\n")
    with open(os.path.join(workdir, "water.xyz"), "w") as f:
        f.write("3\nwater\n")
        for el, x, y, z in WATER:
            f.write(f"{el} {x:.6f} {y:.6f} {z:.6f}\n")
    with open(os.path.join(workdir, "packmol.inp"), "w") as f:
        f.write(f"tolerance {tolerance}\nfiletype xyz\noutput packmol_out.xyz\n\n"
                f"structure water.xyz\n  number {n}\n  inside box 0. 0. 0. {edge:.6f} {edge:.6f} {edge:.6f}\n"
                "end structure\n")
    return edge


def timed(cmd, workdir, stdin=None):
    """Wall time (s) and peak resident memory (MiB) of one run under /usr/bin/time -v."""
    t0 = time.perf_counter()
    with open(stdin) if stdin else open(os.devnull) as inp:
        p = subprocess.run(["/usr/bin/time", "-v"] + cmd, cwd=workdir, stdin=inp,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit(f"{cmd[0]} failed ({p.returncode}):\n{p.stdout[-2000:]}\n{p.stderr[-2000:]}")
    rss_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr).group(1))
    return wall, rss_kb / 1024.0, p.stdout


def read_mol2(path):
    xyz, el, mol = [], [], []
    section = None
    with open(path) as f:
        for line in f:
            if line.startswith("@<TRIPOS>"):
                section = line.strip()
                continue
            if section == "@<TRIPOS>ATOM" and line.strip():
                t = line.split()
                el.append(t[1])
                xyz.append([float(t[2]), float(t[3]), float(t[4])])
                mol.append(int(t[6]))
    return np.array(xyz), np.array(el), np.array(mol)


def read_packmol_xyz(path, atoms_per_molecule):
    with open(path) as f:
        n = int(f.readline())
        f.readline()
        rows = [f.readline().split() for _ in range(n)]
    el = np.array([r[0] for r in rows])
    xyz = np.array([[float(r[1]), float(r[2]), float(r[3])] for r in rows])
    mol = np.arange(n) // atoms_per_molecule
    return xyz, el, mol


def min_intermolecular_heavy(xyz, el, mol, box=None):
    heavy = np.char.upper(el.astype(str)) != "H"
    p, m = xyz[heavy], mol[heavy]
    if box is not None:
        p = np.mod(p, box)
        p[p >= box] = 0.0
    tree = cKDTree(p, boxsize=box)
    k = min(len(p), 16)
    d, idx = tree.query(p, k=k)
    other = m[idx] != m[:, None]
    return float(np.min(np.where(other, d, np.inf)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--n", type=int, default=30000)
    ap.add_argument("--density", type=float, default=1.0)
    ap.add_argument("--tolerance", type=float, default=2.0)
    ap.add_argument("--workdir", default="build/bench/builder")
    ap.add_argument("--repeat", type=int, default=5, help="runs of hlcy-build (the median is reported)")
    args = ap.parse_args()
    driver = os.path.abspath(args.driver)
    os.makedirs(args.workdir, exist_ok=True)
    edge = write_inputs(args.workdir, args.n, args.density, args.tolerance)

    # Ours is short, so the median of a few runs; PACKMOL runs once.
    runs = [timed([driver, "-r", "recipe.yaml", "-o", "hlcy_out.mol2", "-t", "1"], args.workdir)
            for _ in range(args.repeat)]
    runs.sort(key=lambda r: r[0])
    ours_t, ours_mb, ours_out = runs[len(runs) // 2]
    pm_t, pm_mb, pm_out = timed(["packmol"], args.workdir, stdin=os.path.join(args.workdir, "packmol.inp"))

    xyz, el, mol = read_mol2(os.path.join(args.workdir, "hlcy_out.mol2"))
    assert len(xyz) == 3 * args.n, len(xyz)
    ours_min = min_intermolecular_heavy(xyz, el, mol, box=edge)
    pxyz, pel, pmol = read_packmol_xyz(os.path.join(args.workdir, "packmol_out.xyz"), 3)
    assert len(pxyz) == 3 * args.n, len(pxyz)
    pm_min = min_intermolecular_heavy(pxyz, pel, pmol)
    pm_min_pbc = min_intermolecular_heavy(pxyz, pel, pmol, box=edge)
    converged = "Success!" in pm_out

    print(f"{args.n} water molecules, density {args.density} g/cm^3, cubic box {edge:.4f} A, "
          f"PACKMOL tolerance {args.tolerance} A{'' if converged else ' (PACKMOL did not report success)'}")
    print(f"hlcy-build: median of {args.repeat} runs, one thread (placement is serial); both write their output file")
    print(f"{'program':<12} {'time (s)':>10} {'peak RSS (MiB)':>15} {'min O-O (A)':>12}")
    print(f"{'hlcy-build':<12} {ours_t:>10.3f} {ours_mb:>15.1f} {ours_min:>12.3f}   (periodic, minimum image)")
    print(f"{'packmol':<12} {pm_t:>10.3f} {pm_mb:>15.1f} {pm_min:>12.3f}   "
          f"(in the box; {pm_min_pbc:.3f} across periodic faces)")
    print(f"PACKMOL time / hlcy-build time = {pm_t / ours_t:.1f}")


if __name__ == "__main__":
    main()
