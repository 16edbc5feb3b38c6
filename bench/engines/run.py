"""Embedding and Gasteiger charges against RDKit on the same molecules, in the same run.

Usage: python run.py BENCH_ENGINES_BINARY [molecules.smi]

For each molecule (hydrogens added by RDKit, atoms in RDKit's order, hydrogens after their
parents) the start positions follow the SMILES templates: graph atom i at x = 1.5 i with y, z drawn
from [-0.3, 0.3), each hydrogen next to its parent. Our embedding (step 0.15, 1500 iterations) is
timed against RDKit's EmbedMolecule with ETKDGv3, our charges (6 iterations, damping 0.5) against
ComputeGasteigerCharges. Reported: the median time ratios (ours / RDKit), the median absolute
deviation of bonded distances between our embedding and RDKit's geometry, and the fraction of
molecules with a non-bonded heavy-atom pair closer than 1.5 Å after our embedding.
"""

import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

from rdkit import Chem
from rdkit.Chem import AllChem

OFFSETS = [(0.0, 1.1, 0.0), (0.0, -1.1, 0.0), (0.0, 0.0, 1.1), (0.0, 0.0, -1.1)]


def median_seconds(run):
    times, total = [], 0.0
    while len(times) < 3 or (total < 0.2 and len(times) < 200):
        t0 = time.perf_counter()
        run()
        dt = time.perf_counter() - t0
        times.append(dt)
        total += dt
    return statistics.median(times)


def start_positions(mol, rng):
    pos = [None] * mol.GetNumAtoms()
    heavy = [a.GetIdx() for a in mol.GetAtoms() if a.GetAtomicNum() != 1]
    for i, idx in enumerate(heavy):
        pos[idx] = (1.5 * i, rng.uniform(-0.3, 0.3), rng.uniform(-0.3, 0.3))
    count = {}
    for a in mol.GetAtoms():
        if a.GetAtomicNum() != 1:
            continue
        parent = a.GetNeighbors()[0].GetIdx()
        k = count.get(parent, 0)
        count[parent] = k + 1
        off = OFFSETS[k % 4]
        p = pos[parent]
        pos[a.GetIdx()] = tuple(p[d] + off[d] + rng.uniform(-0.1, 0.1) for d in range(3))
    return pos


def main():
    binary = sys.argv[1]
    smi_file = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "molecules.smi")
    rng = random.Random(20261215)
    entries = []
    for line in open(smi_file):
        if line.strip():
            smiles, name = line.split()
            mol = Chem.AddHs(Chem.MolFromSmiles(smiles))
            entries.append((name, mol))

    graph_text = []
    for name, mol in entries:
        pos = start_positions(mol, rng)
        graph_text.append(f"{mol.GetNumAtoms()} {mol.GetNumBonds()}")
        for a in mol.GetAtoms():
            x, y, z = pos[a.GetIdx()]
            graph_text.append(f"{a.GetAtomicNum()} {a.GetFormalCharge()} {x!r} {y!r} {z!r}")
        for b in mol.GetBonds():
            graph_text.append(f"{b.GetBeginAtomIdx()} {b.GetEndAtomIdx()} {b.GetBondTypeAsDouble()!r}")
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("\n".join(graph_text) + "\n")
        path = f.name
    out = subprocess.run([binary, path], check=True, capture_output=True, text=True).stdout.splitlines()
    os.unlink(path)

    ours = []
    at = 0
    for name, mol in entries:
        head = out[at].split()
        n = mol.GetNumAtoms()
        coords = [tuple(map(float, out[at + 1 + i].split())) for i in range(n)]
        charges = list(map(float, out[at + 1 + n].split()))
        ours.append((float(head[2]), float(head[3]), coords, charges))
        at += n + 2

    embed_ratios, charge_ratios, deviations, clashes = [], [], [], 0
    print(f"{'molecule':28s} {'atoms':>5s} {'embed ms':>9s} {'ETKDG ms':>9s} {'ratio':>6s} "
          f"{'charge us':>9s} {'RDKit us':>9s} {'ratio':>6s} {'MAD Å':>6s}")
    for (name, mol), (t_embed, t_charge, coords, charges) in zip(entries, ours):
        params = AllChem.ETKDGv3()
        params.randomSeed = 42

        def rd_embed():
            AllChem.EmbedMolecule(mol, params)

        t_rd_embed = median_seconds(rd_embed)
        t_rd_charge = median_seconds(lambda: AllChem.ComputeGasteigerCharges(mol, nIter=6))
        conf = mol.GetConformer()
        dev = []
        for b in mol.GetBonds():
            i, j = b.GetBeginAtomIdx(), b.GetEndAtomIdx()
            ref = (conf.GetAtomPosition(i) - conf.GetAtomPosition(j)).Length()
            got = sum((coords[i][d] - coords[j][d]) ** 2 for d in range(3)) ** 0.5
            dev.append(abs(got - ref))
        mad = statistics.median(dev) if dev else 0.0
        bonded = {(b.GetBeginAtomIdx(), b.GetEndAtomIdx()) for b in mol.GetBonds()}
        bonded |= {(j, i) for i, j in bonded}
        heavy = [a.GetIdx() for a in mol.GetAtoms() if a.GetAtomicNum() != 1]
        clash = any(
            (i, j) not in bonded and sum((coords[i][d] - coords[j][d]) ** 2 for d in range(3)) < 1.5 ** 2
            for x, i in enumerate(heavy) for j in heavy[x + 1:])
        clashes += clash
        embed_ratios.append(t_embed / t_rd_embed)
        charge_ratios.append(t_charge / t_rd_charge)
        deviations.append(mad)
        print(f"{name:28s} {mol.GetNumAtoms():5d} {t_embed * 1e3:9.3f} {t_rd_embed * 1e3:9.3f} "
              f"{t_embed / t_rd_embed:6.2f} {t_charge * 1e6:9.2f} {t_rd_charge * 1e6:9.2f} "
              f"{t_charge / t_rd_charge:6.2f} {mad:6.3f}{'  clash' if clash else ''}")
    print()
    print(f"median embedding time ratio (ours / RDKit ETKDGv3): {statistics.median(embed_ratios):.3f}")
    print(f"median charge time ratio (ours / RDKit Gasteiger):  {statistics.median(charge_ratios):.3f}")
    print(f"median of per-molecule MAD of bonded distances vs RDKit geometry: {statistics.median(deviations):.3f} Å")
    print(f"molecules with a non-bonded heavy-atom pair under 1.5 Å: {clashes}/{len(entries)}")


if __name__ == "__main__":
    main()
