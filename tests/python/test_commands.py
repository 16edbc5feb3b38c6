"""The console scripts hlcy-build and hlcy-analyze: the module's commands behind an argument
vector, errors on standard error with status 1, help and version ending the process."""
import os
import subprocess
import sys

import pytest

import hlcy
from conftest import DATA, script



def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True)


def test_build_version_and_help():
    r = run(script("hlcy-build"), "--version")
    assert r.returncode == 0 and "0.9.7" in r.stdout
    r = run(script("hlcy-build"), "--help")
    assert r.returncode == 0 and "--recipe" in r.stdout


def test_build_error_goes_to_stderr_with_status_1(tmp_path):
    r = run(script("hlcy-build"), "-r", str(tmp_path / "missing.yaml"))
    assert r.returncode == 1
    assert r.stderr.startswith("Failed to read recipe file: ")
    assert "Traceback" not in r.stderr


def test_build_argument_error_has_status_2():
    r = run(script("hlcy-build"), "--no-such-option")
    assert r.returncode == 2 and r.stderr


def test_analyze_runs(tmp_path):
    out = tmp_path / "msd.txt"
    r = run(script("hlcy-analyze"), "msd", str(DATA / "traj" / "lj_atom.dump"), "-q", "type 1", "-o", str(out))
    assert r.returncode == 0, r.stderr
    assert out.read_text().splitlines()[0].startswith("#")


def test_analyze_error_goes_to_stderr_with_status_1(tmp_path):
    r = run(script("hlcy-analyze"), "rdf", str(tmp_path / "missing.dump"), "-q", "type 1")
    assert r.returncode == 1 and r.stderr.strip() and "Traceback" not in r.stderr


def test_help_from_python_ends_the_process():
    code = "import hlcy\nprint('before', flush=True)\nhlcy.run_analyze_cli(['hlcy-analyze', '--version'])\nprint('after')"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.returncode == 0
    assert "before" in r.stdout and "after" not in r.stdout


def test_python_output_before_a_command_exit_is_kept():
    # text Python still buffers is flushed before the command may end the process
    code = "import hlcy\nprint('buffered')\nhlcy.run_build_cli(['hlcy-build', '--version'])"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.returncode == 0
    assert r.stdout.index("buffered") < r.stdout.index("0.9.7")


# ---- the output path ----

WATER_RECIPE = "system: {density: 1.0}\ncomponents:\n  - {name: w, role: molecule, input: {smiles: O}, count: 2}\n"


def recipe(tmp_path, text=WATER_RECIPE):
    path = tmp_path / "r.yaml"
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize(
    "output, message",
    [
        ("out.pdb", "Unsupported output format: pdb. Use .mol2"),
        ("missing_dir/x.mol2", 'Failed to write output file "{tmp}/missing_dir/x.mol2": No such file or directory (os error 2)'),
        ("r.yaml/x.mol2", 'Failed to write output file "{tmp}/r.yaml/x.mol2": Not a directory (os error 20)'),
    ],
)
def test_build_checks_the_output_before_the_work(tmp_path, output, message):
    r = run(script("hlcy-build"), "-r", recipe(tmp_path), "-o", str(tmp_path / output), "--relax")
    assert r.returncode == 1
    assert r.stderr == message.replace("{tmp}", str(tmp_path)) + "\n"
    assert "Reading recipe" not in r.stdout and "Building system" not in r.stdout
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.yaml"]


@pytest.mark.parametrize("command", ["rdf", "msd"])
def test_analyze_checks_the_output_before_the_work(tmp_path, command):
    out = tmp_path / "missing_dir" / "x.dat"
    r = run(script("hlcy-analyze"), command, str(DATA / "traj" / "water.gro"), "-q", "element O", "-o", str(out))
    assert r.returncode == 1
    assert r.stderr == f'Failed to write output file "{out}": No such file or directory (os error 2)\n'
    assert r.stdout == ""


def run_into(log, redirect, *args):
    """The command with its standard output sent to `log` as the shell's ">>" or ">" does."""
    return subprocess.run(["bash", "-c", f'"$@" {redirect} "$0"', str(log), *args], capture_output=True, text=True)


