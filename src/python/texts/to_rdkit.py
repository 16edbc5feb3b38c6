# Run by the module's RDKit export in the host interpreter (see converter.cpp).
# In: "atoms_data" [(element, formal charge, residue name, residue number)], "bonds_data"
# [(a, b, order)], "pos" [[x, y, z]] (Å). Out: "result_mol", the sanitised editable molecule.
#
# The text runs with __main__'s globals and a separate locals dictionary, as a class body does: a
# comprehension, lambda or function in it would not see the names it binds (its imports included),
# so it uses plain loops only. Its inputs are read from that dictionary by name, so that a linter
# sees where they come from.
atoms_data = locals()["atoms_data"]
bonds_data = locals()["bonds_data"]
pos = locals()["pos"]
from rdkit import Chem
from rdkit.Geometry import Point3D

# An element RDKit does not know (an R-group atom "R#", a misspelt symbol) is named here: RDKit's
# own refusal is an internal post-condition text that names neither the atom nor the call.
known_elements = {"*"}
periodic_table = Chem.GetPeriodicTable()
for z in range(1, 119):
    known_elements.add(periodic_table.GetElementSymbol(z))
mol = Chem.RWMol()
index = 0
for element, charge, res_name, res_id in atoms_data:
    if element not in known_elements:
        raise ValueError(f"Atom {index} has the element '{element}', which RDKit does not know")
    index += 1
    atom = Chem.Atom(element)
    atom.SetFormalCharge(int(charge))
    atom.SetNoImplicit(True)
    atom.SetNumExplicitHs(0)
    idx = mol.AddAtom(atom)
    info = Chem.AtomPDBResidueInfo(element)
    info.SetResidueName(res_name)
    info.SetResidueNumber(res_id if res_id > 0 else 1)
    mol.GetAtomWithIdx(idx).SetMonomerInfo(info)
for i, j, order in bonds_data:
    bond_type = Chem.BondType.SINGLE
    if abs(order - 1.5) < 0.1:
        bond_type = Chem.BondType.AROMATIC
    elif abs(order - 2.0) < 0.1:
        bond_type = Chem.BondType.DOUBLE
    elif abs(order - 3.0) < 0.1:
        bond_type = Chem.BondType.TRIPLE
    mol.AddBond(i, j, bond_type)
conf = Chem.Conformer(len(atoms_data))
for i, p in enumerate(pos):
    conf.SetAtomPosition(i, Point3D(p[0], p[1], p[2]))
mol.AddConformer(conf, assignId=True)
mol.UpdatePropertyCache(strict=False)
Chem.SanitizeMol(mol, sanitizeOps=Chem.SanitizeFlags.SANITIZE_ALL ^ Chem.SanitizeFlags.SANITIZE_PROPERTIES)
result_mol = mol
