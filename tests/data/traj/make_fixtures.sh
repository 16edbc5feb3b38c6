#!/usr/bin/env bash
# Makes the real-program trajectory fixtures in this folder once: LAMMPS dumps of a two-type
# Lennard-Jones liquid (atom style, custom style with unwrapped coordinates, a tilted box), of the
# same liquid run in a prism (wrapped, unwrapped and unsorted dumps), and GROMACS .gro files of a
# small water box (one frame, several frames, a triclinic box, a run in a triclinic box together
# with the same frames written as a LAMMPS dump).
# Also: a hot LJ gas dumped sparsely with every coordinate column LAMMPS writes, and at
# log-spaced steps (paths); four-decimal .gro frames (ndec); protein, lipid and ion .gro files
# cut down from MDAnalysisTests' data (bio, needs MDAnalysisTests in .venv).
# The outputs are committed; run this again only to remake them. Reference RDF/MSD values are
# then written by make_references.py (MDAnalysis).
#   usage: make_fixtures.sh [all|lj|water|prism|tric|paths|ndec|bio]   (default all)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
part="${1:-all}"
want() { [ "$part" = all ] || [ "$part" = "$1" ]; }

# The topology of the SPC/E waters of a .gro file.
write_topology() {
  local n_sol=$(( $(sed -n 2p "$1") / 3 ))
  cat > topol.top <<TOP
#include "oplsaa.ff/forcefield.itp"
#include "oplsaa.ff/spce.itp"
[ system ]
water
[ molecules ]
SOL $n_sol
TOP
}

# 200 steps of SPC/E water at 300 K, a frame every 40 steps.
write_md_mdp() {
  cat > md.mdp <<'MDP'
integrator = md
dt = 0.002
nsteps = 200
nstxout-compressed = 0
nstxout = 40
nstvout = 0
nstenergy = 0
nstlog = 0
cutoff-scheme = Verlet
coulombtype = PME
rcoulomb = 0.7
rvdw = 0.7
tcoupl = v-rescale
tc-grps = System
tau_t = 0.1
ref_t = 300
gen_vel = yes
gen_temp = 300
constraints = h-bonds
MDP
}

if ! command -v lmp >/dev/null || ! command -v gmx >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends lammps gromacs
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

# ---- LAMMPS: 500 atoms of an LJ liquid, types 1 and 2 (20 % type 2) ----
if want lj; then
cat > lj.in <<'IN'
units lj
atom_style atomic
boundary p p p
lattice fcc 0.8442
region box block 0 5 0 5 0 5
create_box 2 box
create_atoms 1 box
set type 1 type/fraction 2 0.2 12345
mass * 1.0
velocity all create 3.0 87287 loop geom
pair_style lj/cut 2.5
pair_coeff * * 1.0 1.0 2.5
pair_coeff 1 2 1.2 1.1 2.5
neighbor 0.3 bin
neigh_modify every 20 delay 0 check no
fix 1 all nve
thermo 200
run 500
reset_timestep 0
dump d1 all atom 100 lj_atom.dump
dump_modify d1 sort id
dump d2 all custom 50 lj_custom.dump id type element xu yu zu
dump_modify d2 element Ar Kr sort id
run 400
undump d1
undump d2
# The same liquid in a tilted cell: shear the box and run briefly.
change_box all triclinic
change_box all xy final 0.8 xz final 0.5 yz final -0.4 remap units box
reset_timestep 0
dump d3 all atom 50 lj_tilted.dump
dump_modify d3 sort id
run 50
IN
lmp -log none -screen lammps.out -in lj.in >/dev/null
cp lj_atom.dump lj_custom.dump lj_tilted.dump "$here/"
fi

# ---- GROMACS: a water box ----
export GMX_MAXBACKUP=-1
if want water; then
gmx -quiet solvate -cs spc216.gro -box 1.6 1.6 1.6 -o water.gro >/dev/null 2>&1
cp water.gro "$here/water.gro"

# A short trajectory: mdrun where the packaged binary runs here, else frames made by editconf.
write_topology water.gro
write_md_mdp
made_by=""
if gmx -quiet grompp -f md.mdp -c water.gro -p topol.top -o md.tpr -maxwarn 5 >grompp.out 2>&1 \
   && gmx -quiet mdrun -s md.tpr -deffnm md -nt 1 >mdrun.out 2>&1 \
   && echo 0 | gmx -quiet trjconv -s md.tpr -f md.trr -o water_traj.gro -pbc none >trjconv.out 2>&1; then
  made_by="gmx mdrun + gmx trjconv"
