# make bench: runs every tests/bench/run-*.sh (each prints its own side-by-side
# ratios and whether their targets are met) with TOP, B and PY in its
# environment; fails only if a script fails, never for a target not met.
BENCH_SCRIPTS = $(sort $(wildcard $(TOP)/tests/bench/run-*.sh))

# The demo UKI around the bench build of the stub, which prints each boot
# step's time (stub_steps.py boots it).
STUB_BENCH_DEMO := $(B)/stub-bench/demo.efi

# The demo UKI, its parts and the portable zstd build are named by later fragments.
.SECONDEXPANSION:
$(STUB_BENCH_DEMO): $$(STUB_BENCH) $(B)/kovix/kovix $$(DEMO_INITRD) $(TOP)/tools/uki.py $(TOP)/mk/bench.mk
	$(call quiet,GEN,$@)$(call uki_cmd,$@,$(B)/kovix/kovix,$(DEMO_INITRD),$(DEMO_CMDLINE),$(STUB_BENCH))

bench: all $$(DEMO_UKI) $(STUB_BENCH_DEMO) $$(ZSTD_PORTABLE_LIB)
	$(Q)rc=0; for s in $(BENCH_SCRIPTS); do \
	    echo "== $${s#$(TOP)/}"; \
	    TOP=$(TOP) B=$(B) PY=$(PY) bash "$$s" || { echo "== $${s#$(TOP)/} failed"; rc=1; }; \
	done; \
	[ -n "$(BENCH_SCRIPTS)" ] || echo "bench: no tests/bench/run-*.sh"; exit $$rc
.PHONY: bench
