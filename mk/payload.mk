# The payload pipeline: a kernel proper ELF (the probe kernel unless
# KOVIX_PAYLOAD_ELF names another) becomes kovix's compressed payload and the
# image constants kovix is compiled with (tools/kovix-payload.py, tools/README).
KOVIX_BUILD ?= $(B)/kovix
KOVIX_PAYLOAD_ELF ?= $(B)/probe/probe.elf
KOVIX_ZSTD_LEVEL ?= 19
KOVIX_PAYLOAD := $(KOVIX_BUILD)/payload.bin
KOVIX_IMAGE_CONSTANTS := $(KOVIX_BUILD)/image-constants.h
# The decompressed image, which the unit tests load as the unpacker would.
KOVIX_KERNEL_PROPER := $(KOVIX_BUILD)/kernel-proper.bin

$(KOVIX_PAYLOAD) $(KOVIX_IMAGE_CONSTANTS) $(KOVIX_KERNEL_PROPER) &: $(KOVIX_PAYLOAD_ELF) tools/kovix-payload.py tools/elf64.py
	@mkdir -p $(KOVIX_BUILD)
	$(call quiet,GEN,$(KOVIX_PAYLOAD))$(PY) tools/kovix-payload.py $(KOVIX_PAYLOAD_ELF) $(KOVIX_BUILD) \
	  --level $(KOVIX_ZSTD_LEVEL) --objcopy $(OBJCOPY)

payload: $(KOVIX_PAYLOAD) $(KOVIX_IMAGE_CONSTANTS) $(KOVIX_KERNEL_PROPER)
.PHONY: payload
FW_TARGETS += $(KOVIX_PAYLOAD) $(KOVIX_IMAGE_CONSTANTS) $(KOVIX_KERNEL_PROPER)
