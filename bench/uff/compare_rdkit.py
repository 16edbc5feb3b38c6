#!/usr/bin/env python3
"""Runs the UFF force-evaluation benchmark beside RDKit's UFF gradient and prints the figures.

Usage: compare_rdkit.py [--bench build/bench/bench/uff/uff_bench] [--min-time 0.5]

The 20-unit chain (C40H82, 122 atoms) is made by RDKit (embedded with a fixed seed), written to a
file for the benchmark, and timed both ways in this one run: one evaluation of ours (serial) and
one RDKit gradient, AllChem.UFFGetMoleculeForceField(m).CalcGrad(), called from Python as a user
would. The two force fields differ in their non-bonded range (ours: 6 Å with a switch and 1-4
scaling; RDKit: all pairs up to its vdW threshold) and torsion barriers, so the gradients are
compared only loosely (cosine similarity), as a check that both describe the same molecule.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import timeit

from rdkit import Chem
from rdkit.Chem import AllChem

BOND_ORDER = {Chem.BondType.SINGLE: 1.0, Chem.BondType.AROMATIC: 1.5, Chem.BondType.DOUBLE: 2.0,
              Chem.BondType.TRIPLE: 3.0}


def make_chain():
    mol = Chem.AddHs(Chem.MolFromSmiles("C" * 40))
    # Embedded, not relaxed: at RDKit's own minimum its gradient would vanish and say nothing.
    if AllChem.EmbedMolecule(mol, randomSeed=42) != 0:
        sys.exit("RDKit could not embed the chain")
    return mol


def write_molecule(mol, path):
    conf = mol.GetConformer()
    with open(path, "w") as f:
        f.write(f"{mol.GetNumAtoms()}\n")
        for atom in mol.GetAtoms():
            p = conf.GetAtomPosition(atom.GetIdx())
            f.write(f"{atom.GetAtomicNum()} {p.x!r} {p.y!r} {p.z!r}\n")
        f.write(f"{mol.GetNumBonds()}\n")
        for bond in mol.GetBonds():
            f.write(f"{bond.GetBeginAtomIdx()} {bond.GetEndAtomIdx()} {BOND_ORDER[bond.GetBondType()]}\n")


def time_rdkit(mol, min_time):
    ff = AllChem.UFFGetMoleculeForceField(mol)
    ff.Initialize()
    timer = timeit.Timer(ff.CalcGrad)
    number, _ = timer.autorange()
    repeats = max(5, int(min_time / max(1e-9, timer.timeit(number) / number) / number))
    best = min(timer.repeat(repeat=min(repeats, 50), number=number)) / number
    return best, ff.CalcGrad()


# ---- built cells: ethanol liquids made by hlcy-build, relaxed by ours, one gradient by RDKit ----

ELEMENTS = {"H": 1, "C": 6, "N": 7, "O": 8}
MOL2_ORDER = {"1": 1.0, "2": 2.0, "3": 3.0, "ar": 1.5, "am": 1.0}


def build_cell(driver, workdir, molecules, density=0.789):
    """A cell of ethanol molecules built by hlcy-build (no relaxation), written as MOL2; its path."""
    recipe = os.path.join(workdir, f"ethanol{molecules}.yaml")
    with open(recipe, "w") as f:
        f.write(f"system:\n  density: {density}\ncomponents:\n  - name: ETH\n    role: molecule\n"
                f"    input:\n      smiles: CCO\n    count: {molecules}\n")
    out = os.path.join(workdir, f"ethanol{molecules}.mol2")
    subprocess.run([driver, "-r", recipe, "-o", out], check=True, capture_output=True, text=True)
    return out


def cell_from_mol2(mol2, path):
    """Writes the MOL2 cell as "n", the 9 cell numbers, n lines "Z x y z", "m", m lines "i j order"."""
    section, atoms, bonds, edges = None, [], [], None
    with open(mol2) as f:
        for line in f:
            if line.startswith("@<TRIPOS>"):
                section = line.strip()[9:]
                continue
            fields = line.split()
            if not fields:
                continue
            if section == "ATOM":
                atoms.append((ELEMENTS[fields[5].split(".")[0]], fields[2], fields[3], fields[4]))
            elif section == "BOND":
                bonds.append((int(fields[1]) - 1, int(fields[2]) - 1, MOL2_ORDER[fields[3]]))
            elif section == "CRYSIN":
                edges = [float(x) for x in fields[:3]]
    with open(path, "w") as f:
        f.write(f"{len(atoms)}\n{edges[0]!r} 0 0 0 {edges[1]!r} 0 0 0 {edges[2]!r}\n")
        for z, x, y, zz in atoms:
            f.write(f"{z} {x} {y} {zz}\n")
        f.write(f"{len(bonds)}\n")
        for i, j, order in bonds:
            f.write(f"{i} {j} {order}\n")
    return len(atoms)


def read_cell_molecule(path):
    """The cell file as an RDKit molecule with one conformer (the cell itself is dropped)."""
    from rdkit.Geometry import Point3D
    with open(path) as f:
        n = int(f.readline())
        f.readline()
        atoms = [f.readline().split() for _ in range(n)]
        bonds = [f.readline().split() for _ in range(int(f.readline()))]
    types = {1.0: Chem.BondType.SINGLE, 1.5: Chem.BondType.AROMATIC, 2.0: Chem.BondType.DOUBLE,
             3.0: Chem.BondType.TRIPLE}
    rw = Chem.RWMol()
    for a in atoms:
        rw.AddAtom(Chem.Atom(int(a[0])))
    for i, j, order in bonds:
        rw.AddBond(int(i), int(j), types[float(order)])
    mol = rw.GetMol()
    for atom in mol.GetAtoms():
        atom.SetNoImplicit(True)  # every hydrogen is in the file
    Chem.SanitizeMol(mol)
    conf = Chem.Conformer(n)
    for i, a in enumerate(atoms):
        conf.SetAtomPosition(i, Point3D(float(a[1]), float(a[2]), float(a[3])))
    mol.AddConformer(conf, assignId=True)
    return mol


def time_rdkit_cell(path, min_time=0.5):
    """Best time of one CalcEnergy + CalcGrad, RDKit's defaults (no interactions between molecules)
    and with them (vdwThresh 1.5, about 6 Å for C–C), on the cell's atoms without the cell."""
    mol = read_cell_molecule(path)
    times = {}
    for label, kwargs in (("default", {}), ("interfrag", dict(ignoreInterfragInteractions=False, vdwThresh=1.5))):
        ff = AllChem.UFFGetMoleculeForceField(mol, **kwargs)
        ff.Initialize()
        timer = timeit.Timer(lambda: (ff.CalcEnergy(), ff.CalcGrad()))
        number, _ = timer.autorange()
        repeats = max(3, min(20, int(min_time / max(1e-9, timer.timeit(number) / number) / number)))
        times[label] = min(timer.repeat(repeat=repeats, number=number)) / number
    return times


