# The two set-up commands: `make demo` and `make test`. Each installs what it needs first.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
CPP_BUILD := build/cpp
APT_PACKAGES := slapd ldap-utils libgtest-dev g++ make
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps venv build ctest pytest test demo bench clean

all: build

# Debian packages: the test server, the reference client and GoogleTest.
deps:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi

$(VENV)/.ready:
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.8" cmake ninja "pytest>=7"
	touch $@

venv: $(VENV)/.ready

# Installs the module into the virtualenv; the CMake build directory is kept, so rebuilds are quick.
build: venv
	$(PY) -m pip install -q --no-build-isolation .

ctest: deps venv
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S . -B $(CPP_BUILD) -G Ninja -DLDAP_BUILD_TESTS=ON
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake --build $(CPP_BUILD)
	cd $(CPP_BUILD) && PATH=$(CURDIR)/$(VENV)/bin:$$PATH ctest --output-on-failure

pytest: deps build
	$(PY) -m pytest -q tests/python

test: deps build ctest pytest

demo: deps build
	$(PY) examples/demo.py --throwaway

bench: deps build
	$(PY) bench/run.py

clean:
	rm -rf build $(VENV)
