# make run: boots an image in QEMU with OVMF, serial console on the terminal.
#   make run                 the demo UKI build/demo.efi (velmorn-stub + kovix around the probe
#                            kernel + a small initrd + DEMO_CMDLINE); RUN_DEMO=no boots the bare stub
#   make run UKI=path        a given image
#   make uki KERNEL=elf [INITRD=file] [CMDLINE='...'] [UKI_OUT=build/uki.efi]
#                            kovix rebuilt around a kernel proper of your own, in a UKI
# RUN_TIMEOUT=seconds bounds a run; QEMU_ARGS adds QEMU options.

shquote = '$(subst ','\'',$(1))'

DEMO_UKI := $(B)/demo.efi
DEMO_CMDLINE ?= console=ttyS0 velmorn.demo=1
DEMO_INITRD := $(B)/run/initrd.cpio.zst
RUN_DEMO ?= yes

# A small initrd: one cpio archive in one zstd frame, the same bytes on every build.
$(DEMO_INITRD): mk/run.mk
	$(call quiet,GEN,$@)rm -rf $(B)/run/initrd-root && mkdir -p $(B)/run/initrd-root/etc
	$(Q)echo "velmorn demo initrd" > $(B)/run/initrd-root/etc/motd
	$(Q)cd $(B)/run/initrd-root && find . -exec touch -h -d @0 {} + && find . | LC_ALL=C sort | cpio -o -H newc --reproducible --quiet | zstd -q -19 -f -o $@

# uki_cmd(out, kovix, initrd, cmdline[, stub]): the stub is the product's unless named
uki_cmd = $(PY) $(TOP)/tools/uki.py --stub $(or $(5),$(B)/velmorn-stub.efi) --out $(1) --section .kovix=$(2) \
          $(if $(3),--section .initrd=$(3)) $(if $(4),--text .cmdline=$(call shquote,$(4)))

$(DEMO_UKI): $(B)/velmorn-stub.efi $(B)/kovix/kovix $(DEMO_INITRD) $(TOP)/tools/uki.py mk/run.mk
	$(call quiet,GEN,$@)$(call uki_cmd,$@,$(B)/kovix/kovix,$(DEMO_INITRD),$(DEMO_CMDLINE))

ifneq ($(UKI),)
RUN_IMAGE := $(abspath $(UKI))
else ifeq ($(RUN_DEMO),yes)
RUN_IMAGE := $(DEMO_UKI)
else
RUN_IMAGE := $(B)/velmorn-stub.efi
endif

# The firmware artefacts are built first (FW_TARGETS is complete only once every
# fragment is read, so it is expanded in the recipe); a given UKI is booted as it is.
run:
	@$(if $(UKI),test -f $(RUN_IMAGE) || { echo "make run: $(UKI) does not exist" >&2; exit 2; },\
	    $(MAKE) --no-print-directory $(FW_TARGETS) $(RUN_IMAGE))
	$(Q)$(PY) $(TOP)/tools/run-vm.py --workdir $(B)/run/vm $(RUN_IMAGE) -- $(QEMU_ARGS)

# A UKI around a user's own kernel proper: kovix is rebuilt in its own directory
# from a copy of the kernel, refreshed whenever its contents differ, so another
# kernel (older or not) is never mistaken for the one built last. The user's
# paths and command line reach the shell only as quoted environment values:
# spaces, "$" and shell characters in them stay what they are.
UKI_KOVIX_BUILD := $(B)/uki-kovix
uki: export VELMORN_UKI_KERNEL := $(value KERNEL)
uki: export VELMORN_UKI_INITRD := $(value INITRD)
uki: export VELMORN_UKI_CMDLINE := $(value CMDLINE)
uki: export VELMORN_UKI_OUT := $(if $(filter command line environment%,$(origin UKI_OUT)),$(value UKI_OUT),$(B)/uki.efi)
uki: $(B)/velmorn-stub.efi
	@test -n "$$VELMORN_UKI_KERNEL" || { echo 'usage: make uki KERNEL=elf [INITRD=file] [CMDLINE="..."] [UKI_OUT=file]' >&2; exit 2; }
	@test -f "$$VELMORN_UKI_KERNEL" || { echo "make uki: $$VELMORN_UKI_KERNEL does not exist" >&2; exit 2; }
	@test -z "$$VELMORN_UKI_INITRD" || test -f "$$VELMORN_UKI_INITRD" || { echo "make uki: $$VELMORN_UKI_INITRD does not exist" >&2; exit 2; }
	@mkdir -p $(UKI_KOVIX_BUILD)
	@cmp -s -- "$$VELMORN_UKI_KERNEL" $(UKI_KOVIX_BUILD)/kernel.elf || cp -- "$$VELMORN_UKI_KERNEL" $(UKI_KOVIX_BUILD)/kernel.elf
	$(Q)$(MAKE) --no-print-directory KOVIX_PAYLOAD_ELF=$(UKI_KOVIX_BUILD)/kernel.elf KOVIX_BUILD=$(UKI_KOVIX_BUILD) \
	    $(UKI_KOVIX_BUILD)/kovix
	$(Q)set -- ; \
	 if [ -n "$$VELMORN_UKI_INITRD" ]; then set -- "$$@" --section ".initrd=$$VELMORN_UKI_INITRD"; fi; \
	 if [ -n "$$VELMORN_UKI_CMDLINE" ]; then set -- "$$@" --text ".cmdline=$$VELMORN_UKI_CMDLINE"; fi; \
	 $(PY) $(TOP)/tools/uki.py --stub $(B)/velmorn-stub.efi --out "$$VELMORN_UKI_OUT" \
	     --section .kovix=$(UKI_KOVIX_BUILD)/kovix "$$@"
	@echo "uki: $$(realpath -- "$$VELMORN_UKI_OUT")"

demo: $(DEMO_UKI)
.PHONY: run uki demo
