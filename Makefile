# The two everyday commands (run, test) and the rest; each installs what it needs first.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: run test test-sanitize test-tsan fuzz fuzz-long bench bench-build bench-micro bench-profile build install package test-systemd test-vm clean
.PHONY: format format-check uninstall stress stress-quick stress-build mutate

build/release/build.ninja:
	@scripts/setup-deps.sh build test
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release

build: build/release/build.ninja
	cmake --build build/release -j $(JOBS)

# The service alone, without the tests, so that the first answer comes as soon as it is built.
run: build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target heartbeatd
	./build/release/heartbeatd

test: build
	cd build/release && ctest --output-on-failure -j $(JOBS)

build/asan/build.ninja:
	@scripts/setup-deps.sh build test
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHEARTBEAT_SANITIZE=ON

test-sanitize: build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure -j $(JOBS)

# The load comparison with nginx, then the microbenchmarks; parameters in bench/README.md.
bench: bench-micro
	bench/load/run.sh

bench-build:
	@scripts/setup-deps.sh build test bench
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DHEARTBEAT_BENCH=ON
	cmake --build build/release -j $(JOBS) --target heartbeatd heartbeat_micro

bench-micro: bench-build
	mkdir -p bench/results
	./build/release/bench/micro/heartbeat_micro --benchmark_min_time=0.2 | tee bench/results/micro.txt

# perf profiles of both servers under one scenario: make bench-profile SCENARIO=close-64
bench-profile: bench-build
	bench/load/profile.sh $(SCENARIO)

# Every fuzzer for FUZZ_SECONDS on its seed corpus and the dictionary; new inputs go to build/fuzz.
FUZZ_SECONDS ?= 60

build/fuzz/build.ninja:
	@scripts/setup-deps.sh build fuzz
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHEARTBEAT_FUZZ=ON

