"""MOL, SD and MOL2 files written by RDKit and Open Babel (tests/data/peer, made by make_fixtures.py):
read, written back by us and read again, with their formal and partial charges and bonds kept; and
RDKit and Open Babel read the charges back from what we write. The RDKit checks run under CPython
only (RDKit has no PyPy build); the Open Babel checks are skipped when obabel is not installed."""
import subprocess

import pytest

import hlcy
from conftest import PEER, obabel_or_skip


# file: formal charges of the charged atoms by 0-based index (from the molecules' SMILES)
MOL_FILES = {
    "acetic_acid_rdkit.mol": {},
    "acetic_acid_obabel.mol": {},
    "two_records_rdkit.sdf": {},
    "acetate_rdkit.mol": {3: -1},
    "acetate_obabel.mol": {3: -1},
    "methylammonium_rdkit.mol": {1: 1},
    "methylammonium_obabel.mol": {1: 1},
    "glycine_zwitterion_rdkit.mol": {0: 1, 4: -1},
    "glycine_zwitterion_obabel.mol": {0: 1, 4: -1},
    "magnesium_succinate_rdkit.mol": {0: 2, 1: -1, 8: -1},
    "magnesium_succinate_obabel.mol": {0: 2, 1: -1, 8: -1},
    "magnesium_succinate_atom_block.mol": {0: 2, 1: -1, 8: -1},
}

# file: sum of the partial charges Open Babel wrote (4 decimals each)
MOL2_FILES = {
    "benzene_obabel.mol2": 0.0,
    "acetic_acid_obabel.mol2": 0.0,
    "methylammonium_obabel.mol2": 0.0,
    "acetate_obabel.mol2": -1.0,
    "two_records_obabel.mol2": 0.0,
}


def read_mol(path):
    return hlcy.Molecule.from_file(str(path), format="mol")


def formal_charges(m):
    """The molecule's formal charges as the RDKit export carries them."""
    return [a.GetFormalCharge() for a in m.to_rdkit().GetAtoms()]




def obabel_out(*args):
    return subprocess.run([obabel_or_skip(), *args], capture_output=True, text=True, check=True).stdout


@pytest.mark.parametrize("name", MOL_FILES)
def test_peer_mol_written_back_and_read_again(name, tmp_path):
    m = read_mol(PEER / name)
    total = sum(MOL_FILES[name].values())
    m.assign_partial_charges()
    # the Gasteiger charges of an ion add up to its formal charge
    assert sum(m.get_charges()) == pytest.approx(total, abs=1e-9)

    ours = tmp_path / "ours.mol"
    m.to_file(str(ours))
    back = read_mol(ours)
    assert back.get_elements() == m.get_elements()
    assert back.get_bonds() == m.get_bonds()
    assert back.get_positions().tolist() == m.get_positions().tolist()
    back.assign_partial_charges()
    assert back.get_charges() == m.get_charges()

    # and as MOL2, whose ATOM lines carry the partial charges (the residue name "acetic acid"
    # holds a blank)
    ours2 = tmp_path / "ours.mol2"
    m.to_file(str(ours2))
    back2 = hlcy.Molecule.from_file(str(ours2))
    assert back2.get_bonds() == m.get_bonds()
    assert back2.get_charges() == pytest.approx(m.get_charges(), abs=0.5e-6)


@pytest.mark.parametrize("name", MOL_FILES)
def test_peer_mol_formal_charges_through_rdkit(Chem, name):
    want = [0] * Chem.MolFromMolFile(str(PEER / name), sanitize=False, removeHs=False).GetNumAtoms()
    for k, q in MOL_FILES[name].items():
        want[k] = q
    assert formal_charges(read_mol(PEER / name)) == want


