# Entry points for a newcomer. Every target installs missing packages first.
JOBS ?= $(shell nproc)
SRC_DIRS := platform src sim firmware client tools tests bench fuzz include
FORMAT_FILES = $(shell git ls-files -co --exclude-standard -- $(SRC_DIRS) | grep -E '\.(h|hpp|cpp|cc)$$')

.PHONY: deps test demo test-asan test-tsan bench fuzz fuzz-build stress soak format format-check lint \
  clean

deps:
	@scripts/install-deps.sh

# CI=1 (.ci/run) links every test build with lld and keeps line tables only (-g1, enough for the
# sanitizers' reports), and leaves the long streaming runs out of the ASan/UBSan suite: the short
# streaming tests of the same areas run their code under the sanitizers, the long ones add length,
# not paths, and run in the Debug suite. So do JACK's wall-clock runs (steadiness, drift, the round
# trips): korva jack's code runs under the sanitizers in JackCapture and JackRate. A build
# directory keeps the arguments it was made with.
CI ?=
ifeq ($(CI),1)
CMAKE_ARGS ?= -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
  -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
ASAN_CTEST_ARGS ?= -E '^(DeviceAudio\..*StreamsAMinuteWithoutALostFrame|ClientPass\.AnHourAgainstADriftingClock.*|JackSteadiness\..*|JackDrift\..*|TwoSizes/JackBridge\..*)$$'
else
CMAKE_ARGS ?=
ASAN_CTEST_ARGS ?=
endif

build/debug/build.ninja: | deps
	cmake -S . -B build/debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVA_BUILD_BENCH=OFF $(CMAKE_ARGS)

test: deps build/debug/build.ninja
	cmake --build build/debug -j $(JOBS)
	ctest --test-dir build/debug --output-on-failure -j $(JOBS)

# The whole system in one session: a release build of the korva tool runs its demo, writing the
# recording, the USB trace and the timeline into build/demo/.
demo: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target korva
	build/release/tools/korva demo --out build/demo --state build/demo/state
	scripts/jack-demo.sh build/release/tools/korva build/demo/jack

build/asan/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DKORVA_SANITIZE=ON -DKORVA_BUILD_BENCH=OFF $(CMAKE_ARGS)

ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
test-asan: deps build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)
	$(ASAN_ENV) ctest --test-dir build/asan --output-on-failure -j $(JOBS) $(ASAN_CTEST_ARGS)

# Every area whose tests run real threads beside the machine's (the machine, framework and USB
# areas, and the driver's areas where application threads open, close and send I/O controls while
# the machine's thread sleeps, resumes and completes them) under ThreadSanitizer; only their test
# programs are built.
TSAN_LABELS := machine|framework|usb|frame|product|events|clients|clientlib|ksclient|report
TSAN_TARGETS := test_machine test_machine_alone test_framework test_usb test_usb_framework test_concurrency test_frame \
  test_product test_events test_clients test_clientlib test_clientlib_events test_ksclient test_report
build/tsan/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DKORVA_TSAN=ON -DKORVA_BUILD_BENCH=OFF $(CMAKE_ARGS)

test-tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS) --target $(TSAN_TARGETS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build/tsan --output-on-failure -j $(JOBS) -L '$(TSAN_LABELS)'
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build/tsan --output-on-failure -j $(JOBS) -L reliability -R '^Concurrency\.'

build/release/build.ninja: | deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVA_BUILD_TESTS=OFF

bench: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target korva_bench
	mkdir -p build/bench
	build/release/bench/korva_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
	  --benchmark_out=build/bench/results.json --benchmark_out_format=json

# Optimised (-O1) with debug information and assertions: the sanitizers and the coverage stay,
# and the machine-based targets run several times faster than at -O0.
build/fuzz/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DKORVA_BUILD_FUZZ=ON -DKORVA_BUILD_TESTS=OFF -DKORVA_BUILD_BENCH=OFF

fuzz-build: deps build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS)

# Every fuzz target for 20 s from its generated seeds (corpus kept in build/fuzz/corpus); a crash,
# a broken invariant, a leak or a 10 s hang fails the run, with the input in build/fuzz/artifacts.
FUZZ_TARGETS := fuzz_codec fuzz_image fuzz_ihex fuzz_desctable fuzz_device fuzz_usbaccess \
  fuzz_events_bulkin fuzz_events_ioctl fuzz_isoin fuzz_sharedarea fuzz_firmware fuzz_descriptors
.PHONY: fuzz-smoke
fuzz-smoke: fuzz-build
	rm -rf build/fuzz/seeds && build/fuzz/fuzz/korva_fuzz_seeds build/fuzz/seeds
	mkdir -p build/fuzz/artifacts
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$t; \
	  echo "== $$t"; \
	  build/fuzz/fuzz/$$t -max_total_time=20 -timeout=10 -print_final_stats=1 \
	    -artifact_prefix=build/fuzz/artifacts/$$t- build/fuzz/corpus/$$t build/fuzz/seeds/$$t; \
	done

# The long form: every fuzz target for FUZZ_RUNS executions from its generated seeds and the corpus
# kept so far, one target after the other; the same failure rules as fuzz-smoke.
FUZZ_RUNS ?= 10000000
fuzz: fuzz-build
	rm -rf build/fuzz/seeds && build/fuzz/fuzz/korva_fuzz_seeds build/fuzz/seeds
	mkdir -p build/fuzz/artifacts
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$t; \
	  echo "== $$t"; \
	  build/fuzz/fuzz/$$t -runs=$(FUZZ_RUNS) -timeout=10 -print_final_stats=1 \
	    -artifact_prefix=build/fuzz/artifacts/$$t- build/fuzz/corpus/$$t build/fuzz/seeds/$$t; \
	done

