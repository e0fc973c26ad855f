# The two commands of the README, and a few more.
#   make demo    bootstrap, build, run examples/quickstart.py
#   make test    bootstrap, build, run every test (ctest: GoogleTest and pytest)
#   make bench   build and run the benchmarks
#   make sanitize  build and run the unit tests under address and undefined-behaviour sanitizers
#   make clang-test  build with clang and run the unit tests
#   make clang-check  compile every source and test file with clang, syntax only, warnings as
#                errors, and check the annotated locking with its thread-safety analysis
#   make tsan    build with clang, the pool's library too, and run the concurrency tests under
#                ThreadSanitizer
#   make fuzz    build the fuzz targets with clang

BUILD ?= build
VENV := .venv
PYTHON := $(abspath $(VENV)/bin/python)
JOBS ?= $(shell nproc)

# Lets a fresh clone in another folder hit the same compiler cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

CMAKE_COMMON := -G Ninja -DPython_EXECUTABLE=$(PYTHON)

.PHONY: all bootstrap configure build test demo bench sanitize clang-test clang-check tsan fuzz clean

all: build

bootstrap:
	@scripts/bootstrap.sh

configure: bootstrap
	@cmake -S . -B $(BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DQUORVEL_WERROR=ON >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	@PYTHONPATH=$(abspath $(BUILD))/python $(PYTHON) examples/quickstart.py

bench:
	@scripts/bootstrap.sh --bench
	@cmake -S . -B $(BUILD)-bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON -DQUORVEL_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@set -e; for b in $(BUILD)-bench/bench/*_bench; do \
	  if [ -f "$$b" ] && [ -x "$$b" ]; then "$$b"; fi; done
	@# The *_against.py scripts time this build beside another build's module, which they are
	@# given by hand (--against), so only the scripts that compare with peers run here.
	@set -e; for s in bench/*_peers.py; do \
	  if [ -f "$$s" ]; then PYTHONPATH=$(abspath $(BUILD)-bench)/python $(PYTHON) "$$s"; fi; done

sanitize: bootstrap
	@cmake -S . -B $(BUILD)-asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DQUORVEL_SANITIZE=address,undefined -DQUORVEL_PYTHON=OFF >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS)
	@ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS)

# The other compiler the build supports; results that differ between compilers show here, and
# warnings fail the build as in the g++ build.
CLANG_COMMON := $(CMAKE_COMMON) -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_WERROR=ON
clang-test: bootstrap
	@cmake -S . -B $(BUILD)-clang $(CLANG_COMMON) -DQUORVEL_PYTHON=OFF >/dev/null
	@cmake --build $(BUILD)-clang -j $(JOBS)
	@ctest --test-dir $(BUILD)-clang --output-on-failure -j $(JOBS)

# What would stop clang-test's build, found without building: clang compiles every own source of
# a configure of the same kind (the Python module's too) syntax only, and the annotated ones
# under its thread-safety analysis as well (scripts/check-clang.sh).
clang-check: bootstrap
	@cmake -S . -B $(BUILD)-clang-check $(CLANG_COMMON) >/dev/null
	@JOBS=$(JOBS) scripts/check-clang.sh $(BUILD)-clang-check

# The tests that run threads against each other, per test program: the store and its slabs
# (the slab router among them), the vector index and the vector engine's searches beside
# writers, the graph engine, the cluster transport (its closes, liveness, pools, security, network
# thread, lookups, memory shares, slow readers and the dials' places too), the router taking turns with its peers and a cluster of routers,
# the annotated mutexes, and the asynchronous runtime's waiters and workers.
TSAN_PROGRAMS := platform/platform_test platform/platform_async_test \
  tensor_store/tensor_store_test vector_engine/vector_engine_test \
  graph_engine/graph_engine_test tensor_chain/tensor_chain_test query_router/query_router_test
TSAN_FILTER := *Concurren*:*Parallel*:*Racing*:*Mutex*:Cluster.*:ConnectionPool.*:PeerAndHost.*:ExecutionTurnTest.*:AsyncRuntime.*:*Closing.*:PoolsOfNodeIds.*:Liveness.*:StrictCluster.*:Secure.*:*NetworkSide.*:NetworkLoop.*:Lookups.*:*NamedDials.*:*AtMostOnce.*:*MemoryShares.*:*Slowness.*:RefusalTexts.*:DialPlaces*
# The pool's library is built with the thread checker too (scripts/tsan-onetbb.sh), so that
# races in the code the pool runs are reported; ParallelRacing.* plants one and expects its report.
# scripts/tsan-run.sh runs it on two CPUs and fails the target unless the race was reported (on a
# machine with one CPU it says that the check was not made).
tsan:
	@scripts/bootstrap.sh --tsan
	@JOBS=$(JOBS) CXX=clang++-19 scripts/tsan-onetbb.sh $(BUILD)-tsan/onetbb
	@cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUORVEL_SANITIZE=thread -DQUORVEL_PYTHON=OFF \
	  -DTBB_DIR=$(abspath $(BUILD)-tsan)/onetbb/install/lib/cmake/TBB >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS) --target $(notdir $(TSAN_PROGRAMS))
	@scripts/tsan-run.sh $(BUILD)-tsan '$(TSAN_FILTER)' $(TSAN_PROGRAMS)

fuzz:
	@scripts/bootstrap.sh --fuzz
	@cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUORVEL_FUZZ=ON -DQUORVEL_SANITIZE=address,undefined -DQUORVEL_TESTS=OFF -DQUORVEL_PYTHON=OFF >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS)
	@echo "fuzz targets are in $(BUILD)-fuzz/fuzz"

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-asan $(BUILD)-clang $(BUILD)-clang-check $(BUILD)-tsan $(BUILD)-fuzz
