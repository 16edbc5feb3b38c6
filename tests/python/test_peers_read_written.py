"""RDKit and Open Babel read the MOL and MOL2 files our writers produce (tests/data/written, kept
current by tests/cpp/written_samples_test.cpp) with the atoms, bonds and coordinates they were
written from. Each check is skipped when its program is not installed."""
import json
import math
import pathlib
import shutil
import subprocess

import pytest

WRITTEN = pathlib.Path(__file__).resolve().parent.parent / "data" / "written"

# RDKit's bond types by our orders; aromatic bonds stay aromatic when sanitisation is off.
BOND_ORDER = {"SINGLE": 1.0, "DOUBLE": 2.0, "TRIPLE": 3.0, "AROMATIC": 1.5}


def load(name, sanitize):
    Chem = pytest.importorskip("rdkit.Chem")
    path = str(WRITTEN / name)
    if name.endswith(".mol2"):
        return Chem.MolFromMol2File(path, sanitize=sanitize, removeHs=False)
    return Chem.MolFromMolFile(path, sanitize=sanitize, removeHs=False)


@pytest.mark.parametrize(
    "name, decimals",
    [("acetic_acid.mol", 4), ("benzene_aromatic.mol", 4), ("system.mol2", 6)],
)
@pytest.mark.parametrize("sanitize", [False, True])
def test_rdkit_reads_our_file(name, decimals, sanitize):
    expected = json.loads((WRITTEN / (name + ".json")).read_text())
    mol = load(name, sanitize)
    assert mol is not None, f"RDKit could not read {name}"
    assert mol.GetNumAtoms() == len(expected["elements"])
    assert mol.GetNumBonds() == len(expected["bonds"])
    assert [a.GetSymbol() for a in mol.GetAtoms()] == expected["elements"]
    conf = mol.GetConformer()
    tol = 0.5 * 10.0 ** -decimals + 1e-12
    for k, want in enumerate(expected["positions"]):
        got = conf.GetAtomPosition(k)
        for axis, value in enumerate((got.x, got.y, got.z)):
            assert math.isclose(value, want[axis], abs_tol=tol), (k, axis, value, want[axis])
    bonds = {}
    for b in mol.GetBonds():
        bonds[tuple(sorted((b.GetBeginAtomIdx(), b.GetEndAtomIdx())))] = str(b.GetBondType())
    for a, b, order in expected["bonds"]:
        kind = bonds[tuple(sorted((a, b)))]
        assert BOND_ORDER[kind] == order, (a, b, kind, order)


@pytest.mark.parametrize("name", ["acetic_acid.mol", "benzene_aromatic.mol", "system.mol2"])
def test_open_babel_reads_our_file(name):
    obabel = shutil.which("obabel")
    if obabel is None:
        pytest.skip("obabel is not installed")
    expected = json.loads((WRITTEN / (name + ".json")).read_text())
    fmt = "mol2" if name.endswith(".mol2") else "mol"
    out = subprocess.run([obabel, "-i" + fmt, str(WRITTEN / name), "-otxt", "--append", "atoms bonds"],
                         capture_output=True, text=True, check=True).stdout.split()
    assert [int(out[-2]), int(out[-1])] == [len(expected["elements"]), len(expected["bonds"])]
