"""Writes the MOL, SDF and MOL2 fixtures with RDKit and Open Babel (obabel).

Run from this folder with a Python that has RDKit, and obabel on the PATH:
    python make_fixtures.py
RDKit has no MOL2 writer, so the MOL2 files come from obabel converting the RDKit files.
Open Babel stamps the date into its MOL program line and --gen3d is random, so a rerun changes
those files in those places only.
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

# Charged molecules. RDKit writes formal charges only as "M  CHG" lines, Open Babel also in the
# atom block's charge field.
for stem, smiles in [("acetate", "CC(=O)[O-]"), ("methylammonium", "C[NH3+]"),
                     ("glycine_zwitterion", "[NH3+]CC(=O)[O-]"), ("magnesium_succinate", "[Mg+2].[O-]C(=O)CCC(=O)[O-]")]:
    mol = embedded(smiles)
    mol.SetProp("_Name", stem)
    Chem.MolToMolFile(mol, f"{stem}_rdkit.mol")
    obabel(f"{stem}_rdkit.mol", f"{stem}_obabel.mol")
obabel("acetate_rdkit.mol", "acetate_obabel.mol2")
obabel("two_records_rdkit.sdf", "two_records_obabel.mol2")

# The form of older writers: charges in the atom block only, no "M  CHG" line.
with open("magnesium_succinate_obabel.mol") as src, open("magnesium_succinate_atom_block.mol", "w") as dst:
    dst.writelines(line for line in src if not line.startswith("M  CHG"))
