# The kernel image kovix: every source the kernel-image folders' sources.list
# files name, the zstd decoder and the compressed payload, linked at address 0 by
# kernel-image/kovix.ld into an ELF whose loaded bytes are the image file;
# tools/kovix-postlink.py checks that nothing in it depends on its address and
# writes the header values that follow from the link.
KOVIX_PAYLOAD_ELF ?= $(B)/probe/probe.elf
KOVIX_BUILD ?= $(B)/kovix
KOVIX_RELEASE ?= 1.0.0-kovix

KOVIX_IMAGE := $(KOVIX_BUILD)/kovix
# Build lines of another build directory than the default's name it.
KOVIX_LINE_TAG := $(if $(filter $(B)/kovix,$(KOVIX_BUILD)),, ($(notdir $(KOVIX_BUILD))))
KOVIX_ELF := $(KOVIX_BUILD)/kovix.elf
KOVIX_OBJDIR := $(KOVIX_BUILD)/obj
KOVIX_PAYLOAD_BIN := $(KOVIX_BUILD)/payload.bin
KOVIX_CONSTANTS_H := $(KOVIX_BUILD)/image-constants.h

# Each folder's sources.list names its modules and their files (the format is
# in kernel-image/README.md); the image builds all of them, the image-only ones
# ("image:") too. The unit suites read the same lists (tests/kovix-sources.cmake).
KOVIX_LISTS := $(wildcard kernel-image/sources.list kernel-image/*/sources.list)
kovix_list_files = $(addprefix $(dir $(1)),$(patsubst image:%,%,$(filter-out %:,$(shell sed 's/[#].*//' $(1)))))
# The link starts with the file header's object (kernel-image/sources.list),
# then the folders' sources in path order.
KOVIX_SRCS := $(call kovix_list_files,kernel-image/sources.list) \
              $(sort $(foreach l,$(filter-out kernel-image/sources.list,$(KOVIX_LISTS)),$(call kovix_list_files,$(l))))
KOVIX_OBJS := $(patsubst %,$(KOVIX_OBJDIR)/%.o,$(basename $(KOVIX_SRCS)))

# Position-independent, RIP-relative, no GOT (hidden visibility, direct access
# to extern data: a GOT load would be relaxed into an absolute address), general
# registers only (the decompressor runs with SSE off) and no red zone
# (exception handlers share the interrupted stack).
KOVIX_FLAGS := -fpie -fvisibility=hidden -fdirect-access-external-data -mgeneral-regs-only -mno-red-zone \
               -fno-stack-protector -MMD -MP -I$(KOVIX_BUILD)
KOVIX_CXXFLAGS := $(FW_CXXFLAGS) $(KOVIX_FLAGS)
KOVIX_ASFLAGS := $(FW_CFLAGS) $(KOVIX_FLAGS) -DKOVIX_RELEASE='"$(KOVIX_RELEASE)"' \
                 -DKOVIX_PAYLOAD='"$(KOVIX_PAYLOAD_BIN)"'
# Files defining the C library's memory routines: their loops must stay loops.
KOVIX_NOBUILTIN := boot-libc.cpp

$(KOVIX_OBJDIR)/%.o: %.cpp $(KOVIX_CONSTANTS_H) mk/kovix.mk
	@mkdir -p $(@D)
	$(call quiet,CC,$<$(KOVIX_LINE_TAG))$(CXX) $(KOVIX_CXXFLAGS) $(if $(filter $(KOVIX_NOBUILTIN),$(notdir $<)),-fno-builtin) -c $< -o $@

$(KOVIX_OBJDIR)/%.o: %.S mk/kovix.mk
	@mkdir -p $(@D)
	$(call quiet,AS,$<$(KOVIX_LINE_TAG))$(CC) $(KOVIX_ASFLAGS) -c $< -o $@

# The payload is assembled into payload.S's object; the startup head reads the
# kernel proper's link base from image-constants.h.
$(KOVIX_OBJDIR)/kernel-image/common/payload.o: $(KOVIX_PAYLOAD_BIN)
$(KOVIX_OBJDIR)/kernel-image/boot-protocol/head.o: $(KOVIX_CONSTANTS_H)

# mk/zstd.mk is read after this file: its objects are named at second expansion.
.SECONDEXPANSION:
$(KOVIX_ELF): $(KOVIX_OBJS) $$(ZSTD_OBJS) kernel-image/kovix.ld $(KOVIX_LISTS)
	$(call quiet,LD,$@)$(LD) -nostdlib -static --no-pie --emit-relocs --no-undefined -z noexecstack \
	  --build-id=none -z max-page-size=0x1000 -T kernel-image/kovix.ld \
	  $(KOVIX_OBJS) $(ZSTD_OBJS) -o $@ -Map $(KOVIX_BUILD)/kovix.map

$(KOVIX_IMAGE): $(KOVIX_ELF) tools/kovix-postlink.py tools/elf64.py $(KOVIX_CONSTANTS_H)
	$(call quiet,GEN,$@)$(PY) tools/kovix-postlink.py $< $@ --constants $(KOVIX_CONSTANTS_H)

kovix: $(KOVIX_IMAGE)
.PHONY: kovix
FW_TARGETS += $(KOVIX_IMAGE)



# A 32-bit EFI application that starts kovix through its .compat entry, for
# the boot tests of the 32-bit PE entry (tests/kovix-compat/); the full-gdt
# build calls the 32-bit entries on a descriptor table with no free slot.
KOVIX_COMPAT_APPS := $(KOVIX_BUILD)/compat-entry-ia32.efi $(KOVIX_BUILD)/compat-entry-full-gdt-ia32.efi

$(KOVIX_BUILD)/compat-entry%ia32.efi: tests/kovix-compat/compat-entry.S tests/kovix-compat/compat-entry.ld \
                                     tests/kovix-compat/pe32-header.inc $(KOVIX_IMAGE)
	$(call quiet,AS,$<)$(CC) -m32 -c $(if $(findstring full-gdt,$@),-DFULL_GDT) -DKOVIX_IMAGE='"$(KOVIX_IMAGE)"' $< -o $(@:.efi=.o)
	$(call quiet,LD,$(@:.efi=.elf))$(LD) -m elf_i386 -static -T tests/kovix-compat/compat-entry.ld $(@:.efi=.o) -o $(@:.efi=.elf)
	$(call quiet,OBJCOPY,$@)$(OBJCOPY) -O binary $(@:.efi=.elf) $@

BOOT_TEST_DEPS += $(KOVIX_COMPAT_APPS)

# A 32-bit EFI application made of kovix's own entries and firmware calling
# layer and a test flow that calls a recorder through the trampoline
# (tests/kovix-compat/mixed-call*), for the mixed-mode boot test.
KOVIX_MIXED_CALL_APP := $(KOVIX_BUILD)/mixed-call-ia32.efi
KOVIX_MIXED_CALL_OBJS := $(KOVIX_OBJDIR)/kernel-image/efi-stub/entry.o \
                         $(KOVIX_OBJDIR)/kernel-image/efi-stub/efi-call.o \
                         $(KOVIX_OBJDIR)/tests/kovix-compat/mixed-call.o \
                         $(KOVIX_OBJDIR)/tests/kovix-compat/mixed-call-image.o

$(KOVIX_MIXED_CALL_APP): $(KOVIX_MIXED_CALL_OBJS) tests/kovix-compat/mixed-call.ld
	$(call quiet,LD,$(KOVIX_BUILD)/mixed-call-ia32.elf)$(LD) -nostdlib -static --no-pie --no-undefined -z noexecstack --build-id=none \
	  -T tests/kovix-compat/mixed-call.ld $(KOVIX_MIXED_CALL_OBJS) -o $(KOVIX_BUILD)/mixed-call-ia32.elf
	$(call quiet,OBJCOPY,$@)$(OBJCOPY) -O binary $(KOVIX_BUILD)/mixed-call-ia32.elf $@

BOOT_TEST_DEPS += $(KOVIX_MIXED_CALL_APP)
-include $(KOVIX_OBJS:.o=.d)
