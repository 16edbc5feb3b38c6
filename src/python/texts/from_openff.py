# Run by the module's OpenFF import in the host interpreter (see converter.cpp).
# In: "obj", an OpenFF molecule, topology or interchange. Out: "atoms_data" [dict], "bonds_data"
# [dict] and "cell_ang" (3 rows of 3 floats, Å).
#
# Runs with __main__'s globals and a separate locals dictionary, like to_rdkit.py: plain loops
# only, the input read from the dictionary by name.
#
# Bond indices are topology-wide (Topology.atom_index): a bond's atom1_index counts within its own
# molecule, which would point the bonds of every molecule after the first at the wrong atoms. The
# toolkit's own classes are recognised before any "topology" or "box" attribute is looked for: an
# empty Topology answers every unknown attribute with an empty list.
obj = locals()["obj"]
import numpy
import openff.toolkit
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
    raise TypeError(f"Unsupported type: {type(source)}")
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