# Every fuzz target at once, at the lowest priority, spread round-robin over the cores FUZZ_CPUS
# (a taskset list), each until FUZZ_RUNS executions or FUZZ_SECONDS seconds, an input taking more
# than FUZZ_TIMEOUT seconds a finding (raise it on a crowded machine); the same corpora and
# artifacts as above, one log per target in build/fuzz/logs. Fails when any target found something.
FUZZ_CPUS ?= 0-$(shell expr $(shell nproc) - 1)
FUZZ_SECONDS ?= 2700
FUZZ_TIMEOUT ?= 10
.PHONY: fuzz-parallel
fuzz-parallel: fuzz-build
	rm -rf build/fuzz/seeds && build/fuzz/fuzz/korva_fuzz_seeds build/fuzz/seeds
	mkdir -p build/fuzz/artifacts build/fuzz/logs
	@cpus=$$(echo $(FUZZ_CPUS) | tr ',' ' ' | xargs -n1 | while read r; do \
	  case $$r in *-*) seq $${r%-*} $${r#*-};; *) echo $$r;; esac; done | xargs); \
	set -- $$cpus; n=0; pids=""; \
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$t; \
	  eval cpu=\$${$$((n % $$# + 1))}; n=$$((n + 1)); \
	  nice -n 19 taskset -c $$cpu build/fuzz/fuzz/$$t -runs=$(FUZZ_RUNS) -max_total_time=$(FUZZ_SECONDS) \
	    -timeout=$(FUZZ_TIMEOUT) -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/$$t- \
	    build/fuzz/corpus/$$t build/fuzz/seeds/$$t > build/fuzz/logs/$$t.log 2>&1 & pids="$$pids $$!"; \
	done; \
	failed=0; for p in $$pids; do wait $$p || failed=1; done; \
	for t in $(FUZZ_TARGETS); do \
	  printf '%-20s %s\n' $$t "$$(grep -E '^#[0-9]+.*DONE|^==[0-9]+==' build/fuzz/logs/$$t.log | tail -1)"; \
	done; exit $$failed

# The long forms of the reliability tests, in an optimised build with the verifier on: 10,000 sleep
# and resume cycles, 1,000 removal and re-plug cycles, the fault sweep over every hit of every site,
# 1,000 concurrency rounds (stress), and a simulated 24 hours of streaming with steady transfer
# failures (soak).
build/stress/build.ninja: | deps
	cmake -S . -B build/stress -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVA_BUILD_BENCH=OFF

# The explorer's campaign: EXPLORER_SCHEDULES schedules of every pair at preemption bound
# EXPLORER_BOUND, one row of pairs to a process, JOBS processes at once.
EXPLORER_SCHEDULES ?= 3000
EXPLORER_BOUND ?= 2
stress: deps build/stress/build.ninja
	cmake --build build/stress -j $(JOBS) --target test_reliability test_concurrency test_explorer_campaign korva
	KORVA_SLEEP_CYCLES=10000 KORVA_REMOVAL_CYCLES=1000 KORVA_SWEEP_FULL=1 \
	  build/stress/tests/reliability/test_reliability
	KORVA_CONCURRENCY_ROUNDS=1000 build/stress/tests/reliability/test_concurrency
	build/stress/tests/reliability/test_explorer_campaign --gtest_list_tests --gtest_filter='Pairs/*' | \
	  sed -n 's/^  .*Schedules\/\([a-z_]*\).*/\1/p' | KORVA_EXPLORER_SCHEDULES=$(EXPLORER_SCHEDULES) \
	  KORVA_EXPLORER_BOUND=$(EXPLORER_BOUND) xargs -P $(JOBS) -I{} \
	  build/stress/tests/reliability/test_explorer_campaign --gtest_filter='Pairs/Campaign.*/{}'
	# korva jack for 10 minutes of wall time (make test runs the same for 30 s).
	if cmake --build build/stress -j $(JOBS) --target test_jack 2>/dev/null; then \
	  KORVA_JACK_SECONDS=600 build/stress/tests/jack/test_jack --gtest_filter='JackSteadiness.*'; \
	else echo "stress: korva jack is not built (libjack-jackd2-dev, libzita-resampler-dev)"; fi

soak: deps build/stress/build.ninja
	cmake --build build/stress -j $(JOBS) --target test_soak
	KORVA_SOAK_SECONDS=86400 build/stress/tests/reliability/test_soak

format: deps
	@clang-format -i $(FORMAT_FILES)

format-check: deps
	@clang-format --dry-run --Werror $(FORMAT_FILES)

# clang-tidy over every source of LINT_DIRS (all of them unless given; CI lints the driver and the
# platform). Its own build folder, configured only, without precompiled headers: clang-tidy cannot
# read the compiler's. Any finding fails.
LINT_DIRS ?= $(SRC_DIRS)
LINT_FILES = $(shell git ls-files -co --exclude-standard -- $(LINT_DIRS) | grep -E '\.(cpp|cc)$$')
# Configured anew each time (a few seconds): nothing is built there, so nothing else would pick up a
# change of the CMake files.
lint: deps
	cmake -S . -B build/lint -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVA_BUILD_BENCH=OFF \
	  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON > /dev/null
	run-clang-tidy -p build/lint -quiet -j $(JOBS) $(LINT_FILES)

clean:
	rm -rf build
