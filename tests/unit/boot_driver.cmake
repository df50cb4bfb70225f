# The boot-protocol extraction driver, the EFI-table readers, the ACPI
# RSDP/SRAT lookup and the serial console set-up, over a synthetic physical
# memory image with the neighbouring pieces faked.
set(BOOT_DRIVER_SOURCES
  ${VELMORN_TOP}/kernel-image/decompressor/extract.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/acpi.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/serial.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/phys-mem.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/boot-libc.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/boot-string.cpp
  ${VELMORN_TOP}/kernel-image/decompressor/boot-console.cpp
  ${VELMORN_TOP}/kernel-image/efi-stub/format.cpp
  ${VELMORN_TOP}/tests/unit/boot_driver_fakes.cpp)

velmorn_unit_test(boot_driver_test
  SOURCES ${VELMORN_TOP}/tests/unit/boot_driver_test.cpp
          ${VELMORN_TOP}/tests/unit/decompressor_support.cpp
          ${BOOT_DRIVER_SOURCES})
