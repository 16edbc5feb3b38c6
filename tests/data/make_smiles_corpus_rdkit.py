"""Writes smiles_corpus_rdkit.tsv: RDKit's reading of every corpus string, as the reference the C++
reader test compares against.

Run from the repository root with an interpreter that has RDKit:
    python tests/data/make_smiles_corpus_rdkit.py
It reads tests/data/smiles_corpus.txt (strings RDKit must accept) and
tests/data/smiles_corpus_invalid.txt (strings RDKit must reject), and stops with an error when
either expectation fails. The graph is read without sanitisation: only the reader is compared, not
RDKit's valence or aromaticity perception.

Columns: status ("ok" or "rejected"), SMILES, atom count, heavy-atom count (atomic number not 1),
bond count, atomic numbers, formal charges, bracket hydrogen counts, isotopes (comma-separated, in
atom order), bonds as "i-j:order" (i < j, sorted; order 1, 1.5, 2, 3 or 4), space-separated.
"""

import pathlib
import sys

from rdkit import Chem, RDLogger, rdBase

RDLogger.DisableLog("rdApp.*")
HERE = pathlib.Path(__file__).resolve().parent

ORDERS = {
    Chem.BondType.SINGLE: "1",
    Chem.BondType.AROMATIC: "1.5",
    Chem.BondType.DOUBLE: "2",
    Chem.BondType.TRIPLE: "3",
    Chem.BondType.QUADRUPLE: "4",
}


def read_lines(name):
    lines = []
    for line in (HERE / name).read_text().splitlines():
        if line.startswith("#") or not line:
            continue
        lines.append(line)
    return lines


def row(smiles):
    mol = Chem.MolFromSmiles(smiles, sanitize=False)
    if mol is None:
        return None
    atoms = list(mol.GetAtoms())
    bonds = []
    for b in mol.GetBonds():
        i, j = sorted((b.GetBeginAtomIdx(), b.GetEndAtomIdx()))
        bonds.append((i, j, ORDERS[b.GetBondType()]))
    bonds.sort()
    join = lambda xs: ",".join(str(x) for x in xs) or "-"
    return [
        str(len(atoms)),
        str(sum(1 for a in atoms if a.GetAtomicNum() != 1)),
        str(len(bonds)),
        join(a.GetAtomicNum() for a in atoms),
        join(a.GetFormalCharge() for a in atoms),
        join(a.GetNumExplicitHs() for a in atoms),
        join(a.GetIsotope() for a in atoms),
        " ".join(f"{i}-{j}:{o}" for i, j, o in bonds) or "-",
    ]


def main():
    out = [f"# RDKit {rdBase.rdkitVersion}; written by make_smiles_corpus_rdkit.py"]
    bad = []
    for s in read_lines("smiles_corpus.txt"):
        r = row(s)
        if r is None:
            bad.append(f"RDKit rejects corpus string {s!r}")
            continue
        out.append("\t".join(["ok", s] + r))
    for s in read_lines("smiles_corpus_invalid.txt"):
        if row(s) is not None:
            bad.append(f"RDKit accepts invalid string {s!r}")
            continue
        out.append("\t".join(["rejected", s]))
    if bad:
        sys.exit("\n".join(bad))
    (HERE / "smiles_corpus_rdkit.tsv").write_text("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
