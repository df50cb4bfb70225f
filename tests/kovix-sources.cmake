# The kernel image's sources, named once for every unit suite and fuzz target
# that links them. Each list holds what its piece needs of the image and the
# test fakes that piece shares between suites and fuzz targets; the halt and
# boot parameter pointer differ (tests/unit/decompressor_support.cpp records,
# tests/fuzz/decompressor_fuzz_support.cpp jumps back), so each side adds its own.

# The boot console with its formatter, and the string and memory routines
# under it (the command line is bounded by phys-mem's limit).
set(KOVIX_BOOT_CONSOLE_SOURCES
  ${VELMORN_TOP}/kernel-image/decompressor/boot-console.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/boot-string.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/phys-mem.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/boot-libc.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/format.cpp)

# The unpacker (zstd comes from ${VELMORN_BUILD}/zstd/libzstd-decompress.a,
# which asks the processor-feature record whether to use BMI2).
set(KOVIX_DECOMPRESSOR_SOURCES
  ${VELMORN_TOP}/kernel-image/decompressor/unpack.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/cpu-features.cpp
  ${KOVIX_BOOT_CONSOLE_SOURCES})

# The boot-protocol extraction driver, the EFI-table readers, the ACPI lookup
# and the serial set-up over a synthetic physical memory image, with their
# neighbours faked.
set(KOVIX_BOOT_DRIVER_SOURCES
  ${VELMORN_TOP}/kernel-image/decompressor/extract.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/boot-efi.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/acpi.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/serial.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/phys-mem.cpp
  ${KOVIX_BOOT_CONSOLE_SOURCES}
  ${VELMORN_TOP}/tests/unit/boot_driver_fakes.cpp)

# The #VC handler with the instruction decoder and feature record it reads.
set(KOVIX_VC_HANDLER_SOURCES
  ${VELMORN_TOP}/kernel-image/decompressor/vc-handler.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/insn-decoder.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/cpu-features.cpp
  ${KOVIX_BOOT_CONSOLE_SOURCES})

# The SEV guest support against a fake hypervisor.
set(KOVIX_SEV_SOURCES
  ${VELMORN_TOP}/kernel-image/decompressor/sev.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/vc-handler.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/insn-decoder.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/cpu-features.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/phys-mem.cpp
  ${VELMORN_TOP}/tests/unit/sev_support.cpp)

# Randomised placement and the processor-feature record.
set(KOVIX_PLACEMENT_SOURCES
  ${VELMORN_TOP}/kernel-image/decompressor/kaslr.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/cpu-features.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/boot-string.cpp)

# The EFI stub's firmware layer: memory, the typed services, the call layer and
# the stub console, with the image around them faked.
set(KOVIX_EFI_STUB_BASE_SOURCES
  ${VELMORN_TOP}/kernel-image/efi-stub/memory.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/stub-services.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/efi-call.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/stub-console.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/format.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/boot-string.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/phys-mem.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/boot-libc.cpp
  ${VELMORN_TOP}/tests/unit/efi_stub_flow_support.cpp)

# The firmware steps on that layer: graphics, and PCI with Apple and SMBIOS.
set(KOVIX_EFI_STUB_GRAPHICS_SOURCES
  ${VELMORN_TOP}/kernel-image/efi-stub/graphics.cpp
  ${KOVIX_EFI_STUB_BASE_SOURCES})
set(KOVIX_EFI_STUB_PCI_SOURCES
  ${VELMORN_TOP}/kernel-image/efi-stub/pci.cpp
  ${KOVIX_EFI_STUB_BASE_SOURCES})
set(KOVIX_EFI_STUB_SERVICES_SOURCES
  ${VELMORN_TOP}/kernel-image/efi-stub/graphics.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/pci.cpp
  ${KOVIX_EFI_STUB_BASE_SOURCES})

# The EFI stub's whole flow. SEV and the platform's memory acceptance need the
# whole decompressor, so the flow sees a machine without SEV whose acceptance
# does nothing (the *_neutral_support.cpp fakes), and the address masks of
# the identity tables it does not link.
set(KOVIX_EFI_STUB_FLOW_SOURCES
  ${VELMORN_TOP}/kernel-image/efi-stub/main.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/flow-state.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/options.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/exit.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/random.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/unaccepted-memory.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/accept-memory.cpp
  ${VELMORN_TOP}/tests/unit/unaccepted_neutral_support.cpp
  ${VELMORN_TOP}/tests/unit/sev_neutral_support.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/memory-protection.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/paging-switch.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/paging-trampoline.S
  ${VELMORN_TOP}/tests/unit/paging_masks_support.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/initrd.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/initrd-options.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/measure.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/event-log.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/protocol-calls.cpp
  ${KOVIX_EFI_STUB_SERVICES_SOURCES})
