# make bench: runs every tests/bench/run-*.sh (each prints its own side-by-side
# ratios) with TOP, B and PY in its environment; fails if any script fails.
BENCH_SCRIPTS = $(sort $(wildcard $(TOP)/tests/bench/run-*.sh))

bench: all $(BOOT_TEST_DEPS)
	$(Q)rc=0; for s in $(BENCH_SCRIPTS); do \
	    echo "== $${s#$(TOP)/}"; \
	    TOP=$(TOP) B=$(B) PY=$(PY) bash "$$s" || { echo "== $${s#$(TOP)/} failed"; rc=1; }; \
	done; \
	[ -n "$(BENCH_SCRIPTS)" ] || echo "bench: no tests/bench/run-*.sh"; exit $$rc
.PHONY: bench