@pytest.mark.parametrize("redirect", [">>", ">"])
@pytest.mark.parametrize("target", ["/dev/stdout", "/proc/self/fd/1", "/dev/fd/1", "link.dat"])
def test_analyze_to_stdout_keeps_the_log(tmp_path, redirect, target):
    log = tmp_path / "log.txt"
    log.write_text("earlier line\n")
    if target == "link.dat":
        (tmp_path / target).symlink_to("/dev/stdout")
        target = str(tmp_path / target)
    r = run_into(log, redirect, script("hlcy-analyze"), "rdf", str(DATA / "traj" / "water.gro"), "-q", "element O",
                 "--bins", "3", "-o", target)
    assert r.returncode == 0, r.stderr
    data = log.read_bytes()
    assert b"\0" not in data
    lines = data.decode().splitlines()
    assert (lines[0] == "earlier line") == (redirect == ">>")
    # The progress, the curve and the last line, in the order they were written.
    at = lines.index("# r(A) g(r)")
    assert lines[at - 1].startswith("Finished in ") and len(lines[at + 1:at + 4]) == 3
    assert lines[at + 4:] == [f"Saved to {target}"]


@pytest.mark.parametrize("redirect", [">>", ">"])
def test_build_to_a_link_to_stdout_keeps_the_log(tmp_path, redirect):
    log = tmp_path / "log.txt"
    log.write_text("earlier line\n")
    link = tmp_path / "out.mol2"
    link.symlink_to("/dev/stdout")
    r = run_into(log, redirect, script("hlcy-build"), "-r", recipe(tmp_path), "-o", str(link))
    assert r.returncode == 0, r.stderr
    data = log.read_bytes()
    assert b"\0" not in data
    text = data.decode()
    assert text.startswith("earlier line\n") == (redirect == ">>")
    assert text.index("System built successfully.") < text.index("@<TRIPOS>MOLECULE") < text.index("Saved to")
    assert text.count("@<TRIPOS>ATOM") == 1 and text.endswith(f'Saved to "{link}"\n')
    assert link.is_symlink()


def test_analyze_to_a_descriptor_writes_at_its_offset(tmp_path):
    log = tmp_path / "log.txt"
    log.write_text("earlier line\n")
    with open(log, "a") as f:
        r = subprocess.run([script("hlcy-analyze"), "rdf", str(DATA / "traj" / "water.gro"), "-q", "element O",
                            "--bins", "3", "-o", f"/dev/fd/{f.fileno()}"],
                           capture_output=True, text=True, pass_fds=[f.fileno()])
    assert r.returncode == 0, r.stderr
    lines = log.read_text().splitlines()
    assert lines[:2] == ["earlier line", "# r(A) g(r)"] and len(lines) == 5


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="a link owned by another user needs root")
def test_build_refuses_a_link_planted_in_a_shared_directory(tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("precious\n")
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    link = shared / "out.mol2"
    link.symlink_to(victim)
    os.lchown(link, 54321, -1)
    r = run(script("hlcy-build"), "-r", recipe(tmp_path), "-o", str(link))
    assert r.returncode == 1
    assert r.stderr == (f'Failed to write output file "{link}": refusing to follow the symbolic link "{link}": '
                        "it belongs to another user in a sticky world-writable directory\n")
    assert victim.read_text() == "precious\n"
    # The caller's own link there is followed.
    os.lchown(link, os.geteuid(), -1)
    r = run(script("hlcy-build"), "-r", recipe(tmp_path), "-o", str(link))
    assert r.returncode == 0, r.stderr
    assert "@<TRIPOS>MOLECULE" in victim.read_text()


# ---- what is read whole ----

@pytest.mark.parametrize(
    "template, message",
    [
        ("/dev/zero", 'Failed to read template file "/dev/zero": not a regular file or a pipe'),
        ("/", 'Failed to read template file "/": Is a directory (os error 21)'),
    ],
)
def test_build_refuses_a_template_that_is_no_file(tmp_path, template, message):
    text = f"system: {{density: 1.0}}\ncomponents:\n  - {{name: w, role: molecule, input: {{file: {template}}}}}\n"
    r = run(script("hlcy-build"), "-r", recipe(tmp_path, text))
    assert r.returncode == 1
    assert r.stderr == message + "\n"


def test_build_refuses_a_device_as_recipe():
    r = run(script("hlcy-build"), "-r", "/dev/zero")
    assert r.returncode == 1
    assert r.stderr == 'Failed to read recipe file: "/dev/zero"\n'


def test_analyze_refuses_a_device_as_trajectory():
    r = subprocess.run([script("hlcy-analyze"), "rdf", "/dev/zero", "-q", "element O"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert r.stderr == "not a regular file or a pipe\n"


def test_build_reads_a_recipe_from_a_pipe(tmp_path):
    r = subprocess.run([script("hlcy-build"), "-r", "/dev/stdin", "-o", str(tmp_path / "out.mol2")],
                       input=WATER_RECIPE, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert "@<TRIPOS>MOLECULE" in (tmp_path / "out.mol2").read_text()
