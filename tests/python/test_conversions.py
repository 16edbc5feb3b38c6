"""Conversions to and from RDKit, OpenFF and ASE, checked with the real packages.

RDKit and the OpenFF Toolkit have no PyPy builds: their tests skip there. Without a package the
conversions must surface the interpreter's own ImportError; that is checked in subprocesses in which
the package's import is made to fail."""
import json
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import hlcy
from conftest import ON_PYPY, WATER, WATER_BONDS, mol2_text

needs_rdkit = pytest.mark.skipif(ON_PYPY, reason="RDKit has no PyPy build")
needs_openff = pytest.mark.skipif(ON_PYPY, reason="the OpenFF Toolkit and RDKit have no PyPy build")

FORCE_FIELD = "openff-2.1.0.offxml"




@pytest.fixture(scope="module")
def openff():
    if ON_PYPY:
        pytest.skip("the OpenFF Toolkit has no PyPy build")
    import openff.toolkit
    import openff.units

    return openff


def embedded(Chem, smiles, seed=7):
    """An RDKit molecule with hydrogens and a conformer from RDKit's own embedding."""
    from rdkit.Chem import AllChem

    mol = Chem.AddHs(Chem.MolFromSmiles(smiles))
    assert AllChem.EmbedMolecule(mol, randomSeed=seed) == 0
    return mol


def residues(system_or_molecule):
    """(residue name, residue number) of every atom, as the RDKit export carries them."""
    mol = system_or_molecule.to_rdkit()
    return [(a.GetPDBResidueInfo().GetResidueName(), a.GetPDBResidueInfo().GetResidueNumber()) for a in mol.GetAtoms()]


class FakeAtom:
    def __init__(self, symbol, formal_charge=0):
        self.symbol, self.formal_charge = symbol, formal_charge

    def GetSymbol(self):
        return self.symbol

    def GetFormalCharge(self):
        return self.formal_charge


class FakeBond:
    def __init__(self, a, b, order):
        self.a, self.b, self.order = a, b, order

    def GetBeginAtomIdx(self):
        return self.a

    def GetEndAtomIdx(self):
        return self.b

    def GetBondTypeAsDouble(self):
        return self.order


class FakeConformer:
    def __init__(self, positions):
        self.positions = positions

    def GetPositions(self):
        return self.positions


class FakeMol:
    """Any object with RDKit's method names is read as an RDKit molecule."""

    def __init__(self, symbols, positions, bonds):
        self.symbols, self.positions, self.bonds = symbols, positions, bonds

    def GetConformer(self):
        return FakeConformer(self.positions)

    def GetAtoms(self):
        return [FakeAtom(s) for s in self.symbols]

    def GetBonds(self):
        return [FakeBond(*b) for b in self.bonds]


# ---- Molecule.to_rdkit ----

SMILES = [
    "CCO",
    "c1ccccc1",
    "Oc1ccncc1",
    "c1ccc2ccccc2c1",
    "c1cc[nH]c1",
    "[NH4+]",
    "CC(=O)[O-]",
    "[O-][N+](=O)c1ccccc1",
    "C[N+](C)(C)C.[Br-]",
    "[Na+].[Cl-]",
    "O.O",
    "CC#N",
    "C=CC=O",
]

RDKIT_TYPE = {1.0: "SINGLE", 1.5: "AROMATIC", 2.0: "DOUBLE", 3.0: "TRIPLE"}


@needs_rdkit
@pytest.mark.parametrize("smiles", SMILES)
def test_to_rdkit_round_trip(Chem, smiles):
    m = hlcy.Molecule.from_smiles(smiles)
    r = m.to_rdkit()
    assert isinstance(r, Chem.RWMol)
    # sanitised: nothing left for a second sanitisation to do or to refuse, ring information present
    assert Chem.SanitizeMol(Chem.Mol(r)) == Chem.SanitizeFlags.SANITIZE_NONE
    assert r.GetRingInfo().NumRings() == Chem.MolFromSmiles(smiles).GetRingInfo().NumRings()
    assert [a.GetSymbol() for a in r.GetAtoms()] == m.get_elements()
    ours = {(a, b): order for a, b, order in m.get_bonds()}
    theirs = {(b.GetBeginAtomIdx(), b.GetEndAtomIdx()): str(b.GetBondType()) for b in r.GetBonds()}
    assert theirs == {k: RDKIT_TYPE[v] for k, v in ours.items()}
    assert np.array_equal(r.GetConformer().GetPositions(), m.get_positions())
    # elements, bonds, bond types and formal charges against RDKit's own reading of the SMILES
    assert Chem.MolToSmiles(Chem.RemoveHs(r)) == Chem.MolToSmiles(Chem.MolFromSmiles(smiles))
    expected_charges = sorted(a.GetFormalCharge() for a in Chem.AddHs(Chem.MolFromSmiles(smiles)).GetAtoms())
    assert sorted(a.GetFormalCharge() for a in r.GetAtoms()) == expected_charges
    assert len(Chem.GetMolFrags(r)) == len(smiles.split("."))
    # every hydrogen is an atom of its own: none implicit
    assert all(a.GetNoImplicit() and a.GetNumImplicitHs() == 0 for a in r.GetAtoms())


@needs_rdkit
def test_to_rdkit_formal_charge_minus_one(Chem):
    r = hlcy.Molecule.from_smiles("CC(=O)[O-]").to_rdkit()
    assert [a.GetFormalCharge() for a in r.GetAtoms() if a.GetSymbol() == "O"] in ([0, -1], [-1, 0])


