# The two commands of the README: `make demo` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PYTHON ?= python3
export MIRA_DEVICE_TYPE ?= all

.PHONY: setup configure build test demo bench clean

setup:
	@bash tools/setup.sh

configure: setup
	@cmake -S . -B $(BUILD_DIR) -DPython3_EXECUTABLE=$$(command -v $(PYTHON)) > $(BUILD_DIR).configure.log 2>&1 \
	  || (cat $(BUILD_DIR).configure.log; exit 1)

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@if ls tests/python/test_*.py >/dev/null 2>&1; then PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PYTHON) -m pytest -q tests/python; fi

demo: build
	@$(BUILD_DIR)/mira_demo
	@PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PYTHON) examples/demo.py

bench: build
	@for b in $(BUILD_DIR)/bench_*; do [ -x "$$b" ] && "$$b"; done; true
	@PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PYTHON) bench/ops_vs_cpu.py

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR).configure.log