@pytest.mark.parametrize("name", MOL_FILES)
def test_rdkit_reads_the_charges_we_write(Chem, name, tmp_path):
    ours = tmp_path / "ours.mol"
    read_mol(PEER / name).to_file(str(ours))
    theirs = Chem.MolFromMolFile(str(PEER / name), removeHs=False)
    again = Chem.MolFromMolFile(str(ours), removeHs=False)  # sanitised: valences checked
    assert again is not None
    assert [a.GetFormalCharge() for a in again.GetAtoms()] == [a.GetFormalCharge() for a in theirs.GetAtoms()]
    assert Chem.MolToSmiles(again) == Chem.MolToSmiles(theirs)


@pytest.mark.parametrize("name", MOL_FILES)
def test_open_babel_reads_the_charges_we_write(name, tmp_path):
    obabel_or_skip()
    ours = tmp_path / "ours.mol"
    read_mol(PEER / name).to_file(str(ours))
    # canonical SMILES show every formal charge
    theirs = obabel_out("-imol", str(PEER / name), "-ocan").split()[0]
    assert obabel_out("-imol", str(ours), "-ocan").split()[0] == theirs


@pytest.mark.parametrize("name", MOL2_FILES)
def test_peer_mol2_written_back_and_read_again(name, tmp_path):
    s = hlcy.System.from_file(str(PEER / name))
    charges = s.get_charges()
    assert sum(charges) == pytest.approx(MOL2_FILES[name], abs=1e-3)
    bonded = {i for a, b, _ in s.get_bonds() for i in (a, b)}
    assert bonded == set(range(s.n_atoms))  # no atom of these molecules is left without its bonds
    ours = tmp_path / "ours.mol2"
    s.to_file(str(ours))
    back = hlcy.System.from_file(str(ours))
    assert back.get_charges() == charges
    assert back.get_bonds() == s.get_bonds()
    assert back.get_elements() == s.get_elements()


def tripos_charges(text):
    """The ninth column of every ATOM line of each MOLECULE record, joined."""
    charges, section = [], None
    for line in text.splitlines():
        if line.startswith("@<TRIPOS>"):
            section = line[9:]
        elif section == "ATOM" and line.strip():
            charges.append(float(line.split()[8]))
    return charges


@pytest.mark.parametrize("name", MOL2_FILES)
def test_peers_read_the_partial_charges_we_write(Chem, name, tmp_path):
    ours = tmp_path / "ours.mol2"
    s = hlcy.System.from_file(str(PEER / name))
    s.to_file(str(ours))
    mol = Chem.MolFromMol2File(str(ours), sanitize=False, removeHs=False)
    assert mol is not None and mol.GetNumAtoms() == s.n_atoms
    got = [float(a.GetProp("_TriposPartialCharge")) for a in mol.GetAtoms()]
    assert got == s.get_charges()


@pytest.mark.parametrize("name", MOL2_FILES)
def test_open_babel_reads_the_partial_charges_we_write(name, tmp_path):
    obabel_or_skip()
    ours = tmp_path / "ours.mol2"
    s = hlcy.System.from_file(str(PEER / name))
    s.to_file(str(ours))
    assert tripos_charges(obabel_out("-imol2", str(ours), "-omol2")) == pytest.approx(s.get_charges(), abs=0.5e-4)


def test_names_with_blanks_keep_their_charges(tmp_path):
    # a residue name with white space is written as one token, so the charge stays in its column
    m = hlcy.Molecule.from_file(str(PEER / "acetate_obabel.mol2"))
    t = hlcy.Builder(box_size=[20.0, 20.0, 20.0])
    t.add_template("my mol", m.get_positions(), m.get_elements(), m.get_bonds())
    t.add_molecule_smiles("my mol", 1)
    s = t.build()
    ours = tmp_path / "ours.mol2"
    s.to_file(str(ours))
    assert " MY_MOL " in ours.read_text()
    assert hlcy.System.from_file(str(ours)).get_charges() == pytest.approx(s.get_charges(), abs=0.5e-6)
    assert any(q != 0.0 for q in s.get_charges())
