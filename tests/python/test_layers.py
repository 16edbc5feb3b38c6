"""The layers of the C++ tree, held by its includes: a file may include its own layer and the layers
below it, never one above, and the three engines know nothing of each other. Every target of the
build sees every header, so this scan is what keeps the order."""

import os
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# Start of a path from the top -> (layer, rank); the longest match wins. A file may include a
# lower rank, or its own layer; two layers of one rank (the engines) may not include each other.
# Both places of the commands are listed, so that the table reads the tree before and after they
# moved above the readers. The SMILES reader sits with the readers but needs only the platform:
# the builder's templates read with it, so it ranks with the engines, below the core.
LAYERS = {
    "src/platform/": ("platform", 0),
    "tests/cpp/support.hpp": ("platform", 0),  # the tests' shared helpers use the platform alone
    "zephrin/": ("zephrin", 1),
    "ostrel/": ("ostrel", 1),
    "quelm/": ("quelm", 1),
    "src/core/model/": ("model", 2),
    "src/core/": ("core", 3),
    "src/parsers/": ("parsers", 4),
    "src/parsers/smiles_reader": ("smiles", 1),
    "src/core/cli/": ("cli", 5),
    "src/cli/": ("cli", 5),
    "tests/cpp/": ("tests", 6),
    "fuzz/": ("fuzz", 6),
    "bench/": ("bench", 6),
    "src/python/": ("python", 7),
    "src/lib.cpp": ("python", 7),
}
SCANNED = ("src", "zephrin", "ostrel", "quelm", "tests/cpp", "fuzz", "bench")
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".hh", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def layer_of(path):
    best = None
    for prefix, layer in LAYERS.items():
        if path.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
            best = (prefix, layer)
    return best[1] if best else None


def is_test(path):
    parts = path.split("/")
    return "tests" in parts[:-1] or parts[-1].endswith("_test.cpp")


def may_include(including, included):
    """None when the include keeps the order, else why not."""
    src, dst = layer_of(including), layer_of(included)
    if dst is None:
        return None  # a file of no layer (a generated header, a peer's) is not the tree's
    if is_test(included) and not is_test(including):
        return "only tests include test files"
    if src[0] == dst[0] or dst[1] < src[1]:
        return None
    return f"layer {src[0]} may not include layer {dst[0]}"


def resolve(including, quote, name, exists):
    """The file from the top that an include names, as the build's include roots find it."""
    roots = [os.path.dirname(including)] if quote == '"' else []
    roots += ["src", ""]
    for root in roots:
        candidate = os.path.normpath(os.path.join(root, name)).replace(os.sep, "/")
        if not candidate.startswith("..") and exists(candidate):
            return candidate
    return None


def sources():
    for top in SCANNED:
        for folder, dirs, files in os.walk(ROOT / top):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield (Path(folder) / name).relative_to(ROOT).as_posix()


def test_every_source_file_has_a_layer():
    assert [p for p in sources() if layer_of(p) is None] == []


def test_no_include_goes_up():
    found = list(sources())
    assert len(found) > 100  # the scan sees the tree
    known = set(found)
    upward = []
    for path in found:
        with open(ROOT / path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(path, m.group(1), m.group(2), known.__contains__)
                if target is None:
                    continue
                why = may_include(path, target)
                if why:
                    upward.append(f"{path}:{number}: {m.group(2)}: {why}")
    assert upward == []


@pytest.mark.parametrize(
    "including, included, allowed",
    [
        ("src/core/rdf.cpp", "src/platform/pool.hpp", True),
        ("src/core/rdf.cpp", "src/platform/parallel/pool.hpp", True),
        ("src/platform/cell_grid.cpp", "src/core/model/system.hpp", False),
        ("zephrin/src/forcefield.cpp", "ostrel/src/forcefield.hpp", False),
        ("ostrel/src/optimizer.cpp", "src/platform/geometry/cell_grid.hpp", True),
        ("src/core/builder/smiles.cpp", "src/platform/smiles_reader.hpp", True),
        ("src/core/builder/smiles.cpp", "src/parsers/smiles_reader.hpp", True),
        ("src/parsers/smiles_reader.cpp", "src/core/model/types.hpp", False),
        ("src/parsers/smiles_reader.cpp", "zephrin/src/params.hpp", False),
        ("src/parsers/smiles_reader.cpp", "src/platform/text/numparse.hpp", True),
        ("src/parsers/mol.cpp", "src/parsers/smiles_reader.hpp", True),
        ("src/core/model/system.cpp", "src/core/builder/relax.hpp", False),
        ("src/core/builder/relax.cpp", "src/core/model/system.hpp", True),
        ("src/core/traj.cpp", "src/parsers/lammps.hpp", False),
        ("src/core/cli/analyze.cpp", "src/parsers/lammps.hpp", True),
        ("src/cli/analyze.cpp", "src/parsers/lammps.hpp", True),
        ("src/parsers/mol.cpp", "src/cli/common.hpp", False),
        ("src/parsers/mol.cpp", "src/core/cli/common.hpp", False),
        ("src/cli/build.cpp", "src/python/binding.hpp", False),
        ("src/python/lib.cpp", "src/cli/build.hpp", True),
        ("src/lib.cpp", "src/python/binding.hpp", True),
        ("tests/cpp/bad_input_test.cpp", "src/cli/build.hpp", True),
        ("tests/cpp/bad_input_test.cpp", "src/python/binding.hpp", False),
        ("zephrin/tests/optimizer_test.cpp", "tests/cpp/support.hpp", True),
        ("zephrin/src/optimizer.cpp", "zephrin/tests/test_util.hpp", False),
        ("src/core/msd.cpp", "tests/cpp/support.hpp", False),
        ("fuzz/mol_fuzz.cpp", "src/parsers/mol.hpp", True),
    ],
)
def test_the_order(including, included, allowed):
    assert (may_include(including, included) is None) == allowed


def test_includes_resolve_as_the_build_finds_them():
    known = {"src/platform/pool.hpp", "zephrin/src/vec.hpp", "fuzz/x/ConformerParser.h"}.__contains__
    assert resolve("src/core/rdf.cpp", '"', "platform/pool.hpp", known) == "src/platform/pool.hpp"
    assert resolve("zephrin/src/a.cpp", '"', "zephrin/src/vec.hpp", known) == "zephrin/src/vec.hpp"
    assert resolve("fuzz/x/y/a.cpp", '"', "../ConformerParser.h", known) == "fuzz/x/ConformerParser.h"
    assert resolve("src/core/rdf.cpp", "<", "vector", known) is None