else
  rm -f water_traj.gro
  for k in 0 1 2 3 4; do
    shift_nm=$(echo "0.05 * $k" | bc -l)
    gmx -quiet editconf -f water.gro -o frame$k.gro -translate "$shift_nm" 0 0 -noc >/dev/null 2>&1
    cat frame$k.gro >> water_traj.gro
  done
  made_by="gmx editconf frames, translated by 0.05 nm each"
fi
cp water_traj.gro "$here/water_traj.gro"
echo "water_traj.gro: $made_by" > "$here/water_traj.txt"

# A triclinic box line of nine numbers.
gmx -quiet editconf -f water.gro -o water_tric.gro -bt triclinic -angles 80 75 70 -box 2.0 2.0 2.0 >/dev/null 2>&1
cp water_tric.gro "$here/water_tric.gro"
fi

# ---- LAMMPS: 256 atoms of the LJ liquid in a prism, atoms crossing its tilted faces ----
# One run dumped three ways every 40 steps: wrapped x y z and LAMMPS's own unwrapped xu yu zu
# (sorted by id), and x y z unsorted, as LAMMPS writes them when its spatial sort reorders atoms.
if want prism; then
cat > prism.in <<'IN'
units lj
atom_style atomic
boundary p p p
lattice fcc 0.8442
region box prism 0 4 0 4 0 4 1.6 0.8 -1.2
create_box 2 box
create_atoms 1 box
set type 1 type/fraction 2 0.25 4242
mass * 1.0
velocity all create 2.5 9151 loop geom
pair_style lj/cut 2.5
pair_coeff * * 1.0 1.0 2.5
neighbor 0.3 bin
neigh_modify every 1 delay 0 check yes
atom_modify sort 10 0.5
fix 1 all nve
thermo 100
run 300
reset_timestep 0
dump d1 all custom 40 prism_wrapped.dump id type x y z
dump_modify d1 sort id format float %.12g
dump d2 all custom 40 prism_unwrapped.dump id type xu yu zu
dump_modify d2 sort id format float %.12g
dump d3 all custom 40 prism_unsorted.dump id type x y z
dump_modify d3 format float %.12g
run 400
IN
lmp -log none -screen lammps.out -in prism.in >/dev/null
cp prism_wrapped.dump prism_unwrapped.dump prism_unsorted.dump "$here/"
fi

# ---- GROMACS: water run in a triclinic box, and the same frames as a LAMMPS-style dump ----
if want tric; then
gmx -quiet editconf -f "$here/water.gro" -o tric_box.gro -bt triclinic -angles 80 75 70 -box 2.0 2.0 2.0 >/dev/null 2>&1
gmx -quiet solvate -cp tric_box.gro -cs spc216.gro -o tric_solv.gro >/dev/null 2>&1
write_topology tric_solv.gro
cat > em.mdp <<'MDP'
integrator = steep
nsteps = 500
emtol = 100
cutoff-scheme = Verlet
coulombtype = PME
rcoulomb = 0.7
rvdw = 0.7
MDP
write_md_mdp
echo "gen_seed = 2026" >> md.mdp
# Solvating a tilted box leaves close contacts across its faces: minimise first.
gmx -quiet grompp -f em.mdp -c tric_solv.gro -p topol.top -o em.tpr -maxwarn 5 >/dev/null 2>&1
gmx -quiet mdrun -s em.tpr -deffnm em -nt 1 >/dev/null 2>&1
gmx -quiet grompp -f md.mdp -c em.gro -p topol.top -o md.tpr -maxwarn 5 >/dev/null 2>&1
gmx -quiet mdrun -s md.tpr -deffnm md -nt 1 >/dev/null 2>&1
# Every atom wrapped into the triclinic cell itself.
echo 0 | gmx -quiet trjconv -s md.tpr -f md.trr -o water_tric_traj.gro -pbc atom -ur tric >/dev/null 2>&1
cp water_tric_traj.gro "$here/"
# The same frames as a LAMMPS dump: the numbers moved from nm to Å in decimal (no rounding), the
# cell as LAMMPS writes a tilted box (the bounding box, then the tilts); OW is type 1, H type 2.
python3 - water_tric_traj.gro "$here/water_tric_traj.dump" <<'PY'
import sys
from decimal import Decimal

