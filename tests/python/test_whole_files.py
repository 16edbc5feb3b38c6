"""Nothing lost: a file the system writes is the old one or the whole new one whatever happens
to the writer, work that could never fit in memory is refused before it is taken, and the two
commands end every failure with one line on standard error."""
import os
import random
import resource
import signal
import subprocess
import sys
import textwrap

import pytest

import hlcy
import hlcy_cli
from conftest import DATA, WATER, WATER_BONDS, mol2_text, script



def left_in(directory):
    return sorted(p.name for p in directory.iterdir())


# A child that reads a large system and writes it over `target`; the parent kills it while it writes.
WRITER = textwrap.dedent("""
    import sys
    import hlcy
    s = hlcy.System.from_file(sys.argv[1])
    print("ready", flush=True)
    s.to_file(sys.argv[2])
""")


def test_kill_during_a_large_write_leaves_the_old_file_or_the_whole_new_one(tmp_path):
    big = tmp_path / "big.mol2"
    big.write_text(mol2_text([("Ar", 0.01 * i, 0.0, 0.0) for i in range(150_000)], cell=(30.0, 30.0, 30.0)))
    reference = tmp_path / "reference.mol2"
    hlcy.System.from_file(str(big)).to_file(str(reference))
    new = reference.read_bytes()
    out = tmp_path / "out"
    out.mkdir()
    target = out / "system.mol2"
    old = b"the user's earlier system\n"
    rng = random.Random(15)
    for attempt in range(16):
        target.write_bytes(old)
        child = subprocess.Popen([sys.executable, "-c", WRITER, str(big), str(target)], stdout=subprocess.PIPE)
        assert child.stdout.readline() == b"ready\n"
        # From at once to just after the write is done (a 150 000-atom MOL2 takes about 0.1 s here).
        try:
            child.wait(timeout=rng.uniform(0.0, 0.25))
        except subprocess.TimeoutExpired:
            child.kill()
        child.wait()
        child.stdout.close()
        got = target.read_bytes()
        assert got in (old, new), f"attempt {attempt}: a cut file of {len(got)} bytes"
        # A kill between naming the finished file and renaming it may leave that hidden file.
        assert [n for n in left_in(out) if not n.startswith(".system.mol2.tmp")] == ["system.mol2"]


def test_a_replaced_file_keeps_its_mode_and_a_link_stays_a_link(tmp_path, make_system):
    target = tmp_path / "kept.mol2"
    target.write_text("old\n")
    target.chmod(0o640)
    link = tmp_path / "link.mol2"
    link.symlink_to("kept.mol2")
    make_system(WATER, WATER_BONDS).to_file(str(link))
    assert link.is_symlink()
    assert target.stat().st_mode & 0o777 == 0o640
    assert target.read_text().startswith("@<TRIPOS>MOLECULE")
    assert left_in(tmp_path) == ["kept.mol2", "link.mol2", "system1.mol2"]


WATERS = textwrap.dedent("""\
    system:
      density: 1.0
    components:
      - name: water
        role: molecule
        input:
          smiles: O
        count: 1000000000
""")


def test_a_billion_molecules_are_refused_before_any_is_placed(tmp_path):
    recipe = tmp_path / "r.yaml"
    recipe.write_text(WATERS)
    with pytest.raises(RuntimeError) as e:
        hlcy.build_system(str(recipe))
    message = str(e.value)
    assert message.startswith("Build failed: A system of 3000000000 atoms and 2000000000 bonds would need ")
    assert message.endswith(" of physical memory this machine has")


def limit_memory():
    # A memory limit like a batch queue's: an attempt to take the memory fails instead of growing.
    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))


def test_a_billion_molecules_under_a_memory_limit_end_in_one_line(tmp_path):
    recipe = tmp_path / "r.yaml"
    recipe.write_text(WATERS)
    out = tmp_path / "out.mol2"
    r = subprocess.run([script("hlcy-build"), "-r", str(recipe), "-o", str(out)], capture_output=True, text=True,
                       preexec_fn=limit_memory, timeout=300)
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert len(lines) == 1, r.stderr
    assert lines[0].startswith("A system of 3000000000 atoms and 2000000000 bonds would need ")
    assert "Optimizing template" not in r.stdout
    assert not out.exists()


def limit_file_size():
    # Writes past 4 KiB fail with EFBIG instead of ending the process with SIGXFSZ.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


def test_a_file_size_limit_keeps_the_earlier_output_of_the_build_command(tmp_path):
    recipe = tmp_path / "r.yaml"
    recipe.write_text(WATERS.replace("1000000000", "100"))
    out = tmp_path / "out.mol2"
    out.write_text("the user's earlier system\n")
    r = subprocess.run([script("hlcy-build"), "-r", str(recipe), "-o", str(out)], capture_output=True, text=True,
                       preexec_fn=limit_file_size, timeout=300)
    assert r.returncode == 1
    assert r.stderr == f'Failed to write output file "{out}": File too large (os error 27)\n'
    assert "Saved to" not in r.stdout
    assert out.read_text() == "the user's earlier system\n"
    assert left_in(tmp_path) == ["out.mol2", "r.yaml"]


GRO = DATA / "traj" / "water_traj.gro"


