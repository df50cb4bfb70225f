# The boot-protocol extraction driver, the EFI-table readers, the ACPI
# RSDP/SRAT lookup and the serial console set-up, over a synthetic physical
# memory image with the neighbouring pieces faked.
velmorn_unit_test(boot_driver_test
  SOURCES ${VELMORN_TOP}/tests/unit/boot_driver_test.cpp
          ${VELMORN_TOP}/tests/unit/decompressor_support.cpp
          ${KOVIX_BOOT_DRIVER_SOURCES})