src, out = sys.argv[1], sys.argv[2]
lines = open(src).read().split("\n")
i, step = 0, 0
with open(out, "w") as f:
    while i + 1 < len(lines) and lines[i + 1].strip():
        n = int(lines[i + 1])
        atoms = lines[i + 2:i + 2 + n]
        box = [Decimal(t) * 10 for t in lines[i + 2 + n].split()]
        ax, by, cz = box[0], box[1], box[2]
        xy, xz, yz = (box[5], box[7], box[8]) if len(box) == 9 else (Decimal(0),) * 3
        lo_x, hi_x = min(Decimal(0), xy, xz, xy + xz), max(Decimal(0), xy, xz, xy + xz)
        f.write(f"ITEM: TIMESTEP\n{step}\nITEM: NUMBER OF ATOMS\n{n}\nITEM: BOX BOUNDS xy xz yz pp pp pp\n")
        f.write(f"{lo_x} {ax + hi_x} {xy}\n{min(Decimal(0), yz)} {by + max(Decimal(0), yz)} {xz}\n0 {cz} {yz}\n")
        f.write("ITEM: ATOMS id type x y z\n")
        for k, a in enumerate(atoms):
            t = 1 if a[10:15].strip().startswith("O") else 2
            x, y, z = (Decimal(a[20 + 8 * j:28 + 8 * j].strip()) * 10 for j in range(3))
            f.write(f"{k + 1} {t} {x} {y} {z}\n")
        i += n + 3
        step += 40
PY
fi
# ---- LAMMPS: 32 atoms of a hot LJ gas, dumped every 300 steps: atoms move up to 1.36 boxes
# between dumps, so only the file's own paths (xu, or x plus the image flags) give the MSD.
# The same run dumped at log-spaced steps 0 10 20 30 100 200 300 1000 2000 3000. ----
if want paths; then
cat > paths.in <<'IN'
units lj
atom_style atomic
boundary p p p
lattice fcc 0.30
region box block 0 2 0 2 0 2
create_box 2 box
create_atoms 1 box
set type 1 type/fraction 2 0.25 777
mass * 1.0
velocity all create 6.0 4711 loop geom
pair_style lj/cut 2.5
pair_coeff * * 1.0 1.0 2.5
neighbor 0.3 bin
fix 1 all nve
run 200
reset_timestep 0
dump d1 all custom 300 lj_paths.dump id type x y z xs ys zs xu yu zu ix iy iz
dump_modify d1 sort id format float %.10g
variable s equal logfreq(10,3,10)
dump d2 all custom 10 lj_uneven.dump id type x y z
dump_modify d2 sort id every v_s first yes
run 3000
IN
lmp -log none -screen none -in paths.in
cp lj_paths.dump lj_uneven.dump "$here/"
fi

# ---- GROMACS: four decimals. Debian's GROMACS 2022 writes .gro files at three decimals only
# (its trjconv -ndec sets the .xtc precision), so the 30 first waters of a 20-step run are
# written from its .trr (gmx dump) in GROMACS's own layout for four decimals, %9.4f positions and
# %9.5f velocities; water_ndec3.gro is the same frames as gmx trjconv writes them. ----
if want ndec; then
write_topology "$here/water.gro"
write_md_mdp
sed -i 's/^nsteps = 200/nsteps = 20/; s/^nstxout = 40/nstxout = 10/; s/^nstvout = 0/nstvout = 10/' md.mdp
echo "gen_seed = 99" >> md.mdp
gmx -quiet grompp -f md.mdp -c "$here/water.gro" -p topol.top -o md.tpr -maxwarn 5 >/dev/null 2>&1
gmx -quiet mdrun -s md.tpr -deffnm md -nt 1 >/dev/null 2>&1
echo 0 | gmx -quiet trjconv -s md.tpr -f md.trr -o w3.gro >/dev/null 2>&1
gmx -quiet dump -f md.trr > md.txt 2>/dev/null
python3 - w3.gro md.txt "$here/water_ndec3.gro" "$here/water_ndec4.gro" <<'PY'
import re, sys
w3, dump, out3, out4 = sys.argv[1:]
keep = 90
lines = open(w3).read().split("\n")
n = int(lines[1])
frames3, names = [], [l[:20] for l in lines[2:2 + n]]
i = 0
while i + 1 < len(lines) and lines[i + 1].strip():
    frames3.append((lines[i], lines[i + 2:i + 2 + keep], lines[i + 2 + n]))
    i += n + 3
