# The two set-up commands: `make demo` and `make test`. Each installs what it needs first.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
CPP_BUILD := build/cpp
APT_PACKAGES := slapd ldap-utils libgtest-dev g++ make clang libclang-rt-14-dev libssl-dev openssl \
  libsasl2-dev libsasl2-modules libsasl2-modules-gssapi-mit krb5-kdc krb5-admin-server krb5-user
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps venv build ctest pytest ctest-sanitize pytest-sanitize ctest-tsan fuzz fuzz-smoke test demo bench clean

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
	$(PY) -m pip install -q "scikit-build-core>=0.11" cmake ninja "pytest>=7"
	touch $@

venv: $(VENV)/.ready

# Installs the module into the virtualenv. The package metadata names no build directory, so a
# plain `pip install .` builds outside the source tree; here the CMake build directory is kept
# under build/, so rebuilds are quick.
build: venv
	$(PY) -m pip install -q --no-build-isolation -C build-dir=build/{wheel_tag} .

ctest: deps venv
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S . -B $(CPP_BUILD) -G Ninja -DLDAP_BUILD_TESTS=ON
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake --build $(CPP_BUILD)
	cd $(CPP_BUILD) && PATH=$(CURDIR)/$(VENV)/bin:$$PATH ctest --output-on-failure

pytest: deps build
	$(PY) -m pytest -q tests/python

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer: the library's unit tests,
# then the pytest suite against a sanitized build of the module, the runtime preloaded into the
# interpreter (its leak checker off there: the interpreter's own allocations would drown ours;
# tests/python/test_leaks.py bounds the module's).
SAN_BUILD := build/cpp-asan
SAN_MODULE := build/asan
SAN_PRELOAD = $(shell gcc -print-file-name=libasan.so) $(shell gcc -print-file-name=libubsan.so)
SAN_ENV = ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

ctest-sanitize: deps venv
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S . -B $(SAN_BUILD) -G Ninja -DLDAP_BUILD_TESTS=ON \
	  -DLDAP_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake --build $(SAN_BUILD)
	cd $(SAN_BUILD) && $(SAN_ENV) PATH=$(CURDIR)/$(VENV)/bin:$$PATH ctest --output-on-failure

pytest-sanitize: deps build
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S . -B $(SAN_MODULE) -G Ninja -DLDAP_BUILD_MODULE=ON \
	  -DLDAP_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DPython_EXECUTABLE=$(CURDIR)/$(PY)
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake --build $(SAN_MODULE)
	LD_PRELOAD="$(SAN_PRELOAD)" $(SAN_ENV) ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	  PYTHONPATH=$(SAN_MODULE) $(PY) -m pytest -q -p no:cacheprovider tests/python \
	  --ignore=tests/python/test_bench_smoke.py

# The library's unit tests under ThreadSanitizer, built with clang, whose thread-safety analysis
# checks the lock annotations. Address randomisation is off for the build (test discovery runs the
# binary) and the run: the runtime cannot map its shadow memory on kernels that randomise more
# address bits than it expects ("unexpected memory mapping"); elsewhere it changes nothing.
TSAN_BUILD := build/cpp-tsan
TSAN_RUN = setarch "$$(uname -m)" -R
TSAN_ENV = TSAN_OPTIONS=second_deadlock_stack=1

ctest-tsan: deps venv
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S . -B $(TSAN_BUILD) -G Ninja -DLDAP_BUILD_TESTS=ON \
	  -DLDAP_TSAN=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH $(TSAN_RUN) cmake --build $(TSAN_BUILD)
	cd $(TSAN_BUILD) && $(TSAN_ENV) PATH=$(CURDIR)/$(VENV)/bin:$$PATH $(TSAN_RUN) ctest --output-on-failure

# The libFuzzer targets (fuzz/): `make fuzz` runs each for FUZZ_SECONDS; `make test` runs each for a
# few seconds, so that a regression shows in CI.
FUZZ_SECONDS ?= 60
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=2 fuzz/run.sh run

fuzz-smoke: deps
	FUZZ_SMOKE_SECONDS=5 FUZZ_JOBS=2 fuzz/run.sh smoke

test: deps build ctest pytest ctest-sanitize ctest-tsan pytest-sanitize fuzz-smoke

demo: deps build
	$(PY) examples/demo.py --throwaway

bench: deps build
	$(PY) bench/run.py

clean:
	rm -rf build $(VENV)