@pytest.mark.parametrize("args, message", [
    (["rdf", str(GRO), "-q", "element O with element H", "--rmax", "inf"], "r_max must be finite, got inf"),
    (["rdf", str(GRO), "-q", "element O with element H", "--rmax", "-1"], "r_max must be positive, got -1"),
    (["rdf", str(GRO), "-q", "element O", "--bins", "1000000000000"], " of physical memory this machine has"),
    (["msd", str(GRO), "-q", "element O", "-o", "/nonexistent/dir/msd.dat"],
     'Failed to write output file "/nonexistent/dir/msd.dat": No such file or directory (os error 2)'),
    ([b"msd", str(GRO).encode(), b"-q", b"element \xff"], "Argument 'element \\xff' is not valid UTF-8"),
    (["msd", str(DATA / "traj" / "lj_uneven.dump"), "-q", "type 1"],
     "MSD needs evenly spaced frames, but the timesteps are not: 0 to 10 is a step of 10, 30 to 100 one of 70"),
], ids=["rmax-inf", "rmax-negative", "bins-beyond-memory", "unwritable-output", "query-not-utf8", "msd-uneven-steps"])
def test_analyze_failures_are_one_line_with_status_1(args, message):
    command = script("hlcy-analyze")
    argv = [os.fsencode(command), *args] if isinstance(args[0], bytes) else [command, *args]
    r = subprocess.run(argv, capture_output=True)
    stderr = r.stderr.decode("utf-8", "backslashreplace")
    assert r.returncode == 1, stderr
    assert len(stderr.splitlines()) == 1 and message in stderr, stderr
    assert "Traceback" not in stderr


class Panic:
    """Stands for the module's PanicException, made when the test runs."""


@pytest.mark.parametrize("exc, line", [
    (MemoryError(), "Out of memory"),
    (MemoryError("Cannot allocate"), "Cannot allocate"),
    (OSError("Failed to write file: No space left on device (os error 28)"),
     "Failed to write file: No space left on device (os error 28)"),
    (ValueError("Index 9 is out of bounds for system with 3 atoms"), "Index 9 is out of bounds for system with 3 atoms"),
    (RuntimeError("first line\nsecond line"), "first line second line"),
    (Panic, "index out of range"),
], ids=["memory-bare", "memory", "os", "value", "two-lines", "panic"])
def test_every_failure_of_a_command_is_one_line_and_status_1(monkeypatch, capsys, exc, line):
    if exc is Panic:
        exc = hlcy.PanicException("index out of range")

    def fails(argv):
        raise exc

    monkeypatch.setattr(hlcy, "run_build_cli", fails)
    monkeypatch.setattr(signal, "signal", lambda *a: None)  # keep the test process's own handler
    monkeypatch.setattr(sys, "argv", ["hlcy-build", "-r", "r.yaml"])
    with pytest.raises(SystemExit) as e:
        hlcy_cli.build_main()
    assert e.value.code == 1
    assert capsys.readouterr().err == line + "\n"


def test_ctrl_c_in_python_ends_with_status_130(monkeypatch, capsys):
    def interrupted(argv):
        raise KeyboardInterrupt

    monkeypatch.setattr(hlcy, "run_analyze_cli", interrupted)
    monkeypatch.setattr(sys, "argv", ["hlcy-analyze", "msd", "x.gro", "-q", "O"])
    monkeypatch.setattr(signal, "signal", lambda *a: None)  # keep the test process's own handler
    with pytest.raises(SystemExit) as e:
        hlcy_cli.analyze_main()
    assert e.value.code == 130
    assert capsys.readouterr().err == ""


def test_ctrl_c_during_a_build_ends_it_at_once_and_keeps_the_old_file(tmp_path):
    recipe = tmp_path / "r.yaml"
    recipe.write_text(WATERS.replace("1000000000", "300000"))
    out = tmp_path / "out.mol2"
    out.write_text("old\n")
    child = subprocess.Popen([script("hlcy-build"), "-r", str(recipe), "-o", str(out)], stdout=subprocess.PIPE)
    for line in child.stdout:
        if line.startswith(b"Starting molecule placement"):
            break
    child.send_signal(signal.SIGINT)
    status = child.wait(timeout=60)
    child.stdout.close()
    # Ended by the signal itself, which the shell reports as status 130.
    assert status == -signal.SIGINT
    assert out.read_text() == "old\n"


@pytest.mark.parametrize("make", ["molecule", "system", "builder"])
def test_relax_with_more_threads_than_a_pool_may_have_is_a_value_error(make, make_system):
    if make == "molecule":
        target = hlcy.Molecule.from_smiles("O")
    elif make == "system":
        target = make_system(WATER, WATER_BONDS)
    else:
        target = hlcy.Builder(box_size=[10.0, 10.0, 10.0])
        target.add_molecule_smiles("w", 1, "O")
        target.build()
    with pytest.raises(ValueError) as e:
        target.relax(num_threads=5000)
    assert str(e.value) == "num_threads must be at most 4096, got 5000"


def test_rdf_with_an_infinite_cutoff_is_refused_like_a_negative_one(make_system):
    s = make_system(WATER, WATER_BONDS)
    with pytest.raises(ValueError) as e:
        hlcy.compute_rdf(s, "O with H", r_max=float("inf"))
    assert str(e.value) == "r_max must be finite, got inf"
