# The two commands a user needs: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD := build/cpp
SOURCES := $(shell find src zephrin ostrel quelm -name '*.cpp' -o -name '*.hpp' -o -name 'CMakeLists.txt' 2>/dev/null) CMakeLists.txt pyproject.toml $(wildcard cmake/*.cmake) $(wildcard python/*.py) $(wildcard python/*.pyi) $(wildcard src/python/texts/*.py)
SETUP_STAMP := .venv/.setup-done
PY := .venv/bin/python
PYPY := .venv-pypy/bin/python

.PHONY: all run test cpp-build cpp-test cpp-test-portable py-test sanitize tsan fuzz clean setup bench

all: .venv/.hlcy-installed .venv-pypy/.hlcy-installed

$(SETUP_STAMP): scripts/setup requirements.txt requirements-pypy.txt requirements-pypy-nodeps.txt
	bash scripts/setup
	touch $@

setup: $(SETUP_STAMP)

$(BUILD)/build.ninja: $(SETUP_STAMP) CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHLCY_BUILD_TESTS=ON -DHLCY_BUILD_PYTHON=OFF

cpp-build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

cpp-test: cpp-build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The C++ suite once more on the portable kernels, as a processor without AVX-512 runs it.
cpp-test-portable: cpp-build
	cd $(BUILD) && HLCY_PORTABLE_KERNELS=1 ctest --output-on-failure -j $(JOBS)

# pip builds the module in a build directory of its own per interpreter, so a rebuild is incremental.
.venv/.hlcy-installed: $(SETUP_STAMP) $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation --no-deps .
	touch $@

.venv-pypy/.hlcy-installed: $(SETUP_STAMP) $(SOURCES)
	$(PYPY) -m pip install -q --no-build-isolation --no-deps .
	touch $@

py-test: .venv/.hlcy-installed .venv-pypy/.hlcy-installed
	cd tests/python && ../../$(PY) -m pytest -q -p no:cacheprovider .
	cd tests/python && ../../$(PYPY) -m pytest -q -p no:cacheprovider .

test: cpp-test py-test

run: .venv/.hlcy-installed .venv-pypy/.hlcy-installed
	bash scripts/run-example

# Every benchmark against its peer in one table (BENCH_QUICK=1: a short run); the peers come from
# requirements-bench.txt and Debian's packmol, which make test never needs.
BENCH_BUILD := build/bench
BENCH_STAMP := .venv/.setup-bench-done
BENCH_THREADS ?= 4

$(BENCH_STAMP): $(SETUP_STAMP) scripts/setup-bench requirements-bench.txt
	bash scripts/setup-bench
	touch $@

bench: $(BENCH_STAMP) .venv/.hlcy-installed .venv-pypy/.hlcy-installed
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHLCY_BUILD_TESTS=OFF -DHLCY_BUILD_BENCH=ON -DHLCY_BUILD_PYTHON=OFF
	cmake --build $(BENCH_BUILD) -j 4
	$(PY) bench/run_all.py --build $(BENCH_BUILD) --threads $(BENCH_THREADS) \
	  --json $(BENCH_BUILD)/results.json --markdown $(BENCH_BUILD)/results.md --plot $(BENCH_BUILD)/scaling.png

sanitize: $(SETUP_STAMP)
	cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHLCY_BUILD_TESTS=ON -DHLCY_BUILD_PYTHON=OFF -DHLCY_SANITIZE=ON
	cmake --build build/sanitize -j $(JOBS)
	cd build/sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The parallel paths (force evaluation, pair list, relaxation, cell list, RDF, MSD, distance
# matrix, neighbour list, mass, the trajectory readers, the embedding and the pool itself) under
# ThreadSanitizer.
# libtbb is not instrumented, so races inside its own task bookkeeping are suppressed.
# history_size=7: with the runtime's default history, a run of the evaluation tests now and then
# reports a main-thread write on its stack as racing with a worker's read whose stack TSan can no
# longer restore (about one run in four of Evaluation.ALayoutFoundOnceGivesTheSameBits); with the
# longer history, none in 80.
TSAN_TESTS := zephrin_forcefield_test zephrin_verlet_test zephrin_optimizer_test zephrin_spatial_test \
              zephrin_system_test hlcy_core_rdf_test hlcy_core_msd_test hlcy_core_system_geometry_test \
              hlcy_platform_platform_test hlcy_core_lammps_test hlcy_core_gromacs_test \
              hlcy_core_tilted_trajectories_test ostrel_optimizer_test
tsan: $(SETUP_STAMP)
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHLCY_BUILD_TESTS=ON -DHLCY_BUILD_PYTHON=OFF -DHLCY_TSAN=ON
	cmake --build build/tsan -j $(JOBS) --target $(TSAN_TESTS)
	set -e; for t in $(TSAN_TESTS); do echo "tsan: $$t"; \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=7 report_atomic_races=0 suppressions=$(CURDIR)/zephrin/tests/tsan-tbb.supp" \
	    build/tsan/$$t --gtest_brief=1; done

# libFuzzer targets under fuzz/, FUZZ_SECONDS each (FUZZ_JOBS at a time), corpora seeded from the test
# fixtures. libFuzzer comes with clang; clang 14's front end cannot read this libstdc++'s <expected>,
# so scripts/setup-fuzz installs clang 19.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 4
fuzz: $(SETUP_STAMP)
	bash scripts/setup-fuzz
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$$(command -v clang++-19 || command -v clang++) -DHLCY_FUZZ=ON -DHLCY_BUILD_TESTS=OFF -DHLCY_BUILD_PYTHON=OFF
	cmake --build build/fuzz -j $(JOBS)
	fuzz/seed-corpora
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) fuzz/run

clean:
	rm -rf build .venv/.hlcy-installed .venv-pypy/.hlcy-installed