def run_bench(bench, chain_path, min_time):
    env = dict(os.environ, ZEPHRIN_BENCH_CHAIN=chain_path)
    out = subprocess.run([bench, f"--benchmark_min_time={min_time}", "--benchmark_format=json",
                          "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
                         env=env, check=True, capture_output=True, text=True).stdout
    results = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        results[b["run_name"]] = (b["real_time"] * unit, int(b["atoms"]), int(b["threads"]))
    return results


def our_forces(bench, chain_path):
    with tempfile.NamedTemporaryFile("r", suffix=".txt") as f:
        env = dict(os.environ, ZEPHRIN_BENCH_CHAIN=chain_path)
        subprocess.run([bench, f"--dump-forces={f.name}"], env=env, check=True)
        return [tuple(float(x) for x in line.split()) for line in f if line.strip()]


def fmt_time(t):
    return f"{t * 1e3:.3f} ms" if t >= 1e-3 else f"{t * 1e6:.1f} µs"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bench", default="build/bench/bench/uff/uff_bench")
    ap.add_argument("--min-time", type=float, default=0.5)
    args = ap.parse_args()

    mol = make_chain()
    with tempfile.TemporaryDirectory() as tmp:
        chain_path = os.path.join(tmp, "chain.txt")
        write_molecule(mol, chain_path)
        results = run_bench(args.bench, chain_path, args.min_time)
        forces = our_forces(args.bench, chain_path)
    rdkit_time, rdkit_grad = time_rdkit(mol, args.min_time)

    print(f"machine: {os.cpu_count()} logical CPUs, load average {os.getloadavg()[0]:.2f}")
    print()
    print("20-unit chain (C40H82, 122 atoms, made by RDKit), one force evaluation:")
    chain = {t: v for k, v in results.items() if k.startswith("BM_Chain") for t in [v[2]]}
    for threads, (t, atoms, _) in sorted(chain.items()):
        label = "serial" if threads == 1 else f"{threads} threads"
        print(f"  zephrin {label:<11} {fmt_time(t):>12}")
    print(f"  RDKit CalcGrad      {fmt_time(rdkit_time):>12}")
    serial = chain[1][0]
    print(f"  zephrin serial / RDKit = {serial / rdkit_time:.2f}  (target <= 1.0)")

    g = [-x for x in rdkit_grad]
    f = [c for v in forces for c in v]
    dot = sum(a * b for a, b in zip(f, g))
    cos = dot / math.sqrt(sum(a * a for a in f) * sum(b * b for b in g))
    print(f"  forces vs RDKit's -gradient: cosine similarity {cos:.3f}, "
          f"RMS {math.sqrt(sum(a * a for a in f) / len(f)):.3f} vs {math.sqrt(sum(b * b for b in g) / len(g)):.3f} kcal/mol/Å")
    print()
    print("Octane boxes at liquid density (0.11 atoms/Å³), periodic, cutoff 6 Å, one evaluation:")
    boxes = {}
    for k, (t, atoms, threads) in results.items():
        if k.startswith("BM_Box"):
            boxes.setdefault(atoms, {})[threads] = t
    print(f"  {'atoms':>7} {'serial':>11} {'4 threads':>11} {'speedup':>8} {'all CPUs':>11} {'speedup':>8} {'µs/atom':>8}")
    for atoms in sorted(boxes):
        row = boxes[atoms]
        s, p4 = row[1], row[4]
        pn_threads = max(row)
        pn = row[pn_threads]
        print(f"  {atoms:>7} {fmt_time(s):>11} {fmt_time(p4):>11} {s / p4:>7.2f}x {fmt_time(pn):>11} "
              f"{s / pn:>7.2f}x {s / atoms * 1e6:>8.3f}")
    sizes = sorted(boxes)
    per_atom = [boxes[a][1] / a for a in sizes]
    print(f"  serial cost per atom, largest / smallest box: {per_atom[-1] / per_atom[0]:.2f} (linear: 1.00)")


if __name__ == "__main__":
    main()
