# The probe kernel: our own kernel proper for the boot tests (tests/probe/),
# linked like a real x86-64 kernel so the payload tool and the unpacker see
# 2 MiB-aligned LOAD segments and --emit-relocs sections.
PROBE_DIR := $(B)/probe
PROBE_ELF := $(PROBE_DIR)/probe.elf
PROBE_FLAGS := -mcmodel=kernel -fno-pic -fno-pie -mgeneral-regs-only -fno-stack-protector \
               -fno-omit-frame-pointer
PROBE_OBJS := $(PROBE_DIR)/head.o $(PROBE_DIR)/probe.o $(PROBE_DIR)/mem.o

$(PROBE_DIR)/head.o: tests/probe/head.S | $(PROBE_DIR)/
	$(call quiet,AS,$<)$(CC) $(FW_COMMON) $(PROBE_FLAGS) -c $< -o $@

$(PROBE_DIR)/probe.o: tests/probe/probe.cpp $(wildcard kernel-image/interface/*.h) | $(PROBE_DIR)/
	$(call quiet,CC,$<)$(CXX) $(FW_CXXFLAGS) $(PROBE_FLAGS) -c $< -o $@

$(PROBE_DIR)/mem.o: tests/probe/mem.cpp | $(PROBE_DIR)/
	$(call quiet,CC,$<)$(CXX) $(FW_CXXFLAGS) $(PROBE_FLAGS) -fno-builtin -c $< -o $@

$(PROBE_ELF): $(PROBE_OBJS) tests/probe/probe.ld
	$(call quiet,LD,$@)$(LD) -nostdlib -static --no-pie --emit-relocs -z max-page-size=0x200000 \
	  -z noexecstack --build-id=none -T tests/probe/probe.ld $(PROBE_OBJS) -o $@

$(PROBE_DIR)/:
	$(Q)mkdir -p $@

probe: $(PROBE_ELF)
.PHONY: probe
FW_TARGETS += $(PROBE_ELF)
