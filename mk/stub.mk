# velmorn-stub: every src/boot/*.cpp and src/fundamental/*.cpp, compiled for the
# firmware with the stack protector (global guard), linked as a static PIE by
# src/boot/stub.ld and converted to build/velmorn-stub.efi by tools/elf2pe.py,
# which also adds the .sbat and .zvmagic sections.

STUB_SRCS := $(sort $(wildcard $(TOP)/src/boot/*.cpp) $(wildcard $(TOP)/src/fundamental/*.cpp))
STUB_CXXFLAGS := $(FW_CXXFLAGS) -fPIE -fvisibility=hidden -fstack-protector-strong -fmacro-prefix-map=$(TOP)/= \
                 -mstack-protector-guard=global -MMD -MP
STUB_LDFLAGS := -pie --no-dynamic-linker -z norelro --no-undefined -T $(TOP)/src/boot/stub.ld \
                -e stub_pe_entry
# The files that define the C memory routines (memcpy, memset, ...): their loops
# must not become calls to those very routines.
STUB_NOBUILTIN := mem-builtins.cpp
# Linked as one optimised unit (link-time optimisation): the small helpers of
# one file are inlined into the steps of another. Under an emulator that
# translates each new stretch of code before it runs, every call and return
# saved is a translation less, and the stub's code runs once per boot. The
# files of the memory routines stay ordinary objects, which the check of
# their loops (tests/unit/stub_mem_builtins_check.sh) disassembles.
STUB_LTO := -flto
STUB_NOLTO := mem-builtins.cpp util.cpp

# stub_build(DIR, EXTRA_FLAGS, EFI): one build of the stub, its objects and ELF
# under $(B)/DIR, its EFI image as EFI.
define stub_build
$(B)/$(1)/%.o: $(TOP)/%.cpp $(TOP)/mk/stub.mk
	@mkdir -p $$(@D)
	$$(call quiet,CC,$$<)$(CXX) $(STUB_CXXFLAGS) $(2) $$(if $$(filter $(STUB_NOBUILTIN),$$(notdir $$<)),-fno-builtin) $$(if $$(filter $(STUB_NOLTO),$$(notdir $$<)),,$(STUB_LTO)) -c $$< -o $$@

$(B)/$(1)/velmorn-stub.elf: $(patsubst $(TOP)/%.cpp,$(B)/$(1)/%.o,$(STUB_SRCS)) $(TOP)/src/boot/stub.ld
	$$(call quiet,LD,$$@)$(LD) $(STUB_LDFLAGS) -Map $(B)/$(1)/velmorn-stub.map -o $$@ $(patsubst $(TOP)/%.cpp,$(B)/$(1)/%.o,$(STUB_SRCS))

$(3): $(B)/$(1)/velmorn-stub.elf $(TOP)/src/boot/sbat.csv $(B)/stub/zvmagic.bin $(TOP)/tools/elf2pe.py $(TOP)/tools/elf64.py $(TOP)/mk/stub.mk
	$$(call quiet,GEN,$$@)$(PY) $(TOP)/tools/elf2pe.py --image-version 1.0 --section .sbat=$(TOP)/src/boot/sbat.csv \
	    --section .zvmagic=$(B)/stub/zvmagic.bin $$< $$@

-include $(patsubst $(TOP)/%.cpp,$(B)/$(1)/%.d,$(STUB_SRCS))
endef

$(eval $(call stub_build,stub,,$(B)/velmorn-stub.efi))
# The bench build: every boot step's time on the console before the kernel
# starts (src/boot/bench-steps.h); make bench boots it, nothing ships it. Its
# indirect calls go through the thunk of src/boot/bench-steps.cpp, which
# times those that reach the firmware.
STUB_BENCH := $(B)/stub-bench/velmorn-stub-bench.efi
$(eval $(call stub_build,stub-bench,-DVELMORN_BENCH_STEPS -mretpoline-external-thunk,$(STUB_BENCH)))

$(B)/stub/zvmagic.bin: $(TOP)/src/boot/zvmagic.txt
	@mkdir -p $(@D)
	$(call quiet,GEN,$@){ cat $<; printf '\0'; } > $@

stub: $(B)/velmorn-stub.efi
.PHONY: stub

# The entry lives in src/boot/stub.cpp; without it there is no image to make yet.
ifneq ($(wildcard $(TOP)/src/boot/stub.cpp),)
FW_TARGETS += $(B)/velmorn-stub.efi
endif
