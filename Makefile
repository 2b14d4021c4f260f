# The README's two commands are `make demo` and `make test`. Each does its own set-up
# (Debian packages, virtual environment, Python packages, build) and is safe to repeat.

PYTHON ?= $(shell sh tools/find_python.sh)
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build/dev
SAN_BUILD := build/sanitize
DEBIAN_PACKAGES := libarmadillo-dev liblapack-dev libopenblas-dev libgtest-dev
export PYTHONPATH := $(CURDIR)/$(BUILD)

.PHONY: all demo test test-python test-cpp bench build setup clean

all: build

demo: build
	$(VPY) examples/demo.py

test: build
	cd $(BUILD) && $(CURDIR)/$(VENV)/bin/ctest --output-on-failure
	$(VPY) -m pytest -q

bench: build
	$(VPY) bench/run.py $(ONLY)

setup: $(VENV)/.debian-packages $(VENV)/.python-packages

# Installs only what is missing, so a ready machine is left alone.
$(VENV)/.debian-packages:
	@missing=""; for p in $(DEBIAN_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
	@test -x $(VPY) || $(PYTHON) -m venv $(VENV)
	touch $@

$(VENV)/.python-packages: requirements-dev.txt $(VENV)/.debian-packages
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements-dev.txt
	touch $@

$(BUILD)/build.ninja: $(VENV)/.python-packages
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DKOVA_BUILD_TESTS=ON -DPython_EXECUTABLE=$(CURDIR)/$(VPY) \
	  -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja

build: $(BUILD)/build.ninja
	$(VENV)/bin/cmake --build $(BUILD)

clean:
	rm -rf build
