"""Ctrl-C during a long call: the call stops soon after the signal, raises KeyboardInterrupt and
leaves its objects as they were before it.

Each case runs in a child interpreter that prepares its objects, says "ready", starts a call that
would run for many seconds, and gets SIGINT from this process half a second later."""
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# Each case: the preparation, the long call, and a check of the objects printed after the
# interrupt (True when nothing changed).
CASES = {
    "System.relax": (
        """
        b = hlcy.Builder(density=1.0)
        b.add_molecule_smiles("WAT", 1000, "O")
        s = b.build()
        before = s.get_positions().copy()
        """,
        "s.relax(steps=10**7, threshold=0.0, verbose=False)",
        "numpy.array_equal(before, s.get_positions())",
    ),
    "Builder.relax": (
        """
        b = hlcy.Builder(density=1.0)
        b.add_molecule_smiles("WAT", 1000, "O")
        b.build()
        before = b.get_system().get_positions().copy()
        """,
        "b.relax(steps=10**7, threshold=0.0, verbose=False)",
        "numpy.array_equal(before, b.get_system().get_positions())",
    ),
    "Builder.build": (
        """
        b = hlcy.Builder(density=0.5)
        b.add_polymer("PE", 1, 20000, smiles="*CC*")
        """,
        "b.build()",
        "not built(b)",
    ),
    "compute_rdf": (
        """
        b = hlcy.Builder(density=1.0)
        b.add_molecule_smiles("WAT", 5000, "O")
        s = b.build()
        frames = [s.to_ase()] * 600
        before = frames[0].get_positions().copy()
        """,
        'hlcy.compute_rdf(frames, "element O with element H", r_max=10.0)',
        "numpy.array_equal(before, frames[0].get_positions())",
    ),
    "Molecule.from_smiles": ("", 'hlcy.Molecule.from_smiles("C" * 20000)', "True"),
    "Molecule.from_polymer": (
        'm = hlcy.Molecule.from_smiles("*CC*")\nbefore = m.get_positions().copy()',
        "hlcy.Molecule.from_polymer(m, 20000)",
        "numpy.array_equal(before, m.get_positions())",
    ),
}

CHILD = """
import time
import numpy
import hlcy

def built(b):
    try:
        b.get_system()
        return True
    except RuntimeError:
        return False

{prepare}
print("ready", flush=True)
start = time.monotonic()
try:
    {call}
    print("finished", time.monotonic() - start)
except KeyboardInterrupt:
    print("interrupted", {check})
"""


@pytest.mark.parametrize("case", sorted(CASES))
def test_ctrl_c_stops_a_long_call_and_keeps_the_objects(case):
    prepare, call, check = CASES[case]
    code = CHILD.format(prepare=textwrap.dedent(prepare), call=call, check=check)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for line in iter(child.stdout.readline, ""):
            if line.startswith("ready"):
                break
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        # Uninterrupted, each call runs for many seconds more; stopped, it returns at its next check.
        out, err = child.communicate(timeout=60)
        waited = time.monotonic() - sent
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    assert out.splitlines()[-1] == "interrupted True", out + err
    assert waited < 5.0, out
