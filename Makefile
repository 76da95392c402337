# The two commands of the README: `make demo` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PYTHON ?= python3
# The interpreter of every target: the checkout's virtual environment once `make setup` made one
# (PYTHON is externally managed, or VENV=1 asked), else PYTHON. Expanded as each recipe runs,
# after setup.
VENV_PYTHON := $(CURDIR)/.venv/bin/python
PY = $(shell if [ -x $(VENV_PYTHON) ]; then echo $(VENV_PYTHON); else command -v $(PYTHON); fi)
export MIRA_DEVICE_TYPE ?= all

.PHONY: setup configure build test demo bench sanitize clean fuzz

setup:
	@PYTHON=$(PYTHON) VENV=$(VENV) bash tools/setup.sh

# A build folder configured with another interpreter is configured afresh: CMake keeps the torch
# it found there otherwise.
configure: setup
	@fresh=$$(grep -sq '^Python3_EXECUTABLE:.*=$(PY)$$' $(BUILD_DIR)/CMakeCache.txt \
	  || [ ! -f $(BUILD_DIR)/CMakeCache.txt ] || echo --fresh); \
	cmake $$fresh -S . -B $(BUILD_DIR) -DPython3_EXECUTABLE=$(PY) > $(BUILD_DIR).configure.log 2>&1 \
	  || (cat $(BUILD_DIR).configure.log; exit 1)

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# ctest and pytest share PoCL's cache of built programs (PoCL's own default place, named here so
# that both phases surely use the same one): programs that the C++ tests built, pytest finds built.
# Each phase ends by listing its slowest tests, to keep the time CI spends in sight.
test: export POCL_CACHE_DIR ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/pocl/kcache
test: build
	@cd $(BUILD_DIR) && { ctest --output-on-failure -j $(JOBS) --output-log ctest.log; rc=$$?; \
	  echo "Slowest tests (seconds):"; grep -E '^ *[0-9]+/[0-9]+ Test +#' ctest.log \
	  | awk '{print $$(NF-1), $$4}' | sort -rn | head -15; exit $$rc; }
	@if ls tests/python/test_*.py >/dev/null 2>&1; then PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python \
	  $(PY) -m pytest -q -n $(JOBS) --dist loadfile --durations=15 tests/python; fi

demo: build
	@$(BUILD_DIR)/mira_demo
	@PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) examples/demo.py

bench: build
	@for b in $(BUILD_DIR)/bench_*; do [ -x "$$b" ] && "$$b"; done; true
	@PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) bench/ops_vs_cpu.py
	@PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) bench/conv_cnn.py
	@PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) bench/conv_layers.py
	@PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) bench/norms.py
	@PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) bench/reductions.py
	@PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) bench/fills_copies.py
	@PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) bench/short_rows.py
	@PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) bench/new_shapes.py

# Seeded random programs of the device's operators against the CPU (tests/python/fuzz_programs.py):
# new seeds for SECONDS on JOBS processes, from SEED (default: from the clock); each failing
# program is shrunk and written to FUZZ_DIR as a standalone script, with a line in summary.tsv.
SECONDS ?= 600
SEED ?=
FUZZ_DIR ?= $(BUILD_DIR)/fuzz-failures
fuzz: export POCL_CACHE_DIR ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/pocl/kcache
fuzz: build
	@PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) tests/python/fuzz_programs.py \
	  --seconds $(SECONDS) --jobs $(JOBS) --out $(FUZZ_DIR) $(if $(SEED),--seed $(SEED))

# libmira and its C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer, in a build folder
# of their own (the extension is left out: the framework's libraries are not instrumented). Not
# part of `test`: run it before closing work that touches libmira. The leak checker does not scan
# thread-local storage as roots: its scan of the dynamic TLS of the libraries the OpenCL runtime
# loads crashes the checker itself at exit (a tracer fault after the tests passed). It also passes
# over the runtime's own compiler (tools/lsan.supp), which keeps what it allocates on its first build.
SANITIZE_DIR ?= build-sanitize
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
sanitize: setup
	@cmake -S . -B $(SANITIZE_DIR) -DPython3_EXECUTABLE=$(PY) -DMIRA_BUILD_LUMO=OFF \
	  -DCMAKE_C_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(SANITIZE_FLAGS)" \
	  > $(SANITIZE_DIR).configure.log 2>&1 || (cat $(SANITIZE_DIR).configure.log; exit 1)
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@cd $(SANITIZE_DIR) && UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=use_tls=0:suppressions=$(CURDIR)/tools/lsan.supp \
	  ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR).configure.log $(SANITIZE_DIR) $(SANITIZE_DIR).configure.log
