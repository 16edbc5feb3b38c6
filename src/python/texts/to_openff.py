# Run by the module's OpenFF export in the host interpreter (see converter.cpp).
# In: "rd_mol", "pos_nm" (3N floats), "partial_charges" (N floats), "is_system", "ff" (None, a
# force-field file name or a force field) and, with a cell, "cell_nm" (9 floats). Out: "result",
# the topology, or with a force field the interchange.
#
# Runs with __main__'s globals and a separate locals dictionary, like to_rdkit.py: plain loops
# only, inputs read from the dictionary by name ("cell_nm" only when there is a cell).
rd_mol = locals()["rd_mol"]
pos_nm = locals()["pos_nm"]
partial_charges = locals()["partial_charges"]
is_system = locals()["is_system"]
ff = locals()["ff"]
import numpy
import openff.toolkit
import openff.units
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
    cell_nm = locals()["cell_nm"]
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
