// The three Python texts the RDKit and OpenFF conversions run in the host interpreter: each reads
// its inputs from, and leaves its results in, the locals dictionary it is run with.
//
// The texts run with __main__'s globals and a separate locals dictionary, as a class body does:
// a comprehension, lambda or function inside them would not see the names the text binds (its
// imports included), so they use plain loops only.
#pragma once

namespace hlcy::py::texts {

// In: "atoms_data" [(element, formal charge, residue name, residue number)], "bonds_data"
// [(a, b, order)], "pos" [[x, y, z]] (Å). Out: "result_mol", the sanitised editable molecule.
inline constexpr char kToRdkit[] = R"PY(
from rdkit import Chem
from rdkit.Geometry import Point3D
mol = Chem.RWMol()
for element, charge, res_name, res_id in atoms_data:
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
)PY";

// In: "rd_mol", "pos_nm" (3N floats), "partial_charges" (N floats), "is_system", "ff" (None, a
// force-field file name or a force field) and, with a cell, "cell_nm" (9 floats). Out: "result",
// the topology, or with a force field the interchange.
inline constexpr char kToOpenff[] = R"PY(
import openff.toolkit
import openff.units
import numpy
from rdkit import Chem
unit = openff.units.unit
positions = numpy.array(pos_nm, dtype=float).reshape(-1, 3)
charges = numpy.array(partial_charges, dtype=float)
fragment_indices = Chem.GetMolFrags(rd_mol, asMols=False)
fragment_mols = Chem.GetMolFrags(rd_mol, asMols=True, sanitizeFrags=False)
off_mols = []
for indices, fragment in zip(fragment_indices, fragment_mols):
    off_mol = openff.toolkit.Molecule.from_rdkit(fragment, allow_undefined_stereo=True)
    rows = list(indices)
    off_mol.partial_charges = unit.Quantity(charges[rows], unit.elementary_charge)
    off_mol._conformers = [unit.Quantity(positions[rows], unit.nanometer)]
    off_mols.append(off_mol)
topology = openff.toolkit.Topology.from_molecules(off_mols)
if is_system:
    topology.box_vectors = unit.Quantity(numpy.array(cell_nm, dtype=float).reshape(3, 3), unit.nanometer)
result = topology
if ff is not None:
    from openff.interchange import Interchange
    if isinstance(ff, str):
        force_field = openff.toolkit.ForceField(ff, allow_cosmetic_attributes=True)
    else:
        force_field = ff
    unique_mols = []
    for off_mol in off_mols:
        is_new = True
        for kept in unique_mols:
            if openff.toolkit.Molecule.are_isomorphic(off_mol, kept)[0]:
                is_new = False
                break
        if is_new:
            unique_mols.append(off_mol)
    interchange = Interchange.from_smirnoff(topology=topology, force_field=force_field, charge_from_molecules=unique_mols)
    if is_system:
        interchange.box = topology.box_vectors
    result = interchange
)PY";

// In: "obj", an OpenFF molecule, topology or interchange. Out: "atoms_data" [dict], "bonds_data"
// [dict] and "cell_ang" (3 rows of 3 floats, Å).
//
// Bond indices are topology-wide (Topology.atom_index): a bond's atom1_index counts within its
// own molecule, which would point the bonds of every molecule after the first at the wrong atoms.
// The toolkit's own classes are recognised before any "topology" or "box" attribute is looked
// for: an empty Topology answers every unknown attribute with an empty list.
inline constexpr char kFromOpenff[] = R"PY(
import openff.toolkit
import numpy
import openff.units
unit = openff.units.unit
source = obj
interchange_charges = None
is_toolkit_object = isinstance(source, (openff.toolkit.Molecule, openff.toolkit.Topology))
if not is_toolkit_object and hasattr(source, "topology"):
    topology = source.topology
    if hasattr(source, "collections") and "Electrostatics" in source.collections:
        electrostatics = source.collections["Electrostatics"]
        charge_by_atom = {}
        for key, value in electrostatics.key_map.items():
            charge_by_atom[key.atom_indices[0]] = float(electrostatics.potentials[value].parameters["charge"].m)
        interchange_charges = []
        for index in range(len(charge_by_atom)):
            interchange_charges.append(charge_by_atom[index])
elif isinstance(source, openff.toolkit.Molecule):
    topology = source.to_topology()
elif isinstance(source, openff.toolkit.Topology):
    topology = source
else:
    raise TypeError("Unsupported type: {}".format(type(source)))
atoms_data = []
offset = 0
for molecule_number, molecule in enumerate(topology.molecules):
    n = molecule.n_atoms
    if molecule.conformers:
        mol_positions = molecule.conformers[0].to(unit.angstrom).m
    else:
        mol_positions = numpy.zeros((n, 3))
    if interchange_charges is not None:
        mol_charges = interchange_charges[offset:offset + n]
    elif molecule.partial_charges is not None:
        mol_charges = molecule.partial_charges.to(unit.elementary_charge).m
    else:
        mol_charges = numpy.zeros(n)
    res_name = molecule.name if molecule.name else "UNL"
    for i, atom in enumerate(molecule.atoms):
        atoms_data.append({
            "id": offset + i,
            "element": atom.symbol,
            "charge": float(mol_charges[i]),
            "formal_charge": float(atom.formal_charge.m),
            "pos": list(mol_positions[i]),
            "res_name": res_name,
            "res_id": molecule_number + 1,
        })
    offset += n
bonds_data = []
for bond in topology.bonds:
    order = bond.bond_order
    bonds_data.append({
        "i": topology.atom_index(bond.atom1),
        "j": topology.atom_index(bond.atom2),
        "order": float(order) if order else 1.0,
    })
box = None if is_toolkit_object else getattr(source, "box", None)
if box is not None:
    cell_ang = numpy.asarray(box.to(unit.angstrom).m, dtype=float).reshape(3, 3).tolist()
elif topology.box_vectors is not None:
    cell_ang = numpy.asarray(topology.box_vectors.to(unit.angstrom).m, dtype=float).reshape(3, 3).tolist()
else:
    cell_ang = [[100.0, 0.0, 0.0], [0.0, 100.0, 0.0], [0.0, 0.0, 100.0]]
)PY";

}  // namespace hlcy::py::texts
