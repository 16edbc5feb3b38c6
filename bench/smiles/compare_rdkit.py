"""SMILES to 3-D: our road (parse_smiles + charges, timed by the C++ driver smiles_bench) against
RDKit's (AddHs + EmbedMolecule(ETKDGv3) + UFFOptimizeMolecule + ComputeGasteigerCharges), on the
same 50 molecules in the same run.

    python bench/smiles/compare_rdkit.py path/to/smiles_bench [--repeats 5]

Molecules: of the strings of tests/data/smiles_corpus.txt that RDKit sanitises, that form one
fragment, have 6 to 60 heavy atoms and only organic elements (C N O F P S Cl Br I), 50 evenly spaced in corpus order. Each road's time for a molecule is the median of
`repeats` runs; the figure is the median over molecules of our time / RDKit's time.

Geometry, over every one of our builds (one per repeat) against RDKit's last build: atoms correspond when both sides give every graph atom the same number of hydrogens
(graph atoms in order, then hydrogens by parent); for those molecules, the deviation of a bond is
|our length - RDKit's length| over our bond list; reported as the median over all bonds. Clashes:
the fraction of molecules with a non-bonded heavy-atom pair closer than 1.5 A, for each road.
Broken bonds: the fraction of compared molecules with a bond more than 0.25 A off RDKit's length
(a tangled embedding that the relaxation cannot undo shows up here, not as a clash).
"""

import argparse
import json
import math
import pathlib
import statistics
import subprocess
import sys
import time

from rdkit import Chem, RDLogger
from rdkit.Chem import AllChem

RDLogger.DisableLog("rdApp.*")
ROOT = pathlib.Path(__file__).resolve().parents[2]
ORGANIC = {"C", "N", "O", "F", "P", "S", "Cl", "Br", "I"}


def select_molecules(count=50):
    qualifying = []
    for line in (ROOT / "tests/data/smiles_corpus.txt").read_text().splitlines():
        if not line or line.startswith("#") or "*" in line:
            continue
        mol = Chem.MolFromSmiles(line)
        if mol is None or len(Chem.GetMolFrags(mol)) != 1:
            continue
        if not 6 <= mol.GetNumHeavyAtoms() <= 60:
            continue
        if any(a.GetSymbol() not in ORGANIC for a in mol.GetAtoms()):
            continue
        qualifying.append(line)
    if len(qualifying) <= count:
        return qualifying
    # Evenly spaced over the corpus, so every section (small, rings, drug-like, ...) is present.
    return [qualifying[k * len(qualifying) // count] for k in range(count)]


def rdkit_road(smiles):
    mol = Chem.MolFromSmiles(smiles)
    mol = Chem.AddHs(mol)
    params = AllChem.ETKDGv3()
    AllChem.EmbedMolecule(mol, params)
    AllChem.UFFOptimizeMolecule(mol)
    AllChem.ComputeGasteigerCharges(mol)
    return mol


def timed(fn, repeats):
    times = []
    result = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), result


def dist(a, b):
    return math.dist(a, b)


def has_clash(positions, elements, bonds):
    bonded = {(min(a, b), max(a, b)) for a, b in bonds}
    heavy = [i for i, e in enumerate(elements) if e not in ("H", "R")]
    for x in range(len(heavy)):
        for y in range(x + 1, len(heavy)):
            i, j = heavy[x], heavy[y]
            if (i, j) in bonded:
                continue
            if dist(positions[i], positions[j]) < 1.5:
                return True
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("driver")
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()

    molecules = select_molecules()
    if len(molecules) < 50:
        sys.exit(f"only {len(molecules)} molecules qualify")
    inp = "\n".join(molecules) + "\n"
    proc = subprocess.run([args.driver, str(args.repeats)], input=inp, capture_output=True, text=True, check=True)
    ours = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    if len(ours) != len(molecules):
        sys.exit("driver output does not match the molecule list")

    ratios, deviations, our_clash, rd_clash, skipped, worst = [], [], 0, 0, [], []
    our_builds = 0
    for smi, o in zip(molecules, ours):
        t_rd, mol = timed(lambda: rdkit_road(smi), args.repeats)
        ratios.append(o["seconds"] / t_rd)
        rd_pos = [list(p) for p in mol.GetConformer().GetPositions()] if mol.GetNumConformers() else None
        rd_elements = [a.GetSymbol() for a in mol.GetAtoms()]
        rd_bonds = [(b.GetBeginAtomIdx(), b.GetEndAtomIdx()) for b in mol.GetBonds()]
        for run in o["runs"]:
            our_builds += 1
            if has_clash(run, o["elements"], o["bonds"]):
                our_clash += 1
        if rd_pos is not None and has_clash(rd_pos, rd_elements, rd_bonds):
            rd_clash += 1
        # Correspondence: same elements in the same order and the same bonded pairs.
        ours_pairs = {(min(a, b), max(a, b)) for a, b in o["bonds"]}
        rd_pairs = {(min(a, b), max(a, b)) for a, b in rd_bonds}
        if rd_pos is None or rd_elements != o["elements"] or ours_pairs != rd_pairs:
            skipped.append(smi)
            continue
        for run in o["runs"]:
            devs = [(abs(dist(run[a], run[b]) - dist(rd_pos[a], rd_pos[b])), a, b) for a, b in o["bonds"]]
            deviations.extend(d for d, _, _ in devs)
            worst.append((max(devs), smi, o["elements"]))

    n = len(molecules)
    print(f"molecules: {n}, repeats per road: {args.repeats}")
    print(f"median time ratio (ours / RDKit): {statistics.median(ratios):.3f}")
    print(f"ratio range: {min(ratios):.3f} .. {max(ratios):.3f}")
    print(f"our total time: {sum(o['seconds'] for o in ours):.3f} s")
    stages = [sum(o["stages"][k] for o in ours) for k in range(4)]
    whole = sum(stages) or 1.0
    names = ["start template", "embedding", "UFF pre-relaxation", "charges"]
    print("our time by stage: " + ", ".join(f"{n} {100 * t / whole:.1f}%" for n, t in zip(names, stages)))
    if deviations:
        print(f"median |bond length ours - RDKit|: {statistics.median(deviations):.4f} A over {len(deviations)} bonds "
              f"({n - len(skipped)} molecules x {args.repeats} builds; mean {statistics.fmean(deviations):.4f}, "
              f"max {max(deviations):.4f})")
    broken = sum(1 for (d, _, _), _, _ in worst if d > 0.25)
    print(f"builds with a bond more than 0.25 A off RDKit's length: {broken / max(len(worst), 1):.3f} "
          f"({broken} of {len(worst)})")
    broken_molecules = {smi for (d, _, _), smi, _ in worst if d > 0.25}
    print(f"molecules with such a build: {len(broken_molecules)} of {n - len(skipped)}")
    worst.sort(reverse=True)
    listed = set()
    for (d, a, b), smi, el in worst:
        if smi in listed or len(listed) == 5:
            continue
        listed.add(smi)
        print(f"  largest bond deviation {d:.3f} A: {el[a]}{a}-{el[b]}{b} in {smi}")
    print(f"builds with a non-bonded heavy pair < 1.5 A: ours {our_clash / max(our_builds, 1):.3f} "
          f"({our_clash} of {our_builds}), RDKit {rd_clash / n:.3f} (one build per molecule)")
    if skipped:
        print(f"not compared for geometry (hydrogen layout differs): {len(skipped)}")
        for s in skipped:
            print("  " + s)


if __name__ == "__main__":
    main()
