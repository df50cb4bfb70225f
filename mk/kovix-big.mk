# A kovix around a large kernel proper, for the boot test that interrupts the
# unpack (tests/boot/test_kovix_nmi.py): the probe kernel plus 64 MiB of
# pseudo-random bytes over a two-letter alphabet (tests/probe/big-blob.S). zstd
# turns such bytes into a dense run of short matches (about a seventh of the
# size) whose decode costs far more per byte than plain literals, so the unpack
# runs for seconds under TCG while the image stays small.
# Built only for the boot tests (BOOT_TEST_DEPS), at a fast zstd level.
KOVIX_BIG_BUILD := $(B)/kovix-big
KOVIX_BIG_IMAGE := $(KOVIX_BIG_BUILD)/kovix
PROBE_BIG_ELF := $(KOVIX_BIG_BUILD)/probe-big.elf
PROBE_BIG_BLOB := $(KOVIX_BIG_BUILD)/big-blob.bin
PROBE_BIG_MIB := 64

# Seeded, so every build carries the same bytes.
$(PROBE_BIG_BLOB): mk/kovix-big.mk
	@mkdir -p $(@D)
	$(call quiet,GEN,$@)$(PY) -c 'import random,sys; b=random.Random(6).randbytes($(PROBE_BIG_MIB) << 20); \
	  open(sys.argv[1], "wb").write(b.translate(bytes(0x41 + (i & 1) for i in range(256))))' $@

$(KOVIX_BIG_BUILD)/big-blob.o: tests/probe/big-blob.S $(PROBE_BIG_BLOB)
	$(call quiet,AS,$<)$(CC) $(FW_COMMON) -DPROBE_BIG_BLOB_FILE='"$(PROBE_BIG_BLOB)"' -c $< -o $@

# mk/probe.mk is read after this file: its objects are named at second expansion.
.SECONDEXPANSION:
$(PROBE_BIG_ELF): $$(PROBE_OBJS) $(KOVIX_BIG_BUILD)/big-blob.o tests/probe/probe.ld
	$(call quiet,LD,$@)$(LD) -nostdlib -static --no-pie --emit-relocs -z max-page-size=0x200000 \
	  -z noexecstack --build-id=none -T tests/probe/probe.ld $(PROBE_OBJS) \
	  $(KOVIX_BIG_BUILD)/big-blob.o -o $@

# kovix's own rules, run again with the big kernel proper and a build
# directory of its own; the inner make decides what is out of date. In that
# inner make mk/kovix.mk owns the image's rule.
ifneq ($(KOVIX_BUILD),$(KOVIX_BIG_BUILD))
# The decoder objects are shared: built here first, so two makes never race on them.
$(KOVIX_BIG_IMAGE): $(PROBE_BIG_ELF) $$(ZSTD_OBJS) kovix-big-force
	@$(MAKE) --no-print-directory VELMORN_INNER=1 KOVIX_PAYLOAD_ELF=$(PROBE_BIG_ELF) \
	  KOVIX_BUILD=$(KOVIX_BIG_BUILD) KOVIX_ZSTD_LEVEL=1 $@

kovix-big: $(KOVIX_BIG_IMAGE)
kovix-big-force:
.PHONY: kovix-big kovix-big-force
BOOT_TEST_DEPS += $(KOVIX_BIG_IMAGE)
endif
