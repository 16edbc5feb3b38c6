"""Reads every record of Tripos MOL2 files with hlcy and with RDKit and compares the two readings.

For each record: hlcy.Molecule.from_file(record) -> to_rdkit() -> non-isomeric SMILES, against
RDKit's own MolFromMol2Block(record, removeHs=False) -> the same SMILES; and the record written back
by hlcy (Molecule.to_file) and read by RDKit, against the same. Records RDKit refuses are
counted apart; a record counts as charged when RDKit's reading has a formal charge. Run with a
Python that has hlcy and RDKit:
    python compare_with_rdkit.py [file.mol2 ...]
Without arguments it reads the Tripos-typed drug and alkane/ether/alcohol sets the OpenFF Toolkit
ships (openff/toolkit/data/molecules/*_tripos.mol2 and the other Tripos files there).
"""
import os
import pathlib
import sys
import tempfile

from rdkit import Chem, RDLogger

import hlcy

RDLogger.DisableLog("rdApp.*")


def records(text):
    """The MOLECULE records of a MOL2 text, each with its own lines."""
    parts = text.split("@<TRIPOS>MOLECULE")
    return ["@<TRIPOS>MOLECULE" + p for p in parts[1:]]


def smiles(mol):
    return Chem.MolToSmiles(mol, isomericSmiles=False)


def compare(record, workdir):
    """(kind, agrees, detail): kind is "neutral", "charged" or "rdkit refuses"."""
    theirs = Chem.MolFromMol2Block(record, removeHs=False)
    if theirs is None:
        return "rdkit refuses", None, None, ""
    kind = "charged" if any(a.GetFormalCharge() for a in theirs.GetAtoms()) else "neutral"
    path = os.path.join(workdir, "record.mol2")
    with open(path, "w") as f:
        f.write(record)
    try:
        molecule = hlcy.Molecule.from_file(path)
        ours = molecule.to_rdkit()
    except Exception as e:  # noqa: BLE001 - every failure is a finding here
        return kind, False, False, f"raises {type(e).__name__}: {str(e).splitlines()[0]}"
    written = os.path.join(workdir, "written.mol2")
    molecule.to_file(written)
    again = Chem.MolFromMol2File(written, removeHs=False)
    a, b = smiles(ours), smiles(theirs)
    c = smiles(again) if again is not None else "(RDKit refuses it)"
    detail = "" if a == b else f"ours {a}\n    rdkit {b}"
    if c != b:
        detail += f"\n    written back, RDKit reads {c}"
    return kind, a == b, c == b, detail


def default_files():
    from openff.toolkit.utils import get_data_file_path

    folder = pathlib.Path(get_data_file_path("molecules"))
    return sorted(p for p in folder.glob("*.mol2") if not p.name.endswith("_ff.mol2"))


def main(paths):
    totals = {}
    written_back = {}
    raised = 0
    with tempfile.TemporaryDirectory() as workdir:
        for path in paths:
            text = pathlib.Path(path).read_text()
            for record in records(text):
                kind, agrees, agrees_written, detail = compare(record, workdir)
                n, same = totals.get(kind, (0, 0))
                totals[kind] = (n + 1, same + bool(agrees))
                written_back[kind] = written_back.get(kind, 0) + bool(agrees_written)
                if detail.startswith("raises"):
                    raised += 1
                if detail:
                    print(f"{pathlib.Path(path).name} {record.splitlines()[1].strip()}: {detail}")
    for kind in ("neutral", "charged"):
        n, same = totals.get(kind, (0, 0))
        share = 100.0 * same / n if n else 100.0
        print(f"{kind}: {same} of {n} records give RDKit's SMILES ({share:.1f} %); "
              f"written back by us, {written_back.get(kind, 0)} of {n} read so by RDKit")
    print(f"RDKit refuses: {totals.get('rdkit refuses', (0, 0))[0]} records; to_rdkit() raises for {raised}")


if __name__ == "__main__":
    main(sys.argv[1:] or default_files())
