"""Writes the MOL, SDF and MOL2 fixtures with RDKit and Open Babel (obabel).

Run from this folder with a Python that has RDKit, and obabel on the PATH:
    python make_fixtures.py
RDKit has no MOL2 writer, so the MOL2 files come from obabel converting the RDKit files.
"""
import subprocess

from rdkit import Chem
from rdkit.Chem import AllChem


def embedded(smiles, seed=7):
    mol = Chem.AddHs(Chem.MolFromSmiles(smiles))
    AllChem.EmbedMolecule(mol, randomSeed=seed)
    return mol


def obabel(src, dst, *extra):
    subprocess.run(["obabel", src, "-O", dst, *extra], check=True, capture_output=True)


acetic = embedded("CC(=O)O")
acetic.SetProp("_Name", "acetic acid")
Chem.MolToMolFile(acetic, "acetic_acid_rdkit.mol")

benzene = embedded("c1ccccc1")
benzene.SetProp("_Name", "benzene")
Chem.MolToMolFile(benzene, "benzene_rdkit.mol")

ethanol = embedded("CCO")
ethanol.SetProp("_Name", "ethanol")
with Chem.SDWriter("two_records_rdkit.sdf") as w:
    w.write(acetic)
    w.write(ethanol)

obabel("acetic_acid_rdkit.mol", "acetic_acid_obabel.mol")
obabel("two_records_rdkit.sdf", "two_records_obabel.sdf")
obabel("acetic_acid_rdkit.mol", "acetic_acid_obabel.mol2")
obabel("benzene_rdkit.mol", "benzene_obabel.mol2")
# Gasteiger charges in the ninth column and a formal charge in the type column context.
obabel("-:C[NH3+]", "methylammonium_obabel.mol2", "--gen3d", "--partialcharge", "gasteiger")
