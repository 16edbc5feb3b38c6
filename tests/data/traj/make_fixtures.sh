#!/usr/bin/env bash
# Makes the real-program trajectory fixtures in this folder once: LAMMPS dumps of a two-type
# Lennard-Jones liquid (atom style, custom style with unwrapped coordinates, a tilted box) and
# GROMACS .gro files of a small water box (one frame, several frames, a triclinic box).
# The outputs are committed; run this again only to remake them. Reference RDF/MSD values are
# then written by make_references.py (MDAnalysis).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

if ! command -v lmp >/dev/null || ! command -v gmx >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends lammps gromacs
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

# ---- LAMMPS: 500 atoms of an LJ liquid, types 1 and 2 (20 % type 2) ----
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

# ---- GROMACS: a water box ----
export GMX_MAXBACKUP=-1
gmx -quiet solvate -cs spc216.gro -box 1.6 1.6 1.6 -o water.gro >/dev/null 2>&1
cp water.gro "$here/water.gro"

# A short trajectory: mdrun where the packaged binary runs here, else frames made by editconf.
n_sol=$(( ($(sed -n 2p water.gro) ) / 3 ))
cat > topol.top <<TOP
#include "oplsaa.ff/forcefield.itp"
#include "oplsaa.ff/spce.itp"
[ system ]
water
[ molecules ]
SOL $n_sol
TOP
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
ls -l "$here"