fuzz: build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS)
	@set -e; for fuzzer in build/fuzz/tests/fuzz/*_fuzz; do \
	  name=$$(basename $$fuzzer); \
	  mkdir -p build/fuzz/corpus/$$name build/fuzz/artifacts/$$name tests/fuzz/corpus/$$name; \
	  echo "fuzz: $$name for $(FUZZ_SECONDS)s"; \
	  $$fuzzer -max_total_time=$(FUZZ_SECONDS) -timeout=10 -print_final_stats=1 \
	    -dict=tests/fuzz/http.dict -artifact_prefix=build/fuzz/artifacts/$$name/ \
	    build/fuzz/corpus/$$name tests/fuzz/corpus/$$name; \
	done

# The long campaign: every fuzzer in FUZZ_JOBS parallel jobs (3 each: 6 cores), about 10^8
# executions in all, then each corpus minimised back into tests/fuzz/corpus; see tests/fuzz/README.md.
FUZZ_LONG_RUNS ?= FUZZ_RUNS_parser_fuzz=30000000 FUZZ_RUNS_session_fuzz=4000000

fuzz-long: build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS)
	env $(FUZZ_LONG_RUNS) tests/fuzz/long.sh $(CURDIR)/build/fuzz

# Mutation testing: each mutant breaks one line in a copy of the tree under build/mutate, rebuilds
# and runs MUTATE_TESTS (a ctest -R regex); survivors go to build/mutate/report.md. MUTATE_SET
# names the files and their tests: http (the pure HTTP code, the default), output (the log lines,
# their lock and their forms, quoting, UTF-8, clock texts, decimals, word tests, gathered pieces,
# errno texts, whole writes, address texts) or io (connections, event loops and their reply bursts, the shared listener and its back-off, start-up, the listening
# socket, the readiness notice, the standard descriptors and signals, against the end-to-end tests;
# MUTATE_TIMEOUT seconds per test). MUTATE_FILES, MUTATE_TESTS and MUTATE_TIMEOUT given on the
# command line override the set's. MUTATE_WORKERS
# mutants at once (half the usable cores by default). Slow (minutes), so not run by CI; see
# CONTRIBUTING.md.
MUTATE_SET ?= http
MUTATE_FILES_http = $(addprefix server/http/,parser.cpp session.cpp path.cpp redirect_reply.cpp \
  response.cpp router.cpp body.cpp kept_bytes.cpp early_reply.cpp char_class.hpp session.hpp \
  request.hpp body.hpp kept_bytes.hpp)
MUTATE_TESTS_http = ^(Bodies/BodyCase|BodyDecoder|EarlyError|Heads/HeadCase|KeptBytes|ParseHead|Path|RedirectReply|Response|Router|Session)Test\.
MUTATE_FILES_output = $(addprefix logging/,level_logger.cpp level_logger.hpp format.cpp format.hpp log_level.hpp \
  plain_form.hpp quote.hpp \
  plain_form.cpp terminal_form.cpp quote.cpp utf8.cpp printable_table.cpp spin_lock.cpp spin_lock.hpp) \
  $(addprefix base/,byte_words.hpp pieces.hpp clock_text.cpp clock_text.hpp decimal.hpp error.hpp \
  errno_description.cpp write_all.cpp) \
  $(addprefix server/net/,host_port.cpp peer_address.cpp peer_address.hpp port.cpp resolve.cpp \
  resolve.hpp listen_backlog.cpp)
MUTATE_TESTS_output = ^(ByteWordsTest|ClockTextTest|Decimal|PiecesTest|e2e\.SystemCalls|e2e\.LogOutput|SpinLockTest|ErrnoText|FormatTest|LevelLoggerTest|LevelLoggerDeathTest|LogFormatTest|PlainFormTest|QuoteTest|TerminalFormTest|ChooseAddress|FormatPeerAddress|ListenBacklog|ListenTcp|ParsePort|ResolveTcpAddress|SplitHostPort|SyscallError|AcceptBackoff)\.
MUTATE_FILES_io = $(addprefix server/http/,connection.cpp connection.hpp worker.cpp worker.hpp reply_burst.cpp reply_burst.hpp \
  shared_listener.cpp shared_listener.hpp accept_backoff.cpp accept_backoff.hpp http_server.cpp) server/server.cpp main.cpp \
  $(addprefix server/net/,listener.cpp ready_notice.cpp syscall_error.cpp) \
  $(addprefix base/,context.hpp descriptor_table.cpp standard_descriptors.cpp first_process_signals.cpp \
  inherited_signals.cpp monotonic_ms.hpp)
MUTATE_TESTS_io = ^(e2e|ContextTest|HttpServer|ListenerWatchTest|SharedListener|AcceptBackoff|ReadyNotice|ListenTcp|StandardDescriptors|DescriptorTable|SyscallError)\.
MUTATE_TIMEOUT_io = 15
MUTATE_FILES ?= $(MUTATE_FILES_$(MUTATE_SET))
MUTATE_TESTS ?= $(MUTATE_TESTS_$(MUTATE_SET))
MUTATE_TIMEOUT ?= $(MUTATE_TIMEOUT_$(MUTATE_SET))

mutate:
	@test -n '$(MUTATE_FILES)' || { echo "mutate: no set named '$(MUTATE_SET)': http, output or io"; exit 1; }
	@scripts/setup-deps.sh build test mutate
	tools/mutate.py --tests '$(MUTATE_TESTS)' $(if $(MUTATE_WORKERS),--workers $(MUTATE_WORKERS)) \
	  $(if $(MUTATE_TIMEOUT),--timeout $(MUTATE_TIMEOUT)) $(MUTATE_FILES)

# Load, storms, faults and hostile peers against the release and sanitizer builds; parameters in stress/README.md.
stress-build: build/asan/build.ninja build/tsan/build.ninja
	@scripts/setup-deps.sh build test bench stress
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DHEARTBEAT_STRESS=ON
	cmake --build build/release -j $(JOBS) --target heartbeatd load_client heads resets garbage exhaust hold_connections
	cmake --build build/asan -j $(JOBS) --target heartbeatd
	cmake --build build/tsan -j $(JOBS) --target heartbeatd

stress: stress-build
	stress/run.sh

stress-quick: stress-build
	QUICK=1 stress/run.sh

# PREFIX and DESTDIR as usual: sudo make install, or make install PREFIX=/usr DESTDIR=/tmp/stage.
# The installed binary is stripped.
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(PREFIX)" --strip

# Undoes make install with the same PREFIX and DESTDIR (stop and disable the unit first).
uninstall: build
	DESTDIR="$(DESTDIR)" scripts/uninstall.sh build/release "$(PREFIX)"

# The Debian package lands in build/release/package/; lintian's errors fail the target, and so does
# an installed binary without the hardening Debian builds with or with its symbols left in.
package: build
	@scripts/setup-deps.sh package
	rm -rf build/release/package
	cd build/release && cpack
	lintian --fail-on error build/release/package/*.deb
	tests/package/hardening_test.sh build/release/package/*.deb

# The package installed into a booted Debian 12 container (as root): what the unit promises, one
# verdict a line. The container's root is built once into build/systemd/ and reused.
test-systemd: package
	@scripts/setup-deps.sh systemd
	timeout 1500 tests/systemd/booted_unit_test.sh build/systemd build/release/package/heartbeatd_*.deb

# The same test inside a Debian 12 guest under KVM (as root), on Debian's own kernel and cgroup v2,
# where the unit's memory bound and descriptor limit are in force as on a booted host. The guest's
# disk is built once into build/vm/ and reused; skipped, saying so, where there is no /dev/kvm.
test-vm: package
	@[ ! -e /dev/kvm ] || scripts/setup-deps.sh systemd vm
	timeout 2400 tests/systemd/vm_test.sh build/vm build/release/package/heartbeatd_*.deb

build/tsan/build.ninja:
	@scripts/setup-deps.sh build test
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHEARTBEAT_TSAN=ON

test-tsan: build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build

# The tracked C++ files in the style of .clang-format: rewritten in place, or listed (and failing) when they differ.
format format-check:
	@scripts/setup-deps.sh format
	scripts/format.sh $(if $(filter format-check,$@),--check)
