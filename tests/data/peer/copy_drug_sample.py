"""Copies a few records, unchanged, from Tripos and GAFF-typed MOL2 sets the OpenFF Toolkit ships
(openff/toolkit/data/molecules) into small fixtures. Run from this folder with a Python that has
the OpenFF Toolkit:
    python copy_drug_sample.py
"""
import pathlib

from openff.toolkit.utils import get_data_file_path

SOURCE = pathlib.Path(get_data_file_path("molecules"))

# Neutral records with amide ("am") bonds, and charged ones of each kind the set holds: N.4
# ammonium, nitro groups, O.co2 carboxylate and phosphate, N.ar pyridinium, thiolate, tetrazolate.
DRUGS = ["DrugBank_5407", "DrugBank_128", "DrugBank_246", "DrugBank_2799", "DrugBank_3930", "DrugBank_3739",
         "DrugBank_1659", "DrugBank_1564", "DrugBank_4346", "DrugBank_3046", "DrugBank_2052"]


def records(text):
    return ["@<TRIPOS>MOLECULE" + p for p in text.split("@<TRIPOS>MOLECULE")[1:]]


def copy(source, names, target):
    picked = {r.splitlines()[1].strip(): r for r in records((SOURCE / source).read_text())}
    with open(target, "w") as out:
        out.write(f"# Records of {source} from the OpenFF Toolkit's data/molecules, copied unchanged\n")
        for name in names:
            out.write(picked[name])


copy("MiniDrugBank_tripos.mol2", DRUGS, "minidrugbank_sample.mol2")
# The same molecules typed with AMBER/GAFF types and with Tripos types.
copy("AlkEthOH_test_filt1_ff.mol2", ["AlkEthOH_r0", "AlkEthOH_r2"], "alkethoh_ff_sample.mol2")
copy("AlkEthOH_test_filt1_tripos.mol2", ["AlkEthOH_r0", "AlkEthOH_r2"], "alkethoh_tripos_sample.mol2")
copy("laromustine_ff.mol2", ["MiniDrugBank_20"], "laromustine_ff.mol2")
copy("laromustine_tripos.mol2", ["MiniDrugBank_20"], "laromustine_tripos.mol2")