@needs_rdkit
def test_bond_orders_near_the_usual_values(Chem):
    # benzene with aromatic bonds given slightly off 1.5, then H-C#C-H, H2C=CH2 and H3C-CH3 with
    # orders off their usual values; 4.0 matches nothing and becomes single
    ring = [(i, (i + 1) % 6, order) for i, order in enumerate([1.45, 1.55, 1.5, 1.45, 1.55, 1.5])]
    symbols = ["C"] * 6 + ["H"] * 6
    bonds = ring + [(i, 6 + i, 1.0) for i in range(6)]
    angles = np.arange(6) * np.pi / 3
    pos = [[1.4 * np.cos(t), 1.4 * np.sin(t), 0.0] for t in angles] + [[2.5 * np.cos(t), 2.5 * np.sin(t), 0.0] for t in angles]
    # acetylene
    base = len(symbols)
    symbols += ["C", "C", "H", "H"]
    bonds += [(base, base + 1, 2.95), (base, base + 2, 1.0), (base + 1, base + 3, 1.0)]
    pos += [[10.0, 0, 0], [11.2, 0, 0], [9.0, 0, 0], [12.2, 0, 0]]
    # ethylene
    base = len(symbols)
    symbols += ["C", "C", "H", "H", "H", "H"]
    bonds += [(base, base + 1, 2.05)] + [(base + k // 2, base + 2 + k, 1.0) for k in range(4)]
    pos += [[20.0, 0, 0], [21.3, 0, 0], [19.5, 0.9, 0], [19.5, -0.9, 0], [21.8, 0.9, 0], [21.8, -0.9, 0]]
    # ethane with a C-C order of 1.6 and one C-H of 4.0
    base = len(symbols)
    symbols += ["C", "C"] + ["H"] * 6
    bonds += [(base, base + 1, 1.6)] + [(base + k // 3, base + 2 + k, 4.0 if k == 0 else 1.0) for k in range(6)]
    pos += [[30.0, 0, 0], [31.5, 0, 0]] + [[30.0 + 1.5 * (k // 3), 1.0, k % 3 - 1.0] for k in range(6)]
    fake = FakeMol(symbols, np.array(pos, dtype=float), bonds)
    m = hlcy.Molecule.from_rdkit(fake)
    assert m.get_bonds() == bonds
    r = m.to_rdkit()
    got = [str(r.GetBondBetweenAtoms(a, b).GetBondType()) for a, b, _ in bonds]
    expected = ["AROMATIC"] * 6 + ["SINGLE"] * 6 + ["TRIPLE", "SINGLE", "SINGLE", "DOUBLE"] + ["SINGLE"] * 4
    expected += ["SINGLE"] * 7
    assert got == expected


@needs_rdkit
def test_residue_names_and_numbers(Chem):
    # from_rdkit gives the name as residue name and residue number 0: an empty name becomes RES,
    # number 0 becomes 1, and names are upper-cased
    mol = embedded(Chem, "O")
    assert set(residues(hlcy.Molecule.from_rdkit(mol, ""))) == {("RES", 1)}
    assert set(residues(hlcy.Molecule.from_rdkit(mol, "wat"))) == {("WAT", 1)}
    assert set(residues(hlcy.Molecule.from_rdkit(mol, "wäßer"))) == {("WÄSSER", 1)}
    # atom names are the element symbols
    r = hlcy.Molecule.from_rdkit(mol, "wat").to_rdkit()
    assert [a.GetPDBResidueInfo().GetName() for a in r.GetAtoms()] == ["O", "H", "H"]


@needs_rdkit
def test_built_system_carries_residue_numbers(Chem):
    b = hlcy.Builder(box_size=[30.0, 30.0, 30.0])
    b.add_molecule_smiles("wat", 3, "O")
    s = b.build()
    assert residues(s) == [("WAT", k) for k in (1, 2, 3) for _ in range(3)]


# ---- System.to_rdkit ----


@needs_rdkit
def test_system_to_rdkit_unwraps_a_copy(Chem, make_system):
    # a water molecule split across the x face of a 10 Å cell
    atoms = [("O", 9.8, 5.0, 5.0), ("H", 0.6, 5.0, 5.0), ("H", 9.5, 5.9, 5.0)]
    s = make_system(atoms, WATER_BONDS)
    before = s.get_positions().copy()
    r = s.to_rdkit()
    xyz = r.GetConformer().GetPositions()
    assert np.linalg.norm(xyz[1] - xyz[0]) == pytest.approx(0.8)
    assert np.linalg.norm(xyz[2] - xyz[0]) == pytest.approx(np.hypot(0.3, 0.9))
    assert np.array_equal(s.get_positions(), before)


# ---- from_rdkit and add_rdkit_mol ----


@needs_rdkit
@pytest.mark.parametrize("smiles", ["CCO", "c1ccccc1O", "CC(=O)[O-]", "[NH4+].[Cl-]"])
def test_from_rdkit_keeps_positions_and_bonds(Chem, smiles):
    mol = embedded(Chem, smiles)
    xyz = mol.GetConformer().GetPositions()
    bonds = [(b.GetBeginAtomIdx(), b.GetEndAtomIdx(), b.GetBondTypeAsDouble()) for b in mol.GetBonds()]
    symbols = [a.GetSymbol() for a in mol.GetAtoms()]

    m = hlcy.Molecule.from_rdkit(mol)
    assert m.name == "MOL" and hlcy.Molecule.from_rdkit(mol, "LIG").name == "LIG"
    assert np.array_equal(m.get_positions(), xyz)
    assert m.get_bonds() == bonds and m.get_elements() == symbols
    assert m.get_charges() == [0.0] * len(symbols)

    s = hlcy.from_rdkit(mol)
    assert s.n_atoms == len(symbols) and s.get_bonds() == bonds
    assert np.array_equal(s.get_positions(), xyz)
    assert s.cell == [[20.0, 0.0, 0.0], [0.0, 20.0, 0.0], [0.0, 0.0, 20.0]]
    assert s.get_charges() == [0.0] * len(symbols)


# Formal charges read with GetFormalCharge(): without them an ion came back from to_rdkit() as a
# radical or failed RDKit's valence check, and its Gasteiger charges summed to 0.
IONS = ["CC(=O)[O-]", "C[NH3+]", "[O-][N+](=O)c1ccccc1", "NCC(=O)O", "[NH3+]CC(=O)[O-]", "OC(=O)CC(=O)[O-].[Na+]", "[O-]S(=O)(=O)[O-]"]


@needs_rdkit
@pytest.mark.parametrize("smiles", IONS)
@pytest.mark.parametrize("how", ["Molecule.from_rdkit", "hlcy.from_rdkit"])
def test_from_rdkit_keeps_formal_charges(Chem, smiles, how):
    mol = embedded(Chem, smiles)
    charges = [a.GetFormalCharge() for a in mol.GetAtoms()]
    m = hlcy.Molecule.from_rdkit(mol) if how == "Molecule.from_rdkit" else hlcy.from_rdkit(mol)
    back = m.to_rdkit()
    assert [a.GetFormalCharge() for a in back.GetAtoms()] == charges
    assert [a.GetNumRadicalElectrons() for a in back.GetAtoms()] == [0] * len(charges)
    Chem.SanitizeMol(back)  # the full check, valences included
    assert Chem.MolToSmiles(back) == Chem.MolToSmiles(mol)
    # partial charges sum to the molecule's formal charge
    m.assign_partial_charges()
    assert sum(m.get_charges()) == pytest.approx(sum(charges), abs=1e-9)


@needs_rdkit
def test_add_rdkit_mol_keeps_formal_charges(Chem):
    mol = embedded(Chem, "C[NH3+]")
    b = hlcy.Builder(box_size=[30.0, 30.0, 30.0])
    b.add_rdkit_mol("mam", mol)
    b.add_molecule_smiles("mam", 2)
    s = b.build()
    assert sum(s.get_charges()) == pytest.approx(2.0, abs=1e-9)
    back = s.to_rdkit()
    assert sorted(a.GetFormalCharge() for a in back.GetAtoms()) == [0] * 14 + [1, 1]
    Chem.SanitizeMol(back)


def test_formal_charges_of_fake_atoms():
    atoms = [FakeAtom("N", 1), FakeAtom("O", -1), FakeAtom("C")]

    class Mol(FakeMol):
        def GetAtoms(self):
            return atoms

    m = hlcy.Molecule.from_rdkit(Mol(["N", "O", "C"], np.zeros((3, 3)), []))
    m.assign_partial_charges()
    assert m.get_charges() == [1.0, -1.0, 0.0]  # no bonds: every atom keeps its formal charge


@needs_rdkit
def test_from_rdkit_without_hydrogens(Chem):
    from rdkit.Chem import AllChem

    mol = Chem.MolFromSmiles("CCO")
    AllChem.EmbedMolecule(mol, randomSeed=1)
    m = hlcy.Molecule.from_rdkit(mol, "ETH")
    assert m.get_elements() == ["C", "C", "O"]
    assert m.get_bonds() == [(0, 1, 1.0), (1, 2, 1.0)]
    assert m.get_charges() == [0.0, 0.0, 0.0]
    assert set(residues(m)) == {("ETH", 1)}


@needs_rdkit
def test_add_rdkit_mol_template_is_placed(Chem):
    mol = embedded(Chem, "CCO")
    xyz = mol.GetConformer().GetPositions()
    n = mol.GetNumAtoms()
    b = hlcy.Builder(box_size=[30.0, 30.0, 30.0])
    assert b.add_rdkit_mol("eth", mol) is None
    b.add_molecule_smiles("eth", 3)
    s = b.build()
    assert s.n_atoms == 3 * n
    assert s.get_elements() == [a.GetSymbol() for a in mol.GetAtoms()] * 3
    own = sorted((b_.GetBeginAtomIdx(), b_.GetEndAtomIdx()) for b_ in mol.GetBonds())
    got = sorted((a, b_) for a, b_, _ in s.get_bonds())
    assert got == sorted((a + k * n, b_ + k * n) for k in range(3) for a, b_ in own)
    assert set(residues(s)) == {("ETH", k) for k in (1, 2, 3)}
    # each copy is the template moved rigidly, then pre-relaxed with UFF: bond lengths stay close
    d = s.get_all_distances(mic=True)
    for k in range(3):
        for a, b_ in own:
            assert d[a + k * n, b_ + k * n] == pytest.approx(np.linalg.norm(xyz[a] - xyz[b_]), abs=0.1)


@needs_rdkit
def test_rdkit_molecule_without_conformer(Chem):
    mol = Chem.MolFromSmiles("CC")
    with pytest.raises(Exception) as own:
        mol.GetConformer()
    for call in (lambda: hlcy.Molecule.from_rdkit(mol), lambda: hlcy.from_rdkit(mol)):
        with pytest.raises(type(own.value)) as e:
            call()
        assert str(e.value) == str(own.value)
    b = hlcy.Builder(box_size=[20.0, 20.0, 20.0])
    with pytest.raises(type(own.value)):
        b.add_rdkit_mol("e", mol)
    # nothing was stored under the name
    b.add_molecule_smiles("e", 1)
    with pytest.raises(RuntimeError) as e:
        b.build()
    assert "No template" in str(e.value)


def test_rdkit_read_errors_pass_unchanged():
    class Broken(FakeMol):
        def GetBonds(self):
            raise KeyError("bonds")

    mol = Broken(["C"], np.zeros((1, 3)), [])
    with pytest.raises(KeyError):
        hlcy.Molecule.from_rdkit(mol)
    with pytest.raises(KeyError):
        hlcy.Builder().add_rdkit_mol("x", mol)


@pytest.mark.parametrize(
    "positions", [[[0.0, 0.0, 0.0]], np.zeros((1, 3), dtype=np.float32), np.zeros(3), "xyz"]
)
def test_rdkit_positions_must_be_a_2d_float64_array(positions):
    with pytest.raises(TypeError):
        hlcy.Molecule.from_rdkit(FakeMol(["C"], positions, []))


def test_rdkit_bond_beyond_the_atoms_is_refused():
    with pytest.raises(ValueError) as e:
        hlcy.Molecule.from_rdkit(FakeMol(["C", "C"], np.zeros((2, 3)), [(0, 2, 1.0)]))
    assert str(e.value) == "Bond (0, 2) names an atom beyond the 2 atoms read"


@pytest.mark.parametrize(
    "mol",
    [
        FakeMol(["C"], np.zeros((2, 3)), []),  # fewer atoms than positions
        FakeMol(["C"], np.zeros((1, 2)), []),  # fewer than three columns
    ],
)
def test_inconsistent_rdkit_molecule_is_an_internal_failure(mol):
    with pytest.raises(hlcy.PanicException):
        hlcy.Molecule.from_rdkit(mol)


@pytest.mark.parametrize("method", ["GetSymbol", "GetFormalCharge"])
def test_failing_atom_method_is_an_internal_failure(method):
    def fail(self):
        raise KeyError(method)

    BadAtom = type("BadAtom", (FakeAtom,), {method: fail})

    class Mol(FakeMol):
        def GetAtoms(self):
            return [BadAtom("C")]

    with pytest.raises(hlcy.PanicException) as e:
        hlcy.Molecule.from_rdkit(Mol(["C"], np.zeros((1, 3)), []))
    assert method in str(e.value)


@needs_rdkit
def test_rdkit_exceptions_from_the_text_pass_unchanged(Chem):
    # an aromatic bond outside any ring cannot be kekulised: the sanitisation's own exception
    m = hlcy.Molecule.from_rdkit(FakeMol(["C", "C"], np.array([[0.0, 0.0, 0.0], [1.4, 0.0, 0.0]]), [(0, 1, 1.5)]))
    with pytest.raises(Chem.rdchem.MolSanitizeException) as e:
        m.to_rdkit()
    assert type(e.value).__module__.startswith("rdkit")
    # an element RDKit does not know is named, with its atom, before RDKit's own post-condition
    with pytest.raises(ValueError, match=r"^Atom 0 has the element 'Qq', which RDKit does not know$"):
        hlcy.Molecule.from_rdkit(FakeMol(["Qq"], np.zeros((1, 3)), [])).to_rdkit()


@needs_rdkit
def test_to_rdkit_makes_a_new_molecule_each_time(Chem):
    m = hlcy.Molecule.from_smiles("O")
    r1, r2 = m.to_rdkit(), m.to_rdkit()
    assert r1 is not r2 and Chem.MolToSmiles(r1) == Chem.MolToSmiles(r2)


@needs_rdkit
def test_inputs_are_handed_over_as_objects_not_source_text(Chem):
    # a residue name that would break, or run, any source text it were formatted into
    name = 'x"\'\n)__import__("os")._exit(3)#{}'
    m = hlcy.Molecule.from_rdkit(embedded(Chem, "O"), name)
    assert set(residues(m)) == {(name.upper(), 1)}


TEXTS = pathlib.Path(__file__).resolve().parents[2] / "src" / "python" / "texts"


@pytest.mark.parametrize("name", ["to_rdkit.py", "to_openff.py", "from_openff.py"])
def test_conversion_texts_compile_here(name):
    # PyPy never reaches the texts without RDKit; a form only newer Pythons know would go unseen
    compile((TEXTS / name).read_text(encoding="utf-8"), name, "exec")


def test_texts_run_with_main_globals_and_fresh_locals():
    # a name defined in __main__ is seen by the texts (abs is looked up before the builtins);
    # the names the texts bind stay out of __main__
    res = run_without(
        [],
        PROBE
        + """
import __main__
before = set(vars(__main__))
first = outcome(m.to_rdkit)
def abs(x):
    raise LookupError("abs of __main__")
second = outcome(m.to_rdkit)
del abs
print(json.dumps({
    "first": first,
    "second": second,
    "new_names": sorted(set(vars(__main__)) - before - {"before", "first", "second"}),
}))
""",
    )
    if ON_PYPY:
        assert res["first"][0] == "ModuleNotFoundError"  # no RDKit: the text never runs
        return
    assert res["first"] is None
    assert res["second"] == ["LookupError", "abs of __main__"]
    assert res["new_names"] == []


# ---- OpenFF ----


@pytest.fixture(scope="module")
def box():
    """5 waters and 2 ethanols in a 30 Å cube."""
    b = hlcy.Builder(box_size=[30.0, 30.0, 30.0])
    b.add_molecule_smiles("wat", 5, "O")
    b.add_molecule_smiles("eth", 2, "CCO")
    return b.build()


class Spy:
    """A force field that records the OpenFF export text's locals when first used, then stops it."""

    class Stop(Exception):
        pass

    def __init__(self):
        self.seen = None
        self.stop = Spy.Stop("stop")

    def __getattr__(self, name):
        f = sys._getframe(1)
        while f is not None and f.f_code.co_filename != "<hlcy to_openff>":
            f = f.f_back
        self.seen = dict(f.f_locals)
        raise self.stop


@needs_openff
def test_openff_export_inputs(openff, box):
    m = hlcy.Molecule.from_smiles("CCO")
    spy = Spy()
    with pytest.raises(Spy.Stop) as e:
        m.to_openff(spy)
    assert e.value is spy.stop  # an exception raised inside the text reaches the caller as it was
    seen = spy.seen
    assert "cell_nm" not in seen and seen["is_system"] is False and seen["ff"] is spy
    assert seen["pos_nm"] == [x * 0.1 for row in m.get_positions().tolist() for x in row]
    assert seen["partial_charges"] == m.get_charges()

    spy = Spy()
    with pytest.raises(Spy.Stop):
        box.to_openff(forcefield=spy)
    assert spy.seen["is_system"] is True
    assert spy.seen["cell_nm"] == [3.0, 0.0, 0.0, 0.0, 3.0, 0.0, 0.0, 0.0, 3.0]
    b = hlcy.Builder(box_size=[3.0, 3.0, 3.0])
    b.add_molecule_smiles("w", 1, "O")
    spy = Spy()
    with pytest.raises(Spy.Stop):
        b.build().to_openff(spy)
    assert spy.seen["cell_nm"][0] == 0.30000000000000004


@needs_openff
def test_molecule_to_openff_topology(openff):
    m = hlcy.Molecule.from_smiles("c1ccccc1O")
    t = m.to_openff()
    assert isinstance(t, openff.toolkit.Topology)
    assert t.n_molecules == 1 and t.box_vectors is None
    (off,) = t.molecules
    assert [a.symbol for a in off.atoms] == m.get_elements()
    assert np.allclose(off.partial_charges.m_as("elementary_charge"), m.get_charges(), rtol=0, atol=1e-12)
    assert np.allclose(off.conformers[0].m_as("nanometer"), m.get_positions() * 0.1, rtol=0, atol=1e-12)
    assert off.n_conformers == 1
    assert off.is_isomorphic_with(openff.toolkit.Molecule.from_smiles("c1ccccc1O"))


@needs_openff
def test_system_to_openff_topology_and_box(openff, box):
    t = box.to_openff()
    assert isinstance(t, openff.toolkit.Topology)
    assert t.n_molecules == 7 and t.n_atoms == box.n_atoms
    water = openff.toolkit.Molecule.from_smiles("O")
    ethanol = openff.toolkit.Molecule.from_smiles("CCO")
    assert [m.is_isomorphic_with(water) for m in t.molecules] == [True] * 5 + [False] * 2
    assert all(m.is_isomorphic_with(ethanol) for m in list(t.molecules)[5:])
    assert np.array_equal(t.box_vectors.m_as("nanometer"), np.diag([3.0, 3.0, 3.0]))
    charges = np.concatenate([m.partial_charges.m_as("elementary_charge") for m in t.molecules])
    assert np.allclose(charges, box.get_charges(), rtol=0, atol=1e-12)
    xyz = np.concatenate([m.conformers[0].m_as("nanometer") for m in t.molecules])
    assert np.allclose(xyz, box.get_positions() * 0.1, rtol=0, atol=1e-12)


@needs_openff
def test_box_is_the_cell_times_a_tenth(openff, make_system):
    s = make_system(WATER, WATER_BONDS, cell=(3.0, 3.0, 3.0))
    t = s.to_openff()
    # MOL2 cells come from lengths and angles: compare the diagonal, which is the edge times 0.1
    assert t.box_vectors.m_as("nanometer")[0][0] == 3.0 * 0.1 == 0.30000000000000004


@needs_openff
def test_system_to_openff_interchange(openff, box):
    from openff.interchange import Interchange

    ic = box.to_openff(FORCE_FIELD)
    assert isinstance(ic, Interchange)
    assert np.array_equal(ic.box.m_as("nanometer"), np.diag([3.0, 3.0, 3.0]))
    assert ic.topology.n_atoms == box.n_atoms
    # the charges are ours, handed over per molecule kind
    charges = [float(q.m) for q in ic.collections["Electrostatics"].charges.values()]
    assert np.allclose(sorted(charges), sorted(box.get_charges()), rtol=0, atol=1e-9)
    back = hlcy.System.from_openff(ic)
    assert back.n_atoms == box.n_atoms
    assert np.allclose(back.get_charges(), box.get_charges(), rtol=0, atol=1e-9)
    assert back.cell == [[30.0, 0.0, 0.0], [0.0, 30.0, 0.0], [0.0, 0.0, 30.0]]
    assert np.allclose(back.get_positions(), box.get_positions(), rtol=0, atol=1e-9)


@needs_openff
def test_molecule_to_openff_with_a_force_field_object(openff):
    ff = openff.toolkit.ForceField(FORCE_FIELD)
    m = hlcy.Molecule.from_smiles("CCO")
    ic = m.to_openff(ff)
    assert ic.box is None
    back = hlcy.Molecule.from_openff(ic)
    assert back.name == "MOL"
    assert np.allclose(back.get_charges(), m.get_charges(), rtol=0, atol=1e-9)
    assert back.get_bonds() == m.get_bonds()


@needs_openff
def test_from_openff_takes_the_interchange_charges(openff):
    from openff.interchange import Interchange

    unit = openff.units.unit
    water = openff.toolkit.Molecule.from_smiles("O")
    water.generate_conformers(n_conformers=1)
    water.partial_charges = unit.Quantity(np.array([-0.8, 0.4, 0.4]), unit.elementary_charge)
    other = openff.toolkit.Molecule(water)
    other.partial_charges = unit.Quantity(np.array([-0.6, 0.3, 0.3]), unit.elementary_charge)
    top = openff.toolkit.Topology.from_molecules([water, water])
    ic = Interchange.from_smirnoff(openff.toolkit.ForceField(FORCE_FIELD), top, charge_from_molecules=[other])
    # the interchange's electrostatics, not the charges its topology's molecules carry
    assert hlcy.System.from_openff(ic).get_charges() == pytest.approx([-0.6, 0.3, 0.3] * 2, abs=1e-12)
    assert hlcy.System.from_openff(ic.topology).get_charges() == pytest.approx([-0.8, 0.4, 0.4] * 2, abs=1e-12)
    # no box on the interchange or its topology: the 100 Å cube
    assert hlcy.System.from_openff(ic).cell[0] == [100.0, 0.0, 0.0]


@needs_openff
def test_from_openff_molecule_without_conformer_or_charges(openff):
    off = openff.toolkit.Molecule.from_smiles("CCO")
    m = hlcy.Molecule.from_openff(off)
    assert m.name == "MOL" and m.n_atoms == 9
    assert m.get_positions().tolist() == [[0.0, 0.0, 0.0]] * 9
    assert m.get_charges() == [0.0] * 9
    assert m.get_elements() == [a.symbol for a in off.atoms]
    s = hlcy.System.from_openff(off)
    assert s.cell == [[100.0, 0.0, 0.0], [0.0, 100.0, 0.0], [0.0, 0.0, 100.0]]
    assert set(residues(s)) == {("UNL", 1)}
    assert s.get_bonds() == [(b.atom1_index, b.atom2_index, float(b.bond_order)) for b in off.bonds]


@needs_openff
def test_from_openff_molecule_with_charges_conformer_and_name(openff):
    off = openff.toolkit.Molecule.from_smiles("C[O-]")
    off.name = "mox"
    off.generate_conformers(n_conformers=1)
    off.assign_partial_charges("gasteiger")
    s = hlcy.System.from_openff(off)
    assert np.allclose(s.get_positions(), off.conformers[0].m_as("angstrom"), rtol=0, atol=1e-12)
    assert np.allclose(s.get_charges(), off.partial_charges.m_as("elementary_charge"), rtol=0, atol=1e-12)
    assert set(residues(s)) == {("MOX", 1)}
    r = s.to_rdkit()
    assert sorted(a.GetFormalCharge() for a in r.GetAtoms()) == [-1] + [0] * 4


@needs_openff
def test_from_openff_topology_of_two_molecules(openff):
    ethanol = openff.toolkit.Molecule.from_smiles("CCO")
    water = openff.toolkit.Molecule.from_smiles("O")
    top = openff.toolkit.Topology.from_molecules([ethanol, water])
    top.box_vectors = np.eye(3) * 2.5 * openff.units.unit.nanometer
    s = hlcy.System.from_openff(top)
    assert s.n_atoms == 12
    assert residues(s) == [("UNL", 1)] * 9 + [("UNL", 2)] * 3
    assert s.cell == [[25.0, 0.0, 0.0], [0.0, 25.0, 0.0], [0.0, 0.0, 25.0]]
    # bonds count across the whole topology: water's own bonds name atoms 9 to 11
    assert s.get_bonds()[-2:] == [(9, 10, 1.0), (9, 11, 1.0)]
    assert s.get_bonds()[:-2] == [(b.atom1_index, b.atom2_index, 1.0) for b in ethanol.bonds]
    m = hlcy.Molecule.from_openff(top)
    assert m.n_atoms == 12 and m.name == "MOL"


@needs_openff
def test_from_openff_empty_topology(openff):
    # an empty Topology answers any unknown attribute, "topology" and "box" too, with []
    top = openff.toolkit.Topology()
    s = hlcy.System.from_openff(top)
    assert s.n_atoms == 0 and s.cell == [[100.0, 0.0, 0.0], [0.0, 100.0, 0.0], [0.0, 0.0, 100.0]]
    top.box_vectors = np.eye(3) * 2.0 * openff.units.unit.nanometer
    assert hlcy.System.from_openff(top).cell == [[20.0, 0.0, 0.0], [0.0, 20.0, 0.0], [0.0, 0.0, 20.0]]
    empty = hlcy.Molecule.from_rdkit(FakeMol([], np.zeros((0, 3)), []))
    assert empty.to_rdkit().GetNumAtoms() == 0
    assert hlcy.Molecule.from_openff(empty.to_openff()).n_atoms == 0


@needs_openff
def test_from_openff_bond_without_order(openff):
    off = openff.toolkit.Molecule.from_smiles("C=O")
    for bond in off.bonds:
        bond._bond_order = None if bond.bond_order == 2 else 0
    assert sorted(o for _, _, o in hlcy.Molecule.from_openff(off).get_bonds()) == [1.0, 1.0, 1.0]


@needs_openff
@pytest.mark.parametrize("smiles", ["CCO", "CC(=O)[O-]", "[NH4+].[Cl-]", "O.O"])
def test_openff_round_trip(openff, smiles):
    from rdkit import Chem

    m = hlcy.Molecule.from_smiles(smiles)
    back = hlcy.Molecule.from_openff(m.to_openff())
    # the topology holds one molecule per fragment, so the atoms come back fragment by fragment
    order = [i for frag in Chem.GetMolFrags(m.to_rdkit()) for i in frag]
    new_index = {old: new for new, old in enumerate(order)}
    assert back.get_elements() == [m.get_elements()[i] for i in order]
    assert np.allclose(back.get_positions(), m.get_positions()[order], rtol=0, atol=1e-12)
    assert np.allclose(back.get_charges(), np.array(m.get_charges())[order], rtol=0, atol=1e-12)
    expected = {(min(new_index[a], new_index[b]), max(new_index[a], new_index[b]), o) for a, b, o in m.get_bonds()}
    assert {(min(a, b), max(a, b), o) for a, b, o in back.get_bonds()} == expected


class Magnitude:
    def __init__(self, m):
        self.m = m


class DuckAtom:
    def __init__(self, symbol):
        self.symbol, self.formal_charge = symbol, Magnitude(-1.0)


class DuckBond:
    def __init__(self, a, b):
        self.atom1, self.atom2, self.bond_order = a, b, 2


class DuckMolecule:
    def __init__(self, symbols):
        self.atoms = [DuckAtom(s) for s in symbols]
        self.n_atoms, self.conformers, self.partial_charges, self.name = len(symbols), None, None, "duck"


class DuckTopology:
    """Just what the import text asks of a topology; atom_index is given by a table."""

    def __init__(self, symbols, bonds, index):
        self.molecules = [DuckMolecule(symbols)]
        atoms = self.molecules[0].atoms
        self.bonds = [DuckBond(atoms[a], atoms[b]) for a, b in bonds]
        self.index, self.box_vectors = index, None

    def atom_index(self, atom):
        return self.index[id(atom)]


class DuckInterchange:
    def __init__(self, topology):
        self.topology, self.box = topology, None


def duck(symbols, bonds, shift=0):
    top = DuckTopology(symbols, bonds, {})
    top.index = {id(a): i + shift for i, a in enumerate(top.molecules[0].atoms)}
    return DuckInterchange(top)


@needs_openff
def test_from_openff_reads_any_object_with_a_topology(openff):
    s = hlcy.System.from_openff(duck(["C", "O"], [(0, 1)]))
    assert s.get_elements() == ["C", "O"] and s.get_bonds() == [(0, 1, 2.0)]
    assert s.get_charges() == [0.0, 0.0] and s.get_positions().tolist() == [[0.0] * 3] * 2
    assert set(residues(s)) == {("DUCK", 1)}
    assert s.cell == [[100.0, 0.0, 0.0], [0.0, 100.0, 0.0], [0.0, 0.0, 100.0]]


@needs_openff
def test_from_openff_results_of_the_wrong_kind(openff):
    with pytest.raises(TypeError):
        hlcy.System.from_openff(duck([5], []))
    # a bond naming an atom that was not read is refused, and no object is made
    with pytest.raises(ValueError) as e:
        hlcy.Molecule.from_openff(duck(["C", "O"], [(0, 1)], shift=1))
    assert str(e.value) == "Bond (1, 2) names an atom beyond the 2 atoms read"


@needs_openff
def test_from_openff_of_a_str(openff):
    with pytest.raises(TypeError) as e:
        hlcy.Molecule.from_openff("CCO")
    assert str(e.value) == "Unsupported type: <class 'str'>"
    with pytest.raises(TypeError) as e:
        hlcy.System.from_openff(3)
    assert str(e.value) == "Unsupported type: <class 'int'>"


@needs_openff
def test_from_openff_exceptions_pass_unchanged(openff):
    raised = KeyError("topology")

    class Odd:
        @property
        def topology(self):
            raise raised

    with pytest.raises(KeyError) as e:
        hlcy.System.from_openff(Odd())
    assert e.value is raised


@needs_openff
def test_to_openff_exceptions_pass_unchanged(openff):
    m = hlcy.Molecule.from_smiles("O")
    with pytest.raises(OSError):
        m.to_openff("no-such-force-field.offxml")


# ---- missing packages ----


def run_without(blocked, body, preload=()):
    """Runs body in a fresh interpreter in which importing any of `blocked` fails; returns the
    JSON it prints."""
    prog = "import sys\n"
    prog += "".join(f"import {name}\n" for name in preload)
    prog += "".join(f"sys.modules[{name!r}] = None\n" for name in blocked)
    prog += textwrap.dedent(body)
    out = subprocess.run([sys.executable, "-c", prog], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


PROBE = """
import json
import hlcy

def outcome(f):
    try:
        f()
    except BaseException as e:
        return [type(e).__name__, str(e)]
    return None

def own_import(name):
    try:
        __import__(name)
    except ImportError as e:
        return [type(e).__name__, str(e)]
    return None

m = hlcy.Molecule.from_smiles("O")
"""


def test_to_rdkit_without_rdkit():
    res = run_without(
        ["rdkit"],
        PROBE
        + """
print(json.dumps({
    "own": own_import("rdkit.Chem"),
    "to_rdkit": outcome(m.to_rdkit),
    "to_openff": outcome(m.to_openff),
}))
""",
    )
    assert res["own"][0] == "ModuleNotFoundError"
    assert res["to_rdkit"] == res["own"]
    # RDKit is needed first, so its absence is what is reported, whether OpenFF is there or not
    assert res["to_openff"] == res["own"]


def test_openff_conversions_without_openff():
    res = run_without(
        ["openff.toolkit"],
        PROBE
        + """
print(json.dumps({
    "own": own_import("openff.toolkit"),
    "own_rdkit": own_import("rdkit.Chem"),
    "to_openff": outcome(m.to_openff),
    "from_openff": outcome(lambda: hlcy.Molecule.from_openff(None)),
    "system_from_openff": outcome(lambda: hlcy.System.from_openff(None)),
}))
""",
    )
    assert res["own"][0] == "ModuleNotFoundError"
    # where RDKit is missing too (PyPy), its absence is reported first
    assert res["to_openff"] == (res["own_rdkit"] or res["own"])
    assert res["from_openff"] == res["own"] and res["system_from_openff"] == res["own"]


@needs_openff
def test_to_openff_without_openff_units():
    # the toolkit already loaded, the units package not importable any more
    res = run_without(
        ["openff.units"],
        PROBE
        + """
print(json.dumps({"own": own_import("openff.units"), "to_openff": outcome(m.to_openff)}))
""",
        preload=["openff.toolkit"],
    )
    assert res["own"][0] == "ModuleNotFoundError"
    assert res["to_openff"] == res["own"]


@needs_openff
def test_interchange_without_openff_interchange():
    res = run_without(
        ["openff.interchange"],
        PROBE
        + f"""
from openff.toolkit import Topology
print(json.dumps({{
    "own": own_import("openff.interchange"),
    "topology": isinstance(m.to_openff(), Topology),
    "interchange": outcome(lambda: m.to_openff({FORCE_FIELD!r})),
}}))
""",
    )
    assert res["topology"] is True
    assert res["interchange"] == res["own"] and res["own"][0] == "ModuleNotFoundError"


# ---- ASE ----


def test_ase_round_trip_of_a_system(make_system):
    ase = pytest.importorskip("ase")
    # (a MOL2 type "NA" is AMBER's aromatic nitrogen: sodium is typed "Na")
    atoms = [("O", 9.9, 0.1, 5.0, -0.8), ("H", 0.5, 0.2, 5.0, 0.4), ("Cl", 3.0, 4.0, 5.0, 0.4), ("Na", 1, 2, 3)]
    s = make_system(atoms, WATER_BONDS, cell=(12.0, 11.0, 10.0))
    a = s.to_ase()
    assert isinstance(a, ase.Atoms)
    assert a.get_chemical_symbols() == ["O", "H", "Cl", "Na"]
    assert np.array_equal(a.get_positions(), s.get_positions())
    assert np.array_equal(a.get_cell()[:], np.array(s.cell))
    assert a.pbc.tolist() == [True, True, True]
    back = hlcy.from_ase(a)
    assert back.get_elements() == ["O", "H", "Cl", "Na"]
    assert np.array_equal(back.get_positions(), s.get_positions())
    assert back.cell == s.cell
    assert back.get_bonds() == [] and back.get_charges() == [0.0] * 4


def test_ase_round_trip_of_a_triclinic_cell():
    ase = pytest.importorskip("ase")
    rng = np.random.default_rng(11)
    cell = [[10.0, 0.0, 0.0], [2.0, 9.0, 0.0], [1.0, 1.5, 8.0]]
    a = ase.Atoms("C4H8", positions=rng.random((12, 3)) * 8.0, cell=cell, pbc=True)
    s = hlcy.from_ase(a)
    assert s.cell == cell
    back = s.to_ase()
    assert back.get_chemical_symbols() == a.get_chemical_symbols()
    assert np.array_equal(back.get_positions(), a.get_positions())
    assert np.array_equal(back.get_cell()[:], a.get_cell()[:])


def test_rdf_of_ase_frames_equals_rdf_of_systems(make_system):
    ase = pytest.importorskip("ase")
    rng = np.random.default_rng(23)
    # coordinates with 4 decimals, which MOL2 keeps exactly
    frames = [np.array([[float(f"{x:.4f}") for x in row] for row in rng.random((60, 3)) * 12.0]) for _ in range(4)]
    atoms = [ase.Atoms(f"Ar{len(f)}", positions=f, cell=[12.0, 12.0, 12.0], pbc=True) for f in frames]
    systems = [make_system([("Ar", *xyz) for xyz in f], cell=(12.0, 12.0, 12.0)) for f in frames]
    for a, s in zip(atoms, systems):
        r1, g1 = hlcy.compute_rdf(a, "type 0", r_max=6.0, n_bins=30)
        r2, g2 = hlcy.compute_rdf(s, "type 0", r_max=6.0, n_bins=30)
        assert np.array_equal(r1, r2)
        assert np.allclose(g1, g2, rtol=1e-12, atol=0)
        r3, g3 = hlcy.compute_rdf(hlcy.from_ase(a), "type 0", r_max=6.0, n_bins=30)
        assert np.array_equal(g1, g3)
    # several frames: the curve of the list is the mean of the frames' curves (same volume)
    _, g_all = hlcy.compute_rdf(atoms, "type 0", r_max=6.0, n_bins=30)
    per_frame = [hlcy.compute_rdf(a, "type 0", r_max=6.0, n_bins=30)[1] for a in atoms]
    assert np.allclose(g_all, np.mean(per_frame, axis=0), rtol=1e-12, atol=1e-12)


# ---- the method tables ----


def methods_in_order(cls):
    return [n for n, v in vars(cls).items() if not n.startswith("__") and callable(getattr(cls, n))]


def test_conversion_methods_in_the_method_tables():
    assert methods_in_order(hlcy.Molecule) == [
        "from_smiles", "from_rdkit", "from_file", "from_polymer", "to_file", "relax", "get_positions",
        "get_bonds", "get_charges", "get_elements", "assign_partial_charges", "to_rdkit", "to_openff",
        "from_openff",
    ]
    sys_methods = methods_in_order(hlcy.System)
    i = sys_methods.index("to_ase")
    assert sys_methods[i:i + 5] == ["to_ase", "to_rdkit", "to_openff", "from_openff", "to_file"]
    b_methods = methods_in_order(hlcy.Builder)
    i = b_methods.index("add_polymer")
    assert b_methods[i:i + 3] == ["add_polymer", "add_rdkit_mol", "add_template"]
    public = [n for n in vars(hlcy) if not n.startswith("__")]
    funcs = ["compute_rdf", "compute_msd", "build_system", "from_ase", "from_rdkit", "run_analyze_cli", "run_build_cli"]
    assert [n for n in public if n in funcs] == funcs
