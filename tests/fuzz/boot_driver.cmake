# Fuzz targets of the boot-protocol extraction driver's inputs: the boot
# parameter block sanitiser and EFI-table readers, the ACPI RSDP/SRAT walk,
# and the serial option parsers, over a synthetic physical memory image.
set(BOOT_DRIVER_FUZZ_SOURCES
  ${VELMORN_TOP}/kernel-image/decompressor/extract.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/acpi.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/serial.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/phys-mem.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/boot-libc.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/boot-string.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/boot-console.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/format.cpp
  ${VELMORN_TOP}/tests/unit/boot_driver_fakes.cpp
  ${VELMORN_TOP}/tests/fuzz/decompressor_fuzz_support.cpp)

foreach(t efi acpi serial)
  velmorn_fuzz_target(boot_driver_${t}
    SOURCES ${VELMORN_TOP}/tests/fuzz/boot_driver_${t}_fuzz.cpp ${BOOT_DRIVER_FUZZ_SOURCES})
endforeach()