with open(out3, "w") as f:
    for title, atoms, box in frames3:
        f.write(f"{title}\n{keep:5d}\n" + "\n".join(atoms) + f"\n{box}\n")
vec = re.compile(r"^\s+(x|v)\[\s*(\d+)\]=\{\s*([-+0-9.e]+),\s*([-+0-9.e]+),\s*([-+0-9.e]+)\}")
frames, cur = [], None
for line in open(dump):
    if line.startswith("md.trr frame"):
        cur = {"x": {}, "v": {}, "box": []}
        frames.append(cur)
    elif cur is not None and re.match(r"^\s+box\[\s*\d\]=", line):
        cur["box"].append([float(t) for t in re.findall(r"[-+0-9.e]+", line.split("=", 1)[1])])
    elif cur is not None and (m := vec.match(line)):
        cur[m.group(1)][int(m.group(2))] = [float(m.group(k)) for k in (3, 4, 5)]
with open(out4, "w") as f:
    for (title, _, _), fr in zip(frames3, frames):
        f.write(f"{title}\n{keep:5d}\n")
        for k in range(keep):
            x, v = fr["x"][k], fr["v"][k]
            f.write(names[k] + "".join(f"{c:9.4f}" for c in x) + "".join(f"{c:9.5f}" for c in v) + "\n")
        b = fr["box"]
        f.write("".join(f"{b[a][a]:10.5f}" for a in range(3)) + "\n")
PY
fi

# ---- Protein, lipid and ion names: real files cut down (their atom lines as written), for the
# element guess. adk_oplsaa.gro (OPLS-AA protein, SOL, NA+), cobrotoxin.pdb (CHARMM-named protein,
# TIP3 water, NA and CL ions; written as .gro by gmx editconf), drew_gmx_4.5.5.double.tpr
# (CHARMM DOPC, DPPC, cholesterol and water; written as .gro by gmx editconf); huge_box.gro, a
# box line whose numbers run together, as it is. ----
if want bio; then
data="$(ls -d "$here"/../../../.venv/lib/python3*/site-packages/MDAnalysisTests/data)"
gmx -quiet editconf -f "$data/cobrotoxin.pdb" -o cobrotoxin.gro >/dev/null 2>&1
gmx -quiet editconf -f "$data/tprs/drew_gmx_4.5.5.double.tpr" -o membrane.gro >/dev/null 2>&1
cp "$data/huge_box.gro" "$here/huge_box.gro"
python3 - "$data/adk_oplsaa.gro" cobrotoxin.gro membrane.gro "$here" <<'PY'
import sys
adk, cobro, membrane, here = sys.argv[1:]

def cut(src, out, keep):
    lines = open(src).read().split("\n")
    n = int(lines[1])
    atoms = lines[2:2 + n]
    kept, seen = [], {}
    for a in atoms:
        res, resid = a[5:10].strip(), a[0:5]
        if keep(res, resid, seen):
            kept.append(a)
    with open(out, "w") as f:
        f.write(lines[0] + f" (cut down: {len(kept)} of {n} atoms)\n{len(kept):5d}\n" + "\n".join(kept) + "\n" + lines[2 + n] + "\n")

def first_residues(limits):
    # The atoms of the first limits[name] residues of each residue name (None: all of them).
    def keep(res, resid, seen):
        key = limits.get(res, limits.get("*", 0))
        ids = seen.setdefault(res, [])
        if resid not in ids:
            ids.append(resid)
        return key is None or len(ids) <= key
    return keep

cut(adk, f"{here}/adk_cut.gro", first_residues({"SOL": 10, "NA+": None, "*": 2}))
cut(cobro, f"{here}/cobrotoxin_cut.gro", first_residues({"TIP3": 10, "NA": None, "CL": None, "*": 2}))
cut(membrane, f"{here}/membrane_cut.gro", first_residues({"SOL": 10, "*": 2}))
PY
fi
ls -l "$here"
