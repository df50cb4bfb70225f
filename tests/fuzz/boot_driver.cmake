# Fuzz targets of the boot-protocol extraction driver's inputs: the boot
# parameter block sanitiser and EFI-table readers, the ACPI RSDP/SRAT walk,
# and the serial option parsers, over a synthetic physical memory image.
foreach(t efi acpi serial)
  velmorn_fuzz_target(boot_driver_${t}
    SOURCES ${VELMORN_TOP}/tests/fuzz/boot_driver_${t}_fuzz.cpp ${KOVIX_BOOT_DRIVER_SOURCES}
            ${VELMORN_TOP}/tests/fuzz/decompressor_fuzz_support.cpp)
endforeach()
