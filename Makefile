# Top-level build of velmorn-stub and kovix.
#
# The outer level installs missing Debian packages (tools/install-deps.sh) and
# then re-enters make with VELMORN_INNER=1, where the fragments in mk/*.mk
# add the firmware targets. The host side (unit tests, fuzzers) is the CMake
# project at the top (CMakeLists.txt), built into build/host and build/fuzz.

SHELL := /bin/bash
.DEFAULT_GOAL := all
.DELETE_ON_ERROR:

TOP     := $(abspath .)
B       := $(TOP)/build
NPROC   := $(shell nproc)
CC      := clang-19
CXX     := clang++-19
LD      := ld.lld-19
OBJCOPY := llvm-objcopy-19
READELF := llvm-readelf-19
PY      := /usr/bin/python3

PUBLIC_GOALS := all check run fuzz bench uki unit-test boot-test fuzz-smoke host fuzz-build \
                format format-check layout-check clean

ifeq ($(VELMORN_INNER),)

# A -j of the caller's own stands; otherwise the inner make runs one job per CPU.
$(PUBLIC_GOALS):
	@tools/install-deps.sh
	@$(MAKE) --no-print-directory VELMORN_INNER=1 $(if $(filter -j%,$(MAKEFLAGS)),,-j$(NPROC)) $@

.PHONY: $(PUBLIC_GOALS)

else

# Build lines are short by default, a tag and a file ("  CC      src/boot/pe.cpp");
# V=1 prints the full commands instead. A recipe line starts with
# $(call quiet,TAG,FILE) before its command, or with $(Q) when it needs no line.
ifeq ($(V),1)
quiet =
Q :=
NINJA_VERBOSE := --verbose
else
quiet = @printf '  %-7s %s\n' '$(1)' '$(patsubst $(TOP)/%,%,$(2))';
Q := @
NINJA_VERBOSE :=
endif

# Flags shared by every piece of firmware code: the stub, kovix, the probe
# kernel and the test applications. Each fragment adds its own.
FW_COMMON := -ffreestanding -nostdlib -fno-exceptions -fno-rtti \
             -fno-threadsafe-statics -mno-red-zone -fno-asynchronous-unwind-tables \
             -fno-unwind-tables -O2 -g -Wall -Wextra -Werror=return-type \
             -I$(TOP)/include -I$(TOP)
FW_CXXFLAGS := -std=c++20 $(FW_COMMON)
FW_CFLAGS   := -std=c11 $(FW_COMMON)

# Fragments append to these.
FW_TARGETS :=        # firmware artefacts that `make` builds
BOOT_TEST_DEPS :=    # artefacts the boot tests need besides FW_TARGETS
HOST_DEPS :=         # artefacts the host build needs first (generated sources)

include $(sort $(wildcard mk/*.mk))

all: $(FW_TARGETS) host

# --- host side: unit tests and fuzzers (CMake + Ninja) ---------------------
HOST_CMAKE := -G Ninja -DCMAKE_C_COMPILER=$(CC) -DCMAKE_CXX_COMPILER=$(CXX) \
              -DCMAKE_BUILD_TYPE=Debug -DVELMORN_BUILD=$(B)

host: $(HOST_DEPS)
	$(Q)cmake -S $(TOP) -B $(B)/host $(HOST_CMAKE) -DVELMORN_FUZZ=OFF >/dev/null
	$(Q)cmake --build $(B)/host -j $(NPROC) $(NINJA_VERBOSE)

fuzz-build: $(HOST_DEPS)
	$(Q)cmake -S $(TOP) -B $(B)/fuzz $(HOST_CMAKE) -DVELMORN_FUZZ=ON >/dev/null
	$(Q)cmake --build $(B)/fuzz -j $(NPROC) $(NINJA_VERBOSE)

unit-test: host
	$(Q)cd $(B)/host && ctest --output-on-failure -j $(NPROC)

boot-test: $(FW_TARGETS) $(BOOT_TEST_DEPS)
	$(Q)cd $(TOP) && $(PY) -m pytest -n auto -q -rfEs tests/boot

FUZZ_SMOKE_SECONDS ?= 20
FUZZ_LONG_SECONDS  ?= 600

fuzz-smoke: fuzz-build
	$(Q)tests/fuzz/run-all.sh $(B)/fuzz $(FUZZ_SMOKE_SECONDS)

fuzz: fuzz-build
	$(Q)tests/fuzz/run-all.sh $(B)/fuzz $(FUZZ_LONG_SECONDS)

# One .clang-format for all C++ the tree tracks: format applies it, format-check
# fails on any file it would change.
CLANG_FORMAT := clang-format-19
CXX_SOURCES = $(shell git -C $(TOP) ls-files '*.cpp' '*.h' '*.c')

format:
	$(call quiet,FORMAT,$(words $(CXX_SOURCES)) files)cd $(TOP) && $(CLANG_FORMAT) -i $(CXX_SOURCES)

format-check:
	$(call quiet,FORMAT,check $(words $(CXX_SOURCES)) files)cd $(TOP) && $(CLANG_FORMAT) --dry-run --Werror $(CXX_SOURCES)

# Every include of the firmware code keeps to its folder's README ("May
# include:"), neither folders nor modules include each other in a cycle, and
# kovix's sources.list files name every source of their folders.
layout-check:
	$(call quiet,LAYOUT,includes and source lists)$(PY) $(TOP)/tools/layout-check.py $(TOP)

# check runs every suite even when an earlier one failed, and fails if any did.
check:
	@$(MAKE) --no-print-directory all
	@rc=0; \
	 $(MAKE) --no-print-directory format-check || rc=1; \
	 $(MAKE) --no-print-directory layout-check || rc=1; \
	 $(MAKE) --no-print-directory unit-test  || rc=1; \
	 $(MAKE) --no-print-directory boot-test  || rc=1; \
	 $(MAKE) --no-print-directory fuzz-smoke || rc=1; \
	 exit $$rc

clean:
	$(call quiet,CLEAN,$(B))rm -rf $(B)

.PHONY: $(PUBLIC_GOALS)

endif
