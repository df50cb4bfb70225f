# make bench: runs every tests/bench/run-*.sh (each prints its own side-by-side
# ratios and whether their targets are met) with TOP, B and PY in its
# environment; fails only if a script fails, never for a target not met.
BENCH_SCRIPTS = $(sort $(wildcard $(TOP)/tests/bench/run-*.sh))

# The demo UKI and the portable zstd build are named by later fragments.
.SECONDEXPANSION:
bench: all $$(DEMO_UKI) $$(ZSTD_PORTABLE_LIB)
	$(Q)rc=0; for s in $(BENCH_SCRIPTS); do \
	    echo "== $${s#$(TOP)/}"; \
	    TOP=$(TOP) B=$(B) PY=$(PY) bash "$$s" || { echo "== $${s#$(TOP)/} failed"; rc=1; }; \
	done; \
	[ -n "$(BENCH_SCRIPTS)" ] || echo "bench: no tests/bench/run-*.sh"; exit $$rc
.PHONY: bench
